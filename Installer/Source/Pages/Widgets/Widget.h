// One element of a page: a text, a button, a link, a progress bar, a sound, a slideshow, a movie, a
// text-entry field. The page parser fills a widget from an element's attributes; the page view lays it
// out, owns it until the page is cleared, draws it and moves it through its visual states. Also the text
// fitting the widgets' labels use.
//
// Thread safety: UI thread only.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Window/TextEntry/TextEntry.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Pictures/ImageCache.h"
#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

using Window::Rect;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// The widget kinds, by the element that makes them (5 and 31 are made by none).
enum WidgetType : std::int32_t {
  StaticText = 0,
  Vsync = 1,
  LaunchAppAndQuit = 2,
  LaunchAppBootstrapAndQuit = 3,
  LaunchAppAndWait = 4,
  UnnamedButton = 5,
  BeginInstall = 6,
  PageLink = 7,
  UrlLink = 8,
  FileLink = 9,
  LoginButton = 10,
  RadioButton = 11,
  CheckBox = 12,
  ExitButton = 13,
  ProgressBar = 14,
  ProgressText = 15,
  PercentText = 16,
  ProgressBarReplacement = 17,
  ProgressTextReplacement = 18,
  PercentTextReplacement = 19,
  CancelInstall = 20,
  SoundPlay = 21,
  SoundStop = 22,
  Slideshow = 23,
  Slide = 24,
  PrevSlide = 25,
  NextSlide = 26,
  SlideText = 27,
  InstallingText = 28,
  SystemButton = 29,
  Panel = 30,
  UnnamedPanel = 31,
  XofnText = 32,
  Movie = 33,
  TextEntry = 34,
  ChooseFolder = 35,
  BrowseFolder = 36,
  ShowEula = 37,
  ShowEula2 = 38,
  PathLabel = 39,
};

// Which of the widget's pictures a state shows; NoImage selects none.
enum ImageKind : std::int32_t {
  KindImage = 0,
  KindOver = 1,
  KindDown = 2,
  KindDisabled = 3,
  KindOnLoad = 4,
  KindSelected = 5,
  KindSelectedOver = 6,
  KindConditional = 7,
  NoImage = 8,
};

enum WidgetState : std::int32_t {
  StateNormal = 0,
  StateHovered = 1,
  StatePressed = 2,
  StateSelected = 3,
  StateSelectedHovered = 4,
  StateSelectedPressed = 5,
  StateDisabled = 6,
};

// The picture and text colour each state shows.
ImageKind ImageKindOfState(WidgetState state);

enum Alignment : std::int32_t { AlignLeft = 0, AlignCenter = 1, AlignRight = 2 };

// System-button commands.
enum SystemCommand : std::int32_t { NoCommand = 0, CommandMinimize = 1, CommandClose = 2, CommandToggleSound = 3 };

// What a sound widget plays, and the settings every widget carries for it.
struct SoundSettings {
  std::int32_t fadeInDelay = 0;
  std::int32_t fadeOutDelay = 0;
  std::int32_t startVolume = 100;
  std::int32_t volume = 100;
  std::int32_t endVolume = 100;
  std::int32_t fadeInDuration = 0;
  std::int32_t fadeOutDuration = 0;
  bool loop = false;
  bool playGlobal = false;
  std::string file;
};

// The widget's pictures, by the attribute that names each.
enum WidgetImage : std::size_t {
  ImageNormal,
  ImageText,
  ImageOver,
  ImageDown,
  ImageNormal2,
  ImageOver2,
  ImageDown2,
  ImageDisabledSlot,
  ImageOnLoad,
  ImageSelectedSlot,
  ImageSelectedOverSlot,
  ImageProgressSlot,
  ImageConditionalSlot,
  WidgetImageCount,
};

struct Fade {
  float delay = std::numeric_limits<float>::infinity();
  float duration = std::numeric_limits<float>::infinity();
  float start = 1.0f;
  float end = 1.0f;
};

// A vsync widget's glide: its picture moves from `start` to `end` in `duration` milliseconds, shown
// through the viewport (empty: all of it), with `pause` milliseconds between glides, timed from when the
// widget was made.
struct VsyncGlidePath {
  Point start;
  Point end;
  Rect viewport;
  std::int32_t duration = 0;
  std::int32_t pause = 0;
  std::uint64_t createdAt = 0;
};

// A slideshow widget's slides and how they are shown.
struct SlideshowData {
  std::vector<Image*> slides;         // held by the slide widgets
  std::map<Image*, Image*> captions;  // each slide's caption movie, held by the slide widgets
  std::int32_t index = 0;             // the slide shown
  float pacing = 12.0f;               // seconds a slide shows at least
  bool random = false;
  bool wraps = false;
  bool conflictWait = false;  // hidden while the install waits for its conflict check
};

// A text_entry widget's field.
struct TextFieldData {
  bool isPassword = false;
  std::string boundSymbol;                 // the symbol the field's text is copied into
  std::unique_ptr<class TextEntry> entry;  // made when the widget joins a page
};

class Widget {
 public:
  Widget() = default;
  // Releases every picture the widget holds.
  ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The picture the widget holds for the attribute (acquired), or null.
  Image* GetImage(WidgetImage which) const { return images[which].Get(); }
  // Holds `image` (already acquired by the cache) for the attribute, releasing the one held before.
  void SetImage(WidgetImage which, Image* image);
  // The picture of the kind, or null (NoImage and unknown kinds).
  Image* ImageOfKind(ImageKind kind) const;
  // The first picture among image, over, down, on-load, selected, progress and disabled: the one the
  // layout measures.
  Image* ReferenceImage() const;
  // The rectangle last drawn when it is not empty, else the bounds.
  Rect DrawnOrBounds() const { return drawnBounds.IsEmpty() ? bounds : drawnBounds; }
  // Where the widget covers the screen: its clip moved to the bounds' corner when it has one, else
  // DrawnOrBounds.
  Rect ScreenRect() const;

  WidgetType type = StaticText;
  bool fadeLoop = false;
  std::string label;
  std::int32_t fontSize = 16;
  std::string data;
  std::string options;
  Point textPos;
  Point position;
  Rect bounds;
  Rect drawnBounds;
  Rect clip;
  Point textDepress;
  std::int32_t maxPixelWidth = std::numeric_limits<std::int32_t>::max();
  char hotkey = 0;
  bool isEscape = false;
  const Win32Font* font = nullptr;
  std::uint32_t color = 0;
  std::uint32_t colorOver = 0;
  std::uint32_t colorDown = 0;
  bool dropShadow = true;
  ImageKind imageKind = NoImage;
  Fade fade;
  Alignment align = AlignLeft;
  const Window::CursorId* cursor = nullptr;
  Rect nativeBounds;
  bool selected = false;
  float progress = 0;
  float progressPeak = 0;
  std::uint8_t downloadAlpha = 0;
  std::string nextPage;
  WidgetState state = StateNormal;
  Image* currentImage = nullptr;  // one of the widget's own pictures, or a slideshow's caption
  std::uint32_t currentTextColor = 0;
  bool dirty = false;
  std::uint8_t alpha = 255;
  SoundSettings sound;
  bool redirectAfterInstall = true;
  std::uint64_t textUpdatedAt = 0;
  SystemCommand command = NoCommand;
  std::pair<int, int> textSize;  // the label's measured size
  // What only widgets of one kind use.
  VsyncGlidePath glide;
  SlideshowData slideshow;
  TextFieldData textField;

 private:
  std::array<ImageRef, WidgetImageCount> images;
};

// Whether the widget can be hovered, pressed and activated (a drawn opacity of at least 32 and a kind
// that acts; a radio button only while it is not chosen).
bool IsInteractive(const Widget& widget);
// Whether the widget is of a kind that takes clicks and keys, whatever its opacity now.
bool IsInteractiveKind(const Widget& widget);

// How far the alignment moves a rectangle of the width to the left.
int AlignmentShift(Alignment align, int width);

// The smallest rectangle holding both (an empty one adds nothing).
Rect UnionRects(const Rect& a, const Rect& b);
Rect IntersectRects(const Rect& a, const Rect& b);
bool RectsIntersect(const Rect& a, const Rect& b);

// Shortens `text` so that it with `suffix` fits `width` x `height` in the font at the size, cutting
// whole characters from its end (never inside a UTF-8 sequence). True when it fits (the text then
// ends with the suffix when it was shortened); false, the text unchanged, when it is too tall or not
// even the suffix fits.
bool FitTextEnd(int width, int height, const Win32Font* font, double size, std::string& text,
                const std::string& suffix);
// Shortens a path by writing "..." for its components after the first (after the second below
// "Volumes"), one at a time, until it fits: C:\A\B\file.txt becomes C:\...\B\file.txt, then
// C:\...\file.txt; the last one left is cut at its end. False as FitTextEnd.
bool FitPathLabel(int width, int height, const Win32Font* font, double size, std::string& path);

}  // namespace Kestrune::Installer
