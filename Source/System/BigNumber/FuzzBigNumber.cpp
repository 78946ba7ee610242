// Long division and the products checked against each other on arbitrary operands: the first input
// byte chooses where the input splits into dividend and divisor (little-endian bytes).
#include "Source/System/BigNumber/BigNumber.h"

#include <cstdlib>

namespace {

using Kestrune::Math::BigNumber;
using Kestrune::Math::BigNumberScratch;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t split = 1 + (size - 1) * data[0] / 255;
  BigNumber dividend, divisor;
  dividend.SetFromBytes(data + 1, split - 1);
  divisor.SetFromBytes(data + split, size - split);

  static BigNumberScratch scratch;
  BigNumber quotient, remainder, product, square, check;
  bool divided = BigNumber::DivMod(quotient, remainder, dividend, divisor, scratch);
  Require(divided == !divisor.IsZero());
  if (divided) {
    Require(BigNumber::Compare(remainder, divisor) < 0);
    BigNumber::Multiply(product, quotient, divisor, scratch);
    BigNumber::Add(check, product, remainder);
    Require(BigNumber::Compare(check, dividend) == 0);
  }
  BigNumber::Square(square, dividend, scratch);
  BigNumber::Multiply(product, dividend, dividend, scratch);
  Require(BigNumber::Compare(square, product) == 0);
  Require(scratch.InUse() == 0);
  return 0;
}
