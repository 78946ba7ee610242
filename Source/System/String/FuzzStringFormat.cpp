// Format strings come from data files: any format must leave a terminated text inside the buffer and
// never read an argument as another type (ASan and UBSan watch the reads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Source/System/String/Format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t bufferSize = data[0] % 80;
  std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
  int local = 0;
  const Kestrune::String::FormatArgument arguments[] = {
      42, std::int64_t{-1}, 3.5, "text", u"wide \u00e9", static_cast<const void*>(&local), 'c', 4294967295u, nullptr,
  };
  std::string buffer(bufferSize + 1, 'Z');
  std::size_t length = Kestrune::String::FormatV(buffer.data(), bufferSize, format.c_str(), arguments);
  if (bufferSize == 0) {
    if (length != 0 || buffer[0] != 'Z') std::abort();
  } else if (length >= bufferSize || buffer[length] != '\0') {
    std::abort();
  }
  if (buffer[bufferSize] != 'Z') std::abort();
  return 0;
}
