/*
 * Carries one repack operation of the file list from its attributes to the converter that does the
 * work. Parsing fills in the inputs, output name, size and options through a table of handlers,
 * and Validate then supplies the defaults and refuses what can't be installed. The later phases
 * rely on that: the disk space calculation uses the converter without checking it, and the
 * conflict, preflight and postflight steps pass on the final output name. Those steps and Execute
 * ask the state for the current repack target each time, so one must be set whenever they are
 * called.
 */
#include "Installer/Source/Engine/Repack/Converters/RepackOperation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Source/System/String/HexText.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

using RepackAttribute = AttributeParser<Repack>::Entry;

// The declared size of the job records when none was given.
constexpr std::uint32_t NoDeclaredSize = 0xFFFFFFFFu;
// The largest file an install can write: 4 GiB - 1.
constexpr std::uint64_t MaxInstallableFileSize = 0xFFFFFFFFu;

// Expands symbols in paths, sizes and options. The converter type and the MD5 texts don't go
// through here and are taken as written.
std::string Expanded(const Repack& operation, const char* value) { return operation.Objects().symbols.Expand(value); }

// Input and channel are template arguments, so each pair gives a plain function that fits a table
// entry and nothing has to be read out of the attribute's name at run time.
template <int Input, std::int32_t Channel>
InstallerStatus StoreInput(Repack& operation, const char* value) {
  operation.SetPathAndChannelForInput(Input, Expanded(operation, value), Channel);
  return InstallerStatus();
}

template <int Input>
InstallerStatus StoreMD5(Repack& operation, const char* value) {
  operation.SetMD5ForInput(Input, value);
  return InstallerStatus();
}

// "input0_channel0" to "input7_channel7": input Index / 8 on channel Index % 8.
template <std::size_t... Index>
std::vector<RepackAttribute> InputOnChannelAttributes(std::index_sequence<Index...>) {
  // The entries hold pointers into these strings, so the strings are static and are never
  // destroyed. Index 13, for example, gives "input1_channel5" and the handler for input 1 on
  // channel 5.
  static const NoDestructor<std::array<std::string, sizeof...(Index)>> names(std::array<std::string, sizeof...(Index)>{
      ("input" + std::to_string(Index / RepackInputCount) + "_channel" + std::to_string(Index % RepackInputCount))...});
  return {{(*names)[Index].c_str(), &StoreInput<Index / RepackInputCount, Index % RepackInputCount>}...};
}

template <std::size_t... Input>
std::vector<RepackAttribute> MD5Attributes(std::index_sequence<Input...>) {
  static const NoDestructor<std::array<std::string, sizeof...(Input)>> names(
      std::array<std::string, sizeof...(Input)>{("md5_input" + std::to_string(Input))...});
  return {{(*names)[Input].c_str(), &StoreMD5<Input>}...};
}

std::vector<RepackAttribute> MakeRepackAttributes() {
  // Several names reach the same handler: "from", "input0" and "input0_channel0" all set input 0
  // on channel 0, and the last one parsed wins. A bare "input1" means channel 1, so a second input
  // on channel 0 has to be written "input1_channel0".
  std::vector<RepackAttribute> entries{
      {"type", [](Repack& operation, const char* value) { return operation.SetConverterTo(value); }},
      {"from", &StoreInput<0, 0>},
      {"input0", &StoreInput<0, 0>},
      {"input1", &StoreInput<1, 1>},
      {"md5", &StoreMD5<0>},
      {"to",
       [](Repack& operation, const char* value) {
         operation.outputName = Expanded(operation, value);
         return InstallerStatus();
       }},
      {"size", [](Repack& operation, const char* value) { return operation.SetSize(Expanded(operation, value)); }},
      {"options",
       [](Repack& operation, const char* value) {
         operation.options = Expanded(operation, value);
         return InstallerStatus();
       }},
  };
  for (const auto& more : {InputOnChannelAttributes(std::make_index_sequence<RepackInputCount * RepackInputCount>()),
                           MD5Attributes(std::make_index_sequence<RepackInputCount>())}) {
    entries.insert(entries.end(), more.begin(), more.end());
  }
  return entries;
}

const AttributeParser<Repack>& RepackAttributes() {
  // The parser copies the entries, so their list need last only while it is made.
  static const NoDestructor<AttributeParser<Repack>> table(std::span<const RepackAttribute>{MakeRepackAttributes()});
  return *table;
}

}  // namespace

InstallerStatus Repack::ParseAttributes(const char* const* attributes) {
  return RepackAttributes().ParseAttributes(*this, attributes);
}

// The converter can be set once, so a second type is an error, not a replacement. It is also why
// the default is left to Validate, after all attributes have been read.
InstallerStatus Repack::SetConverterTo(std::string_view typeWord) {
  if (converter_ != nullptr) {
    return ErrorStatus("Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
  }
  converter_ = MakeConverter(typeWord);
  // An unknown word gives no converter. The copy into a string is there because a string_view need
  // not end in a null.
  if (converter_ == nullptr) return AttributeEntryStorage::Unrecognized(std::string(typeWord).c_str());
  return InstallerStatus();
}

// Returns an input for writing; input must be 0 to 7. Input 0 is a member, the others share an
// array allocated when the first of them is set, with input 3 at index 2. Setting one therefore
// brings all seven into being, and callers must look for an empty name to tell which were given.
Repack::Input& Repack::InputAt(int input) {
  if (input == 0) return source_;
  if (more_ == nullptr) more_ = std::make_unique<std::array<Input, RepackInputCount - 1>>();
  return (*more_)[input - 1];
}

// The view points into the stored name, so it must not be kept past a change to that input.
std::string_view Repack::NameOf(int input) const {
  const Input* given = FindInput(input);
  return given != nullptr ? std::string_view(given->name) : std::string_view();
}

RepackSource Repack::Source() const {
  RepackSource source;
  for (int input = 0; input < RepackInputCount; ++input) {
    const Input* given = FindInput(input);
    if (given == nullptr) continue;
    source.names[input] = given->name;
    source.channels[input] = given->channel;
    source.md5s[input] = given->md5;
  }
  return source;
}

// Replaces name and channel but leaves the digest alone, so the MD5 attribute may come before or
// after the path.
void Repack::SetPathAndChannelForInput(int input, std::string path, std::int32_t channel) {
  Input& set = InputAt(input);
  set.name = std::move(path);
  set.channel = channel;
}

void Repack::SetMD5ForInput(int input, const char* hexText) {
  std::uint8_t digest[16] = {};
  String::ParseMD5Hex(digest, hexText);
  std::copy(std::begin(digest), std::end(digest), InputAt(input).md5.begin());
}

InstallerStatus Repack::SetSize(std::string_view text) {
  std::uint64_t size = 0;
  // from_chars takes neither leading spaces nor a sign, so " 5" and "-5" count as not a number. If
  // it reads nothing, size stays 0.
  const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), size);
  if (read.ec == std::errc::result_out_of_range) {
    return ErrorStatus(
        FormatLocalized("Size \"%s\" is too large. {ContactTechSupport} (Repack::SetSize)", std::string(text)));
  }
  // A size is digits, and a '?' when it is an estimate; anything else is a slip of the author's that
  // would otherwise install as a size of 0.
  const std::string_view rest = text.substr(static_cast<std::size_t>(read.ptr - text.data()));
  if (!text.empty() && (read.ptr == text.data() || !(rest.empty() || rest == "?"))) {
    return ErrorStatus(
        FormatLocalized("Size \"%s\" is not a number. {ContactTechSupport} (Repack::SetSize)", std::string(text)));
  }
  // The fields change only once the text is accepted, so a refused size leaves the operation as it
  // was.
  sizeGiven = true;
  declaredSize = size;
  sizeIsEstimate = !text.empty() && text.back() == '?';
  return InstallerStatus();
}

// The caller passes its own name so that the error tells which phase ran without a target.
InstallerStatus Repack::GetTarget(const char* method, RepackTarget** target) const {
  *target = Objects().state.Archives().GetRepackTarget();
  if (*target != nullptr) return InstallerStatus();
  return ErrorStatus(std::string("Repack target was unspecified. (Repack::") + method + ")");
}

InstallerStatus Repack::Validate() {
  // The defaults come before the checks, so that an operation with only a 'from' is judged by its
  // final output name and by the raw converter.
  if (outputName.empty()) outputName = source_.name;
  if (converter_ == nullptr) converter_ = MakeConverter("raw");
  if (outputName.empty()) {
    return ErrorStatus("No output name was given for a repack operation. {ContactTechSupport} (Repack::Validate)");
  }
  InstallerStatus status = ValidateOutputName(outputName);
  if (status.IsError()) return status;
  // Only inputs 0 and 1 are counted, so the result is 0, 1 or 2: none for an empty file, two for a
  // program with its patch.
  const int inputCount = (source_.name.empty() ? 0 : 1) + (NameOf(1).empty() ? 0 : 1);
  if (!converter_->AcceptsInputCount(inputCount)) {
    return ErrorStatus(FormatLocalized("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                       ToShownPath(source_.name), inputCount));
  }
  // Returns before the limit below, which has no declared size to test in this case.
  if (!sizeGiven) {
    return WarningStatus(
        FormatLocalized("No size was given for \"%s\". (Repack::Validate)", ToShownPath(source_.name)));
  }
  // Files pass the pipeline with 32-bit sizes: such a file would fail in execute, after the install had
  // begun to write, so it is refused while nothing is written yet.
  if (declaredSize > MaxInstallableFileSize) {
    // 4294967295 bytes still pass and 4294967296 are refused. The message falls back on the output
    // name for operations without a source, such as an empty file.
    return ErrorStatus(FormatLocalized(
        "The size given for %s, %llu bytes, is too large: a file of 4 GiB or more cannot be installed. "
        "{ContactTechSupport} (Repack::Validate)",
        ToShownPath(source_.name.empty() ? outputName : source_.name), static_cast<unsigned long long>(declaredSize)));
  }
  return status;
}

InstallerStatus Repack::CalculateDiskSpaceAndInstallDuration() {
  RepackTarget* target = nullptr;
  InstallerStatus status = GetTarget("CalculateDiskSpaceAndInstallDuration", &target);
  if (status.IsError()) return status;
  // Without a size the operation still counts for one byte and a weight of 1, not for nothing.
  if (!sizeGiven) {
    requiredBytes_ = 1;
    weight_ = 1.0f;
    return status;
  }
  const double size = static_cast<double>(declaredSize);
  const double converterDiskSpace = static_cast<double>(converter_->GetDiskSpaceFactor());
  const double converterDuration = static_cast<double>(converter_->GetDurationFactor());
  // Both factors multiply the size in double and the result is cut to whole bytes. With a
  // converter factor of 2 and a target factor of 1.5, 300000 declared bytes require 900000.
  requiredBytes_ =
      static_cast<std::uint64_t>(static_cast<double>(target->GetDiskSpaceFactor()) * (converterDiskSpace * size));
  weight_ = static_cast<float>(static_cast<double>(target->GetDurationFactor()) * (converterDuration * size));
  return status;
}

InstallerStatus Repack::ConflictCheck() {
  RepackTarget* target = nullptr;
  InstallerStatus status = GetTarget("ConflictCheck", &target);
  return status.IsError() ? status : target->ConflictCheckFile(outputName);
}

InstallerStatus Repack::Preflight() {
  RepackTarget* target = nullptr;
  InstallerStatus status = GetTarget("Preflight", &target);
  return status.IsError() ? status : target->Preflight(outputName);
}

InstallerStatus Repack::Postflight() {
  RepackTarget* target = nullptr;
  InstallerStatus status = GetTarget("Postflight", &target);
  return status.IsError() ? status : target->Postflight(outputName);
}

InstallerStatus Repack::Preload() {
  InstallerStatus status;
  for (int input = 0; input < RepackInputCount; ++input) {
    const Input* given = FindInput(input);
    // Inputs on other channels are skipped here, as are array slots that exist but were never
    // given a name.
    if (given == nullptr || given->name.empty() || given->channel != 0) continue;
    // The statuses are merged, so a problem with one input doesn't keep the rest from being
    // preloaded.
    status.MergeWorse(Converter::Preload(Objects(), given->name, given->md5.data(), 0));
  }
  return status;
}

InstallerStatus Repack::Execute() {
  RepackTarget* target = nullptr;
  InstallerStatus status = GetTarget("Execute", &target);
  if (status.IsError()) return status;
  if (converter_ == nullptr) {
    return ErrorStatus("The repack operation was not validated. {ContactTechSupport} (Repack::Execute)");
  }
  RepackDestination destination;
  destination.expectedSize = -1;
  destination.target = target;
  destination.outputName = outputName;
  destination.attributes = options;
  // The size is capped one below the mark for "none given": a file of exactly 4294967295 bytes is
  // recorded as 4294967294, since its true size would read as no size at all.
  RepackJobContext jobContext;
  // The records keep 32 bits; no builder reads the declared size.
  jobContext.declaredSize = sizeGiven
                                ? static_cast<std::uint32_t>(std::min<std::uint64_t>(declaredSize, NoDeclaredSize - 1))
                                : NoDeclaredSize;
  jobContext.sizeIsEstimate = sizeIsEstimate;
  // The line goes along with the job so that later messages can point to the element in the file
  // list.
  jobContext.line = GetFileListLine();
  jobContext.durationWeight = weight_;
  jobContext.writeOffset = -1;
  return converter_->Repack(context_.GetRun(), Objects(), Source(), destination, jobContext);
}

}  // namespace Kestrune::Installer
