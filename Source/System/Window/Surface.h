// The one kind of pixel surface everything of the window draws on: the window's back buffer, pictures
// on their way to it, rendered text. Pixels are 32-bit words, top-down rows without padding, bytes B,
// G, R, A in memory (the word reads 0xAARRGGBB), colour premultiplied by alpha.
//
// Thread safety: a surface is one object; REQUIRES external synchronization.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Window {

// Edges left and top inclusive, right and bottom exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

// The largest picture any loader or surface accepts: each side at most 16384 pixels and the 32-bit
// pixels at most 256 MiB. Sizes are checked in 64 bits before anything is allocated.
constexpr std::uint64_t MaxImageSide = 16384;
constexpr std::uint64_t MaxImageBytes = 256ull << 20;
bool IsAcceptableImageSize(std::uint64_t width, std::uint64_t height);

// Pixels someone else owns, read in place: 32 bits per pixel (premultiplied words, as surfaces hold
// them) or 24 (R, G, B bytes, drawn opaque); rows top-down without padding.
struct PixelView {
  const void* pixels = nullptr;
  int width = 0;
  int height = 0;
  int bitsPerPixel = 32;
  Rect Bounds() const { return {0, 0, width, height}; }
  std::uint32_t At(int x, int y) const {
    const std::size_t index = static_cast<std::size_t>(y) * width + x;
    if (bitsPerPixel == 32) return static_cast<const std::uint32_t*>(pixels)[index];
    const auto* rgb = static_cast<const std::uint8_t*>(pixels) + 3 * index;
    return 0xFF000000u | rgb[0] << 16 | rgb[1] << 8 | rgb[2];
  }
};

class Surface {
 public:
  // An empty surface (0 x 0).
  Surface() = default;
  // A transparent surface of the size; empty when the size is not acceptable or memory runs out.
  Surface(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsEmpty() const { return pixels_.empty(); }
  Rect Bounds() const { return {0, 0, width_, height_}; }
  std::uint32_t* Pixels() { return pixels_.data(); }
  const std::uint32_t* Pixels() const { return pixels_.data(); }
  std::uint32_t* Row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * width_; }
  const std::uint32_t* Row(int y) const { return pixels_.data() + static_cast<std::size_t>(y) * width_; }
  std::uint32_t Pixel(int x, int y) const { return Row(y)[x]; }
  std::uint64_t PixelCount() const { return pixels_.size(); }
  PixelView View() const { return {pixels_.data(), width_, height_, 32}; }

  // Fill, Blend, Copy and BlendCoverage change only pixels inside the clip: the whole surface unless
  // SetClip cut it down (to the rectangle within the surface); ClearClip makes it the whole surface again.
  void SetClip(const Rect& clip);
  void ClearClip() { clipped_ = false; }
  Rect Clip() const;

  // Sets every pixel of the rectangle (cut to the clip) to `pixel`.
  void Fill(const Rect& area, std::uint32_t pixel);
  // Sets every other pixel of the rectangle's one-pixel edge (cut to the clip) to `pixel`: the dotted
  // frame that shows the keyboard focus.
  void FillDottedFrame(const Rect& area, std::uint32_t pixel);

  // Blends `area` of `source` with its top-left at (x, y), with the constant alpha:
  //   Dst = Src * alpha + Dst * (1 - SrcA * alpha)   (alpha and SrcA as fractions of 255)
  // The area is cut to the source and the clip together; alpha 0 changes nothing. A source
  // that is neither 24 nor 32 bits draws nothing.
  void Blend(const PixelView& source, Rect area, int x, int y, std::uint8_t alpha);

  // Copies `area` of `source` with its top-left at (x, y), cut as Blend cuts it.
  void Copy(const Surface& source, Rect area, int x, int y);

  // Blends a tinted coverage mask (one byte per pixel, `width` x `height`, rows top-down) with its
  // top-left at (x, y): each pixel is `colour` (0xAARRGGBB; its alpha only switches drawing on) carrying
  // the coverage as its alpha, and `highlight` instead for the columns in [highlightStart, highlightEnd).
  // The mask is cut to the surface.
  struct Tint {
    std::uint32_t colour = 0;
    std::uint32_t highlight = 0;
    int highlightStart = 0;
    int highlightEnd = 0;
  };
  void BlendCoverage(const std::uint8_t* coverage, int width, int height, int x, int y, const Tint& tint);

  // Writes `count` words from `source` into the pixels starting at index `first`; nothing when the run
  // would end past the last pixel.
  bool CopyPixels(const std::uint32_t* source, std::uint64_t first, std::uint64_t count);
  // Writes `count` pixels from the first on out of `source`: 32 bits per pixel means B, G, R, A bytes
  // of straight colour (premultiplied here, floor(c * A / 255)); 24 means R, G, B bytes (made opaque).
  // False, writing nothing, for another depth or a count beyond the surface.
  bool ConvertPixels(const std::uint8_t* source, std::uint64_t count, int bitsPerPixel);

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
  bool clipped_ = false;
  Rect clip_;
};

// The pixel of straight (not premultiplied) colour and alpha.
std::uint32_t PremultipliedPixel(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha);

// The pixel with its colour divided back by its alpha (0xAARRGGBB of straight colour), rounded.
std::uint32_t StraightPixel(std::uint32_t premultiplied);

// The surface as a PNG file image (straight alpha, 8 bits per channel); empty for an empty surface.
std::vector<std::uint8_t> EncodePng(const Surface& surface);
// Writes EncodePng of the surface to the file (made or replaced). False when it cannot be written.
bool WritePngFile(const Surface& surface, const std::string& path);

// Decodes a PNG file image into a surface. Every colour type and depth is accepted (palettes, grey,
// 16 bits, interlacing, tRNS); a damaged or hostile file, or one above the size limit, gives false and
// leaves `out` empty. Gamma is not corrected.
bool DecodePng(const std::uint8_t* bytes, std::size_t size, Surface* out);

}  // namespace Kestrune::Window
