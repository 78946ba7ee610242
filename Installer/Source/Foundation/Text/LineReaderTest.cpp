/*
 * Checks how words, line ends and NUL bytes divide a text, by reading it to the end and comparing
 * the pieces.
 */
#include "Installer/Source/Foundation/Text/LineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Kestrune::Installer;

TEST(LineReaderTest, WordsAndLinesSplitAsTheFormatSays) {
  // The literal is split before "fourth" because \x00 would otherwise take the f as another hex
  // digit.
  const char raw[] =
      "  first\tword rest of line  \r\nsecond\rthird\n\n\x00\x00"
      "fourth\vx\r\n";
  // The explicit length keeps the embedded NULs and drops only the literal's own terminator.
  const std::string text(raw, sizeof raw - 1);
  LineReader reader;
  reader.Open(text.data(), text.size());
  std::vector<std::string> pieces;
  // Each turn gives a word and the rest of its line, so the blank line after "third" adds two
  // empty pieces.
  while (!reader.AtEnd()) {
    reader.SkipSpaces();
    pieces.push_back(reader.ReadWord());
    pieces.push_back(reader.ReadLine());
  }
  const std::vector<std::string> expected = {
      "first", "word rest of line  ", "second", "", "third", "", "", "", "fourth", "\vx"};
  EXPECT_EQ(pieces, expected);
}

TEST(LineReaderTest, ReadLineTakesOneLineEnd) {
  const std::string text = "a\r\n\r\nb\n\rc\r\rd";
  LineReader reader;
  reader.Open(text.data(), text.size());
  std::vector<std::string> lines;
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", "", "c", "", "d"}));
}

}  // namespace
