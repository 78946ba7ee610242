/*
 * Draws pictures and text for the skinned controls onto a target surface. DrawText first turns its
 * text into lines (a single one, wrapped ones, or one per line break), then shortens them if
 * asked, and then places the block and each line by the alignment flags under a clip to the
 * rectangle. Measuring and drawing the glyphs is left to the dialog toolkit.
 */
#include "Installer/Source/Window/SkinnedControls/internal/SkinDC.h"

#include <algorithm>
#include <vector>

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"

namespace Kestrune::Installer {

namespace {

// An underline runs this many pixels above the foot of its line.
constexpr int UnderlineRise = 2;

// Starts with one line, so empty text gives one empty line; carriage returns are dropped.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c != '\r') {
      lines.back() += c;
    }
  }
  return lines;
}

// The line with its end replaced by "..." so that it fits the width (whole when it fits).
std::string WithEndEllipsis(const std::string& line, int width) {
  if (MeasureDialogText(line) <= width) return line;
  std::string cut = line;
  while (!cut.empty()) {
    do {
      cut.pop_back();
    } while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80);  // whole code points
    if (MeasureDialogText(cut + "...") <= width) break;
  }
  // When nothing of the line fits, this is the bare dots, which may still be wider than the width.
  return cut + "...";
}

}  // namespace

void SkinDC::BlendBitmap(const Window::Surface* bitmap, int x, int y, int width, int height, int sourceX, int sourceY) {
  if (bitmap == nullptr) return;
  // A negative size reaches to the picture's edge; any other is counted from the source point.
  const int right = width < 0 ? bitmap->Width() : sourceX + width;
  const int bottom = height < 0 ? bitmap->Height() : sourceY + height;
  target_.Blend(bitmap->View(), {sourceX, sourceY, right, bottom}, x, y, 255);
}

void SkinDC::CopyBitmap(const Window::Surface* bitmap, int x, int y, int width, int height) {
  if (bitmap == nullptr) return;
  target_.Copy(*bitmap, {0, 0, width < 0 ? bitmap->Width() : width, height < 0 ? bitmap->Height() : height}, x, y);
}

std::uint32_t SkinDC::GetBitmapPixel(const Window::Surface& bitmap, int x, int y) {
  // Points outside the picture read as 0.
  return x >= 0 && y >= 0 && x < bitmap.Width() && y < bitmap.Height() ? bitmap.Pixel(x, y) : 0;
}

void SkinDC::DrawText(const std::string& text, const Window::Rect& rect, std::uint32_t flags, SkinColour colour,
                      bool underline) {
  std::vector<std::string> lines;
  // Single line wins over word break when both flags are set.
  if ((flags & TextSingleLine) != 0) {
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    lines.push_back(line);
  } else if ((flags & TextWordBreak) != 0) {
    lines = WrapDialogText(text, rect.Width());
  } else {
    lines = SplitLines(text);
  }
  if ((flags & TextEllipsisFlags) != 0) {
    for (std::string& line : lines) line = WithEndEllipsis(line, rect.Width());
  }
  const int lineHeight = DialogLineHeight();
  // Negative when the lines are taller than the rectangle; a bottom or centred block then starts
  // above it and the clip cuts it.
  const int free = rect.Height() - static_cast<int>(lines.size()) * lineHeight;
  int y = rect.top + ((flags & TextBottom) != 0 ? free : (flags & TextVerticalCentre) != 0 ? free / 2 : 0);
  const std::uint32_t pixel = SkinColourPixel(colour);
  target_.SetClip(rect);
  for (const std::string& line : lines) {
    const int width = MeasureDialogText(line);
    const int x = rect.left + ((flags & TextRight) != 0    ? rect.Width() - width
                               : (flags & TextCentre) != 0 ? (rect.Width() - width) / 2
                                                           : 0);
    DrawDialogText(target_, line, x, y, pixel);
    // One pixel high, across the measured width of the line.
    if (underline)
      target_.Fill({x, y + lineHeight - UnderlineRise, x + width, y + lineHeight - UnderlineRise + 1}, pixel);
    y += lineHeight;
  }
  target_.ClearClip();
}

}  // namespace Kestrune::Installer
