/*
 * Decodes and encodes blocks whose first byte names a compression type, by running one or two
 * codec stages for that type. Decompress takes the stages from a table and feeds the first one's
 * result to the second, while Compress tries the requested types in turn on the same input and
 * keeps the shortest result. A block as long as its decoded data is stored raw without a type
 * byte, so both directions depend on a compressed block being strictly shorter than its data.
 * Output and input may overlap, and scratch memory then stands in for the output.
 */
#include "Source/System/Compression/Compression.h"

#include <cstring>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Codecs.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_TComp {
namespace {

// Decompress stages in the order they run.
struct DecodeRoute {
  std::uint8_t type;
  DecompressStage stages[2];  // the second is null for single-stage types
};

// A pair is undone in reverse: Compress runs sparse and then zlib, so its route here is zlib and
// then sparse.
constexpr DecodeRoute DecodeRoutes[] = {
    {CompressionHuffman, {HuffmanDecompress, nullptr}},
    {CompressionZlib, {ZlibDecompress, nullptr}},
    {CompressionPkware, {PkwareExplode, nullptr}},
    {CompressionBzip2, {Bzip2Decompress, nullptr}},
    {CompressionLzma, {LzmaBlockDecompress, nullptr}},
    {CompressionSparse, {SparseDecompress, nullptr}},
    {CompressionSparseZlib, {ZlibDecompress, SparseDecompress}},
    {CompressionSparseBzip2, {Bzip2Decompress, SparseDecompress}},
    {CompressionAdpcmMono, {AdpcmMonoDecompress, nullptr}},
    {CompressionHuffmanAdpcmMono, {HuffmanDecompress, AdpcmMonoDecompress}},
    {CompressionPkwareAdpcmMono, {PkwareExplode, AdpcmMonoDecompress}},
    {CompressionAdpcmStereo, {AdpcmStereoDecompress, nullptr}},
    {CompressionHuffmanAdpcmStereo, {HuffmanDecompress, AdpcmStereoDecompress}},
    {CompressionPkwareAdpcmStereo, {PkwareExplode, AdpcmStereoDecompress}},
};

// The single-stage encoders, in the order of the codec table.
struct Encoder {
  std::uint8_t type;
  CompressStage stage;
};

// IsSingleStageType treats membership here as needing no intermediate buffer, so types that need
// two stages belong in FindEncodeRoute instead.
constexpr Encoder Encoders[] = {
    {CompressionSparse, SparseCompress}, {CompressionZlib, ZlibCompress}, {CompressionPkware, PkwareImplodeNoGain},
    {CompressionBzip2, Bzip2Compress},   {CompressionLzma, LzmaCompress},
};

// Compress stages in the order they run.
struct EncodeRoute {
  CompressStage stages[2];  // the second is null for single-stage types
};

// Leaves *route unset when it returns false, so the caller must check the result before using it.
bool FindEncodeRoute(std::uint8_t type, EncodeRoute* route) {
  for (const Encoder& encoder : Encoders) {
    if (encoder.type == type) {
      *route = {{encoder.stage, nullptr}};
      return true;
    }
  }
  if (type == CompressionSparseZlib)
    *route = {{SparseCompress, ZlibCompress}};
  else if (type == CompressionSparseBzip2)
    *route = {{SparseCompress, Bzip2Compress}};
  else
    return false;
  return true;
}

const DecodeRoute* FindDecodeRoute(std::uint8_t type) {
  for (const DecodeRoute& route : DecodeRoutes)
    if (route.type == type) return &route;
  return nullptr;
}

// Also false for unknown types. Compress then reserves one buffer it does not need, and its
// request loop rejects the type.
bool IsSingleStageType(std::uint8_t type) {
  for (const Encoder& encoder : Encoders)
    if (encoder.type == type) return true;
  return false;
}

// An unknown type fails with the type byte itself as the error code.
void RecordUnrecognizedType(const char* message, std::uint8_t type) {
  Kestrune::Debug::Fail(type, Kestrune::Debug::FacilityArchive, "%s", message);
}

void RecordOutOfMemory(const char* function) {
  Kestrune::Debug::Fail(Kestrune::Debug::ErrorNotEnoughMemory, Kestrune::Debug::FacilityArchive, "%s - out of memory",
                        function);
}

// Runs one stage of a compress candidate: reads `length` bytes and must produce fewer than length - 1,
// so that the finished block, type byte included, is shorter than its input.
bool RunCompressStage(CompressStage stage, std::uint8_t* output, const std::uint8_t* input, std::uint32_t length,
                      std::uint8_t level, std::uint32_t* produced) {
  // A length of 0 would wrap the capacity below to the largest 32-bit value, and a length of 1
  // leaves no room at all.
  if (length < 2) return false;
  const std::uint32_t capacity = length - 1;
  *produced = capacity;
  stage(output, produced, input, length, level);
  // The stage's own result is not consulted, so a stage that leaves *produced at the capacity
  // counts as no gain. For 100 input bytes the capacity is 99, and at most 98 produced bytes pass,
  // which makes a block of 99 with its type byte.
  return *produced < capacity;
}

// The scratch buffers of one Compress call, each as long as the input, taken lowest free first.
class ScratchPool {
 public:
  ScratchPool(std::uint8_t* area, unsigned count, std::uint32_t bufferSize)
      : area_(area), count_(count), bufferSize_(bufferSize) {}

  // Does not compare the index with count_: the caller has to reserve enough buffers up front, as
  // Compress does with scratchCount.
  std::uint8_t* Take() {
    unsigned index = 0;
    while ((used_ & (1u << index)) != 0) ++index;
    used_ |= 1u << index;
    return area_ + static_cast<std::size_t>(index) * bufferSize_;
  }

  // Buffers that are not from the pool (the output, the input, null) are ignored.
  void Release(const std::uint8_t* buffer) {
    for (unsigned index = 0; index < count_; ++index)
      if (buffer == area_ + static_cast<std::size_t>(index) * bufferSize_) used_ &= ~(1u << index);
  }

 private:
  std::uint8_t* area_;
  unsigned count_;
  std::uint32_t bufferSize_;
  // Bit i is set while buffer i is taken.
  unsigned used_ = 0;
};

}  // namespace

// On entry *outputLength is the decoded size of the block, which is also how a stored block is
// recognised. It changes only on success; after a failing stage the output may already hold
// partial data. A failing stage gets no error record here.
bool Decompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                std::uint32_t inputLength) {
  const std::uint32_t capacity = *outputLength;
  if (capacity < inputLength || inputLength == 0)
    return Kestrune::Debug::Fail(Kestrune::Debug::ErrorInvalidParameter, Kestrune::Debug::FacilityArchive,
                                 "%s - size error %u %u %u", "System_TComp::Decompress", capacity, inputLength,
                                 *outputLength);
  // Equal lengths mean a stored block, so its first byte is data and must not be looked up as a
  // type.
  if (inputLength == capacity) {
    if (output != input) std::memmove(output, input, inputLength);
    return true;
  }
  const DecodeRoute* route = FindDecodeRoute(input[0]);
  if (route == nullptr) {
    RecordUnrecognizedType("System_TComp::Decompress - Unrecognized Compression Type", input[0]);
    return false;
  }

  const bool twoStages = route->stages[1] != nullptr;
  // The data read below lies inside the input, so whenever the loop has to turn away from the
  // output, this has already made the scratch buffer available.
  const bool needsScratch = twoStages || RangesOverlap(output, capacity, input, inputLength);
  ScratchBuffer scratch(needsScratch ? capacity : 0);
  if (needsScratch && scratch.Data() == nullptr) {
    RecordOutOfMemory("System_TComp::Decompress");
    return false;
  }

  const std::uint8_t* data = input + 1;
  std::uint32_t length = inputLength - 1;
  const int stageCount = twoStages ? 2 : 1;
  for (int index = 0; index < stageCount; ++index) {
    // The last stage writes the output, the one before it the scratch buffer, unless that overlaps what
    // the stage reads.
    std::uint8_t* target = index == stageCount - 1 ? output : scratch.Data();
    if (RangesOverlap(target, capacity, data, length)) target = target == output ? scratch.Data() : output;
    // An intermediate result gets the same limit as the final one, because the scratch buffer is
    // just that long.
    std::uint32_t produced = capacity;
    if (!route->stages[index](target, &produced, data, length)) return false;
    data = target;
    length = produced;
  }
  // Reached with the data in scratch when a single stage ran in place. A pair in place needs no
  // copy: its first stage fills the scratch buffer and its second reads from there into the
  // output.
  if (data != output) std::memcpy(output, data, length);
  *outputLength = length;
  return true;
}

// Finding nothing shorter is a success: the output is then a copy of the input. The checksum flag
// is set for such a copy and for the sparse pairs too, since it looks at the whole winning type
// and not at the last stage.
bool Compress(std::uint8_t* output, std::uint32_t* outputLength, bool* needsChecksum, const std::uint8_t* input,
              std::uint32_t inputLength, std::uint32_t requestCount, const CompressionRequest* requests) {
  *needsChecksum = false;
  if (*outputLength < inputLength)
    return Kestrune::Debug::Fail(Kestrune::Debug::ErrorInvalidParameter, Kestrune::Debug::FacilityArchive,
                                 "%s - size error %u %u", "System_TComp::Compress", *outputLength, inputLength);
  const bool overlapping = RangesOverlap(output, *outputLength, input, inputLength);

  // Counts the buffers that can be in use at once: one to hold the best result beside a new
  // candidate, one to replace an output that overlaps the input, and one for the middle of a pair.
  // Several requests in place with a pair among them give 1 + 1 + 1 = 3.
  unsigned scratchCount = (requestCount > 1 ? 1 : 0) + (overlapping ? 1 : 0);
  for (std::uint32_t i = 0; i < requestCount; ++i) {
    if (!IsSingleStageType(requests[i].type)) {
      ++scratchCount;
      break;
    }
  }
  ScratchBuffer scratchArea(static_cast<std::size_t>(scratchCount) * inputLength);
  if (scratchArea.Data() == nullptr) {
    RecordOutOfMemory("System_TComp::Compress");
    return false;
  }
  ScratchPool pool(scratchArea.Data(), scratchCount, inputLength);

  const std::uint8_t* best = input;
  std::uint32_t bestSize = inputLength;
  std::uint8_t bestType = 0;
  for (std::uint32_t i = 0; i < requestCount; ++i) {
    const CompressionRequest& request = requests[i];
    EncodeRoute route;
    if (!FindEncodeRoute(request.type, &route)) {
      RecordUnrecognizedType("System_TComp::Compress - Unrecognized Compression Type", request.type);
      return false;
    }
    // Write straight to the output unless it holds the best result so far or overlaps the input,
    // which later requests still have to read.
    std::uint8_t* result = !overlapping && best != output ? output : pool.Take();
    std::uint8_t* intermediate = route.stages[1] != nullptr ? pool.Take() : nullptr;

    std::uint32_t produced = 0;
    bool gained;
    if (intermediate == nullptr) {
      gained = RunCompressStage(route.stages[0], result + 1, input, inputLength, request.level, &produced);
    } else {
      std::uint32_t firstLength = 0;
      // The second stage must shrink the first one's result in turn, and writes from result + 1 to
      // leave room for the type byte.
      gained = RunCompressStage(route.stages[0], intermediate, input, inputLength, request.level, &firstLength) &&
               RunCompressStage(route.stages[1], result + 1, intermediate, firstLength, request.level, &produced);
    }

    // Comparing without the type byte lets a later candidate win a tie: after a payload of 300
    // bytes bestSize is 301, and another payload of 300 still passes.
    if (gained && produced < bestSize) {
      pool.Release(best);
      result[0] = request.type;
      best = result;
      bestSize = produced + 1;
      bestType = request.type;
    } else {
      pool.Release(result);
    }
    pool.Release(intermediate);
  }

  // The best may still be the input itself, which can partly overlap the output, hence memmove.
  if (best != output && bestSize != 0) std::memmove(output, best, bestSize);
  *outputLength = bestSize;
  *needsChecksum = bestType != CompressionZlib && bestType != CompressionBzip2 && bestType != CompressionLzma;
  return true;
}

}  // namespace System_TComp
