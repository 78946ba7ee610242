// libFuzzer entry points for the dispatcher and each decoder; the build picks one with a
// KESTRUNE_FUZZ_<name> definition. Input: two bytes of output capacity (little-endian), one mode byte,
// then the data. Buffers are exactly as large as they claim, so any stray read or write is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace {

using System_TComp::DecompressStage;

struct FuzzInput {
  std::uint32_t capacity;
  std::uint8_t mode;
  std::vector<std::uint8_t> data;
};

bool Split(const std::uint8_t* bytes, std::size_t size, FuzzInput* input) {
  if (size < 3) return false;
  input->capacity = bytes[0] | bytes[1] << 8;
  input->mode = bytes[2];
  input->data.assign(bytes + 3, bytes + size);
  return true;
}

void CheckLength(std::uint32_t produced, std::uint32_t capacity) {
  if (produced > capacity) std::abort();
}

[[maybe_unused]] void FuzzStage(DecompressStage stage, const FuzzInput& input) {
  std::vector<std::uint8_t> output(input.capacity);
  std::uint32_t length = input.capacity;
  if (stage(output.data(), &length, input.data.data(), static_cast<std::uint32_t>(input.data.size())))
    CheckLength(length, input.capacity);
}

// Separate buffers, or (mode bit 0) the block at the end of the output area as the sector reader puts it.
[[maybe_unused]] void FuzzDecompress(const FuzzInput& input) {
  const std::uint32_t blockLength = static_cast<std::uint32_t>(input.data.size());
  std::uint32_t length = input.capacity;
  if ((input.mode & 1) && blockLength <= input.capacity) {
    std::vector<std::uint8_t> area(input.capacity);
    std::uint8_t* block = area.data() + input.capacity - blockLength;
    if (blockLength != 0) std::memcpy(block, input.data.data(), blockLength);
    if (System_TComp::Decompress(area.data(), &length, block, blockLength)) CheckLength(length, input.capacity);
  } else {
    std::vector<std::uint8_t> output(input.capacity);
    if (System_TComp::Decompress(output.data(), &length, input.data.data(), blockLength))
      CheckLength(length, input.capacity);
  }
  Kestrune::Debug::SetErrorChain(nullptr);
}

// Compresses with a request list picked by the mode byte, then the block must decode to the data.
[[maybe_unused]] void FuzzCompressRoundTrip(const FuzzInput& input) {
  using System_TComp::CompressionRequest;
  static const std::vector<std::vector<CompressionRequest>> lists = {
      {{0x20, 0}},
      {{0x02, 1}},
      {{0x10, 0}},
      {{0x12, 0}},
      {{0x22, 0}},
      {{0x30, 0}},
      {{0x20, 0}, {0x02, 2}, {0x08, 0}, {0x10, 0}, {0x12, 0}, {0x22, 0}, {0x30, 0}},
  };
  const auto& requests = lists[input.mode % lists.size()];
  std::vector<std::uint8_t> buffer = input.data;
  const std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
  std::uint32_t length = size;
  bool needsChecksum;
  if (!System_TComp::Compress(buffer.data(), &length, &needsChecksum, buffer.data(), size,
                              static_cast<std::uint32_t>(requests.size()), requests.data()) ||
      length > size)
    std::abort();
  if (size == 0) return;
  std::vector<std::uint8_t> output(size);
  std::uint32_t decoded = size;
  if (!System_TComp::Decompress(output.data(), &decoded, buffer.data(), length) || decoded != size ||
      output != input.data)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzInput input;
  if (!Split(bytes, size, &input)) return 0;
#if defined(KESTRUNE_FUZZ_Decompress)
  FuzzDecompress(input);
#elif defined(KESTRUNE_FUZZ_SparseDecompress)
  FuzzStage(System_TComp::SparseDecompress, input);
#elif defined(KESTRUNE_FUZZ_AdpcmDecompress)
  FuzzStage(input.mode & 1 ? System_TComp::AdpcmStereoDecompress : System_TComp::AdpcmMonoDecompress, input);
#elif defined(KESTRUNE_FUZZ_HuffmanDecompress)
  FuzzStage(System_TComp::HuffmanDecompress, input);
#elif defined(KESTRUNE_FUZZ_PkwareExplode)
  FuzzStage(System_TComp::PkwareExplode, input);
#elif defined(KESTRUNE_FUZZ_LzmaBlockDecompress)
  FuzzStage(System_TComp::LzmaBlockDecompress, input);
#elif defined(KESTRUNE_FUZZ_CompressRoundTrip)
  FuzzCompressRoundTrip(input);
#else
#error "define KESTRUNE_FUZZ_<entry point>"
#endif
  return 0;
}
