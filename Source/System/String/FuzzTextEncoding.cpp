// Any bytes decode without reading past the input, never to ASCII from non-ASCII bytes, and any UTF-16
// text survives a round trip through UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Source/System/String/Encoding.h"

using namespace Kestrune::String;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One unit more than the input has bytes leaves room for a terminator and keeps the buffer from
  // being empty when size is 0.
  std::vector<char16_t> decoded(size + 1);
  std::size_t units = 0, bytes = 0;
  Utf8ToUtf16(decoded.data(), decoded.size(), reinterpret_cast<const char*>(data), static_cast<std::ptrdiff_t>(size),
              &units, &bytes);
  if (bytes > size || units > bytes) std::abort();
  std::size_t ascii = 0;
  for (std::size_t i = 0; i < bytes; ++i) ascii += data[i] < 0x80;
  std::size_t asciiOut = 0;
  for (std::size_t i = 0; i < units; ++i) asciiOut += decoded[i] < 0x80;
  // Equal counts mean that no ASCII byte was lost and that no other byte turned into an ASCII
  // unit.
  if (asciiOut != ascii) std::abort();

  std::u16string wide;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    // Zero units are left out because the text is passed on as Terminated and would end at the
    // first one. Unpaired surrogates stay in.
    if (unit != 0) wide += unit;
  }
  // A unit needs at most three UTF-8 bytes; a surrogate pair takes four for two units.
  std::string utf8(wide.size() * 3 + 1, '\0');
  std::size_t written = 0;
  if (Utf16ToUtf8(utf8.data(), utf8.size(), wide.c_str(), Terminated, &written, nullptr) != ConversionDone)
    std::abort();
  std::vector<char16_t> back(written);
  std::size_t backUnits = 0;
  if (Utf8ToUtf16(back.data(), back.size(), utf8.c_str(), Terminated, &backUnits, nullptr) != ConversionDone)
    std::abort();
  // The unit count includes the terminator, hence the - 1.
  if (std::u16string(back.data(), backUnits - 1) != wide) std::abort();
  return 0;
}
