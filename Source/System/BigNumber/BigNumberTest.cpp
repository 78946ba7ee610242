/*
 * Checks the big-number routines in two ways: against python3's integers, and against fixed
 * answers. Tests built on the fixture run a routine at once and record its operands and result as
 * hex text; their last step hands the recorded cases to a single python run and compares the
 * answers line by line, so nothing is compared if that step is left out. The remaining tests cover
 * what python cannot judge: byte order, failure returns, results that are also operands, moves,
 * and temporaries given back. Random operands come from generators with fixed seeds, so a failing
 * case comes back on the next run.
 */
#include "Source/System/BigNumber/BigNumber.h"

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Kestrune::Math::BigNumber;
using Kestrune::Math::BigNumberScratch;
using Kestrune::Math::BigNumContextPair;
using Kestrune::Math::NewBigInteger;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;

// Big-endian hex text, as python prints it: lower case, no leading zeros, "0" for zero.
std::string Hex(const BigNumber& number) {
  // Each word gives eight digits, top word first, and the leading zeros are cut afterwards.
  // Numbers that differ only in high zero words therefore give the same text, and a number without
  // words gives "0".
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = number.WordCount(); i-- > 0;) {
    for (int nibble = 7; nibble >= 0; --nibble) text += digits[(number.Word(i) >> (4 * nibble)) & 15];
  }
  std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

// Reads digit pairs from the end of the text, so a text of odd length leaves its first digit as a
// byte of its own: "100000001" becomes the bytes 01 00 00 00 01. The text must be hex digits only,
// since std::stoul throws when it finds no number.
BigNumber FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;  // little-endian
  // The step is capped at what is left: with one digit remaining, taking 2 from the unsigned `end`
  // would wrap around instead of reaching 0.
  for (std::size_t end = text.size(); end > 0; end -= std::min<std::size_t>(end, 2)) {
    std::size_t start = end >= 2 ? end - 2 : 0;
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(start, end - start), nullptr, 16)));
  }
  BigNumber number;
  number.SetFromBytes(bytes.data(), bytes.size());
  return number;
}

// A number of exactly `bits` bits (0 gives zero); its byte form may carry high zero bytes, which must
// not change the value.
BigNumber RandomNumber(std::size_t bits, std::mt19937& generator) {
  // Rounds up to whole bytes, then adds 0, 1 or 2 high bytes that stay zero because the loop below
  // fills only the bytes that hold the requested bits.
  std::vector<std::uint8_t> bytes((bits + 7) / 8 + generator() % 3, 0);
  for (std::size_t i = 0; i < (bits + 7) / 8; ++i) bytes[i] = static_cast<std::uint8_t>(generator());
  if (bits != 0) {
    std::size_t top = (bits - 1) / 8;
    int topBit = static_cast<int>((bits - 1) % 8);
    // Clears the bits above the top one and forces the top one on, so the length is exact and the
    // number is never zero. For 33 bits, top is 4 and topBit is 0: the mask is 0 and the byte
    // becomes 1.
    bytes[top] = static_cast<std::uint8_t>((bytes[top] & ((1u << topBit) - 1)) | (1u << topBit));
  }
  BigNumber number;
  number.SetFromBytes(bytes.data(), bytes.size());
  return number;
}

// Both ends are included. `low` must not exceed `high`: the subtraction is unsigned, and `high`
// one below `low` would make the divisor 0.
std::size_t RandomBits(std::mt19937& generator, std::size_t low, std::size_t high) {
  return low + generator() % (high - low + 1);
}

// One operation for python to recompute. Operands and the result travel as hex texts.
struct Case {
  // Must be a word the script knows. For another word the script prints no line, and the count
  // check in ExpectAgreementWithPython fails.
  std::string operation;
  // Two or three numbers, held as copies, so a caller may reuse its variables afterwards. The
  // failure message reads the second one, so a case needs at least two.
  std::vector<BigNumber> operands;
  // Must match the script's print format exactly, as the comparison is on text: "divmod" has
  // quotient and remainder with one space between them.
  std::string ours;
};

// The reference: python3's integers, one result line per case.
const char ReferenceScript[] = R"(import sys
for line in open(sys.argv[1]):
    op, *args = line.split()
    a, b, c = ([int(x, 16) for x in args] + [0, 0])[:3]
    if op == 'divmod': q, r = divmod(a, b); print('%x %x' % (q, r))
    elif op == 'pow': print('%x' % pow(a, b, c))
    elif op == 'mul': print('%x' % (a * b))
    elif op == 'add': print('%x' % (a + b))
    elif op == 'sub': print('%x' % (a - b))
    elif op == 'shl': print('%x' % (a << b))
    elif op == 'shr': print('%x' % (a >> b))
)";

// Writes one line per case, the operation followed by its operands, and returns the output lines
// in the same order. Results are matched to cases by position alone. The script fills absent
// operands with 0, so two-operand cases need no padding here.
std::vector<std::string> ReferenceResults(const std::vector<Case>& cases) {
  TemporaryFolder folder;
  std::string input;
  for (const Case& c : cases) {
    input += c.operation;
    for (const BigNumber& operand : c.operands) input += " " + Hex(operand);
    input += "\n";
  }
  Kestrune::Testing::WriteFileText(folder.Join("cases.txt"), input);
  Kestrune::Testing::WriteFileText(folder.Join("reference.py"), ReferenceScript);
  int exitCode = 0;
  std::string output =
      RunCommand("python3 '" + folder.Join("reference.py") + "' '" + folder.Join("cases.txt") + "'", &exitCode);
  // An ASSERT cannot be used in a function that returns a value. After a failed run the lines may
  // be too few, which the caller checks before indexing them.
  EXPECT_EQ(exitCode, 0);
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// GoogleTest builds a new fixture object for each test, so the cases and the scratch pool start
// empty every time.
class BigNumberArithmetic : public ::testing::Test {
 protected:
  void AddCase(std::string operation, std::vector<BigNumber> operands, std::string ours) {
    cases_.push_back({std::move(operation), std::move(operands), std::move(ours)});
  }

  // `b` must not be zero: the check here would fail, and python would stop with an exception at
  // that line, losing the answers to the cases after it.
  void AddDivMod(const BigNumber& a, const BigNumber& b) {
    BigNumber quotient, remainder;
    EXPECT_TRUE(BigNumber::DivMod(quotient, remainder, a, b, scratch_));
    AddCase("divmod", {a, b}, Hex(quotient) + " " + Hex(remainder));
  }

  void AddModPow(const BigNumber& base, const BigNumber& exponent, const BigNumber& modulus) {
    BigNumber result;
    EXPECT_TRUE(BigNumber::ModPow(scratch_, result, base, exponent, modulus));
    AddCase("pow", {base, exponent, modulus}, Hex(result));
  }

  void AddProducts(const BigNumber& a, const BigNumber& b) {
    BigNumber product, square;
    BigNumber::Multiply(product, a, b, scratch_);
    AddCase("mul", {a, b}, Hex(product));
    // Squaring has no operation of its own in the script; it is recorded as a product of `a` with
    // itself, so python's answer does not depend on our Multiply.
    BigNumber::Square(square, a, scratch_);
    AddCase("mul", {a, a}, Hex(square));
  }

  void AddSum(const BigNumber& a, const BigNumber& b) {
    BigNumber sum, difference;
    BigNumber::Add(sum, a, b);
    AddCase("add", {a, b}, Hex(sum));
    // The larger operand goes first because Subtract refuses a negative difference. The recorded
    // case uses the same order, otherwise python would print a minus sign.
    const bool aIsLarger = BigNumber::Compare(a, b) >= 0;
    EXPECT_TRUE(BigNumber::Subtract(difference, aIsLarger ? a : b, aIsLarger ? b : a));
    AddCase("sub", {aIsLarger ? a : b, aIsLarger ? b : a}, Hex(difference));
  }

  void AddShifts(const BigNumber& a, std::size_t bits) {
    BigNumber left, right, count;
    // The shift count travels as a number like the other operands. It is put in a single word, so
    // `bits` must be below 2^32.
    count.SetWord(0, static_cast<std::uint32_t>(bits));
    BigNumber::ShiftLeft(left, a, bits);
    AddCase("shl", {a, count}, Hex(left));
    BigNumber::ShiftRight(right, a, bits);
    AddCase("shr", {a, count}, Hex(right));
  }

  void ExpectAgreementWithPython() {
    std::vector<std::string> expected = ReferenceResults(cases_);
    // Ends this method when python printed fewer lines than there are cases, before the loop could
    // index past the end of `expected`.
    ASSERT_EQ(expected.size(), cases_.size());
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      EXPECT_EQ(cases_[i].ours, expected[i]) << "case " << i << ": " << cases_[i].operation << " of "
                                             << Hex(cases_[i].operands[0]) << ", " << Hex(cases_[i].operands[1]);
    }
  }

  // Shared by the cases of one test, so temporaries arrive holding values left by earlier
  // operations. A routine that assumed a fresh one to be zero could show up as a wrong result.
  BigNumberScratch scratch_;
  std::vector<Case> cases_;
};

TEST_F(BigNumberArithmetic, RandomOperandsAgreeWithPython) {
  // The draws form one fixed sequence: adding, removing or moving a call that uses the generator
  // changes the operands of the cases after it.
  std::mt19937 generator(1127);
  for (int i = 0; i < 40; ++i) {
    BigNumber a = RandomNumber(RandomBits(generator, 512, 2048), generator);
    AddDivMod(a, RandomNumber(RandomBits(generator, 512, 2048), generator));  // often larger than a
    AddDivMod(a, RandomNumber(RandomBits(generator, 33, 512), generator));
    AddDivMod(a, RandomNumber(RandomBits(generator, 1, 32), generator));  // one word
    AddProducts(a, RandomNumber(RandomBits(generator, 1, 2048), generator));
    AddSum(a, RandomNumber(RandomBits(generator, 1, 2048), generator));
    // Counts run from 0 to 2199, past the longest `a` of 2048 bits, so a right shift may push out
    // the whole value.
    AddShifts(a, generator() % 2200);
  }
  for (int i = 0; i < 16; ++i) {
    BigNumber modulus = RandomNumber(RandomBits(generator, 512, 2048), generator);
    // The base may be up to 64 bits longer than the modulus: a 512-bit modulus has highest bit
    // 511, which allows 576 bits. ModPow must therefore cope with a base that is not yet reduced.
    BigNumber base = RandomNumber(RandomBits(generator, 1, modulus.HighestBit() + 65), generator);
    // Only the first four rounds may draw exponents of up to 2048 bits; the others stop at 64,
    // which takes far fewer multiplications.
    BigNumber exponent = RandomNumber(RandomBits(generator, 1, i < 4 ? 2048 : 64), generator);
    AddModPow(base, exponent, modulus);
  }
  ExpectAgreementWithPython();
}

// Operands that reach the rare paths of long division: divisor words of all ones (the estimate then
// takes the remainder's top word), quotient words of all ones, remainders one below the divisor.
TEST_F(BigNumberArithmetic, DivisionCornersAgreeWithPython) {
  std::mt19937 generator(64);
  BigNumber allOnes = FromHex(std::string(256, 'f'));
  BigNumber topOnes = FromHex(std::string(8, 'f') + std::string(120, '0') + "1");
  // Elements of a braced list are evaluated from left to right, so the two random divisors are the
  // same in each run.
  for (const BigNumber& divisor : {allOnes, topOnes, RandomNumber(1024, generator), RandomNumber(64, generator)}) {
    BigNumber one, divisorLessOne, product, dividend;
    one.SetOne();
    BigNumber::Subtract(divisorLessOne, divisor, one);
    AddDivMod(divisor, divisor);
    // The dividend is one below the divisor, so the quotient is 0 and the whole dividend is left
    // as the remainder.
    AddDivMod(divisorLessOne, divisor);
    // divisor * (2^64 - 1) + (divisor - 1)
    BigNumber::ShiftLeft(product, divisor, 64);
    // divisor * 2^64 - divisor is divisor * (2^64 - 1). Adding divisor - 1 below gives the largest
    // dividend that still has this quotient: two words of ones, with the greatest possible
    // remainder.
    BigNumber::Subtract(product, product, divisor);
    BigNumber::Add(dividend, product, divisorLessOne);
    AddDivMod(dividend, divisor);
    AddDivMod(allOnes, divisor);
    BigNumber zero;
    AddDivMod(zero, divisor);
    AddDivMod(divisor, one);
  }
  ExpectAgreementWithPython();
}

TEST_F(BigNumberArithmetic, PowerCornersAgreeWithPython) {
  std::mt19937 generator(13);
  BigNumber zero, one, two, three, word;
  one.SetOne();
  two.SetWord(0, 2);
  three.SetWord(0, 3);
  word.SetWord(0, 65537);
  BigNumber big = RandomNumber(1024, generator);
  BigNumber evenModulus;
  // 2^1000 is bit 8 of word 31, so the 31 words below it are zero.
  BigNumber::ShiftLeft(evenModulus, one, 1000);
  // With modulus 1 every power is 0, even one with exponent 0. A shortcut that returned 1 for a
  // zero exponent without reducing it would fail in that round.
  for (const BigNumber& modulus : {one, two, word, big, evenModulus}) {
    AddModPow(big, zero, modulus);
    AddModPow(zero, word, modulus);
    AddModPow(one, big, modulus);
    AddModPow(big, one, modulus);  // base larger than the modulus
    AddModPow(three, two, modulus);
    AddModPow(big, word, modulus);
  }
  ExpectAgreementWithPython();
}

TEST(BigNumber, SetFromBytesIsLittleEndian) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  BigNumber number;
  EXPECT_EQ(number.SetFromBytes(bytes, sizeof bytes), sizeof bytes);
  EXPECT_EQ(number.Word(0), 0x04030201u);
  EXPECT_EQ(number.Word(1), 0x00000005u);
  EXPECT_EQ(number.Word(2), 0u);
  // A null pointer is accepted with length 0, and the five bytes loaded before must be gone.
  number.SetFromBytes(nullptr, 0);
  EXPECT_TRUE(number.IsZero());
}

TEST(BigNumber, ToBytesPadsAndRefusesWhatDoesNotFit) {
  const std::uint8_t bytes[] = {0x11, 0x22, 0x33, 0x00, 0x00, 0x00};  // high zero bytes
  BigNumber number;
  number.SetFromBytes(bytes, sizeof bytes);
  std::uint8_t out[8];
  std::fill(out, out + sizeof out, 0xAA);
  ASSERT_TRUE(number.ToBytes(out, sizeof out));
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(number.ToBytes(out, 3));
  // Filled again so that a refusal that had already written something would show in out[0].
  std::fill(out, out + sizeof out, 0xAA);
  EXPECT_FALSE(number.ToBytes(out, 2));
  EXPECT_EQ(out[0], 0xAA);
  BigNumber zero;
  EXPECT_TRUE(zero.ToBytes(out, 0));
}

TEST(BigNumber, CompareIgnoresHighZeroWords) {
  BigNumber shortForm, longForm, larger;
  shortForm.SetWord(0, 7);
  longForm.SetWord(0, 7);
  // Writing a zero at index 3 grows the number to four words without changing its value.
  longForm.SetWord(3, 0);
  // The value is 2^32 + 6. Its low word is smaller than the 7 it is compared with, so a comparison
  // that let the lowest differing word decide would get the order wrong.
  larger.SetWord(0, 6);
  larger.SetWord(1, 1);
  EXPECT_EQ(BigNumber::Compare(shortForm, longForm), 0);
  EXPECT_EQ(BigNumber::Compare(longForm, shortForm), 0);
  EXPECT_EQ(BigNumber::Compare(larger, longForm), 1);
  EXPECT_EQ(BigNumber::Compare(shortForm, larger), -1);
  EXPECT_EQ(BigNumber::Compare(BigNumber(), BigNumber()), 0);
}

TEST(BigNumber, HighestBit) {
  BigNumber number;
  EXPECT_EQ(number.HighestBit(), 0u);
  number.SetOne();
  EXPECT_EQ(number.HighestBit(), 0u);
  number.SetWord(2, 0x80);
  // Adds zero words above the top bit, which must not count: the answer stays 2 * 32 + 7 = 71.
  number.SetWord(5, 0);
  EXPECT_EQ(number.HighestBit(), 71u);
}

TEST(BigNumber, KnownResults) {
  BigNumberScratch scratch;
  BigNumber base, exponent, modulus, result;
  base.SetWord(0, 4);
  exponent.SetWord(0, 13);
  modulus.SetWord(0, 497);
  ASSERT_TRUE(BigNumber::ModPow(scratch, result, base, exponent, modulus));
  // 4^13 is 67108864, which is 497 * 135027 + 445.
  EXPECT_EQ(Hex(result), "1bd");  // 445

  // 2^64 divided by 2^32 + 1. Since (2^32 - 1) * (2^32 + 1) = 2^64 - 1, the quotient is 2^32 - 1
  // and the remainder is 1.
  BigNumber dividend = FromHex("10000000000000000"), divisor = FromHex("100000001"), quotient, remainder;
  ASSERT_TRUE(BigNumber::DivMod(quotient, remainder, dividend, divisor, scratch));
  EXPECT_EQ(Hex(quotient), "ffffffff");
  EXPECT_EQ(Hex(remainder), "1");
  EXPECT_EQ(scratch.InUse(), 0);
}

TEST(BigNumber, ZeroDivisorOrModulusFails) {
  BigNumberScratch scratch;
  // The results start out nonzero, so the checks below prove that a failing call clears them
  // rather than leaving them alone.
  BigNumber a = FromHex("123456789abcdef0123"), zero, quotient = a, remainder = a, result = a;
  std::uint32_t rest = 5;
  EXPECT_FALSE(BigNumber::DivMod(quotient, remainder, a, zero, scratch));
  EXPECT_TRUE(quotient.IsZero());
  EXPECT_TRUE(remainder.IsZero());
  EXPECT_FALSE(BigNumber::DivideWord(quotient, rest, a, 0));
  EXPECT_EQ(rest, 0u);
  EXPECT_FALSE(BigNumber::ModMul(result, a, a, zero, scratch));
  EXPECT_TRUE(result.IsZero());
  result = a;
  // The exponent is zero too: the zero modulus must win over the rule that a zero exponent gives
  // 1.
  EXPECT_FALSE(BigNumber::ModPow(scratch, result, a, zero, zero));
  EXPECT_TRUE(result.IsZero());
}

TEST(BigNumber, SubtractOfLargerFails) {
  BigNumber small = FromHex("5"), large = FromHex("100000000"), result;
  EXPECT_FALSE(BigNumber::Subtract(result, small, large));
  EXPECT_TRUE(result.IsZero());
  ASSERT_TRUE(BigNumber::Subtract(result, large, small));
  // 2^32 - 5. The borrow empties the upper word, which still counts as a word of the result
  // because Subtract does not normalise.
  EXPECT_EQ(Hex(result), "fffffffb");
  EXPECT_EQ(result.WordCount(), 2u);  // as many words as the longer operand
}

// Every routine gives the same answer when its result is one of its operands.
TEST(BigNumber, ResultMayBeAnOperand) {
  std::mt19937 generator(7);
  BigNumberScratch scratch;
  const BigNumber a = RandomNumber(1500, generator), b = RandomNumber(700, generator);
  const BigNumber modulus = RandomNumber(1024, generator), exponent = RandomNumber(100, generator);
  BigNumber expected, other, x;

  // The pattern for each routine: compute into a separate object first, then repeat with `x` as
  // both operand and result. The inputs are const, so both runs see the same values.
  BigNumber::Multiply(expected, a, b, scratch);
  x = a;
  BigNumber::Multiply(x, x, b, scratch);
  EXPECT_EQ(Hex(x), Hex(expected));
  BigNumber::Square(expected, a, scratch);
  x = a;
  BigNumber::Square(x, x, scratch);
  EXPECT_EQ(Hex(x), Hex(expected));
  BigNumber::Add(expected, a, b);
  x = b;
  BigNumber::Add(x, a, x);
  EXPECT_EQ(Hex(x), Hex(expected));
  BigNumber::MultiplyWord(expected, a, 0xFEDCBA98);
  x = a;
  BigNumber::MultiplyWord(x, x, 0xFEDCBA98);
  EXPECT_EQ(Hex(x), Hex(expected));
  // No shift, a shift within a word, exactly one word, and two words plus 13 bits. Working in
  // place, a left shift that filled the low words first would overwrite words it still has to
  // read.
  for (std::size_t bits : {0, 5, 32, 77}) {
    BigNumber::ShiftLeft(expected, a, bits);
    x = a;
    BigNumber::ShiftLeft(x, x, bits);
    EXPECT_EQ(Hex(x), Hex(expected)) << "left " << bits;
    BigNumber::ShiftRight(expected, a, bits);
    x = a;
    BigNumber::ShiftRight(x, x, bits);
    EXPECT_EQ(Hex(x), Hex(expected)) << "right " << bits;
  }

  BigNumber quotient, remainder;
  BigNumber::DivMod(quotient, remainder, a, b, scratch);
  x = a;
  BigNumber y = b;
  // The quotient replaces the dividend and the remainder the divisor. The two results are still
  // different objects, as DivMod requires.
  BigNumber::DivMod(x, y, x, y, scratch);
  EXPECT_EQ(Hex(x), Hex(quotient));
  EXPECT_EQ(Hex(y), Hex(remainder));

  BigNumber::ModPow(scratch, expected, a, exponent, modulus);
  x = a;
  BigNumber::ModPow(scratch, x, x, exponent, modulus);
  EXPECT_EQ(Hex(x), Hex(expected));
  x = modulus;
  // Here the result is the modulus, which is needed for each reduction, so it must not be
  // overwritten before the last one.
  BigNumber::ModPow(scratch, x, a, exponent, x);
  EXPECT_EQ(Hex(x), Hex(expected));
  EXPECT_EQ(scratch.InUse(), 0);
}

TEST(BigNumber, MovedFromNumberIsZero) {
  BigNumber source;
  source.SetWord(0, 5);
  source.LowerOffset(1);
  BigNumber target = std::move(source);
  EXPECT_EQ(Hex(target), "500000000");
  EXPECT_TRUE(source.IsZero());
  // The count is the stored size minus the offset, both unsigned. A move that left an offset
  // larger than the size would make it wrap to a huge number.
  EXPECT_EQ(source.WordCount(), 0u);
  source = std::move(target);
  EXPECT_EQ(Hex(source), "500000000");
  EXPECT_EQ(target.WordCount(), 0u);
}

// The quotient is built top word first by lowering its offset; the words it takes must read as zero.
TEST(BigNumber, LowerOffsetMultipliesByWordPowers) {
  BigNumber number;
  number.SetWord(0, 0x12345678);
  number.LowerOffset(2);
  EXPECT_EQ(Hex(number), "123456780000000000000000");
  // Index 0 now means the lowest of the two words just added, not the one that holds 0x12345678.
  number.SetWord(0, 9);
  BigNumber copy = number;
  EXPECT_EQ(Hex(copy), "123456780000000000000009");
}

TEST(BigNumContext, PairLoadsBothNumbersAndRaisesPowers) {
  BigNumContextPair pair;
  ASSERT_TRUE(pair.Create());
  const std::uint8_t modulus[] = {0xF1, 0x01};   // 497
  const std::uint8_t exponent[] = {0x0D, 0x00};  // 13
  pair.SetFromBytes(modulus, sizeof modulus, exponent, sizeof exponent);
  EXPECT_EQ(pair.First()->value.Word(0), 497u);
  EXPECT_EQ(pair.Second()->value.Word(0), 13u);

  auto context = NewBigInteger();
  ASSERT_TRUE(context);
  BigNumber base;
  base.SetWord(0, 4);
  // The result goes into the same context whose scratch pool is in use; the two are separate
  // members, so they do not disturb each other.
  ASSERT_TRUE(context->ModPow(context->value, base, pair.Second()->value, pair.First()->value));
  EXPECT_EQ(context->value.Word(0), 445u);
  EXPECT_EQ(context->scratch.InUse(), 0);
  context.Delete();
  EXPECT_FALSE(context);
  pair.Destroy();
  EXPECT_EQ(pair.First(), nullptr);
}

TEST(BigNumberScratchDeathTest, SeventeenthTemporaryStopsTheProcess) {
  BigNumberScratch scratch;
  {
    BigNumberScratch::Frame frame(scratch);
    // Taking exactly Capacity temporaries is allowed. They go back when the frame's block ends,
    // which is why the count is read again after it.
    for (int i = 0; i < BigNumberScratch::Capacity; ++i) frame.Take();
    EXPECT_EQ(scratch.InUse(), BigNumberScratch::Capacity);
  }
  EXPECT_EQ(scratch.InUse(), 0);
  // The statement runs in a child process, so the abort does not end the test run and this
  // process's pool is untouched. The loop's `<=` makes 17 calls, and the message must appear on
  // the child's standard error.
  EXPECT_DEATH(
      {
        BigNumberScratch::Frame frame(scratch);
        for (int i = 0; i <= BigNumberScratch::Capacity; ++i) frame.Take();
      },
      "more than 16 temporaries");
}

}  // namespace
