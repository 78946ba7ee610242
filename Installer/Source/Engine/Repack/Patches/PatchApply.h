// Patch application for the repack pipeline: one patch input applied in memory to the bytes before it
// (the source file, or the result of the previous patch of a chain). The patch job of a work order calls
// ApplyPatchStep with its input buffers; the work-order builders ask PatchNeedsSource whether a chain
// reads a source at all, and CheckLargePatchRoute before a patch input too large for memory is copied.
//
// Bytes that are not a patch are the file itself, but only when they prove it with the digest the
// operation expects: a damaged patch must never be installed as the file it should have made.
//
// Thread safety: reentrant; patch jobs of different chains call it at once on the work threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

class LocalizationTable;

// A patch input above this many bytes is never applied in memory: it must be a whole replacement file,
// which the copy step streams into the target.
constexpr std::uint64_t LargePatchInputSize = 104857600;
// Files pass the pipeline whole in memory and write jobs carry signed 32-bit sizes: no patch may
// announce a larger result. A header's size is checked against this (and against what its transform
// data can make) before anything is allocated for it.
constexpr std::uint32_t MaxPatchTargetSize = 0x7FFFFFFF;

// One application of a patch input. Pointers may be null only with a size of 0.
struct PatchStepInput {
  std::string_view name;                // the patch input's name, for messages
  const std::uint8_t* patch = nullptr;  // the patch input's bytes
  std::size_t patchSize = 0;
  const std::uint8_t* source = nullptr;  // the bytes before this patch; empty when the chain has none
  std::size_t sourceSize = 0;
  // The 16-byte digest the patch input's bytes are expected to have (the operation's MD5 of that input);
  // null or all zero when it gives none.
  const std::uint8_t* expectedMD5 = nullptr;
};

// Applies the patch into `output`, whose capacity becomes the result's size (0 for a patch whose target
// size is 0). Level 0 on success; otherwise a level-3 error with code 108 whose message starts
// "{ErrorApplyingPatch%s} " (the name) and says why, with `output` emptied:
// - bytes that are not a patch are copied as the result only when their MD5 equals the expected digest
//   ("(Not a patch.)" with the MD5 mismatch text otherwise, also when no digest is given); bytes that start
//   like a patch but do not read as one are a damaged patch ("(Damaged patch.)");
// - a target size above MaxPatchTargetSize or above what the transform data can make;
// - COPY data whose length is not the target size; a CPOG transform that does not decode (the Ogg
//   converter's status);
// - for BSDIFF kinds: a source whose digest is not the patch's (the CRC or MD5 mismatch text), a
//   transform that fails, or a result whose MD5 is not the target digest a new-style patch carries;
// - an unknown transform tag ("(Unknown patch type: %d.)"); memory that cannot be had.
// Every message is worded through `messages`.
InstallerStatus ApplyPatchStep(const LocalizationTable& messages, const PatchStepInput& input,
                               Kestrune::String::DynamicBuffer& output);

// True when the bytes are a patch that reads a source: false for bytes that are not a patch and for COPY
// and CPOG patches, which carry their whole result.
bool PatchNeedsSource(const void* data, std::size_t size);

// True when the bytes read as a patch or start like one (a damaged or cut patch), with its transform
// tag in *tag (0 when it cannot be read). Also true for the first piece of a patch too large to read
// whole.
bool IsPatchData(const std::uint8_t* data, std::size_t size, std::uint32_t* tag);

// The eight input names of a patch operation: input 0 the source, 1 to 7 patches applied in index order.
constexpr int PatchOperationInputs = 8;

// Before the patch input `firstPatch` (1..7) of an operation is copied as a large replacement file: ok
// when no later input names a patch; otherwise the level-3 error "(A patch input of more than 104857600
// bytes cannot be followed by further patches.)", since the copy would install the first patch's bytes
// alone and drop the others.
InstallerStatus CheckLargePatchRoute(const LocalizationTable& messages,
                                     const std::string (&inputNames)[PatchOperationInputs], int firstPatch);

// Bytes that are not a patch, whose MD5 is `actual`, stand for the file itself: ok when the expected
// digest is given (not null, not all zero) and equal; otherwise the level-3 "(Not a patch.)" error with
// the MD5 mismatch text, reported from `where`.
InstallerStatus CheckWholeFileDigest(const LocalizationTable& messages, std::string_view name,
                                     const std::uint8_t* actual, const std::uint8_t* expectedMD5, const char* where);

// "{ErrorApplyingPatch%s} " of the name, `reason`, then " {ContactTechSupport} (<where>)", as a level-3
// status with code 108, worded through `messages`: the form of every failure of the patch steps.
InstallerStatus PatchFailureStatus(const LocalizationTable& messages, std::string_view name, const std::string& reason,
                                   const char* where);

}  // namespace Kestrune::Installer
