/*
 * Holds the weight tables for the tree types, builds a Huffman tree from one of them, and reshapes
 * it as literals are added and weights grow. Nodes come from one array and are linked twice: as a
 * tree through parent and firstChild, and as a list from lightest to heaviest. A parent stores
 * only its first child; the second is that child's next neighbour in the list, so list order and
 * tree shape must change together. Build has to run first, and generation_ rises with each later
 * change of shape so that cached codes can be recognised as stale.
 */
#include "Source/System/Compression/internal/HuffmanTree.h"

#include <array>

namespace System_TComp {
namespace {

using WeightRow = std::array<std::uint8_t, HuffmanSymbolCount>;

// The lower bound matters: Build gives a symbol of weight 0 no leaf, so a weight rounded down to
// nothing must become 1.
constexpr std::uint8_t Clamp(int weight) {
  return static_cast<std::uint8_t>(weight < 1 ? 1 : weight > 255 ? 255 : weight);
}

// Type 1: any binary data; zero bytes first, then small values.
constexpr WeightRow BinaryWeights() {
  WeightRow row{};
  for (int byte = 0; byte < 256; ++byte) row[byte] = Clamp(40 - byte / 8);
  row[0x00] = 255;
  row[0xFF] = 64;
  return row;
}

// Type 2: English text. Type 8: text with the odd binary byte.
constexpr WeightRow TextWeights(bool withBinary) {
  // Unless withBinary is set, bytes not assigned below keep weight 0 and have no code.
  WeightRow row{};
  if (withBinary)
    for (int byte = 0; byte < 256; ++byte) row[byte] = 1;
  // Letters by rough English frequency; capitals a quarter as often.
  constexpr std::uint8_t letters[26] = {80, 15, 28, 43, 120, 22, 20, 60, 70, 2,  8, 40, 24,
                                        70, 75, 19, 1,  60,  63, 90, 28, 10, 24, 2, 20, 1};
  for (int letter = 0; letter < 26; ++letter) {
    row['a' + letter] = letters[letter];
    // 'e' has 120, so 'E' gets 120 / 4 + 1 = 31.
    row['A' + letter] = Clamp(letters[letter] / 4 + 1);
  }
  for (int digit = '0'; digit <= '9'; ++digit) row[digit] = 8;
  for (char mark : {'!', '"', '\'', '(', ')', '-', ':', ';', '?'}) row[static_cast<unsigned char>(mark)] = 4;
  for (char mark :
       {'#', '$', '%', '&', '*', '+', '/', '<', '=', '>', '@', '[', '\\', ']', '^', '_', '`', '{', '|', '}', '~'})
    row[static_cast<unsigned char>(mark)] = 2;
  row[','] = 20;
  row['.'] = 20;
  row[' '] = 255;
  row['\n'] = 30;
  row['\r'] = 10;
  row['\t'] = 4;
  return row;
}

// Type 3: every byte alike.
constexpr WeightRow FlatWeights() {
  WeightRow row{};
  for (int byte = 0; byte < 256; ++byte) row[byte] = 2;
  row[0x00] = 8;
  return row;
}

// Type 4: small values only.
constexpr WeightRow SmallValueWeights() {
  // Values from 16 up keep weight 0 and so get no leaf.
  WeightRow row{};
  constexpr std::uint8_t weights[16] = {255, 251, 152, 154, 132, 133, 99, 100, 62, 62, 34, 34, 18, 18, 9, 9};
  for (int value = 0; value < 16; ++value) row[value] = weights[value];
  return row;
}

// Types 5 and 6: ADPCM code bytes (6-bit magnitudes with a sign bit, and the three control codes),
// small steps most often; stereo data is a little flatter.
constexpr WeightRow AdpcmWeights(int scale, int spread) {
  WeightRow row{};
  // The mask drops the sign bit, so 0x03 and 0x43 weigh the same: 120 / 4 = 30 for type 5 and 60 /
  // (1 + 3 / 2) = 30 for type 6. Magnitude 0 gets 120 against 60.
  for (int code = 0; code < 0x80; ++code) row[code] = Clamp(scale / (1 + (code & 0x3F) / spread));
  for (int code = 0x80; code <= 0x82; ++code) row[code] = 4;
  return row;
}

// Type 7: raw 16-bit samples; high bytes cluster around 0x00 and 0xFF.
constexpr WeightRow SampleWeights() {
  WeightRow row{};
  for (int byte = 0; byte < 256; ++byte) {
    // Distance from the nearer end of the byte range: 0x01 and 0xFE are both 1 away and get 100 /
    // 2 + 2 = 52, while 0x7F and 0x80 get 2.
    int distance = byte < 128 ? byte : 255 - byte;
    row[byte] = Clamp(100 / (1 + distance) + 2);
  }
  row[0x00] = 200;
  row[0xFF] = 200;
  return row;
}

// Type 0 starts with leaves for two byte values only; others join through AddLiteral as the stream
// introduces them.
constexpr WeightRow SilenceWeights() {
  WeightRow row{};
  row[0x00] = 10;
  row[0xFF] = 2;
  return row;
}

// The position is the tree type, so the order of the entries must not change.
constexpr std::array<WeightRow, HuffmanTypeCount> WeightTables = {
    SilenceWeights(),     BinaryWeights(),     TextWeights(false), FlatWeights(),    SmallValueWeights(),
    AdpcmWeights(120, 1), AdpcmWeights(60, 2), SampleWeights(),    TextWeights(true)};

}  // namespace

// Zero means the symbol has no leaf, and is also the answer for a type or symbol out of range.
std::uint8_t HuffmanWeight(unsigned type, unsigned symbol) {
  return type < HuffmanTypeCount && symbol < HuffmanSymbolCount ? WeightTables[type][symbol] : 0;
}

// Does not check for room; AddLiteral tests MaxNodes before it calls.
HuffmanTree::Node* HuffmanTree::NewNode(std::uint16_t symbol, std::uint64_t weight) {
  Node* node = &nodes_[nodeCount_++];
  *node = Node{nullptr, nullptr, nullptr, nullptr, weight, symbol};
  return node;
}

// A null position appends. first_ and last_ are updated in place of a missing neighbour.
void HuffmanTree::InsertBefore(Node* node, Node* position) {
  node->next = position;
  node->previous = position != nullptr ? position->previous : last_;
  (node->previous != nullptr ? node->previous->next : first_) = node;
  (position != nullptr ? position->previous : last_) = node;
}

// The node keeps its old links, so a caller that still needs a neighbour must save it first, as
// SwapPlaces does.
void HuffmanTree::Unlink(Node* node) {
  (node->previous != nullptr ? node->previous->next : first_) = node->next;
  (node->next != nullptr ? node->next->previous : last_) = node->previous;
}

bool HuffmanTree::Build(unsigned type) {
  if (type >= HuffmanTypeCount) return false;
  nodeCount_ = 0;
  first_ = last_ = nullptr;
  adapts_ = type == 0;
  // Must not be 0, which marks an empty cache entry in the decoder. It restarts with each Build,
  // so a cache must not outlive its tree.
  generation_ = 1;

  // The first node from `start` on whose weight is at least `weight` (null: none, so append).
  auto firstAtLeast = [](Node* start, std::uint64_t weight) {
    while (start != nullptr && start->weight < weight) start = start->next;
    return start;
  };
  std::uint64_t largest = 0;
  for (unsigned symbol = 0; symbol < HuffmanEndSymbol; ++symbol) {
    std::uint8_t weight = HuffmanWeight(type, symbol);
    if (weight == 0) continue;
    Node* leaf = NewNode(static_cast<std::uint16_t>(symbol), weight);
    // Ties are settled by position: a weight equal to the largest goes last, a smaller one goes
    // ahead of its equals. This order decides the codes, so changing it would make existing
    // streams decode differently.
    if (weight >= largest) {
      InsertBefore(leaf, nullptr);
      largest = weight;
    } else {
      InsertBefore(leaf, firstAtLeast(first_, weight));
    }
  }
  InsertBefore(NewNode(HuffmanEndSymbol, 1), first_);
  InsertBefore(NewNode(HuffmanNewLiteralSymbol, 1), first_);

  // Pair the two lightest unpaired nodes under a new parent placed by its weight.
  Node* first = first_;
  // Type 0 starts with weights 1, 1, 2, 10. The ones get a parent of 2, placed before the existing
  // 2; those two get a parent of 4, placed before the 10; and 4 and 10 get the root, 14. Paired
  // nodes stay in the list.
  while (first->next != nullptr) {
    Node* second = first->next;
    Node* parent = NewNode(0, first->weight + second->weight);
    parent->firstChild = first;
    first->parent = second->parent = parent;
    if (parent->weight < largest) {
      InsertBefore(parent, firstAtLeast(second->next, parent->weight));
    } else {
      InsertBefore(parent, nullptr);
      largest = parent->weight;
    }
    first = second->next;
  }
  root_ = first;
  return true;
}

// Splits the lightest leaf: it becomes an inner node whose children are the new literal and a copy
// of its old self. The new leaf has weight 0, so the sums above still hold until the caller raises
// it with UpdateWeights. Null, with the tree unchanged, when two more nodes do not fit.
HuffmanTree::Node* HuffmanTree::AddLiteral(std::uint8_t value) {
  if (nodeCount_ + 2 > MaxNodes) return nullptr;
  Node* lightest = first_;
  Node* added = NewNode(value, 0);
  Node* moved = NewNode(lightest->symbol, lightest->weight);
  lightest->firstChild = added;
  added->parent = moved->parent = lightest;
  // The copy goes in first and the literal before it, which makes them neighbours with the first
  // child in front.
  InsertBefore(moved, first_);
  InsertBefore(added, first_);
  // The split leaf's code has grown by one bit, so cached codes no longer hold.
  ++generation_;
  return added;
}

// Exchanges two nodes, with everything below them, in both the list and the tree. Both need a
// parent, and earlier must come first in the list.
void HuffmanTree::SwapPlaces(Node* earlier, Node* later) {
  Node* earlierParent = earlier->parent;
  Node* laterParent = later->parent;
  // Both flags are read before any link changes, because the nodes may be siblings: once
  // firstChild is updated, a late test would find the other node there and undo the swap.
  const bool earlierIsFirstChild = earlierParent->firstChild == earlier;
  const bool laterIsFirstChild = laterParent->firstChild == later;

  Node* afterLater = later->next;
  Unlink(later);
  InsertBefore(later, earlier);
  Unlink(earlier);
  InsertBefore(earlier, afterLater);

  earlier->parent = laterParent;
  later->parent = earlierParent;
  if (earlierIsFirstChild) earlierParent->firstChild = later;
  if (laterIsFirstChild) laterParent->firstChild = earlier;
}

// Adds one to the node and its ancestors. A node that now outweighs its successors swaps with the
// last lighter one: in 2, 2, 2, 3 the first becomes 3 and trades places with the third, giving 2,
// 2, 3, 3. The climb then follows the new parent.
void HuffmanTree::UpdateWeights(Node* node) {
  for (; node != nullptr; node = node->parent) {
    ++node->weight;
    Node* last = node;
    while (last->next != nullptr && last->next->weight < node->weight) last = last->next;
    if (last != node) {
      SwapPlaces(node, last);
      // Only a swap alters codes; a larger weight alone leaves cached ones valid.
      ++generation_;
    }
  }
}

HuffmanTree::Node* HuffmanTree::FindLeaf(unsigned symbol) {
  // The leaf test is needed because inner nodes carry symbols too: 0 from Build, or the old symbol
  // of a leaf that AddLiteral split.
  for (int index = 0; index < nodeCount_; ++index)
    if (IsLeaf(&nodes_[index]) && nodes_[index].symbol == symbol) return &nodes_[index];
  return nullptr;
}

}  // namespace System_TComp
