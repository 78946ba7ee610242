/*
 * Builds adaptive Huffman blocks and PKWARE implode streams bit by bit through one BitWriter.
 * HuffmanEncode walks the same HuffmanTree type from leaf to root for each code and changes the
 * tree after writing, in step with what a decoder can know. PkwareImplode finds earlier copies
 * through chains of equal byte pairs and writes literals or matches with codes derived from the
 * tables in PkwareCodes.h, ending with the end mark.
 */
#include "Source/System/Compression/Test/TestEncoders.h"

#include <algorithm>
#include <array>
#include <memory>

#include "Source/System/Compression/internal/HuffmanTree.h"
#include "Source/System/Compression/internal/PkwareCodes.h"

namespace System_TComp::Testing {
namespace {

// Packs bits from the least significant bit of each byte upwards.
class BitWriter {
 public:
  void Put(unsigned value, unsigned count) {
    for (unsigned bit = 0; bit < count; ++bit) PutBit((value >> bit) & 1);
  }
  void PutBit(unsigned bit) {
    // A new byte starts as zero, so the unused high bits of the last byte stay 0.
    if (used_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(bit << (used_ % 8));
    ++used_;
  }
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t used_ = 0;
};

// The climb from leaf to root yields the last bit first, hence the reversed output. The leaf must
// not be null.
void PutHuffmanCode(BitWriter& writer, HuffmanTree::Node* leaf) {
  std::vector<unsigned> path;
  for (HuffmanTree::Node* node = leaf; node->parent != nullptr; node = node->parent)
    path.push_back(node->parent->firstChild == node ? 0 : 1);
  for (auto bit = path.rbegin(); bit != path.rend(); ++bit) writer.PutBit(*bit);
}

// Canonical codes from code lengths (see PkwareCodes.h).
template <std::size_t SymbolCount>
std::array<unsigned, SymbolCount> CanonicalCodes(const std::array<std::uint8_t, SymbolCount>& lengths) {
  // Lengths 1, 2, 2 give 0, then next goes from 1 to 2 by the shift, then 2 and 3: codes 0, 10,
  // 11. Symbols of equal length are numbered in symbol order.
  std::array<unsigned, SymbolCount> codes{};
  unsigned next = 0;
  for (unsigned length = 1; length <= Pkware::LongestCode; ++length) {
    for (std::size_t symbol = 0; symbol < SymbolCount; ++symbol)
      if (lengths[symbol] == length) codes[symbol] = next++;
    next <<= 1;
  }
  return codes;
}

const auto LiteralCodes = CanonicalCodes(Pkware::LiteralCodeLengths);
const auto LengthCodes = CanonicalCodes(Pkware::LengthCodeLengths);
const auto DistanceCodes = CanonicalCodes(Pkware::DistanceCodeLengths);

// Codes go most significant bit first, each bit inverted.
void PutPkwareCode(BitWriter& writer, unsigned code, unsigned length) {
  // Code 2 of length 2 goes out as 0, 1. BitWriter::Put would send the lowest bit first and so
  // cannot write codes.
  for (unsigned bit = length; bit-- > 0;) writer.PutBit(((code >> bit) & 1) ^ 1);
}

// Writes the match flag too, so the end mark needs no separate path. The length must lie in some
// symbol's range, as the search has no other stop.
void PutLength(BitWriter& writer, unsigned length) {
  unsigned symbol = 0;
  while (!(length >= Pkware::LengthBase[symbol] &&
           length < Pkware::LengthBase[symbol] + (1u << Pkware::LengthExtraBits[symbol])))
    ++symbol;
  writer.PutBit(1);
  PutPkwareCode(writer, LengthCodes[symbol], Pkware::LengthCodeLengths[symbol]);
  writer.Put(length - Pkware::LengthBase[symbol], Pkware::LengthExtraBits[symbol]);
}

}  // namespace

std::vector<std::uint8_t> HuffmanEncode(unsigned type, const std::vector<std::uint8_t>& data, bool withEnd) {
  BitWriter writer;
  writer.Put(type, 8);
  auto tree = std::make_unique<HuffmanTree>();
  tree->Build(type);
  for (std::uint8_t byte : data) {
    HuffmanTree::Node* leaf = tree->FindLeaf(byte);
    if (leaf == nullptr) {
      // The escape code and the raw byte go out before the tree gains the leaf, since a reader
      // learns of the new literal only from them.
      PutHuffmanCode(writer, tree->FindLeaf(HuffmanNewLiteralSymbol));
      writer.Put(byte, 8);
      leaf = tree->AddLiteral(byte);
      tree->UpdateWeights(leaf);
      // A new literal is weighted twice for either kind of tree: an adapting tree gets its second
      // update at the end of the loop, a fixed one gets it here.
      if (!tree->Adapts()) tree->UpdateWeights(leaf);
    } else {
      PutHuffmanCode(writer, leaf);
    }
    if (tree->Adapts()) tree->UpdateWeights(leaf);
  }
  if (withEnd) PutHuffmanCode(writer, tree->FindLeaf(HuffmanEndSymbol));
  return writer.Bytes();
}

std::vector<std::uint8_t> PkwareImplode(const std::vector<std::uint8_t>& data, bool codedLiterals,
                                        unsigned dictionaryBits) {
  BitWriter writer;
  writer.Put(codedLiterals ? 1 : 0, 8);
  writer.Put(dictionaryBits, 8);
  // The distance code supplies the part above dictionaryBits: with 4 bits the window is 1024, and
  // distance 1024 is stored as 1023, high part 63 and low part 15.
  const std::size_t window = std::size_t{64} << dictionaryBits;
  constexpr std::size_t LongestMatch = 518, ShortMatchWindow = 256, LongestChain = 64;

  // Earlier positions with the same two bytes, newest first.
  std::vector<std::int64_t> newestWithPair(65536, -1), previousWithPair(data.size(), -1);
  auto pairAt = [&](std::size_t at) { return data[at] | data[at + 1] << 8; };
  std::size_t indexed = 0;
  for (std::size_t position = 0; position < data.size();) {
    // Only positions before the current one are entered, so a distance is at least 1; those inside
    // a match just written are entered as well. The last byte starts no pair.
    for (; indexed < position && indexed + 1 < data.size(); ++indexed) {
      previousWithPair[indexed] = newestWithPair[pairAt(indexed)];
      newestWithPair[pairAt(indexed)] = static_cast<std::int64_t>(indexed);
    }
    std::size_t bestLength = 0, bestDistance = 0;
    std::int64_t candidate = position + 1 < data.size() ? newestWithPair[pairAt(position)] : -1;
    // The chain runs from near to far, so the first candidate outside the window ends the search.
    // LongestChain bounds the work on repetitive data.
    for (std::size_t steps = 0; candidate >= 0 && steps < LongestChain && bestLength < LongestMatch;
         ++steps, candidate = previousWithPair[candidate]) {
      const std::size_t distance = position - static_cast<std::size_t>(candidate);
      if (distance > window) break;
      std::size_t length = 0;
      // The comparison may run past position into the match's own bytes, as Explode's bytewise
      // copy allows: one byte repeated is a match at distance 1.
      while (length < LongestMatch && position + length < data.size() &&
             data[position + length] == data[position + length - distance])
        ++length;
      // Two-byte matches have fewer distance bits and reach less far, but an older candidate may
      // still match longer, so the search goes on.
      if (length == 2 && distance > ShortMatchWindow) continue;
      // Strictly longer, so the nearest of equally long matches wins.
      if (length > bestLength) {
        bestLength = length;
        bestDistance = distance;
      }
    }
    if (bestLength >= 2) {
      PutLength(writer, static_cast<unsigned>(bestLength));
      const unsigned distanceBits = bestLength == 2 ? Pkware::ShortMatchDistanceBits : dictionaryBits;
      // Distance 198 with 6 bits becomes 197: high part 3, low part 5, which Explode adds up to
      // 198 again.
      const unsigned distance = static_cast<unsigned>(bestDistance - 1);
      PutPkwareCode(writer, DistanceCodes[distance >> distanceBits],
                    Pkware::DistanceCodeLengths[distance >> distanceBits]);
      writer.Put(distance & ((1u << distanceBits) - 1), distanceBits);
      position += bestLength;
    } else {
      writer.PutBit(0);
      if (codedLiterals)
        PutPkwareCode(writer, LiteralCodes[data[position]], Pkware::LiteralCodeLengths[data[position]]);
      else
        writer.Put(data[position], 8);
      ++position;
    }
  }
  // Written for empty data as well, because Explode succeeds only on reaching this mark.
  PutLength(writer, Pkware::EndOfStreamLength);
  return writer.Bytes();
}

}  // namespace System_TComp::Testing
