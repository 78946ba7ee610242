// The drawing helper of the skinned controls: pictures and texts onto the surface a control paints.
// UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Window/SkinnedControls/internal/SkinnedControl.h"

namespace Kestrune::Installer {

// Text-layout flags of SkinDC::DrawText.
enum TextFlags : std::uint32_t {
  TextCentre = 0x1,
  TextRight = 0x2,
  TextVerticalCentre = 0x4,
  TextBottom = 0x8,
  TextWordBreak = 0x10,
  TextSingleLine = 0x20,
  TextNoPrefix = 0x800,
  TextEndEllipsis = 0x8000,
  TextPathEllipsis = 0x4000,
  TextWordEllipsis = 0x40000,
  TextEllipsisFlags = TextEndEllipsis | TextPathEllipsis | TextWordEllipsis,
};

class SkinDC {
 public:
  explicit SkinDC(Window::Surface& target) : target_(target) {}

  // Blends the part of the picture from (sourceX, sourceY), `width` x `height` (-1: to the picture's
  // right or bottom edge), by its alpha at (x, y). Nothing without a picture.
  void BlendBitmap(const Window::Surface* bitmap, int x, int y, int width, int height, int sourceX, int sourceY);
  // Copies the picture from its origin, `width` x `height` (-1: the picture's size), to (x, y).
  void CopyBitmap(const Window::Surface* bitmap, int x, int y, int width = -1, int height = -1);
  // The pixel of the picture (0xAARRGGBB); 0 outside it.
  static std::uint32_t GetBitmapPixel(const Window::Surface& bitmap, int x, int y);
  // The text in the colour inside the rectangle as the flags lay it out: wrapped at blanks (TextWordBreak)
  // or on one line (TextSingleLine), left, centred or right, from the top, centred or at the bottom, cut
  // with "..." where TextEndEllipsis asks and it is too wide; underlined when asked. Cut to the rectangle.
  void DrawText(const std::string& text, const Window::Rect& rect, std::uint32_t flags, SkinColour colour,
                bool underline = false);

 private:
  Window::Surface& target_;
};

}  // namespace Kestrune::Installer
