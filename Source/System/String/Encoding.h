// Conversions between the program's UTF-8 text and UTF-16, which is used only where a platform call
// wants it. Decoding is strict about UTF-8 form: a byte that cannot start a character, a sequence cut
// short, an overlong form or a value above U+10FFFF each become one U+FFFD, so malformed input can never
// turn into '.', '/', '\' or any other ASCII character. Surrogates encoded as 3-byte values (what
// Utf16ToUtf8 makes of an unpaired surrogate) decode back to themselves, so any UTF-16 text, valid or
// not, survives the round trip. All functions are reentrant.
#pragma once

#include <cstddef>

namespace Kestrune::String {

// Pass as an input length to read up to the terminator.
constexpr std::ptrdiff_t Terminated = -1;

// Results of the conversions.
enum ConversionStatus : int {
  ConversionDone = 0,          // the terminator was converted, written and counted
  ConversionOutputFull = 1,    // the next character (or the terminator) does not fit the output
  ConversionInputUsedUp = -1,  // the given input length ended before a terminator
};

// UTF-8 to UTF-16. Returns a ConversionStatus, or minus the sequence length when a well-formed
// multi-byte sequence is cut by the end of the given input (nothing of it is consumed, so the caller
// can continue once more bytes are there). Counts may be null. A null input counts as empty.
int Utf8ToUtf16(char16_t* out, std::size_t outCapacity, const char* in, std::ptrdiff_t inLength,
                std::size_t* unitsWritten, std::size_t* bytesRead);

// UTF-16 to UTF-8. A high surrogate followed by a low one is joined; any other surrogate is encoded as
// a 3-byte value. Returns ConversionDone, ConversionInputUsedUp, 1 when the terminator does not fit,
// or the byte count (1 to 4) of the character that does not fit. Counts may be null.
int Utf16ToUtf8(char* out, std::size_t outCapacity, const char16_t* in, std::ptrdiff_t inLength,
                std::size_t* bytesWritten, std::size_t* unitsRead);

// Utf16ToUtf8 of a terminated text that always terminates the output (capacity at least 1): text that
// does not fit is cut at a character boundary, and the status says so.
int Utf16ToUtf8Simple(char* out, std::size_t capacity, const char16_t* in);

// Length in units of a terminated UTF-16 text; 0 for null.
std::size_t WideLength(const char16_t* text);

// Text of the system code page to UTF-8 through UTF-16, cut at a character boundary to fit the 260-byte
// output. The host's code page is UTF-8, so this repairs malformed bytes (U+FFFD) and copies the rest.
constexpr std::size_t AnsiBufferSize = 260;
void AnsiToUtf8(const char* in, char (&out)[AnsiBufferSize]);

// A UTF-16 copy of a UTF-8 text for a platform call: 300 units inline, a heap block above that. The
// count is the UTF-8 byte length + 1, which always suffices since UTF-8 never takes fewer bytes than
// UTF-16 takes units. Text() is null only when the heap block could not be allocated.
class WideBuffer {
 public:
  static constexpr std::size_t InlineUnits = 300;

  explicit WideBuffer(const char* utf8);
  ~WideBuffer();
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;

  const char16_t* Text() const { return text_; }
  std::size_t Count() const { return count_; }

 private:
  std::size_t count_;
  char16_t* text_;
  char16_t inline_[InlineUnits];
};

}  // namespace Kestrune::String
