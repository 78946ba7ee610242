/*
 * Draws on premultiplied 32-bit pixels in memory and turns them into PNG data and back. Blend,
 * Copy and BlendCoverage first pass their rectangle through ClipPlacement, so the row loops after
 * it need no bounds checks; Fill cuts its own. CopyPixels and ConvertPixels address pixels by
 * index and ignore the clip. The PNG half runs libpng behind setjmp: DecodePng and EncodePng keep
 * the working buffers on the heap, because a libpng error leaves the helpers by a long jump. PNG
 * colour is straight, so both directions convert it.
 */
#include "Source/System/Window/Surface.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>

#include "Source/System/File/File.h"

namespace Kestrune::Window {

namespace {

constexpr std::uint32_t Channel(std::uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; }

// c * a / 255, rounded to the nearest integer.
constexpr std::uint32_t Scale(std::uint32_t c, std::uint32_t a) { return (c * a + 127) / 255; }

// Src over Dst after scaling Src by the constant alpha; every channel premultiplied.
inline std::uint32_t Over(std::uint32_t source, std::uint32_t destination, std::uint32_t alpha) {
  // Opaque and empty pixels at full alpha (most of any picture) come out of the formula unchanged.
  if (alpha == 255 && (source >> 24) == 255) return source;
  // The whole word is tested, not just its alpha: a word with alpha 0 but some colour still adds
  // that colour below.
  if (source == 0) return destination;
  const std::uint32_t sourceAlpha = Scale(Channel(source, 24), alpha);
  const std::uint32_t keep = 255 - sourceAlpha;
  std::uint32_t result = 0;
  // Example: 0x80193264 over 0xFF808080 at alpha 255 gives sourceAlpha 128 and keep 127, so blue
  // is 100 + Scale(128, 127) = 100 + 64 = 164.
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t value = Scale(Channel(source, shift), alpha) + Scale(Channel(destination, shift), keep);
    // Premultiplied input cannot exceed 255 here. The clamp is for words whose colour is larger
    // than their alpha, where the sum would carry into the next channel.
    result |= std::min<std::uint32_t>(value, 255) << shift;
  }
  return result;
}

// The source rectangle `area` placed at (x, y), cut to the source's and the destination's bounds; the
// placement moves with the cut. False when nothing is left.
bool ClipPlacement(Rect& area, int& x, int& y, const Rect& sourceBounds, const Rect& destinationBounds) {
  const Rect cut{std::max(area.left, sourceBounds.left), std::max(area.top, sourceBounds.top),
                 std::min(area.right, sourceBounds.right), std::min(area.bottom, sourceBounds.bottom)};
  // Cutting the source's left or top edge moves the target by the same amount: area {-1, -1, 2, 2}
  // at (0, 0) becomes {0, 0, 2, 2} at (1, 1).
  x += cut.left - area.left;
  y += cut.top - area.top;
  area = cut;
  // Now the destination: shift the area by whatever falls outside it.
  const int cutLeft = std::max(0, destinationBounds.left - x);
  const int cutTop = std::max(0, destinationBounds.top - y);
  // A 2 x 2 area placed at x = -1 loses one column here: area.left becomes 1 and x becomes 0.
  area.left += cutLeft;
  area.top += cutTop;
  x += cutLeft;
  y += cutTop;
  // Needs the x and y already moved above. From here on edges only move inward, so an area that
  // was empty after the first cut stays empty.
  area.right = std::min(area.right, area.left + (destinationBounds.right - x));
  area.bottom = std::min(area.bottom, area.top + (destinationBounds.bottom - y));
  return !area.IsEmpty();
}

// --- PNG ---------------------------------------------------------------------------------------------

struct PngInput {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t position;
};

void ReadPngBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  // Subtracting keeps the comparison from wrapping for a huge count; position never passes size.
  // png_error does not return, so nothing is copied from a truncated input.
  if (count > input->size - input->position) png_error(png, "Read Error");
  std::memcpy(out, input->bytes + input->position, count);
  input->position += count;
}

// Replaces libpng's default handler, which prints; a warning does not stop the decode.
void IgnorePngWarning(png_structp, png_const_charp) {}

// What a decode builds; reached through a pointer so that a long jump out of libpng finds it intact.
struct PngDecode {
  Surface surface;
  // Pointers into the pixels of `surface`, so they hold only until that surface is moved or
  // replaced.
  std::vector<png_bytep> rows;
};

// Runs under the caller's jump buffer: no object with a destructor may live in this frame.
void ReadPngImage(png_structp png, png_infop info, PngDecode* decode) {
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  // The sizes come from the file's header, so they are checked before the surface is allocated.
  // The user limits set in DecodePng bound only the sides; this also bounds the total bytes.
  if (!IsAcceptableImageSize(width, height)) png_error(png, "image too large");
  const int colourType = png_get_color_type(png, info);
  png_set_scale_16(png);
  png_set_expand(png);  // palettes to RGB, grey below 8 bits to 8, tRNS to alpha
  // png_set_expand leaves grey as a single colour channel, and a surface row needs three.
  if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  // Adds an opaque alpha byte only where the row has no alpha of its own; alpha from the file or
  // from tRNS is kept.
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Must follow all the transformations above: only then does png_get_rowbytes report the
  // converted row.
  png_read_update_info(png, info);
  // libpng writes straight into the surface's rows, so any other row length would run over the end
  // of a row.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) png_error(png, "unsupported PNG format.");
  decode->surface = Surface(static_cast<int>(width), static_cast<int>(height));
  // The size has already been accepted, so an empty surface here can only mean that the allocation
  // failed.
  if (decode->surface.IsEmpty()) png_error(png, "PNG loading failed : out of memory");
  decode->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) decode->rows[y] = reinterpret_cast<png_bytep>(decode->surface.Row(y));
  png_read_image(png, decode->rows.data());
  // Reads on to the end of the PNG, so a file cut off after its pixel data still fails.
  png_read_end(png, nullptr);
}

void AppendPngBytes(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

// The output is memory, so there is nothing to flush. A null callback would select libpng's own,
// which treats the io pointer as a FILE.
void FlushNothing(png_structp) {}

// Lives on the heap so that both buffers survive a long jump and EncodePng can still free them.
struct PngEncode {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> row;
};

// Straight R, G, B, A bytes of one row of premultiplied pixels.
void StraightRow(const std::uint32_t* pixels, int width, std::uint8_t* out) {
  for (int x = 0; x < width; ++x) {
    // Example: 0x80008000 becomes 0x8000FF00, written as the bytes 00 FF 00 80.
    const std::uint32_t pixel = StraightPixel(pixels[x]);
    out[4 * x] = static_cast<std::uint8_t>(Channel(pixel, 16));
    out[4 * x + 1] = static_cast<std::uint8_t>(Channel(pixel, 8));
    out[4 * x + 2] = static_cast<std::uint8_t>(Channel(pixel, 0));
    out[4 * x + 3] = static_cast<std::uint8_t>(Channel(pixel, 24));
  }
}

// Expects encode->row to hold four bytes per pixel of a row already; EncodePng sizes it before
// setjmp.
void WritePngImage(png_structp png, png_infop info, const Surface& surface, PngEncode* encode) {
  png_set_write_fn(png, &encode->bytes, AppendPngBytes, FlushNothing);
  png_set_IHDR(png, info, surface.Width(), surface.Height(), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < surface.Height(); ++y) {
    StraightRow(surface.Row(y), surface.Width(), encode->row.data());
    png_write_row(png, encode->row.data());
  }
  png_write_end(png, nullptr);
}

}  // namespace

bool IsAcceptableImageSize(std::uint64_t width, std::uint64_t height) {
  // The side checks come first and keep the product at 2^30 bytes or less, so it cannot overflow.
  // 16384 x 4096 is exactly 256 MiB and passes; 16384 x 16384 does not.
  return width > 0 && height > 0 && width <= MaxImageSide && height <= MaxImageSide &&
         width * height * 4 <= MaxImageBytes;
}

Surface::Surface(int width, int height) {
  if (width < 0 || height < 0 || !IsAcceptableImageSize(width, height)) return;
  try {
    pixels_.assign(static_cast<std::size_t>(width) * height, 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Set only once the pixels exist, so a refused or failed surface reports 0 x 0.
  width_ = width;
  height_ = height;
}

void Surface::SetClip(const Rect& clip) {
  // On a 6 x 4 surface {4, 2, 60, 60} becomes {4, 2, 6, 4}. A clip wholly outside ends up with
  // crossed edges, which the drawing methods treat as empty.
  clip_ = {std::max(clip.left, 0), std::max(clip.top, 0), std::min(clip.right, width_), std::min(clip.bottom, height_)};
  clipped_ = true;
}

Rect Surface::Clip() const { return clipped_ ? clip_ : Bounds(); }

void Surface::Fill(const Rect& area, std::uint32_t pixel) {
  const Rect clip = Clip();
  const int left = std::max(area.left, clip.left), right = std::min(area.right, clip.right);
  for (int y = std::max(area.top, clip.top); y < std::min(area.bottom, clip.bottom); ++y) {
    // Without the test, crossed edges would hand std::fill a reversed range.
    if (left < right) std::fill(Row(y) + left, Row(y) + right, pixel);
  }
}

void Surface::FillDottedFrame(const Rect& area, std::uint32_t pixel) {
  // The dots are counted from the area's own corner and cut by Fill afterwards, so the clip does
  // not shift the pattern.
  for (int x = area.left; x < area.right; x += 2) {
    Fill({x, area.top, x + 1, area.top + 1}, pixel);
    Fill({x, area.bottom - 1, x + 1, area.bottom}, pixel);
  }
  for (int y = area.top; y < area.bottom; y += 2) {
    Fill({area.left, y, area.left + 1, y + 1}, pixel);
    Fill({area.right - 1, y, area.right, y + 1}, pixel);
  }
}

void Surface::Blend(const PixelView& source, Rect area, int x, int y, std::uint8_t alpha) {
  if (alpha == 0 || source.pixels == nullptr || (source.bitsPerPixel != 24 && source.bitsPerPixel != 32) ||
      !ClipPlacement(area, x, y, source.Bounds(), Clip())) {
    return;
  }
  const int width = area.Width();
  for (int row = 0; row < area.Height(); ++row) {
    std::uint32_t* to = Row(y + row) + x;
    // Index in whole source rows, not in rows of the cut area: in a view 2 wide, column 1 of row 1
    // is pixel 3, which is byte 9 at 24 bits.
    const std::size_t first = static_cast<std::size_t>(area.top + row) * source.width + area.left;
    if (source.bitsPerPixel == 32) {
      const std::uint32_t* from = static_cast<const std::uint32_t*>(source.pixels) + first;
      for (int column = 0; column < width; ++column) to[column] = Over(from[column], to[column], alpha);
      continue;
    }
    const std::uint8_t* rgb = static_cast<const std::uint8_t*>(source.pixels) + 3 * first;
    for (int column = 0; column < width; ++column, rgb += 3) {
      const std::uint32_t pixel = 0xFF000000u | rgb[0] << 16 | rgb[1] << 8 | rgb[2];
      to[column] = alpha == 255 ? pixel : Over(pixel, to[column], alpha);
    }
  }
}

void Surface::Copy(const Surface& source, Rect area, int x, int y) {
  if (!ClipPlacement(area, x, y, source.Bounds(), Clip())) return;
  for (int row = 0; row < area.Height(); ++row) {
    const std::uint32_t* from = source.Row(area.top + row) + area.left;
    // Replaces the destination words, alpha included; nothing is blended.
    std::copy(from, from + area.Width(), Row(y + row) + x);
  }
}

void Surface::BlendCoverage(const std::uint8_t* coverage, int width, int height, int x, int y, const Tint& tint) {
  // Only the main colour's alpha is tested, so an alpha of 0 there also turns off the highlight
  // columns.
  if ((tint.colour >> 24) == 0) return;
  Rect area{0, 0, width, height};
  // `area` is passed both as the rectangle and as its bounds. That works because ClipPlacement
  // reads the source bounds only before it writes the area.
  if (!ClipPlacement(area, x, y, area, Clip())) return;
  for (int row = area.top; row < area.bottom; ++row) {
    const std::uint8_t* mask = coverage + static_cast<std::size_t>(row) * width;
    std::uint32_t* to = Row(y + row - area.top) + x;
    for (int column = area.left; column < area.right; ++column) {
      const std::uint32_t c = mask[column];
      if (c == 0) continue;
      // Highlight columns count from the mask's own left edge, so cutting the mask does not move
      // them.
      const bool lit = column >= tint.highlightStart && column < tint.highlightEnd;
      const std::uint32_t colour = lit ? tint.highlight : tint.colour;
      // Coverage becomes the alpha and the colour is multiplied by it, rounding down: red 0xC0 at
      // coverage 15 gives 2880 / 255 = 11.
      const std::uint32_t tinted = c << 24 | (Channel(colour, 16) * c / 255) << 16 |
                                   (Channel(colour, 8) * c / 255) << 8 | Channel(colour, 0) * c / 255;
      to[column - area.left] = Over(tinted, to[column - area.left], 255);
    }
  }
}

bool Surface::CopyPixels(const std::uint32_t* source, std::uint64_t first, std::uint64_t count) {
  // Written without first + count, which could wrap. With 6 pixels, first 4 and count 3 fails
  // because only 2 remain.
  if (first > PixelCount() || count > PixelCount() - first) return false;
  std::copy(source, source + count, pixels_.data() + first);
  return true;
}

bool Surface::ConvertPixels(const std::uint8_t* source, std::uint64_t count, int bitsPerPixel) {
  if (count > PixelCount() || (bitsPerPixel != 24 && bitsPerPixel != 32)) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (bitsPerPixel == 24) {
      const std::uint8_t* rgb = source + 3 * i;
      pixels_[i] = 0xFF000000u | rgb[0] << 16 | rgb[1] << 8 | rgb[2];
    } else {
      const std::uint8_t* bgra = source + 4 * i;
      const std::uint32_t a = bgra[3];
      pixels_[i] = a << 24 | (bgra[2] * a / 255) << 16 | (bgra[1] * a / 255) << 8 | bgra[0] * a / 255;
    }
  }
  return true;
}

std::uint32_t PremultipliedPixel(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
  return std::uint32_t{alpha} << 24 | (red * alpha / 255u) << 16 | (green * alpha / 255u) << 8 | blue * alpha / 255u;
}

std::uint32_t StraightPixel(std::uint32_t premultiplied) {
  const std::uint32_t alpha = Channel(premultiplied, 24);
  // Avoids dividing by zero; a fully transparent pixel has no colour to recover.
  if (alpha == 0) return 0;
  std::uint32_t result = alpha << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    // The clamp covers colour above alpha. Rounding is not fully reversible: 200 at alpha 128 is
    // stored as 100 and comes back as 199.
    result |= std::min<std::uint32_t>(255, (Channel(premultiplied, shift) * 255 + alpha / 2) / alpha) << shift;
  }
  return result;
}

bool DecodePng(const std::uint8_t* bytes, std::size_t size, Surface* out) {
  *out = Surface();
  // The size test must come first, since the signature check reads 8 bytes.
  if (size < 8 || png_sig_cmp(bytes, 0, 8) != 0) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnorePngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  PngInput input{bytes, size, 0};
  auto* decode = new (std::nothrow) PngDecode;
  if (info == nullptr || decode == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    delete decode;
    return false;
  }
  png_set_read_fn(png, &input, ReadPngBytes);
  png_set_user_limits(png, MaxImageSide, MaxImageSide);
  bool decoded = false;
  // setjmp has to be called in this frame, which stays alive while libpng runs. A png_error
  // returns here a second time with a nonzero value, and `decoded` stays false.
  if (setjmp(png_jmpbuf(png)) == 0) {
    ReadPngImage(png, info, decode);
    decoded = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (decoded) {
    Surface& surface = decode->surface;
    // The decoder delivered straight B, G, R, A; surfaces hold it premultiplied.
    for (std::uint64_t i = 0; i < surface.PixelCount(); ++i) {
      const std::uint32_t pixel = surface.Pixels()[i];
      surface.Pixels()[i] =
          PremultipliedPixel(Channel(pixel, 16), Channel(pixel, 8), Channel(pixel, 0), Channel(pixel, 24));
    }
    *out = std::move(surface);
  }
  delete decode;
  return decoded;
}

std::vector<std::uint8_t> EncodePng(const Surface& surface) {
  if (surface.IsEmpty()) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, IgnorePngWarning);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  auto* encode = new (std::nothrow) PngEncode;
  if (info == nullptr || encode == nullptr) {
    png_destroy_write_struct(&png, &info);
    delete encode;
    return {};
  }
  encode->row.resize(static_cast<std::size_t>(surface.Width()) * 4);
  bool encoded = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    WritePngImage(png, info, surface, encode);
    encoded = true;
  }
  png_destroy_write_struct(&png, &info);
  // After an error the partly written bytes are dropped, so callers see either a whole PNG or an
  // empty vector.
  std::vector<std::uint8_t> bytes = encoded ? std::move(encode->bytes) : std::vector<std::uint8_t>();
  delete encode;
  return bytes;
}

bool WritePngFile(const Surface& surface, const std::string& path) {
  const std::vector<std::uint8_t> bytes = EncodePng(surface);
  // Encoding comes before opening, so a failed encode leaves an existing file untouched.
  if (bytes.empty()) return false;
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenWrite | File::OpenCreateAlways, &file)) return false;
  auto length = static_cast<std::uint32_t>(bytes.size());
  const bool written = File::Write(file, bytes.data(), &length) && length == bytes.size();
  // Close stands first so that it runs even when the write failed; a failed close also counts as
  // failure.
  return File::Close(file) && written;
}

}  // namespace Kestrune::Window
