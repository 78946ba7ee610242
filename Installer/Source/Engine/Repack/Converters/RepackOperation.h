// Repack: the operation of a repack element of the file list. It makes one output of the current
// RepackTarget (the enclosing repack_into block's) from up to eight inputs: input 0 is the source,
// inputs 1 to 7 patches or further inputs, each on an archive channel. The operation stores and checks
// its attributes, computes its disk space and duration, hands the per-path phases to the target, and at
// execute passes everything to its Converter, which queues a chain of jobs or writes directly.
//
//   <repack_into type="vda" container="Data.vda">
//     <repack from="Maps\One.map" to="Maps\One.map" size="4096" md5="..."/>
//     <repack type="patch" from="Game.exe" input1="Game.exe.patch" to="Game.exe" size="9000"/>
//   </repack_into>
//
// Attribute values are expanded through the Symbols table, except type and the MD5s, read as written.
//
// Used by the thread of the phase run, like every operation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/Repack/Converters/internal/Converters.h"
#include "Installer/Source/Engine/Repack/WorkOrders/WorkOrders.h"

namespace Kestrune::Installer {

class Repack : public FileOperation {
 public:
  explicit Repack(OperationContext& context) : context_(context) {}

  // type, from / input0, input1, inputN_channelM (N, M = 0..7), md5 / md5_input0 to md5_input7, to,
  // size and options, in document order; an unknown name is an error. The worst status returns.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // The converter of the type word (see MakeConverter). An unknown word gives "Unrecognized attribute
  // \"%s\". (AttributeParser::Parse)"; a second converter "Can't set multiple converters on a single
  // repack operation! (Repack::SetConverterTo)". Both are level 3 and keep the converter set before.
  InstallerStatus SetConverterTo(std::string_view typeWord);
  // A later call for the same input replaces what an earlier one set.
  void SetPathAndChannelForInput(int input, std::string path, std::int32_t channel);
  // 32 hexadecimal digits; any other length leaves the digest all zero (any version of the input).
  void SetMD5ForInput(int input, const char* hexText);
  // Decimal digits, optionally followed by '?' (an estimate); a text without leading digits is 0. A
  // number beyond 64 bits is an error.
  InstallerStatus SetSize(std::string_view text);

  // Completes the output name (input 0's name) and the converter (raw), then checks them: the output
  // must be named and stay inside its target, and the converter must take the number of inputs given
  // (of inputs 0 and 1). A missing size is a warning; a size of 4 GiB or more is an error
  // ("{File%sIsOver4GB}", naming input 0, or the output when there is no input).
  InstallerStatus Validate() override;
  // Declared size x the converter's factors x the target's; without a size 1 byte and weight 1.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  // Preloads every input on channel 0 (Converter::Preload); the worst status returns.
  InstallerStatus Preload() override;
  // The jobs report the progress.
  void BeginProgress(OperationContext&, bool* pushed) override { *pushed = false; }
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;
  // The converter's; before there is one, wait for the jobs before executing.
  int SyncFlags() override { return converter_ != nullptr ? converter_->SyncFlags() : SyncBeforeExecute; }

  const Converter* GetConverter() const { return converter_; }
  // The inputs as the builders take them.
  RepackSource Source() const;
  // What the operation, its converter and its jobs use: the context's.
  const RepackObjects& Objects() const { return context_.GetRepackObjects(); }

  std::string outputName;
  std::string options;  // the attribute text handed to the target's Open
  bool sizeGiven = false;
  std::uint64_t declaredSize = 0;
  bool sizeIsEstimate = false;

 private:
  // The current target, or the "Repack target was unspecified. (Repack::`method`)" error.
  InstallerStatus GetTarget(const char* method, RepackTarget** target) const;

  struct Input {
    std::string name;  // empty = no such input
    std::int32_t channel = 0;
    std::array<std::uint8_t, 16> md5{};  // all zero = any version
  };
  // The input, made when it is first set (inputs past the first only when given).
  Input& InputAt(int input);
  // The input; null when none of its attributes was given.
  const Input* FindInput(int input) const { return input == 0 ? &source_ : more_ ? &(*more_)[input - 1] : nullptr; }
  std::string_view NameOf(int input) const;

  OperationContext& context_;
  const Converter* converter_ = nullptr;  // shared by the operations of its type
  // A file list names thousands of files, nearly all from one input: the first is held here, the others
  // only by the operations that name them.
  Input source_;
  std::unique_ptr<std::array<Input, RepackInputCount - 1>> more_;
};

}  // namespace Kestrune::Installer
