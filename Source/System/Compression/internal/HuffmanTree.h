// The adaptive Huffman tree of the Huffman codec (compression type 0x01). A block starts with a type
// byte 0 to 8 that picks the starting weights of the 256 byte values (HuffmanWeights); symbol 256 ends
// the block and symbol 257 brings in a byte value that is not yet in the tree. All nodes sit in one list
// in ascending weight order, the two children of an internal node next to each other (first child
// first), the root last. Type 0 adapts to every byte it codes; the other types change only when a
// literal is added. The tree is the format: an encoder and a decoder that make the same calls on it see
// the same codes.
//
// Thread safety: a tree is a plain value; use one per thread.
#pragma once

#include <cstdint>

namespace System_TComp {

constexpr unsigned HuffmanTypeCount = 9;
constexpr unsigned HuffmanSymbolCount = 258;
constexpr unsigned HuffmanEndSymbol = 256;
constexpr unsigned HuffmanNewLiteralSymbol = 257;

// The starting weight of every symbol of a block type; 0 means not in the tree at the start.
std::uint8_t HuffmanWeight(unsigned type, unsigned symbol);

class HuffmanTree {
 public:
  // 258 leaves and their 257 parents.
  static constexpr int MaxNodes = 515;

  struct Node {
    Node* previous;  // the weight-ordered list
    Node* next;
    Node* parent;      // null for the root
    Node* firstChild;  // null for a leaf; the second child is firstChild->next
    std::uint64_t weight;
    std::uint16_t symbol;  // of a leaf
  };

  // Builds the starting tree of a block type; false for a type above 8.
  bool Build(unsigned type);

  Node* Root() { return root_; }
  // The child a code bit leads to: 0 the first child, 1 the second.
  static Node* Child(const Node* node, unsigned bit) { return bit ? node->firstChild->next : node->firstChild; }
  static bool IsLeaf(const Node* node) { return node->firstChild == nullptr; }

  bool Adapts() const { return adapts_; }
  // Changes whenever a code changes (a swap or a new literal), so that codes cached under an older
  // generation are known to be stale.
  std::uint64_t Generation() const { return generation_; }

  // Adds a leaf for `value` with weight 0 by splitting the lightest leaf and returns it; null when the
  // node pool is full.
  Node* AddLiteral(std::uint8_t value);
  // Adds one to the weight of `node` and of each of its ancestors, moving each past the lighter nodes
  // that follow it so that the list stays in weight order.
  void UpdateWeights(Node* node);
  // The leaf of a symbol, or null (a linear search, for encoders).
  Node* FindLeaf(unsigned symbol);

 private:
  Node* NewNode(std::uint16_t symbol, std::uint64_t weight);
  void InsertBefore(Node* node, Node* position);  // a null position appends
  void Unlink(Node* node);
  void SwapPlaces(Node* earlier, Node* later);

  Node nodes_[MaxNodes];
  int nodeCount_ = 0;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  Node* root_ = nullptr;
  bool adapts_ = false;
  std::uint64_t generation_ = 1;
};

}  // namespace System_TComp
