#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/internal/HuffmanTree.h"

namespace System_TComp {
namespace {

// Bits from the least significant bit of each byte upwards, bytes in order.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::uint32_t length) : data_(data), bitsLeft_(std::uint64_t{length} * 8) {}

  std::uint64_t BitsLeft() const { return bitsLeft_; }

  // The next 7 bits without consuming them, zeros past the end.
  unsigned Peek7() const {
    if (bitsLeft_ == 0) return 0;
    std::uint32_t byte = static_cast<std::uint32_t>(position_ >> 3);
    unsigned word = data_[byte];
    if (bitsLeft_ + (position_ & 7) > 8) word |= static_cast<unsigned>(data_[byte + 1]) << 8;
    return (word >> (position_ & 7)) & 0x7F;
  }

  void Skip(unsigned count) {
    position_ += count;
    bitsLeft_ -= count;
  }

  // False at the end of the input.
  bool Read(unsigned count, unsigned* value) {
    if (bitsLeft_ < count) return false;
    *value = 0;
    for (unsigned bit = 0; bit < count; ++bit) {
      *value |= ((data_[position_ >> 3] >> (position_ & 7)) & 1u) << bit;
      ++position_;
    }
    bitsLeft_ -= count;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::uint64_t position_ = 0;
  std::uint64_t bitsLeft_;
};

constexpr unsigned CacheBits = 7;
constexpr unsigned CacheSize = 1u << CacheBits;

// What the next 7 bits of the stream lead to under one generation of the tree: the leaf of a code of up
// to 7 bits, or the node reached after 7 bits of a longer code.
struct CacheEntry {
  std::uint64_t generation;  // 0: never filled (trees start at 1)
  unsigned length;
  HuffmanTree::Node* node;
};

// Follows code bits from `node` down to a leaf; null at the end of the input.
HuffmanTree::Node* WalkToLeaf(HuffmanTree::Node* node, BitReader& bits) {
  while (!HuffmanTree::IsLeaf(node)) {
    unsigned bit;
    if (!bits.Read(1, &bit)) return nullptr;
    node = HuffmanTree::Child(node, bit);
  }
  return node;
}

// Decodes the next symbol's leaf; null at the end of the input.
HuffmanTree::Node* DecodeLeaf(HuffmanTree& tree, BitReader& bits, CacheEntry (&cache)[CacheSize]) {
  const CacheEntry& entry = cache[bits.Peek7()];
  if (entry.generation == tree.Generation()) {
    if (entry.length <= CacheBits && entry.length <= bits.BitsLeft()) {
      bits.Skip(entry.length);
      return entry.node;
    }
    if (entry.length > CacheBits && bits.BitsLeft() >= CacheBits) {
      bits.Skip(CacheBits);
      return WalkToLeaf(entry.node, bits);
    }
  }
  // Walk from the root, then remember where these bits lead.
  HuffmanTree::Node* node = tree.Root();
  HuffmanTree::Node* afterCacheBits = nullptr;
  unsigned code = 0, length = 0;
  while (!HuffmanTree::IsLeaf(node)) {
    unsigned bit;
    if (!bits.Read(1, &bit)) return nullptr;
    node = HuffmanTree::Child(node, bit);
    if (length < CacheBits) code |= bit << length;
    if (++length == CacheBits) afterCacheBits = node;
  }
  if (length <= CacheBits) {
    for (unsigned index = code; index < CacheSize; index += 1u << length)
      cache[index] = {tree.Generation(), length, node};
  } else {
    cache[code] = {tree.Generation(), length, afterCacheBits};
  }
  return node;
}

}  // namespace

bool HuffmanDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                       std::uint32_t inputLength) {
  BitReader bits(input, inputLength);
  unsigned type;
  HuffmanTree tree;
  if (!bits.Read(8, &type) || !tree.Build(type)) return false;

  CacheEntry cache[CacheSize] = {};
  const std::uint32_t capacity = *outputLength;
  std::uint32_t written = 0;
  while (written < capacity) {
    HuffmanTree::Node* leaf = DecodeLeaf(tree, bits, cache);
    if (leaf == nullptr || leaf->symbol == HuffmanEndSymbol) break;
    if (leaf->symbol == HuffmanNewLiteralSymbol) {
      unsigned value;
      if (!bits.Read(8, &value)) break;
      leaf = tree.AddLiteral(static_cast<std::uint8_t>(value));
      if (leaf == nullptr) return false;
      // A new literal starts with weight 2 in every tree: an adaptive one adds the second below.
      tree.UpdateWeights(leaf);
      if (!tree.Adapts()) tree.UpdateWeights(leaf);
    }
    output[written++] = static_cast<std::uint8_t>(leaf->symbol);
    if (tree.Adapts()) tree.UpdateWeights(leaf);
  }
  *outputLength = written;
  return true;
}

}  // namespace System_TComp
