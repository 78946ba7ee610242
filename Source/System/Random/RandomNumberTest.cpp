#include "Source/System/Random/RandomNumber.h"

#include <gtest/gtest.h>

namespace {

TEST(RandomNumber, FollowsTheTwoStepGenerator) {
  std::uint32_t first = Kestrune::Util::RandomNumber();
  std::uint32_t second = Kestrune::Util::RandomNumber();
  // The first result's low half is the upper half of the stored seed; one of the 65536 seeds it allows
  // must produce the second result.
  int seedsThatFit = 0;
  for (std::uint32_t low = 0; low < 0x10000; ++low) {
    std::uint32_t seed = (first << 16) | low;
    std::uint32_t a = seed * 1103515245u + 12345u;
    std::uint32_t b = a * 1103515245u + 12345u;
    if (((a & 0xFFFF0000u) | (b >> 16)) == second) ++seedsThatFit;
  }
  EXPECT_GE(seedsThatFit, 1);
}

}  // namespace
