/*
 * Tests both directions of the hexadecimal conversion: the digits of all 256 byte values against
 * Python's output, and the parser with mixed case, wrong lengths and characters that are not
 * digits.
 */
#include "Source/System/String/HexText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Tests/Support/ChildPrograms.h"

namespace {

using Kestrune::String::HexText;
using Kestrune::String::ParseMD5Hex;

// Needs python3 on the machine; the exit code is asserted first, so a failed command is not
// mistaken for wrong digits.
TEST(HexText, EveryByteAsPythonWritesIt) {
  std::uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  int exitCode = -1;
  std::string expected =
      Kestrune::Testing::RunCommand("python3 -c 'print(bytes(range(256)).hex(), end=\"\")'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  EXPECT_EQ(HexText(bytes, sizeof bytes), expected);
  EXPECT_EQ(HexText(nullptr, 0), "");
}

TEST(HexText, ParseMD5HexReadsDigitPairsOfEitherCase) {
  std::uint8_t digest[16] = {};
  EXPECT_TRUE(ParseMD5Hex(digest, "900150983cd24fb0D6963F7D28E17F72"));
  EXPECT_EQ(HexText(digest, sizeof digest), "900150983cd24fb0d6963f7d28e17f72");
  // The bytes are compared directly as well, because a swap of the two digits in both functions
  // would cancel out in the round trip above.
  const std::uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                     0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(digest, expected, 16), 0);
  EXPECT_FALSE(ParseMD5Hex(digest, "900150983cd24fb0d6963f7d28e17f7"));  // 31 characters: untouched
  EXPECT_FALSE(ParseMD5Hex(digest, nullptr));
  EXPECT_EQ(std::memcmp(digest, expected, 16), 0);
  // Only the bad character counts as 0, not its whole pair: "g1" gives 0x01.
  EXPECT_TRUE(ParseMD5Hex(digest, "zz0000000000000000000000000000g1"));  // other characters count as 0
  EXPECT_EQ(digest[0], 0);
  EXPECT_EQ(digest[15], 0x01);
}

}  // namespace
