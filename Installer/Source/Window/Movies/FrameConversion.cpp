/*
 * Turns the visible part of a decoded Theora frame into opaque 32-bit pixels with integer
 * arithmetic in steps of 1/256. ConvertFrame checks that the picture region lies inside all three
 * planes, then builds each pixel from one luma sample and the chroma samples covering it. The
 * multiplications are done once, in tables built on first use, which YCbCrToRGB shares.
 */
#include "Installer/Source/Window/Movies/FrameConversion.h"

#include <algorithm>
#include <array>

namespace Kestrune::Installer {

namespace {

// How many bits each chroma coordinate drops against the luma one.
struct ChromaShift {
  int x;
  int y;
};

ChromaShift ChromaShiftOf(th_pixel_fmt format) {
  switch (format) {
    case TH_PF_420: return {1, 1};
    case TH_PF_422: return {1, 0};
    default: return {0, 0};
  }
}

// The products of the conversion per sample value, so a pixel costs table reads and adds.
struct ConversionTables {
  std::array<int, 256> luma;
  std::array<int, 256> redFromCr;
  std::array<int, 256> greenFromCb;
  std::array<int, 256> greenFromCr;
  std::array<int, 256> blueFromCb;

  ConversionTables() {
    for (int value = 0; value < 256; ++value) {
      // The 128 makes the later shift by 8 round to nearest; it sits in the luma table alone
      // because each channel adds luma exactly once. A value of 16 gives 128 >> 8 = 0, and 235
      // gives 65390 >> 8 = 255.
      luma[value] = 298 * (value - 16) + 128;
      redFromCr[value] = 409 * (value - 128);
      greenFromCb[value] = -100 * (value - 128);
      greenFromCr[value] = -208 * (value - 128);
      blueFromCb[value] = 516 * (value - 128);
    }
  }
};

const ConversionTables& Tables() {
  static const ConversionTables tables;
  return tables;
}

// Sums can leave the byte range: luma 255 with neutral chroma gives 71350 >> 8 = 278, held to 255.
std::uint32_t Channel(int scaled) { return static_cast<std::uint32_t>(std::clamp(scaled >> 8, 0, 255)); }

std::uint32_t Pixel(const ConversionTables& tables, int y, int cb, int cr) {
  const int luma = tables.luma[y];
  return 0xFF000000u | Channel(luma + tables.redFromCr[cr]) << 16 |
         Channel(luma + tables.greenFromCb[cb] + tables.greenFromCr[cr]) << 8 | Channel(luma + tables.blueFromCb[cb]);
}

bool CoversRegion(const th_img_plane& plane, std::uint64_t right, std::uint64_t bottom) {
  // Requiring stride >= width also refuses a negative stride.
  return plane.data != nullptr && plane.width >= 0 && plane.height >= 0 && right <= std::uint64_t(plane.width) &&
         bottom <= std::uint64_t(plane.height) && plane.stride >= plane.width;
}

}  // namespace

std::uint32_t YCbCrToRGB(int y, int cb, int cr) {
  return Pixel(Tables(), std::clamp(y, 0, 255), std::clamp(cb, 0, 255), std::clamp(cr, 0, 255));
}

bool ConvertFrame(const th_ycbcr_buffer planes, const VideoFormat& format, std::uint32_t* pixels) {
  const ChromaShift shift = ChromaShiftOf(format.pixelFormat);
  const std::uint64_t right = std::uint64_t{format.pictureX} + format.pictureWidth;
  const std::uint64_t bottom = std::uint64_t{format.pictureY} + format.pictureHeight;
  // Must come before the subtractions below: with an empty region at offset 0, right - 1 would
  // wrap around.
  if (format.pictureWidth == 0 || format.pictureHeight == 0) return false;
  // The last chroma sample the region reads is that of its last luma sample.
  const std::uint64_t chromaRight = ((right - 1) >> shift.x) + 1;
  const std::uint64_t chromaBottom = ((bottom - 1) >> shift.y) + 1;
  if (!CoversRegion(planes[0], right, bottom) || !CoversRegion(planes[1], chromaRight, chromaBottom) ||
      !CoversRegion(planes[2], chromaRight, chromaBottom)) {
    return false;
  }
  const ConversionTables& tables = Tables();
  for (std::uint32_t row = 0; row < format.pictureHeight; ++row) {
    const std::uint32_t lumaRow = format.pictureY + row;
    const std::uint32_t chromaRow = lumaRow >> shift.y;
    const unsigned char* luma = planes[0].data + std::ptrdiff_t(lumaRow) * planes[0].stride + format.pictureX;
    const unsigned char* cb = planes[1].data + std::ptrdiff_t(chromaRow) * planes[1].stride;
    const unsigned char* cr = planes[2].data + std::ptrdiff_t(chromaRow) * planes[2].stride;
    std::uint32_t* out = pixels + std::size_t(row) * format.pictureWidth;
    for (std::uint32_t column = 0; column < format.pictureWidth; ++column) {
      // The offset is added before the shift so that an odd one keeps its chroma pairing: with
      // pictureX 1 and shift 1, columns 0, 1, 2 read chroma 0, 1, 1. Hence cb and cr start at the
      // row's beginning, luma at pictureX.
      const std::uint32_t chromaColumn = (format.pictureX + column) >> shift.x;
      out[column] = Pixel(tables, luma[column], cb[chromaColumn], cr[chromaColumn]);
    }
  }
  return true;
}

}  // namespace Kestrune::Installer
