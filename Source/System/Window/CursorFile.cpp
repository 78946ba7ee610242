/*
 * Decodes icon and cursor files by checking the directory, choosing an entry and handing its bytes
 * to the PNG decoder or the bitmap reader, as the image's first bytes decide. ReadCursorFile takes
 * the first entry, or the whole input when that is itself a PNG, while ReadIconFile compares the
 * entries' widths first. The helpers depend on this order: DirectoryType establishes that the
 * entries lie within the input, and ReadEntry that the image does.
 */
#include "Source/System/Window/CursorFile.h"

#include <algorithm>
#include <cstring>

namespace Kestrune::Window {

namespace {

constexpr std::size_t DirectorySize = 6;
constexpr std::size_t EntrySize = 16;
constexpr std::size_t BitmapHeaderSize = 40;
constexpr int MaxCursorSide = 256;
constexpr std::uint8_t PngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t Little16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
// The top byte is widened to unsigned before the shift, since a value of 128 or more would
// otherwise reach the sign bit of an int.
std::uint32_t Little32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

bool IsPng(const std::uint8_t* bytes, std::size_t size) {
  return size >= sizeof PngSignature && std::memcmp(bytes, PngSignature, sizeof PngSignature) == 0;
}

// A device-independent bitmap as icon files store it: the header, the colour rows bottom-up, then a
// 1-bit mask (set bits transparent) of the same size; the header's height counts both.
bool ReadIconBitmap(const std::uint8_t* bytes, std::size_t size, Surface* out) {
  // The header may be longer than 40 bytes; its own size field tells where the colour rows start,
  // so that must lie within the image too.
  if (size < BitmapHeaderSize || Little32(bytes) < BitmapHeaderSize || Little32(bytes) > size) return false;
  const auto width = static_cast<std::int32_t>(Little32(bytes + 4));
  const auto doubleHeight = static_cast<std::int32_t>(Little32(bytes + 8));
  const std::uint32_t bitCount = Little16(bytes + 14);
  const std::uint32_t compression = Little32(bytes + 16);
  // These limits also keep the stride and offset arithmetic below small. A negative height, the
  // mark of a top-down bitmap, is refused here.
  if (width <= 0 || width > MaxCursorSide || doubleHeight <= 0 || doubleHeight > 2 * MaxCursorSide ||
      doubleHeight % 2 != 0 || compression != 0 || (bitCount != 24 && bitCount != 32)) {
    return false;
  }
  const int height = doubleHeight / 2;
  // Rows are padded to four bytes: 17 pixels of 24 bits take 51 bytes and occupy 52, while their
  // mask row of 17 bits occupies 4.
  const std::size_t colourStride = (static_cast<std::size_t>(width) * bitCount / 8 + 3) & ~std::size_t{3};
  const std::size_t maskStride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  const std::size_t colourStart = Little32(bytes);
  const std::size_t maskStart = colourStart + colourStride * height;
  // The mask is optional for 32-bit images, whose alpha says it all.
  const bool hasMask = maskStart + maskStride * height <= size;
  if (maskStart > size || (bitCount == 24 && !hasMask)) return false;
  Surface picture(width, height);
  if (picture.IsEmpty()) return false;
  for (int y = 0; y < height; ++y) {
    const std::size_t sourceRow = height - 1 - y;
    const std::uint8_t* colour = bytes + colourStart + sourceRow * colourStride;
    const std::uint8_t* mask = hasMask ? bytes + maskStart + sourceRow * maskStride : nullptr;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* bgr = colour + x * (bitCount / 8);
      // The leftmost pixel is the highest bit of its mask byte: x = 10 reads bit 5 of byte 1.
      const bool masked = mask != nullptr && (mask[x / 8] >> (7 - x % 8) & 1) != 0;
      std::uint8_t alpha = bitCount == 32 ? bgr[3] : 255;
      if (bitCount == 24 && masked) alpha = 0;
      picture.Row(y)[x] = PremultipliedPixel(bgr[2], bgr[1], bgr[0], alpha);
    }
  }
  *out = std::move(picture);
  return true;
}

// The directory of an icon or cursor file: its type (1 icon, 2 cursor) and image count; 0 for none.
std::uint32_t DirectoryType(const std::uint8_t* bytes, std::size_t size, std::uint32_t* count) {
  // Requiring room for one entry lets callers read the first entry without another check. The
  // count is then cut to the entries that fit.
  if (size < DirectorySize + EntrySize || Little16(bytes) != 0) return 0;
  const std::uint32_t type = Little16(bytes + 2);
  *count = std::min<std::uint32_t>(Little16(bytes + 4), static_cast<std::uint32_t>((size - DirectorySize) / EntrySize));
  return (type == 1 || type == 2) && *count != 0 ? type : 0;
}

// The picture of the directory's entry.
bool ReadEntry(const std::uint8_t* bytes, std::size_t size, const std::uint8_t* entry, Surface* out) {
  const std::uint64_t length = Little32(entry + 8);
  const std::uint64_t offset = Little32(entry + 12);
  // Subtracting from size after the offset check avoids a sum of two file values.
  if (offset > size || length > size - offset || length == 0) return false;
  const std::uint8_t* image = bytes + offset;
  const bool read = IsPng(image, length) ? DecodePng(image, length, out) : ReadIconBitmap(image, length, out);
  // A decoder may fail after it has begun, so the output is emptied whatever it left there.
  if (!read) *out = Surface();
  return read;
}

}  // namespace

bool ReadCursorFile(const std::uint8_t* bytes, std::size_t size, CursorPicture* out) {
  *out = CursorPicture();
  if (IsPng(bytes, size)) return DecodePng(bytes, size, &out->picture);
  std::uint32_t count = 0;
  const std::uint32_t type = DirectoryType(bytes, size, &count);
  const std::uint8_t* entry = bytes + DirectorySize;
  if (type == 0 || !ReadEntry(bytes, size, entry, &out->picture)) return false;
  // Icons have no hot spot: the fields hold planes and bit depth there.
  if (type == 2) {
    // A hot spot outside the picture falls back to 0, each axis on its own.
    out->hotX = static_cast<int>(Little16(entry + 4)) < out->picture.Width() ? Little16(entry + 4) : 0;
    out->hotY = static_cast<int>(Little16(entry + 6)) < out->picture.Height() ? Little16(entry + 6) : 0;
  }
  return true;
}

bool ReadIconFile(const std::uint8_t* bytes, std::size_t size, int side, Surface* out) {
  *out = Surface();
  std::uint32_t count = 0;
  if (DirectoryType(bytes, size, &count) != 1) return false;
  const std::uint8_t* nearest = nullptr;
  int nearestDistance = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = bytes + DirectorySize + i * EntrySize;
    const int width = entry[0] == 0 ? MaxCursorSide : entry[0];  // 0 stands for 256
    const int distance = width > side ? width - side : side - width;
    // The strict comparison keeps the first of equally near entries: for side 24, a 16 listed
    // before a 32 stays chosen at distance 8.
    if (nearest == nullptr || distance < nearestDistance) {
      nearest = entry;
      nearestDistance = distance;
    }
  }
  // DirectoryType reports no type for a count of zero, so an entry has been chosen by now.
  return ReadEntry(bytes, size, nearest, out);
}

}  // namespace Kestrune::Window
