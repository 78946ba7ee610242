/*
 * Walks a byte text with a single position that each read moves forward. ReadWord stops at a line
 * end and leaves it for ReadLine, so a caller can take words and then the rest of the line.
 */
#include "Installer/Source/Foundation/Text/LineReader.h"

namespace Kestrune::Installer {

namespace {

// Vertical tab and form feed end a word, but SkipSpaces does not pass them: at such a byte
// ReadWord returns an empty word without advancing.
bool IsWordEnd(char byte) {
  return byte == '\0' || byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == '\v' || byte == '\f';
}

}  // namespace

void LineReader::Open(const char* text, std::size_t size) {
  text_ = std::string_view(text, size);
  position_ = 0;
}

void LineReader::SkipSpaces() {
  while (!AtEnd() && (text_[position_] == '\0' || text_[position_] == '\t' || text_[position_] == ' ')) ++position_;
}

std::string LineReader::ReadWord() {
  const std::size_t start = position_;
  while (!AtEnd() && !IsWordEnd(text_[position_])) ++position_;
  std::string word(text_.substr(start, position_ - start));
  SkipSpaces();
  return word;
}

std::string LineReader::ReadLine() {
  const std::size_t start = position_;
  while (!AtEnd() && text_[position_] != '\r' && text_[position_] != '\n') ++position_;
  std::string line(text_.substr(start, position_ - start));
  if (!AtEnd()) {
    const bool carriageReturn = text_[position_] == '\r';
    ++position_;
    // LF CR is two line ends, since only an LF after a CR is joined.
    if (carriageReturn && !AtEnd() && text_[position_] == '\n') ++position_;
  }
  return line;
}

}  // namespace Kestrune::Installer
