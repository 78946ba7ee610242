// Unsigned arbitrary-precision integers for the archive signature check, which raises a signature to a
// public exponent modulo a public modulus. Routines that need temporaries take them from a
// BigNumberScratch (a BigNumContext carries one), so an exponentiation allocates only the word storage
// of its numbers, and that storage is kept for the next one.
// Numbers, scratch pools and contexts belong to one user at a time; nothing here is shared.
//
// Results may be the same object as operands unless a routine says otherwise. Routines that divide
// return false for a zero divisor or modulus and leave their results zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrune::Math {

class BigNumberScratch;

// A non-negative integer held as 32-bit words, least significant first. The value is the words from a
// word offset to the end of the vector; the words below the offset do not belong to it. Reading a word
// beyond the end gives 0 and writing one grows the number. A value may carry high zero words until
// Normalize drops them; zero is the empty range.
class BigNumber {
 public:
  BigNumber() = default;
  // Copies take the value only (the copy's offset is 0) and reuse the destination's storage.
  BigNumber(const BigNumber& other);
  BigNumber& operator=(const BigNumber& other);
  // A moved-from number is zero.
  BigNumber(BigNumber&& other) noexcept;
  BigNumber& operator=(BigNumber&& other) noexcept;

  // Words of the value, high zero words included.
  std::size_t WordCount() const { return words_.size() - offset_; }
  std::uint32_t Word(std::size_t index) const { return index < WordCount() ? words_[offset_ + index] : 0; }
  void SetWord(std::size_t index, std::uint32_t value);
  // Drops high zero words.
  void Normalize();
  bool IsZero() const;
  // Moves the start of the value down by `words` zero words: multiplies by 2^(32 * words). Long division
  // builds its quotient this way, top word first.
  void LowerOffset(std::size_t words);

  // Sets the value from little-endian bytes (byte i is bits 8i to 8i+7); high zero bytes are allowed.
  // Returns `length`.
  std::size_t SetFromBytes(const std::uint8_t* bytes, std::size_t length);
  // Writes the value as exactly `length` little-endian bytes, zero-padded. False, with `out` untouched,
  // when the value needs more bytes.
  bool ToBytes(std::uint8_t* out, std::size_t length) const;
  void SetZero();
  void SetOne();

  // Index of the highest set bit (bit 0 is the lowest); 0 for zero.
  std::size_t HighestBit() const;
  // 1 when a > b, -1 when a < b, 0 when equal (high zero words do not matter). Every word is visited:
  // the highest differing word decides.
  static int Compare(const BigNumber& a, const BigNumber& b);

  static void Add(BigNumber& result, const BigNumber& a, const BigNumber& b);
  // a - b with as many words as the longer operand. False, with result zero, when b > a.
  static bool Subtract(BigNumber& result, const BigNumber& a, const BigNumber& b);
  static void MultiplyWord(BigNumber& result, const BigNumber& a, std::uint32_t word);
  // Quotient (normalised) and remainder of a divided by one word.
  static bool DivideWord(BigNumber& quotient, std::uint32_t& remainder, const BigNumber& a, std::uint32_t word);
  static void Multiply(BigNumber& result, const BigNumber& a, const BigNumber& b, BigNumberScratch& scratch);
  static void Square(BigNumber& result, const BigNumber& a, BigNumberScratch& scratch);
  static void ShiftLeft(BigNumber& result, const BigNumber& a, std::size_t bits);
  static void ShiftRight(BigNumber& result, const BigNumber& a, std::size_t bits);
  // a = quotient * b + remainder with remainder < b. REQUIRES: quotient and remainder are different
  // objects.
  static bool DivMod(BigNumber& quotient, BigNumber& remainder, const BigNumber& a, const BigNumber& b,
                     BigNumberScratch& scratch);
  // (a * b) mod modulus.
  static bool ModMul(BigNumber& result, const BigNumber& a, const BigNumber& b, const BigNumber& modulus,
                     BigNumberScratch& scratch);
  // base^exponent mod modulus, walking the exponent two bits at a time.
  static bool ModPow(BigNumberScratch& scratch, BigNumber& result, const BigNumber& base, const BigNumber& exponent,
                     const BigNumber& modulus);

 private:
  std::uint32_t* Value() { return words_.data() + offset_; }
  const std::uint32_t* Value() const { return words_.data() + offset_; }
  // Words of the value without its high zero words.
  std::size_t SignificantWordCount() const;
  // Moves the value to offset 0 and gives it exactly `count` words, keeping the low ones.
  void Resize(std::size_t count);
  // Multiply and Square into a result that is neither operand.
  static void MultiplyInto(BigNumber& result, const BigNumber& a, const BigNumber& b);
  static void SquareInto(BigNumber& result, const BigNumber& a);

  std::vector<std::uint32_t> words_;
  std::size_t offset_ = 0;
};

// A pool of temporaries. Routines take them in stack order through a Frame and give them back when the
// frame ends; a temporary keeps its storage for the next routine that takes it.
class BigNumberScratch {
 public:
  static constexpr int Capacity = 16;

  class Frame {
   public:
    explicit Frame(BigNumberScratch& scratch) : scratch_(scratch), start_(scratch.inUse_) {}
    ~Frame() { scratch_.inUse_ = start_; }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The next free temporary, holding whatever value it last had. Needing more than Capacity at once is
    // a bug in the routines (they need at most 8), so the process stops with a message.
    BigNumber& Take();

   private:
    BigNumberScratch& scratch_;
    int start_;
  };

  int InUse() const { return inUse_; }

 private:
  BigNumber temporaries_[Capacity];
  int inUse_ = 0;
};

// One heap object holding a number and the scratch pool for the routines run on it.
struct BigNumContext {
  BigNumber value;
  BigNumberScratch scratch;

  // base^exponent mod modulus with this context's scratch.
  bool ModPow(BigNumber& result, const BigNumber& base, const BigNumber& exponent, const BigNumber& modulus);
};

// Owns one context; moving hands it over.
class BigNumContextPtr {
 public:
  BigNumContextPtr() = default;
  explicit BigNumContextPtr(BigNumContext* context) : context_(context) {}
  ~BigNumContextPtr() { Delete(); }
  BigNumContextPtr(BigNumContextPtr&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }
  BigNumContextPtr& operator=(BigNumContextPtr&& other) noexcept;
  BigNumContextPtr(const BigNumContextPtr&) = delete;
  BigNumContextPtr& operator=(const BigNumContextPtr&) = delete;

  // Destroys and frees the owned context, if any.
  void Delete();
  BigNumContext* Get() const { return context_; }
  BigNumContext* operator->() const { return context_; }
  explicit operator bool() const { return context_ != nullptr; }

 private:
  BigNumContext* context_ = nullptr;
};

// A new context with every number empty; empty when memory ran out.
BigNumContextPtr NewBigInteger();

// Two contexts made and freed together (a public key's modulus and exponent).
class BigNumContextPair {
 public:
  // Makes both contexts, replacing any held before. False, holding none, when memory ran out.
  bool Create();
  void Destroy();
  // Loads the first context's value from `firstBytes` and the second's from `secondBytes`, both
  // little-endian. REQUIRES: Create succeeded.
  void SetFromBytes(const std::uint8_t* firstBytes, std::size_t firstLength, const std::uint8_t* secondBytes,
                    std::size_t secondLength);

  BigNumContext* First() const { return first_.Get(); }
  BigNumContext* Second() const { return second_.Get(); }

 private:
  BigNumContextPtr first_;
  BigNumContextPtr second_;
};

}  // namespace Kestrune::Math
