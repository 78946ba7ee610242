// Cursor and icon files: a cursor (.cur) or icon (.ico) file, whose images are PNGs or 24- or 32-bit
// bitmaps, or a plain PNG file (its hot spot at the top-left corner). A cursor is a file's first image;
// an icon is the image of the size asked for, or the one nearest to it.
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

// Reads the icon file's image whose width is nearest `side` (the first of equals). False, with `out`
// empty, for a damaged, hostile or unsupported file or image.
bool ReadIconFile(const std::uint8_t* bytes, std::size_t size, int side, Surface* out);

}  // namespace Kestrune::Window
