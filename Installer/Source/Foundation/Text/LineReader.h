// LineReader: reads an in-memory text line by line and word by word, the way the installer's plain
// text formats are written (symbol-table text, installerpatch.lst, the test UI configuration). The
// text is bytes: it need not be terminated and may hold NUL bytes. The reader only refers to the
// text, which must outlive it. REQUIRES external synchronization.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Kestrune::Installer {

class LineReader {
 public:
  LineReader() = default;

  // Reads `size` bytes at `text` from their start.
  void Open(const char* text, std::size_t size);
  bool AtEnd() const { return position_ >= text_.size(); }
  // Advances over NUL, tab and space bytes.
  void SkipSpaces();
  // The bytes up to the next NUL or white-space byte (space, tab, CR, LF, vertical tab, form feed) or
  // the end, then SkipSpaces. A CR or LF ends the word and is not consumed, so the line's end stays
  // for ReadLine.
  std::string ReadWord();
  // The bytes up to the next CR or LF or the end; then one line end is consumed: CR LF as one, else a
  // single CR or LF.
  std::string ReadLine();

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace Kestrune::Installer
