/*
 * Turns one patch input into its result in the caller's buffer. ApplyPatchStep first tries to read
 * the input as a patch: bytes that do not read as one go to CopyWholeFile, which demands a
 * matching digest, and the others go by their transform tag through ApplyTransform, which checks
 * sizes before it allocates and passes the difference kinds to ApplyBsdiff. The helpers may return
 * an error with the output half made, because ApplyPatchStep empties it for them. The remaining
 * functions let callers classify an input or check a chain beforehand, and word the errors.
 * Nothing is kept between calls.
 */
#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Installer/Source/Engine/OggConverter/OggConverter.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/Packages/util/Patch/Patch.h"
#include "Source/System/Hash/ByteOrder.h"
#include "Source/System/Hash/MD5.h"

namespace Kestrune::Installer {
namespace {

namespace Patch = Kestrune::Patch;
using Kestrune::String::DynamicBuffer;

constexpr char PatchApplyWhere[] = "VDUpdate::PTCApply";
// One byte of the run-length code of "BSD0" stands for at most 128 bytes.
constexpr std::uint64_t LongestRunLength = 128;

// Reads all 16 bytes, so the pointer must not be null; HasDigest tests that first for digests that
// may be absent.
bool IsZeroDigest(const std::uint8_t* digest) {
  return std::all_of(digest, digest + Hash::MD5DigestSize, [](std::uint8_t byte) { return byte == 0; });
}

bool HasDigest(const std::uint8_t* digest) { return digest != nullptr && !IsZeroDigest(digest); }

// Bytes that the patch reader takes for a new-style patch (a "PTCH" chunk on its chunk walk) even when
// they do not read as one; the tag of the "XFRM" chunk when its header is there, else 0.
bool StartsLikePatch(const std::uint8_t* data, std::size_t size, std::uint32_t* tag) {
  *tag = 0;
  if (data == nullptr) return false;
  // Capped instead of cut off: a plain cast would turn 4294967297 bytes into a length of 1, and
  // the walk would miss the patch.
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
  Patch::ChunkHeader header;
  std::uint32_t position = 0;
  if (!Patch::FindPatchChunk(&header, &position, data, length, Patch::ChunkPatch)) return false;
  // The search goes on from the position the first one left. The whole transform header must lie
  // inside the data before the tag is read, and the sum is made in 64 bits so that a position near
  // the 32-bit limit cannot wrap round and pass.
  if (Patch::FindPatchChunk(&header, &position, data, length, Patch::ChunkTransform) &&
      std::uint64_t{position} + Patch::TransformChunkHeaderSize <= length)
    *tag = Hash::Detail::LoadLittle32(data + position + Patch::ChunkHeaderSize);
  return true;
}

// The bytes are the file itself, not a patch.
InstallerStatus CopyWholeFile(const LocalizationTable& messages, const PatchStepInput& input, DynamicBuffer& output) {
  std::uint32_t tag;
  // Comes before the digest check on purpose: `expectedMD5` is the digest of the input as
  // delivered, so a match on bytes that start like a patch would not show that they are the
  // finished file.
  if (StartsLikePatch(input.patch, input.patchSize, &tag))
    return PatchFailureStatus(messages, input.name, "(Damaged patch.)", PatchApplyWhere);
  std::uint8_t actual[Hash::MD5DigestSize];
  Hash::MD5Digest(input.patchSize, input.patch, actual);
  const InstallerStatus proven = CheckWholeFileDigest(messages, input.name, actual, input.expectedMD5, PatchApplyWhere);
  if (proven.GetLevel() != StatusOk) return proven;
  if (!output.SetCapacity(input.patchSize))
    return PatchFailureStatus(messages, input.name,
                              "(Not enough memory for " + std::to_string(input.patchSize) + " bytes.)",
                              PatchApplyWhere);
  // The input pointer may be null when the size is 0, and memcpy must not be given a null pointer
  // even for no bytes.
  if (input.patchSize != 0) std::memcpy(output.Data(), input.patch, input.patchSize);
  return InstallerStatus();
}

// The largest result the transform data can make, checked before the result is allocated: COPY data is
// the result, BSDIFF40 data holds every result byte in its diff or extra block, and the run-length code
// expands each byte to at most 128.
std::uint64_t MostTargetBytes(std::uint32_t tag, std::uint32_t transformLength) {
  // The default covers the other tags that ApplyTransform lets through. The product is made in 64
  // bits, since 128 times a 32-bit length can reach 549755813760.
  switch (tag) {
    case Patch::TransformCopy:
    case Patch::TransformBsdiff: return transformLength;
    default: return LongestRunLength * transformLength;
  }
}

// The target digest a new-style patch carries; false when it carries none.
bool CarriedTargetDigest(Patch::Patch& patch, const PatchStepInput& input, std::uint8_t digest[Hash::MD5DigestSize]) {
  // `digest` is filled even when it turns out to be all zero and the answer is false, so callers
  // may use it only after true. The size cast below loses nothing because ApplyPatchStep has
  // refused larger inputs.
  if (std::strcmp(patch.GetTypeName(), "v2patch") != 0) return false;
  Patch::NewStyleHeader header;
  if (!Patch::ReadNewStyleHeader(input.patch, static_cast<std::uint32_t>(input.patchSize), &header)) return false;
  std::memcpy(digest, header.targetMD5, Hash::MD5DigestSize);
  return !IsZeroDigest(digest);
}

// `output` must already have the target size as its capacity, since that is the length given to
// Apply and hashed afterwards. A source that fails its check is never patched. `mismatch` is
// filled by a wrong source or a wrong result digest; when the transform itself fails it adds
// nothing of its own to the message.
InstallerStatus ApplyBsdiff(const LocalizationTable& messages, Patch::Patch& patch, const PatchStepInput& input,
                            DynamicBuffer& output) {
  std::string mismatch;
  const auto sourceSize = static_cast<std::uint32_t>(input.sourceSize);
  bool applied = patch.VerifySource(input.source, sourceSize, &mismatch) &&
                 patch.Apply(input.source, sourceSize, output.Data(), static_cast<std::uint32_t>(output.Capacity()));
  std::uint8_t expected[Hash::MD5DigestSize];
  if (applied && CarriedTargetDigest(patch, input, expected)) {
    std::uint8_t actual[Hash::MD5DigestSize];
    Hash::MD5Digest(output.Capacity(), output.Data(), actual);
    if (!Hash::MD5Equal(actual, expected)) {
      mismatch = Patch::MD5MismatchText(expected, actual);
      applied = false;
    }
  }
  if (applied) return InstallerStatus();
  return PatchFailureStatus(messages, input.name, mismatch + "(PTCApply_BSDiff failed.)", PatchApplyWhere);
}

InstallerStatus ApplyTransform(const LocalizationTable& messages, Patch::Patch& patch, const PatchStepInput& input,
                               DynamicBuffer& output) {
  const std::uint32_t tag = patch.GetTransformType();
  const std::uint32_t targetSize = patch.GetTargetSize();
  std::uint32_t length = 0;
  const std::uint8_t* data = patch.GetTransformData(&length);
  if (data == nullptr) return PatchFailureStatus(messages, input.name, "(Damaged patch.)", PatchApplyWhere);

  switch (tag) {
    // Leaves before the target size checks below, so the patch's announced size plays no part
    // here. The limit passed is smaller by the WAV header, which keeps the complete image within
    // MaxPatchTargetSize.
    case Patch::TransformCopyOgg:
      // The converter sizes the WAV image itself.
      return InstallerDecompressOgg(data, length, output, MaxPatchTargetSize - WavHeaderSize);
    case Patch::TransformCopy:
      // Shorter data would leave result bytes that the patch never gave.
      if (length != targetSize)
        return PatchFailureStatus(messages, input.name,
                                  "(Copy data of " + std::to_string(length) + " bytes for a target of " +
                                      std::to_string(targetSize) + " bytes.)",
                                  PatchApplyWhere);
      break;
    case Patch::TransformBsdiff:
    case Patch::TransformPackedBsdiff:
    case Patch::TransformCopyUnpacked: break;
    default:
      // The tag is printed as a signed number, so a tag with its top bit set shows as negative.
      return PatchFailureStatus(messages, input.name,
                                FormatLocalized(messages, "(Unknown patch type: %d.)", static_cast<std::int32_t>(tag)),
                                PatchApplyWhere);
  }
  // Refuses a small patch that announces a huge result before memory is taken for it. For example,
  // 10 bytes of packed difference data may announce up to 1280 bytes, and 1281 is refused.
  if (targetSize > MaxPatchTargetSize || targetSize > MostTargetBytes(tag, length))
    return PatchFailureStatus(
        messages, input.name,
        "(Target size of " + std::to_string(targetSize) + " bytes is more than the patch can make.)", PatchApplyWhere);
  // Whatever the caller left in the buffer is dropped first, so the result is not built on old
  // contents.
  output.SetCapacity(0);
  if (!output.SetCapacity(targetSize))
    return PatchFailureStatus(messages, input.name, "(Not enough memory for " + std::to_string(targetSize) + " bytes.)",
                              PatchApplyWhere);
  if (tag == Patch::TransformCopy) {
    // Fills the output exactly, because the switch above let COPY data through only with `length`
    // equal to `targetSize`.
    if (length != 0) std::memcpy(output.Data(), data, length);
    return InstallerStatus();
  }
  return ApplyBsdiff(messages, patch, input, output);
}

}  // namespace

// `reason` is joined on after the localized parts were formatted, so percent signs or braces in it
// are not taken as format codes.
InstallerStatus PatchFailureStatus(const LocalizationTable& messages, std::string_view name, const std::string& reason,
                                   const char* where) {
  return ErrorStatusWithDetail(FormatLocalized(messages, "{ErrorApplyingPatch%s} ", std::string(name)) + reason + " " +
                                   FormatLocalized(messages, "{ContactTechSupport}") + " (" + where + ")",
                               StatusDetail(StatusCodeFileNotOpened, nullptr));
}

InstallerStatus CheckWholeFileDigest(const LocalizationTable& messages, std::string_view name,
                                     const std::uint8_t* actual, const std::uint8_t* expectedMD5, const char* where) {
  // Without a given digest this never succeeds, whatever the bytes are. The error text still needs
  // two digests to show, so zeros stand in for a null one.
  if (HasDigest(expectedMD5) && Hash::MD5Equal(actual, expectedMD5)) return InstallerStatus();
  static constexpr std::uint8_t None[Hash::MD5DigestSize] = {};
  return PatchFailureStatus(
      messages, name, "(Not a patch.) " + Patch::MD5MismatchText(expectedMD5 != nullptr ? expectedMD5 : None, actual),
      where);
}

InstallerStatus ApplyPatchStep(const LocalizationTable& messages, const PatchStepInput& input, DynamicBuffer& output) {
  InstallerStatus status;
  // Must come before the casts to 32 bits below: an input of exactly 4294967296 bytes would
  // otherwise be read as empty.
  if (input.patchSize > UINT32_MAX || input.sourceSize > UINT32_MAX) {
    status = PatchFailureStatus(messages, input.name, "(Input of more than 4 GB.)", PatchApplyWhere);
  } else {
    const std::unique_ptr<Patch::Patch> patch =
        Patch::CreateFromBuffer(input.patch, static_cast<std::uint32_t>(input.patchSize));
    if (patch == nullptr)
      status = CopyWholeFile(messages, input, output);
    else if (patch->GetTargetSize() == 0)
      output.SetCapacity(0);
    else
      status = ApplyTransform(messages, *patch, input, output);
  }
  // The one place that empties the output after a failure, whichever helper reported it. A result
  // that comes with only a warning is kept.
  if (status.GetLevel() > StatusWarning) output.SetCapacity(0);
  return status;
}

bool IsPatchData(const std::uint8_t* data, std::size_t size, std::uint32_t* tag) {
  const std::unique_ptr<Patch::Patch> patch =
      Patch::CreateFromBuffer(data, static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX)));
  // A full read fails for a damaged patch or for a first piece of a larger one, so the start of
  // the bytes decides then. `tag` is set on both paths, to 0 if the header cannot be reached.
  if (patch == nullptr) return StartsLikePatch(data, size, tag);
  *tag = patch->GetTransformType();
  return true;
}

bool PatchNeedsSource(const void* data, std::size_t size) {
  if (size > UINT32_MAX) return false;
  const std::unique_ptr<Patch::Patch> patch = Patch::CreateFromBuffer(data, static_cast<std::uint32_t>(size));
  if (patch == nullptr) return false;
  const std::uint32_t tag = patch->GetTransformType();
  // An unknown tag counts as needing a source, because only the two kinds that carry their whole
  // result are excluded. ApplyPatchStep is what rejects such a tag.
  return tag != Patch::TransformCopy && tag != Patch::TransformCopyOgg;
}

InstallerStatus CheckLargePatchRoute(const LocalizationTable& messages,
                                     const std::string (&inputNames)[PatchOperationInputs], int firstPatch) {
  // Looks only at inputs after `firstPatch`: 3 checks 4 to 7, and 7 checks none and succeeds. A
  // negative index starts at input 1, so the source in input 0 is never counted as a patch.
  for (int later = std::max(firstPatch, 0) + 1; later < PatchOperationInputs; ++later) {
    if (!inputNames[later].empty())
      return PatchFailureStatus(
          messages, firstPatch >= 0 && firstPatch < PatchOperationInputs ? inputNames[firstPatch] : std::string(),
          "(A patch input of more than " + std::to_string(LargePatchInputSize) +
              " bytes cannot be followed by further patches.)",
          "BuildPatchWorkOrder");
  }
  return InstallerStatus();
}

}  // namespace Kestrune::Installer
