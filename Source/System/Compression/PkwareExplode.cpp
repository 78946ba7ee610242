/*
 * Decodes PKWARE implode streams. PkwareExplode copies the input to scratch memory if it overlaps
 * the output room, then hands over to Explode, which checks the two header bytes and draws flags,
 * prefix codes and plain bit fields from an ExplodeReader until the end mark. *outputLength goes
 * in as the room and becomes the produced size only on success; after a failure the output may be
 * partly written.
 */
#include <cstring>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/internal/PkwareCodes.h"

namespace System_TComp {
namespace {

constexpr auto LiteralCode = Pkware::MakeCanonicalCode(Pkware::LiteralCodeLengths);
constexpr auto LengthCode = Pkware::MakeCanonicalCode(Pkware::LengthCodeLengths);
constexpr auto DistanceCode = Pkware::MakeCanonicalCode(Pkware::DistanceCodeLengths);

constexpr std::uint32_t HeaderSize = 2;
constexpr unsigned SmallestDictionaryBits = 4, LargestDictionaryBits = 6;

// buffer_ holds the bits fetched but not yet used, the next one lowest, bitCount_ of them with
// zeros above; Bits needs those zeros to or in a new byte.
class ExplodeReader {
 public:
  ExplodeReader(const std::uint8_t* data, std::uint32_t length) : data_(data), length_(length) {}

  // False when the input is used up.
  bool Bits(unsigned count, unsigned* value) {
    while (bitCount_ < count) {
      if (position_ == length_) return false;
      buffer_ |= static_cast<std::uint32_t>(data_[position_++]) << bitCount_;
      bitCount_ += 8;
    }
    *value = buffer_ & ((1u << count) - 1);
    buffer_ >>= count;
    bitCount_ -= count;
    return true;
  }

  template <std::size_t SymbolCount>
  bool Decode(const Pkware::CanonicalCode<SymbolCount>& code, unsigned* symbol) {
    // first is the lowest code of the current length, index the place of its symbol. With code
    // lengths 1, 2, 2 the codes are 0, 10, 11: stream bits 0, 1 invert to 10, the first bit is no
    // code of length 1, so first becomes 2, index 1, and the result is symbols[1].
    unsigned value = 0, first = 0, index = 0;
    for (unsigned length = 1; length <= Pkware::LongestCode; ++length) {
      unsigned bit;
      if (!Bits(1, &bit)) return false;
      value |= bit ^ 1;
      const unsigned count = code.countOfLength[length];
      if (value - first < count) {
        *symbol = code.symbols[index + value - first];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    return false;  // every code of the format is complete, so this is unreachable
  }

 private:
  const std::uint8_t* data_;
  std::uint32_t length_;
  std::uint32_t position_ = 0;
  std::uint32_t buffer_ = 0;
  unsigned bitCount_ = 0;
};

bool Explode(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input, std::uint32_t inputLength) {
  if (inputLength < HeaderSize) return false;
  const unsigned codedLiterals = input[0];
  const unsigned dictionaryBits = input[1];
  if (codedLiterals > 1 || dictionaryBits < SmallestDictionaryBits || dictionaryBits > LargestDictionaryBits)
    return false;

  ExplodeReader reader(input + HeaderSize, inputLength - HeaderSize);
  const std::uint32_t capacity = *outputLength;
  std::uint32_t written = 0;
  for (;;) {
    unsigned isMatch;
    if (!reader.Bits(1, &isMatch)) return false;
    if (isMatch) {
      unsigned symbol, extra;
      if (!reader.Decode(LengthCode, &symbol) || !reader.Bits(Pkware::LengthExtraBits[symbol], &extra)) return false;
      const std::uint32_t length = Pkware::LengthBase[symbol] + extra;
      // The end mark has no distance after it, so it is caught before one is read.
      if (length == Pkware::EndOfStreamLength) break;
      const unsigned distanceBits = length == 2 ? Pkware::ShortMatchDistanceBits : dictionaryBits;
      unsigned high, low;
      if (!reader.Decode(DistanceCode, &high) || !reader.Bits(distanceBits, &low)) return false;
      // With 6 distance bits, high 3 and low 5 give 3 * 64 + 5 + 1 = 198.
      const std::uint32_t distance = (high << distanceBits) + low + 1;
      // A larger distance would read in front of the output; written never passes capacity, so the
      // subtraction cannot wrap.
      if (distance > written || length > capacity - written) return false;
      // Byte by byte: a match may overlap the bytes it produces.
      for (std::uint32_t index = 0; index < length; ++index, ++written) output[written] = output[written - distance];
    } else {
      unsigned literal;
      if (!(codedLiterals ? reader.Decode(LiteralCode, &literal) : reader.Bits(8, &literal))) return false;
      // Tested only once a literal has come, so a stream that fills the room exactly can still
      // bring its end mark.
      if (written == capacity) return false;
      output[written++] = static_cast<std::uint8_t>(literal);
    }
  }
  *outputLength = written;
  return true;
}

}  // namespace

bool PkwareExplode(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                   std::uint32_t inputLength) {
  // The sector reader may hand over its input inside the output area; decode from a copy then.
  if (!RangesOverlap(output, *outputLength, input, inputLength))
    return Explode(output, outputLength, input, inputLength);
  ScratchBuffer copy(inputLength);
  if (copy.Data() == nullptr) return false;
  std::memcpy(copy.Data(), input, inputLength);
  return Explode(output, outputLength, copy.Data(), inputLength);
}

// Writes no output; as in LzmaCompress, a result as long as the input stands for no gain.
void PkwareImplodeNoGain(std::uint8_t*, std::uint32_t* outputLength, const std::uint8_t*, std::uint32_t inputLength,
                         std::uint8_t) {
  *outputLength = inputLength;
}

}  // namespace System_TComp
