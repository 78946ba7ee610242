/*
 * Arithmetic on unsigned integers of any length, held as 32-bit words with the lowest first, from
 * addition up to modular powers. A value begins at offset_ within words_; the words below it are
 * spare room that lets DivMod add quotient words at the low end without moving the rest. High zero
 * words may remain, so lengths that matter are taken from SignificantWordCount. ModPow is built on
 * ModMul, which multiplies into a scratch temporary and reduces it with DivMod. A zero divisor or
 * modulus gives false and zero results. The contexts at the end pair a number with scratch space
 * of its own.
 */
#include "Source/System/BigNumber/BigNumber.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

namespace Kestrune::Math {
namespace {

constexpr int WordBits = 32;

// window[0..n] -= multiple * divisor[0..n-1]. The caller guarantees the difference is not negative.
void SubtractMultiple(std::uint32_t* window, const std::uint32_t* divisor, std::size_t n, std::uint32_t multiple) {
  std::uint64_t carry = 0;
  std::uint32_t borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t product = std::uint64_t{multiple} * divisor[i] + carry;
    carry = product >> WordBits;
    std::uint64_t difference = std::uint64_t{window[i]} - static_cast<std::uint32_t>(product) - borrow;
    window[i] = static_cast<std::uint32_t>(difference);
    // A negative difference wraps around in 64 bits and sets bit 63, which is the borrow: 0 - 1
    // stores 0xFFFFFFFF and borrows 1 from the next word.
    borrow = static_cast<std::uint32_t>(difference >> 63);
  }
  window[n] -= static_cast<std::uint32_t>(carry) + borrow;
}

// Three-way comparison of two numbers of n words each.
int CompareWords(const std::uint32_t* a, const std::uint32_t* b, std::size_t n) {
  // The highest word that differs decides, so the scan runs from the top down.
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace

// Only the words from offset_ up are copied, so a copy does not take over the spare room.
BigNumber::BigNumber(const BigNumber& other) : words_(other.words_.begin() + other.offset_, other.words_.end()) {}

BigNumber& BigNumber::operator=(const BigNumber& other) {
  // Assigning a vector from a range of itself is not allowed, so self-assignment has to be
  // skipped.
  if (this != &other) {
    words_.assign(other.words_.begin() + other.offset_, other.words_.end());
    offset_ = 0;
  }
  return *this;
}

BigNumber::BigNumber(BigNumber&& other) noexcept : words_(std::move(other.words_)), offset_(other.offset_) {
  // The moved-from number must become a valid zero: an offset_ left standing over an emptied
  // vector would point past its end.
  other.SetZero();
}

BigNumber& BigNumber::operator=(BigNumber&& other) noexcept {
  if (this != &other) {
    words_ = std::move(other.words_);
    offset_ = other.offset_;
    other.SetZero();
  }
  return *this;
}

// Growing fills the gap with zeros. Writing a zero on top does not shorten the number; that takes
// Normalize.
void BigNumber::SetWord(std::size_t index, std::uint32_t value) {
  if (index >= WordCount()) words_.resize(offset_ + index + 1, 0);
  words_[offset_ + index] = value;
}

// Trimming stops at offset_, so a value of zero keeps its spare room below.
void BigNumber::Normalize() {
  while (words_.size() > offset_ && words_.back() == 0) words_.pop_back();
}

bool BigNumber::IsZero() const { return SignificantWordCount() == 0; }

// Puts `words` zero words beneath the value, which multiplies it by 2^(32 * words). Spare room is
// used first and only the lack is inserted: with offset_ 1 and 3 words wanted, two are inserted
// and offset_ goes to 3, then to 0. The fill is needed because spare words need not be zero.
void BigNumber::LowerOffset(std::size_t words) {
  if (words > offset_) {
    words_.insert(words_.begin(), words - offset_, 0);
    offset_ = words;
  }
  offset_ -= words;
  std::fill(words_.begin() + offset_, words_.begin() + offset_ + words, 0);
}

// The lowest byte comes first: 01 02 03 04 05 gives the words 0x04030201 and 0x00000005. High zero
// bytes may leave high zero words, as nothing is trimmed here.
std::size_t BigNumber::SetFromBytes(const std::uint8_t* bytes, std::size_t length) {
  words_.assign((length + 3) / 4, 0);
  offset_ = 0;
  for (std::size_t i = 0; i < length; ++i) words_[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
  return length;
}

// Writes the lowest byte first and pads with zeros up to `length`. A number that does not fit
// leaves `out` untouched: 256 has its highest bit at 8 and so needs 2 bytes.
bool BigNumber::ToBytes(std::uint8_t* out, std::size_t length) const {
  // HighestBit gives 0 for zero as well as for one, so zero has to be told apart first.
  std::size_t needed = IsZero() ? 0 : HighestBit() / 8 + 1;
  if (needed > length) return false;
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(Word(i / 4) >> (8 * (i % 4)));
  return true;
}

void BigNumber::SetZero() {
  words_.clear();
  offset_ = 0;
}

void BigNumber::SetOne() {
  words_.assign(1, 1);
  offset_ = 0;
}

std::size_t BigNumber::SignificantWordCount() const {
  std::size_t count = WordCount();
  while (count != 0 && words_[offset_ + count - 1] == 0) --count;
  return count;
}

// Drops the spare room first, so that afterwards words_[i] is word i and the callers can index it
// directly. A smaller count cuts off the high words.
void BigNumber::Resize(std::size_t count) {
  if (offset_ != 0) {
    words_.erase(words_.begin(), words_.begin() + offset_);
    offset_ = 0;
  }
  words_.resize(count, 0);
}

std::size_t BigNumber::HighestBit() const {
  std::size_t count = SignificantWordCount();
  if (count == 0) return 0;
  return WordBits * (count - 1) + (WordBits - 1 - std::countl_zero(words_[offset_ + count - 1]));
}

// Goes from the lowest word to the highest and lets each difference replace the verdict, so the
// highest one wins. With low words 5 and 7 and high words 2 and 1 the verdict goes from -1 to 1.
// Words beyond the shorter number count as 0.
int BigNumber::Compare(const BigNumber& a, const BigNumber& b) {
  int verdict = 0;
  std::size_t count = std::max(a.WordCount(), b.WordCount());
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t wordA = a.Word(i), wordB = b.Word(i);
    if (wordA != wordB) verdict = wordA > wordB ? 1 : -1;
  }
  return verdict;
}

// The element-wise routines below read word i of the operands before writing word i of the result,
// so the result may be an operand; Resize keeps an aliased operand's value.

void BigNumber::Add(BigNumber& result, const BigNumber& a, const BigNumber& b) {
  // The extra word takes the final carry. The count must be taken before Resize, which changes the
  // length of an operand that is also the result.
  std::size_t count = std::max(a.WordCount(), b.WordCount()) + 1;
  result.Resize(count);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t sum = std::uint64_t{a.Word(i)} + b.Word(i) + carry;
    result.words_[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> WordBits;
  }
  result.Normalize();
}

// When b is greater than a, the result is set to zero and an operand that shares it is lost. On
// success high zero words may stay, as the result is not trimmed.
bool BigNumber::Subtract(BigNumber& result, const BigNumber& a, const BigNumber& b) {
  std::size_t count = std::max(a.WordCount(), b.WordCount());
  result.Resize(count);
  std::uint32_t borrow = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t difference = std::uint64_t{a.Word(i)} - b.Word(i) - borrow;
    result.words_[i] = static_cast<std::uint32_t>(difference);
    borrow = static_cast<std::uint32_t>(difference >> 63);
  }
  if (borrow == 0) return true;
  result.SetZero();
  return false;
}

void BigNumber::MultiplyWord(BigNumber& result, const BigNumber& a, std::uint32_t word) {
  std::size_t count = a.WordCount() + 1;
  result.Resize(count);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The largest word product plus the largest carry still fits in 64 bits, so nothing is lost
    // between words.
    std::uint64_t product = std::uint64_t{a.Word(i)} * word + carry;
    result.words_[i] = static_cast<std::uint32_t>(product);
    carry = product >> WordBits;
  }
  result.Normalize();
}

bool BigNumber::DivideWord(BigNumber& quotient, std::uint32_t& remainder, const BigNumber& a, std::uint32_t word) {
  if (word == 0) {
    quotient.SetZero();
    remainder = 0;
    return false;
  }
  std::size_t count = a.WordCount();
  quotient.Resize(count);
  std::uint64_t rest = 0;
  // Long division from the top word down. `rest` stays below `word`, so each quotient fits in 32
  // bits. Word i is read before it is replaced, which lets the quotient be the dividend itself.
  for (std::size_t i = count; i-- > 0;) {
    std::uint64_t current = rest << WordBits | a.Word(i);
    quotient.words_[i] = static_cast<std::uint32_t>(current / word);
    rest = current % word;
  }
  remainder = static_cast<std::uint32_t>(rest);
  quotient.Normalize();
  return true;
}

// The result must not be an operand, because it is cleared before the operands are read; Multiply
// and ModMul see to that with a temporary.
void BigNumber::MultiplyInto(BigNumber& result, const BigNumber& a, const BigNumber& b) {
  std::size_t countA = a.SignificantWordCount(), countB = b.SignificantWordCount();
  result.offset_ = 0;
  result.words_.assign(countA + countB, 0);
  const std::uint32_t* wordsA = a.Value();
  const std::uint32_t* wordsB = b.Value();
  std::uint32_t* product = result.words_.data();
  for (std::size_t i = 0; i < countA; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < countB; ++j) {
      // The largest case is (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1, so the term just fits.
      std::uint64_t term = std::uint64_t{wordsA[i]} * wordsB[j] + product[i + j] + carry;
      product[i + j] = static_cast<std::uint32_t>(term);
      carry = term >> WordBits;
    }
    // Earlier rows reach no higher than word i + countB - 1, so this word is still unused and can
    // be set instead of added to.
    product[i + countB] = static_cast<std::uint32_t>(carry);
  }
  result.Normalize();
}

// Each cross product a[i]a[j] appears twice in a square: they are summed once, doubled by a shift, and
// the squares of single words are added last.
void BigNumber::SquareInto(BigNumber& result, const BigNumber& a) {
  std::size_t count = a.SignificantWordCount();
  result.offset_ = 0;
  result.words_.assign(2 * count, 0);
  const std::uint32_t* words = a.Value();
  std::uint32_t* square = result.words_.data();
  // For two words this leaves w0 * w1 from word 1 up; the shift doubles it, then w0 squared is
  // added at words 0 and 1 and w1 squared at words 2 and 3. As in MultiplyInto, the result must
  // not be the operand.
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = i + 1; j < count; ++j) {
      std::uint64_t term = std::uint64_t{words[i]} * words[j] + square[i + j] + carry;
      square[i + j] = static_cast<std::uint32_t>(term);
      carry = term >> WordBits;
    }
    square[i + count] = static_cast<std::uint32_t>(carry);
  }
  std::uint32_t shiftedOut = 0;
  // No bit leaves the top word, because twice the cross products is never more than the square
  // itself, which fits in 2 * count words.
  for (std::size_t k = 0; k < 2 * count; ++k) {
    std::uint32_t word = square[k];
    square[k] = word << 1 | shiftedOut;
    shiftedOut = word >> (WordBits - 1);
  }
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t diagonal = std::uint64_t{words[i]} * words[i];
    std::uint64_t low = std::uint64_t{square[2 * i]} + static_cast<std::uint32_t>(diagonal) + carry;
    square[2 * i] = static_cast<std::uint32_t>(low);
    std::uint64_t high = std::uint64_t{square[2 * i + 1]} + (diagonal >> WordBits) + (low >> WordBits);
    square[2 * i + 1] = static_cast<std::uint32_t>(high);
    carry = high >> WordBits;
  }
  result.Normalize();
}

void BigNumber::Multiply(BigNumber& result, const BigNumber& a, const BigNumber& b, BigNumberScratch& scratch) {
  if (&result != &a && &result != &b) {
    MultiplyInto(result, a, b);
    return;
  }
  // The result is also an operand, so the product is built in a temporary and copied over once the
  // operands are no longer needed.
  BigNumberScratch::Frame frame(scratch);
  BigNumber& product = frame.Take();
  MultiplyInto(product, a, b);
  result = product;
}

void BigNumber::Square(BigNumber& result, const BigNumber& a, BigNumberScratch& scratch) {
  if (&result != &a) {
    SquareInto(result, a);
    return;
  }
  BigNumberScratch::Frame frame(scratch);
  BigNumber& square = frame.Take();
  SquareInto(square, a);
  result = square;
}

void BigNumber::ShiftLeft(BigNumber& result, const BigNumber& a, std::size_t bits) {
  std::size_t count = a.SignificantWordCount();
  if (count == 0) {
    result.SetZero();
    return;
  }
  std::size_t wordShift = bits / WordBits;
  int bitShift = static_cast<int>(bits % WordBits);
  // The extra word holds the bits that leave the top word. A shift of 40 moves everything up by
  // one word and 8 bits.
  std::size_t resultCount = count + wordShift + 1;
  result.Resize(resultCount);
  // Top word first: each result word reads source words at or below its own index.
  for (std::size_t k = resultCount; k-- > wordShift;) {
    std::size_t source = k - wordShift;
    std::uint32_t word = a.Word(source) << bitShift;
    // With a bitShift of 0 the other half would be shifted by 32, the full width of the word,
    // which C++ leaves undefined.
    if (bitShift != 0 && source != 0) word |= a.Word(source - 1) >> (WordBits - bitShift);
    result.words_[k] = word;
  }
  // The vacated low words are cleared last: when the result is the operand, they held source words
  // until the loop was done.
  std::fill(result.words_.begin(), result.words_.begin() + wordShift, 0);
  result.Normalize();
}

void BigNumber::ShiftRight(BigNumber& result, const BigNumber& a, std::size_t bits) {
  std::size_t count = a.SignificantWordCount();
  std::size_t wordShift = bits / WordBits;
  if (wordShift >= count) {
    result.SetZero();
    return;
  }
  int bitShift = static_cast<int>(bits % WordBits);
  std::size_t resultCount = count - wordShift;
  // An aliased operand must keep its upper words until they are read.
  result.Resize(&result == &a ? count : resultCount);
  // Bottom word first: each result word reads source words at or above its own index.
  for (std::size_t k = 0; k < resultCount; ++k) {
    std::uint32_t word = a.Word(k + wordShift) >> bitShift;
    if (bitShift != 0) word |= a.Word(k + wordShift + 1) << (WordBits - bitShift);
    result.words_[k] = word;
  }
  // Cuts off the old upper words that an aliased operand had to keep during the loop.
  result.Resize(resultCount);
  result.Normalize();
}

// Quotient and remainder may share storage with the operands but must be two different numbers.
// The long division works on shifted copies and writes both results at the end; the shortcuts read
// what they need before they overwrite it.
bool BigNumber::DivMod(BigNumber& quotient, BigNumber& remainder, const BigNumber& a, const BigNumber& b,
                       BigNumberScratch& scratch) {
  std::size_t dividendWords = a.SignificantWordCount();
  std::size_t divisorWords = b.SignificantWordCount();
  if (divisorWords == 0) {
    quotient.SetZero();
    remainder.SetZero();
    return false;
  }
  if (dividendWords < divisorWords) {
    // The remainder is copied before the quotient is cleared, since the quotient may be the
    // dividend.
    remainder = a;
    remainder.Normalize();
    quotient.SetZero();
    return true;
  }
  if (divisorWords == 1) {
    std::uint32_t rest = 0;
    DivideWord(quotient, rest, a, b.Word(0));
    remainder.SetZero();
    if (rest != 0) remainder.SetWord(0, rest);
    return true;
  }

  // Shift both so that the divisor's top bit is set; then each quotient word estimated from the top two
  // words of the running remainder is at most a few too small.
  BigNumberScratch::Frame frame(scratch);
  BigNumber& rest = frame.Take();
  BigNumber& divisor = frame.Take();
  BigNumber& built = frame.Take();
  // Scaling both numbers by the same power of two leaves the quotient as it is and multiplies the
  // remainder by that power, which the last ShiftRight takes out again.
  int shift = std::countl_zero(b.Word(divisorWords - 1));
  ShiftLeft(divisor, b, shift);
  divisor.Resize(divisorWords);
  ShiftLeft(rest, a, shift);
  // ShiftLeft trims a zero top word, but the first window reads one word above the dividend's own,
  // so it has to be there.
  rest.Resize(dividendWords + 1);

  std::size_t topPosition = dividendWords - divisorWords;
  built.words_.assign(topPosition + 1, 0);
  // The quotient starts empty, with all its words as spare room. Five words divided by two give
  // four quotient words, and offset_ goes from 4 down to 0 as they are added below one another,
  // highest first.
  built.offset_ = topPosition + 1;
  const std::uint32_t* divisorValue = divisor.Value();
  std::uint32_t divisorTop = divisorValue[divisorWords - 1];
  for (std::size_t position = topPosition + 1; position-- > 0;) {
    // The remainder's words from this position up stay below divisor * 2^32.
    std::uint32_t* window = rest.Value() + position;
    // Dividing by the divisor's top word plus one never overshoots; for a top word of all ones this is the
    // remainder's top word.
    std::uint32_t estimate = static_cast<std::uint32_t>(
        (std::uint64_t{window[divisorWords]} << WordBits | window[divisorWords - 1]) / (std::uint64_t{divisorTop} + 1));
    if (estimate != 0) SubtractMultiple(window, divisorValue, divisorWords, estimate);
    // Makes up for a low estimate. With a divisor of 0x80000000, 0 and a window of 1, 0, 0 (top
    // words first) the estimate is 1; what is left equals the divisor, so one more subtraction
    // gives 2 and leaves 0. The test also ensures that the subtraction cannot go below zero.
    while (window[divisorWords] != 0 || CompareWords(window, divisorValue, divisorWords) >= 0) {
      ++estimate;
      SubtractMultiple(window, divisorValue, divisorWords, 1);
    }
    built.LowerOffset(1);
    built.words_[built.offset_] = estimate;
  }
  ShiftRight(remainder, rest, shift);
  quotient = built;
  quotient.Normalize();
  return true;
}

bool BigNumber::ModMul(BigNumber& result, const BigNumber& a, const BigNumber& b, const BigNumber& modulus,
                       BigNumberScratch& scratch) {
  if (modulus.IsZero()) {
    result.SetZero();
    return false;
  }
  BigNumberScratch::Frame frame(scratch);
  BigNumber& product = frame.Take();
  BigNumber& quotient = frame.Take();
  // Only the same object counts as a square; equal values in two objects take the general product.
  if (&a == &b) {
    SquareInto(product, a);
  } else {
    MultiplyInto(product, a, b);
  }
  // The product lies in a temporary, so the result may be either factor, as in ModPow's repeated
  // squaring.
  return DivMod(quotient, result, product, modulus, scratch);
}

// Takes the exponent two bits at a time from the top: each pair raises the power so far to the
// fourth and multiplies in base^pair. For 13, binary 11 01, the first pair gives base^3 and the
// second (base^3)^4 * base = base^13.
bool BigNumber::ModPow(BigNumberScratch& scratch, BigNumber& result, const BigNumber& base, const BigNumber& exponent,
                       const BigNumber& modulus) {
  if (modulus.IsZero()) {
    result.SetZero();
    return false;
  }
  std::size_t exponentWords = exponent.SignificantWordCount();
  if (exponentWords == 0) {
    // 1, reduced: a modulus of 1 leaves 0.
    if (modulus.HighestBit() == 0) {
      result.SetZero();
    } else {
      result.SetOne();
    }
    return true;
  }

  // Up to 8 temporaries are in use at once: 3 here, 2 in ModMul and 3 in DivMod. The scratch must
  // have room for them all.
  BigNumberScratch::Frame frame(scratch);
  BigNumber& power = frame.Take();
  BigNumber& baseSquared = frame.Take();
  BigNumber& baseCubed = frame.Take();
  ModMul(baseSquared, base, base, modulus, scratch);
  ModMul(baseCubed, baseSquared, base, modulus, scratch);
  // The base itself need not be below the modulus, as every product it enters is reduced. Pair 0
  // has no entry because its multiplication is skipped.
  const BigNumber* powersOfBase[4] = {nullptr, &base, &baseSquared, &baseCubed};

  power.SetOne();
  for (std::size_t wordIndex = exponentWords; wordIndex-- > 0;) {
    std::uint32_t word = exponent.Word(wordIndex);
    // The top word starts at the bit pair that holds its highest set bit.
    int pairBit = wordIndex + 1 == exponentWords ? (WordBits - 1 - std::countl_zero(word)) & ~1 : WordBits - 2;
    for (; pairBit >= 0; pairBit -= 2) {
      std::uint32_t pair = (word >> pairBit) & 3;
      ModMul(power, power, power, modulus, scratch);
      ModMul(power, power, power, modulus, scratch);
      if (pair != 0) ModMul(power, power, *powersOfBase[pair], modulus, scratch);
    }
  }
  // Written only now, so the result may be the base, the exponent or the modulus, which the loop
  // reads to its end.
  result = power;
  return true;
}

// Take does not clear the number it hands out, so the caller must set it before reading it.
BigNumber& BigNumberScratch::Frame::Take() {
  if (scratch_.inUse_ == Capacity) {
    std::fprintf(stderr, "BigNumberScratch: more than %d temporaries in use\n", Capacity);
    std::abort();
  }
  return scratch_.temporaries_[scratch_.inUse_++];
}

// The call works in the context's own scratch space, so one context must not run two of them at
// the same time.
bool BigNumContext::ModPow(BigNumber& result, const BigNumber& base, const BigNumber& exponent,
                           const BigNumber& modulus) {
  return BigNumber::ModPow(scratch, result, base, exponent, modulus);
}

BigNumContextPtr& BigNumContextPtr::operator=(BigNumContextPtr&& other) noexcept {
  if (this != &other) {
    // The context held so far is freed before the new one is taken over; without the self check
    // this would delete the very context being moved.
    Delete();
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

// Clearing the pointer makes a second call harmless, as deleting null does nothing.
void BigNumContextPtr::Delete() {
  delete context_;
  context_ = nullptr;
}

// If there is no memory for the context the pointer is null instead of an exception being thrown,
// so callers must test it as Create does.
BigNumContextPtr NewBigInteger() { return BigNumContextPtr(new (std::nothrow) BigNumContext()); }

// Leaves either both contexts or neither: if one allocation fails, the other is freed as well.
// Contexts from an earlier call are replaced.
bool BigNumContextPair::Create() {
  first_ = NewBigInteger();
  second_ = NewBigInteger();
  if (first_ && second_) return true;
  Destroy();
  return false;
}

void BigNumContextPair::Destroy() {
  first_.Delete();
  second_.Delete();
}

// Create must have succeeded before, since both pointers are used untested. The bytes are read
// lowest first, as in BigNumber::SetFromBytes.
void BigNumContextPair::SetFromBytes(const std::uint8_t* firstBytes, std::size_t firstLength,
                                     const std::uint8_t* secondBytes, std::size_t secondLength) {
  first_->value.SetFromBytes(firstBytes, firstLength);
  second_->value.SetFromBytes(secondBytes, secondLength);
}

}  // namespace Kestrune::Math
