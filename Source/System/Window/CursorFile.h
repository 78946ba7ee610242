// Cursor files: a cursor (.cur) or icon (.ico) file, whose first image is a PNG or a 24- or 32-bit
// bitmap, or a plain PNG file (its hot spot at the top-left corner).
//
// Thread safety: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Source/System/Window/Surface.h"

namespace Kestrune::Window {

struct CursorPicture {
  Surface picture;  // premultiplied
  int hotX = 0;
  int hotY = 0;
};

// Reads a cursor file image. False, with `out` empty, for a damaged, hostile or unsupported file.
bool ReadCursorFile(const std::uint8_t* bytes, std::size_t size, CursorPicture* out);

}  // namespace Kestrune::Window
