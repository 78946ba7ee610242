// Feeds arbitrary bytes to the cursor reader (and through it the PNG decoder).
#include <cstddef>
#include <cstdint>

#include "Source/System/Window/CursorFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Kestrune::Window::CursorPicture cursor;
  Kestrune::Window::ReadCursorFile(data, size, &cursor);
  return 0;
}
