/*
 * Checks that differing spellings of one GUID give one canonical text, and that near misses are
 * refused with the output left alone.
 */
#include "Source/System/GamesExplorer/GameId.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kestrune::GamesExplorer::CanonicalGameId;

TEST(GameIdTest, EverySpellingOfOneGuidHasOneForm) {
  const std::string expected = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
  for (const char* text : {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",
                           "{0a1B2c3D-4e5F-6071-8293-A4b5C6d7E8f9}"}) {
    std::string canonical;
    ASSERT_TRUE(CanonicalGameId(text, &canonical)) << text;
    EXPECT_EQ(canonical, expected) << text;
  }
}

TEST(GameIdTest, OtherTextsAreRefused) {
  // The explicit length of 37 keeps the last entry's zero byte in the string; built from the
  // literal alone it would stop there and be a valid GUID.
  const std::vector<std::string> refused = {
      "",
      "{}",
      "0a1b2c3d4e5f607182 93a4b5c6d7e8f9",
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",    // a digit short
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f90",  // a digit over
      "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",  // one brace
      "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8g9",   // not hex
      "0a1b2c3d-4e5f-6071-8293_a4b5c6d7e8f9",   // a dash misplaced
      "&a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
      std::string("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\0", 37),
  };
  for (const std::string& text : refused) {
    // A preset value, since an empty string could not show whether a refusal had cleared the
    // output.
    std::string canonical = "kept";
    EXPECT_FALSE(CanonicalGameId(text, &canonical)) << text;
    EXPECT_EQ(canonical, "kept");
  }
}

}  // namespace
