#include <algorithm>
#include <cstring>

#include "Source/System/Compression/Codecs.h"

namespace System_TComp {
namespace {

constexpr std::uint32_t HeaderSize = 4;
constexpr std::uint32_t LongestLiteralRun = 128;
constexpr std::uint32_t ShortestZeroRun = 3;
constexpr std::uint32_t LongestZeroRun = 130;
constexpr std::uint8_t LiteralRunFlag = 0x80;

// Writes runs; every write must end strictly before the end of the capacity, so that a block that fits
// is always shorter than the capacity the dispatcher gave.
class RunWriter {
 public:
  RunWriter(std::uint8_t* output, std::uint32_t capacity) : output_(output), capacity_(capacity) {}

  bool Put(std::uint8_t byte) { return Put(&byte, 1); }
  bool Put(const std::uint8_t* bytes, std::uint32_t count) {
    if (count >= capacity_ - position_) return false;
    std::memcpy(output_ + position_, bytes, count);
    position_ += count;
    return true;
  }
  bool PutLiterals(const std::uint8_t* bytes, std::uint32_t count) {
    return Put(static_cast<std::uint8_t>(LiteralRunFlag | (count - 1))) && Put(bytes, count);
  }
  std::uint32_t Position() const { return position_; }

 private:
  std::uint8_t* output_;
  std::uint32_t capacity_;
  std::uint32_t position_ = 0;
};

// An empty literal part writes nothing: a run byte for zero literals would claim 128 of them.
bool WriteLiteralPart(RunWriter& writer, const std::uint8_t* bytes, std::uint32_t count) {
  while (count >= LongestLiteralRun + 2) {
    if (!writer.PutLiterals(bytes, LongestLiteralRun)) return false;
    bytes += LongestLiteralRun;
    count -= LongestLiteralRun;
  }
  if (count == LongestLiteralRun + 1) {
    if (!writer.PutLiterals(bytes, 1)) return false;
    ++bytes;
    --count;
  }
  return count == 0 || writer.PutLiterals(bytes, count);
}

// Writes the zero runs of `count` zeros and returns how many were written; fewer than 3 stay unwritten.
bool WriteZeroPart(RunWriter& writer, std::uint32_t count, std::uint32_t* written) {
  *written = 0;
  while (count > LongestZeroRun + ShortestZeroRun) {
    if (!writer.Put(LongestZeroRun - ShortestZeroRun)) return false;
    count -= LongestZeroRun;
    *written += LongestZeroRun;
  }
  if (count > LongestZeroRun) {
    if (!writer.Put(0)) return false;
    count -= ShortestZeroRun;
    *written += ShortestZeroRun;
  }
  if (count >= ShortestZeroRun) {
    if (!writer.Put(static_cast<std::uint8_t>(count - ShortestZeroRun))) return false;
    *written += count;
  }
  return true;
}

bool EncodeRuns(RunWriter& writer, const std::uint8_t* input, std::uint32_t length) {
  std::uint32_t position = 0;
  while (length - position >= 4) {
    // A literal part up to the last non-zero byte that is not preceded by 3 or more zeros, then zeros.
    std::uint32_t literalEnd = position, zeros = 0, scan = position;
    for (; scan < length; ++scan) {
      if (input[scan] == 0) {
        ++zeros;
      } else if (zeros >= ShortestZeroRun) {
        break;
      } else {
        literalEnd = scan + 1;
        zeros = 0;
      }
    }
    std::uint32_t zerosWritten;
    if (!WriteLiteralPart(writer, input + position, literalEnd - position) ||
        !WriteZeroPart(writer, zeros, &zerosWritten))
      return false;
    position = literalEnd + zerosWritten;
  }
  // The last 1 to 3 bytes: one run that claims more than remains, cut by the decoder.
  const std::uint32_t rest = length - position;
  if (rest == 0) return true;
  if (std::all_of(input + position, input + length, [](std::uint8_t byte) { return byte == 0; }))
    return writer.Put(LongestZeroRun - ShortestZeroRun);
  return writer.Put(LiteralRunFlag | (LongestLiteralRun - 1)) && writer.Put(input + position, rest);
}

}  // namespace

void SparseCompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                    std::uint32_t inputLength, std::uint8_t) {
  RunWriter writer(output, *outputLength);
  if (*outputLength < HeaderSize + 1) return;
  const std::uint8_t header[HeaderSize] = {
      static_cast<std::uint8_t>(inputLength >> 24), static_cast<std::uint8_t>(inputLength >> 16),
      static_cast<std::uint8_t>(inputLength >> 8), static_cast<std::uint8_t>(inputLength)};
  if (writer.Put(header, HeaderSize) && EncodeRuns(writer, input, inputLength)) *outputLength = writer.Position();
}

bool SparseDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                      std::uint32_t inputLength) {
  if (inputLength < HeaderSize + 1) return false;
  const std::uint32_t size = static_cast<std::uint32_t>(input[0]) << 24 | static_cast<std::uint32_t>(input[1]) << 16 |
                             static_cast<std::uint32_t>(input[2]) << 8 | input[3];
  if (size > *outputLength) return false;

  std::uint32_t written = 0;
  for (std::uint32_t position = HeaderSize; position < inputLength && written < size;) {
    const std::uint8_t run = input[position++];
    if (run & LiteralRunFlag) {
      const std::uint32_t count = std::min((run & 0x7Fu) + 1, size - written);
      if (count > inputLength - position) return false;
      std::memcpy(output + written, input + position, count);
      position += count;
      written += count;
    } else {
      const std::uint32_t count = std::min(run + ShortestZeroRun, size - written);
      std::memset(output + written, 0, count);
      written += count;
    }
  }
  if (written < size) return false;
  *outputLength = size;
  return true;
}

}  // namespace System_TComp
