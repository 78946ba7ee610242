// libFuzzer target: arbitrary bytes as a patch input and the source it is applied to. The first byte
// chooses where the patch ends (a share of the rest) and whether the operation expects the patch
// bytes' own digest. A failure must leave no output; a success never exceeds the size cap, and bytes
// that are no patch pass only as themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Hash/MD5.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Kestrune::Installer;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  ++data;
  --size;
  const std::size_t patchSize = size * (control & 0x7F) / 127;

  std::uint8_t digest[Kestrune::Hash::MD5DigestSize];
  Kestrune::Hash::MD5Digest(patchSize, data, digest);
  PatchStepInput input;
  input.name = "fuzz.bin";
  input.patch = data;
  input.patchSize = patchSize;
  input.source = data + patchSize;
  input.sourceSize = size - patchSize;
  input.expectedMD5 = (control & 0x80) != 0 ? digest : nullptr;

  Kestrune::String::DynamicBuffer output;
  const MessageTable messages;
  const InstallerStatus status = ApplyPatchStep(messages, input, output);
  if (status.IsError()) {
    if (output.Capacity() != 0) __builtin_trap();
    return 0;
  }
  if (output.Capacity() > MaxPatchTargetSize) __builtin_trap();
  std::uint32_t tag = 0;
  if (!IsPatchData(data, patchSize, &tag) &&
      (output.Capacity() != patchSize || (patchSize != 0 && std::memcmp(output.Data(), data, patchSize) != 0)))
    __builtin_trap();
  return 0;
}
