/*
 * Resolves a widget's pictures and screen area, decides which kinds take input, and does the
 * rectangle arithmetic and label shortening that go with them. A state is turned into an image
 * kind and the kind into one of the held pictures, with no picture as the fallback at both steps.
 * The two text fitters measure candidate strings and write to the caller's string only on success.
 * The path fitter drops middle components first and leaves what is still too wide to the end
 * cutter.
 */
#include "Installer/Source/Pages/Widgets/Widget.h"

#include <algorithm>

#include "Installer/Source/Foundation/Text/Fields.h"

namespace Kestrune::Installer {

ImageKind ImageKindOfState(WidgetState state) {
  switch (state) {
    case StateNormal: return KindImage;
    case StateHovered: return KindOver;
    case StatePressed: return KindDown;
    case StateSelected: return KindSelected;
    case StateSelectedHovered: return KindSelectedOver;
    case StateSelectedPressed: return KindDown;
    case StateDisabled: return KindDisabled;
  }
  return NoImage;
}

Widget::~Widget() {
  for (ImageRef& image : images) image.Release();
}

void Widget::SetImage(WidgetImage which, Image* image) {
  images[which].Release();
  images[which].Set(image);
}

Image* Widget::ImageOfKind(ImageKind kind) const {
  switch (kind) {
    case KindImage: return GetImage(ImageNormal);
    case KindOver: return GetImage(ImageOver);
    case KindDown: return GetImage(ImageDown);
    case KindDisabled: return GetImage(ImageDisabledSlot);
    case KindOnLoad: return GetImage(ImageOnLoad);
    case KindSelected: return GetImage(ImageSelectedSlot);
    case KindSelectedOver: return GetImage(ImageSelectedOverSlot);
    case KindConditional: return GetImage(ImageConditionalSlot);
    case NoImage: break;
  }
  return nullptr;
}

Image* Widget::ReferenceImage() const {
  for (WidgetImage which :
       {ImageNormal, ImageOver, ImageDown, ImageOnLoad, ImageSelectedSlot, ImageProgressSlot, ImageDisabledSlot}) {
    if (GetImage(which) != nullptr) return GetImage(which);
  }
  return nullptr;
}

Rect Widget::ScreenRect() const {
  if (clip.IsEmpty()) return DrawnOrBounds();
  // Only the clip's size counts here, not its own corner: bounds starting at (10, 20) with the
  // clip {30, 0, 60, 10} give {10, 20, 40, 30}.
  return {bounds.left, bounds.top, bounds.left + clip.Width(), bounds.top + clip.Height()};
}

bool IsInteractive(const Widget& widget) { return widget.alpha >= 32 && IsInteractiveKind(widget); }

bool IsInteractiveKind(const Widget& widget) {
  switch (widget.type) {
    case StaticText:
    case Vsync:
    case ProgressBar:
    case ProgressText:
    case PercentText:
    case SoundPlay:
    case SoundStop:
    case Slideshow:
    case Slide:
    case SlideText:
    case InstallingText:
    case XofnText:
    case Movie:
    case TextEntry:
    case PathLabel: return false;
    case RadioButton: return !widget.selected;
    // A kind missing from the list above counts as interactive, so a new passive kind has to be
    // added there.
    default: return true;
  }
}

int AlignmentShift(Alignment align, int width) {
  switch (align) {
    case AlignCenter: return width / 2;
    case AlignRight: return width;
    case AlignLeft: break;
  }
  return 0;
}

Rect UnionRects(const Rect& a, const Rect& b) {
  // Without the empty checks a default rectangle would pull the union to the origin: {} with {5,
  // 5, 20, 30} would give {0, 0, 20, 30}.
  if (a.IsEmpty()) return b;
  if (b.IsEmpty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

Rect IntersectRects(const Rect& a, const Rect& b) {
  const Rect cut{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                 std::min(a.bottom, b.bottom)};
  // Rectangles touching at x = 10 would leave {10, 0, 10, 10}; an empty cut becomes the default
  // rectangle, so no stray edges reach the caller.
  return cut.IsEmpty() ? Rect{} : cut;
}

bool RectsIntersect(const Rect& a, const Rect& b) { return !IntersectRects(a, b).IsEmpty(); }

namespace {

// The byte offsets where the text's characters start, and its end.
std::vector<std::size_t> CharacterStarts(const std::string& text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped: "aé" (61 C3 A9) gives
    // the starts 0 and 1, then the end 3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

}  // namespace

bool FitTextEnd(int width, int height, const Win32Font* font, double size, std::string& text,
                const std::string& suffix) {
  // The suffix is measured from the start, so a text that fits alone but not with its suffix is
  // still shortened. One that fits with it is left as it is, without the suffix.
  const auto [fullWidth, fullHeight] = MeasureText(font, text + suffix, size);
  if (fullHeight > height) return false;
  if (fullWidth <= width) return true;
  // No room (a text of width 0 still overflows a negative one): nothing fits, and nothing divides by 0.
  if (width <= 0) return false;
  const std::vector<std::size_t> starts = CharacterStarts(text);
  const std::size_t textLength = starts.size() - 1;
  // The first guess assumes equally wide characters: 20 characters and a suffix of 3 measuring 230
  // in a width of 100 give n = 23 * 100 / 230 = 10, so 7 characters of the text are kept.
  const std::size_t suffixLength = CharacterStarts(suffix).size() - 1;
  // n counts characters of the result, the suffix's included.
  long n = static_cast<long>((textLength + suffixLength) * static_cast<std::uint64_t>(width) /
                             static_cast<std::uint64_t>(fullWidth));
  if (n <= static_cast<long>(suffixLength)) return false;
  const auto candidate = [&](long count) {
    const std::size_t kept = static_cast<std::size_t>(std::min<long>(count - suffixLength, textLength));
    return text.substr(0, starts[kept]) + suffix;
  };
  // Real characters differ in width, so the guess is checked on the actual string and then moved
  // one character at a time, down until it fits or up until the next one would not.
  const auto fits = [&](long count) { return MeasureText(font, candidate(count), size).first <= width; };
  if (!fits(n)) {
    while (n > static_cast<long>(suffixLength) && !fits(n)) --n;
    if (n <= static_cast<long>(suffixLength)) return false;
  } else {
    while (n - static_cast<long>(suffixLength) < static_cast<long>(textLength) && fits(n + 1)) ++n;
  }
  text = candidate(n);
  return true;
}

bool FitPathLabel(int width, int height, const Win32Font* font, double size, std::string& path) {
  const auto [fullWidth, fullHeight] = MeasureText(font, path, size);
  if (fullHeight > height) return false;
  if (fullWidth <= width) return true;
  const bool network = path.size() >= 2 && path[0] == '\\' && path[1] == '\\' && (path.size() < 3 || path[2] != '\\');
  const bool rooted = !path.empty() && path[0] == '/';
  const std::size_t firstSeparator = path.find_first_of("/\\");
  const char separator = firstSeparator == std::string::npos ? '\\' : path[firstSeparator];
  std::vector<std::string> components;
  SplitPath(path, components);
  if (components.size() <= 1) return FitTextEnd(width, height, font, size, path, "...");
  std::string built;
  for (;;) {
    // Below "Volumes" the second component stays too, so the label still names the volume.
    const std::size_t elision = components[0] == "Volumes" ? 2 : 1;
    // Only the last component is left after the kept ones, and it is never replaced by "...". The
    // string of the previous pass is cut at its end, or the path itself when there was no pass.
    if (elision + 1 >= components.size()) {
      if (built.empty()) built = path;
      if (!FitTextEnd(width, height, font, size, built, "...")) return false;
      path = built;
      return true;
    }
    built = network ? "\\\\" : rooted ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (i != 0) built += separator;
      built += i == elision ? std::string("...") : components[i];
    }
    // Erasing after building makes the next pass put "..." over the following component:
    // C:\...\B\file.txt is followed by C:\...\file.txt.
    components.erase(components.begin() + static_cast<long>(elision));
    if (MeasureText(font, built, size).first <= width) {
      path = built;
      return true;
    }
  }
}

}  // namespace Kestrune::Installer
