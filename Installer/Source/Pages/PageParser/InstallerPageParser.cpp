/*
 * Turns a page file's XML elements into widgets and settings of one page view. StartElement looks
 * each element up in a table and either creates a widget or runs the element's own handler, while
 * an if/else state decides which regions are built. Attributes are copied through tables of small
 * setters into a target. What depends on several attributes (text fitting, bounds, hotkeys,
 * slides) is worked out after all of them have been read, so their order in the file rarely
 * matters. The page element sets default font and colors for the widgets that follow it, and an
 * overlay runs a second parser on the same view. Work that would load another page waits until the
 * parse has ended.
 */
#include "Installer/Source/Pages/PageParser/InstallerPageParser.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Window/TextEntry/TextEntry.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Log/Log.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// The longest data-file path a page may name (a longer one fails; names are never cut).
constexpr std::size_t MaxPagePath = 259;

// A value through the page texts (L) or the page metrics (V) of the parser's page host.
std::string L(InstallerPageParser& parser, const char* value) {
  // Expansion happens once, while the page is parsed: "{InstallTargetPath}" in a label becomes the
  // folder held at that moment, and a text changed later does not alter what a widget already
  // stores.
  return parser.View().Host().PageLocalization().Expand(value);
}
std::string V(InstallerPageParser& parser, const char* value) {
  return parser.View().Host().PageVisuals().Expand(value);
}

// The casts to unsigned char are needed because tolower is undefined for negative values, which
// bytes above 127 become where char is signed. Those bytes occur in UTF-8 text.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only the word itself in any case counts, so "TRUE" is true while "1" and "yes" are false.
// Attributes that take a number use Int instead.
bool TrueText(std::string_view text) { return EqualsIgnoringCase(text, "true"); }
// Reads the leading number and ignores the rest: "12px" gives 12, and a text without a number
// gives 0, with no error for either.
int Int(const std::string& text) { return std::atoi(text.c_str()); }
// A size or a width: a negative one would lay out text in less than no room, so it is refused.
InstallerStatus ReadNonNegative(InstallerPageParser& parser, const char* attribute, const std::string& text,
                                std::int32_t& value) {
  // A text without a number reads as 0 and is accepted. On a refusal the value keeps what it had.
  const int read = Int(text);
  if (read < 0)
    return ErrorStatus(
        FormatLocalized(parser.View().Host().Localization(),
                        "The %s attribute must not be negative (it is \"%s\"). (InstallerPageParser::ParseAttributes)",
                        attribute, text));
  value = read;
  return {};
}
// Expects "x,y" as in "120,40". Reading stops at the first part that does not fit, so "120" sets x
// alone and y keeps the default of a new Point.
Point ReadPoint(const std::string& text) {
  Point point;
  std::sscanf(text.c_str(), "%d,%d", &point.x, &point.y);
  return point;
}
// Four numbers in the order top, left, bottom, right.
Rect ReadTopLeftBottomRight(const std::string& text) {
  // The result is built in Rect's own order of left, top, right, bottom: "0,10,20,110" gives left
  // 10, top 0, right 110, bottom 20. Numbers left out stay 0.
  int top = 0, left = 0, bottom = 0, right = 0;
  std::sscanf(text.c_str(), "%d,%d,%d,%d", &top, &left, &bottom, &right);
  return {left, top, right, bottom};
}
// Six hex digits become an opaque color: "12AB34" gives 0xFF12AB34. A leading alpha byte in the
// text is masked off, so "8012AB34" gives the same color, and a text that is not hex gives opaque
// black.
std::uint32_t ParseColor(const std::string& text) {
  return 0xFF000000u | (static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16)) & 0x00FFFFFFu);
}

// The installer data of the parser's page host.
InstallerData& Data(InstallerPageParser& parser) { return parser.View().Host().Flow().installerData; }

// The located path of a data file, or the empty text with the locator's error in the status.
std::string LocateFile(InstallerPageParser& parser, const std::string& name, InstallerStatus& status) {
  // The locate gets a status of its own, so an error already in the caller's status does not blank
  // a path that was found. A mere warning is merged and the path still returned, which is why
  // callers test the path and not the status.
  InstallerStatus located;
  std::string path = LocatePageDataFile(Data(parser), name, located);
  status.MergeWorse(located);
  return located.IsError() ? std::string() : path;
}

// A picture attribute: the file is located (its status is the attribute's), then loaded; a file whose
// kind has no decoder gives no picture and no error.
Image* LoadImageAttribute(InstallerPageParser& parser, const std::string& name, InstallerStatus& status) {
  // Only a failed locate ends here. Callers must expect a null picture with a status that is no
  // error, since a file without a decoder comes back that way.
  if (LocateFile(parser, name, status).empty() && status.IsError()) return nullptr;
  return LoadCachedImage(Data(parser), name);
}

// --- Widget attributes ----------------------------------------------------------------------------------

struct WidgetTarget {
  // References only: the target lives on the stack of CreateWidgetOfType for the one pass over the
  // attributes, and setters must not keep it.
  InstallerPageParser& parser;
  Widget& widget;
};
using WidgetAttributes = AttributeParser<WidgetTarget>;

// Each picture slot gets its own instantiation, so one function serves every image attribute in
// the table. A picture that did not load leaves the slot as it was.
template <WidgetImage Which>
InstallerStatus ImageAttribute(WidgetTarget& target, const char* value) {
  InstallerStatus status;
  Image* image = LoadImageAttribute(target.parser, V(target.parser, value), status);
  if (image != nullptr) target.widget.SetImage(Which, image);
  // The image and loop attributes may come in either order. If loop was read first, it is applied
  // to the picture here; if the picture came first, LoopAttribute applies it.
  if (image != nullptr && Which == ImageNormal && target.widget.sound.loop) image->SetLooping(true);
  return status;
}

InstallerStatus LoopAttribute(WidgetTarget& target, const char* value) {
  // The flag is stored even without a picture, so that ImageAttribute can still apply it when the
  // image attribute follows.
  target.widget.sound.loop = TrueText(L(target.parser, value));
  if (Image* image = target.widget.GetImage(ImageNormal); image != nullptr) image->SetLooping(target.widget.sound.loop);
  return {};
}

// An optional file that cannot be located leaves the sound's file empty and reports nothing; the
// same failure on a required file is returned to the page.
InstallerStatus SoundFileAttribute(WidgetTarget& target, const std::string& name, bool optional) {
  InstallerStatus status;
  target.widget.sound.file = LocateFile(target.parser, name, status);
  return optional ? InstallerStatus() : status;
}

// The next page: a locate the user cancelled (a disc prompt) stops the install or goes back to the first
// page after the checks instead.
InstallerStatus NextPageAttribute(WidgetTarget& target, const char* value) {
  // The page is located while the link is being built, and of the outcomes only a cancelled locate
  // is acted on here. Other failures are not reported at this point, and the link keeps its page
  // name.
  InstallerStatus located;
  LocatePageDataFile(Data(target.parser), value, located);
  if (located.GetLevel() == StatusCancelled) {
    InstallerEngine& engine = target.parser.View().Host().Engine();
    if (engine.IsInstallRunning()) {
      engine.RequestCancel();
    } else {
      // This runs in the middle of a parse, so the load is made once that parse has ended;
      // clearing the view now would destroy the page being built.
      IgnoreStatus(LoadPageThroughView(target.parser.View(), "InstallerPage.xml"),
                   "the failure that led here was shown; the first page is the last resort");
    }
    return {};
  }
  target.widget.nextPage = L(target.parser, value);
  return {};
}

InstallerStatus AlignAttribute(WidgetTarget& target, const char* value) {
  const std::string text = V(target.parser, value);
  // Only the first entry spells out std::pair; the list takes its element type from it, and the
  // other entries convert to that type.
  for (const auto& [name, align] : {std::pair{"left", AlignLeft}, {"center", AlignCenter}, {"right", AlignRight}}) {
    if (EqualsIgnoringCase(text, name)) {
      target.widget.align = align;
      return {};
    }
  }
  return ErrorStatus(
      FormatLocalized(target.parser.View().Host().Localization(),
                      "Unrecognized alignment type \"%s\". {ContactTechSupport} (GetAlignmentFromString)", text));
}

InstallerStatus CommandAttribute(WidgetTarget& target, const char* value) {
  // The value is compared as written, without expanding page texts, and in any case: "Close" and
  // "close" are the same command.
  for (const auto& [name, command] :
       {std::pair{"minimize", CommandMinimize}, {"close", CommandClose}, {"togglesound", CommandToggleSound}}) {
    if (EqualsIgnoringCase(value, name)) {
      target.widget.command = command;
      return {};
    }
  }
  return ErrorStatus("Unknown value for system_button command attribute.");
}

// A near-miss value is the author's slip, not the player's: the page works, so it goes to the errors
// log rather than into a box.
InstallerStatus PasswordAttribute(WidgetTarget& target, const char* value) {
  std::string note;
  target.widget.textField.isPassword = ReadPasswordFieldFlag(L(target.parser, value), note);
  if (!note.empty()) Log::Printf(0, GetInstallerErrorsLogPath(), "%s\n", note.c_str());
  return {};
}

// Takes "name" or "name=initial text", split at the first equals sign: "Key=a=b" binds Key with
// the text "a=b". Without an equals sign the symbol is set to the empty text. The symbol is set
// during the parse, so parsing the page again sets it to the initial text again.
InstallerStatus BoundSymbolAttribute(WidgetTarget& target, const char* value) {
  const std::string_view text = value;
  const std::size_t equals = text.find('=');
  target.widget.textField.boundSymbol = std::string(text.substr(0, equals));
  const std::string_view initial = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
  target.parser.View().Host().Localization().Set(target.widget.textField.boundSymbol, initial);
  return {};
}

// Expects delay, duration, start and end in that order. With fewer numbers the remaining ones keep
// their values: "0.5,2" sets the delay and the duration only.
InstallerStatus FadeAttribute(WidgetTarget& target, const char* value) {
  Fade& fade = target.widget.fade;
  std::sscanf(V(target.parser, value).c_str(), "%f,%f,%f,%f", &fade.delay, &fade.duration, &fade.start, &fade.end);
  return {};
}

InstallerStatus FontAttribute(WidgetTarget& target, const char* value) {
  InstallerStatus status;
  const std::string name = L(target.parser, value);
  // A font that cannot be located leaves the widget with the page's default font, which
  // CreateWidgetOfType put there before reading the attributes.
  if (!LocateFile(target.parser, name, status).empty()) target.widget.font = GetCachedFont(Data(target.parser), name);
  return status;
}

InstallerStatus CursorAttribute(WidgetTarget& target, const char* value) {
  InstallerStatus status;
  const std::string name = L(target.parser, value);
  // The cursor is replaced only when its file was found; otherwise the widget keeps the cursor it
  // had and the locate's error is returned.
  if (!LocateFile(target.parser, name, status).empty())
    target.widget.cursor = LoadCustomCursor(target.parser.View().Host().Backend(), Data(target.parser), name);
  return status;
}

// Accepts the attribute without any effect, so that a page may name a cursor_mac beside its
// cursor_win.
InstallerStatus Ignored(WidgetTarget&, const char*) { return {}; }

// One table serves every widget type, so a setter must not assume that the widget it is given uses
// the field. Setters should only store: attributes arrive one at a time, and a value derived from
// several of them belongs in CreateWidgetOfType or PlaceWidget. The table is built on first use
// and is not destroyed at exit.
const WidgetAttributes& WidgetAttributeTable() {
  // clang-format off
  static const NoDestructor<WidgetAttributes> table({
      {"label", [](WidgetTarget& t, const char* v) { t.widget.label = L(t.parser, v); return InstallerStatus(); }},
      {"size", [](WidgetTarget& t, const char* v) { return ReadNonNegative(t.parser, "size", V(t.parser, v), t.widget.fontSize); }},
      {"data", [](WidgetTarget& t, const char* v) { t.widget.data = L(t.parser, v); return InstallerStatus(); }},
      {"options", [](WidgetTarget& t, const char* v) { t.widget.options = L(t.parser, v); return InstallerStatus(); }},
      {"position", [](WidgetTarget& t, const char* v) { t.widget.position = ReadPoint(V(t.parser, v)); return InstallerStatus(); }},
      {"start_position", [](WidgetTarget& t, const char* v) { t.widget.glide.start = ReadPoint(V(t.parser, v)); return InstallerStatus(); }},
      {"end_position", [](WidgetTarget& t, const char* v) { t.widget.glide.end = ReadPoint(V(t.parser, v)); return InstallerStatus(); }},
      {"duration", [](WidgetTarget& t, const char* v) { t.widget.glide.duration = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"viewport", [](WidgetTarget& t, const char* v) {
         // The numbers come as top, left, bottom, right, unlike the clip attribute, which starts
         // with left. Numbers missing at the end leave their sides unchanged.
         Rect& r = t.widget.glide.viewport;
         std::sscanf(V(t.parser, v).c_str(), "%d,%d,%d,%d", &r.top, &r.left, &r.bottom, &r.right);
         return InstallerStatus(); }},
      {"text_depress", [](WidgetTarget& t, const char* v) { t.widget.textDepress = ReadPoint(V(t.parser, v)); return InstallerStatus(); }},
      {"text_offset", [](WidgetTarget& t, const char* v) { t.widget.textPos = ReadPoint(V(t.parser, v)); return InstallerStatus(); }},
      {"hotkey", [](WidgetTarget& t, const char* v) {
         // Keeps the first character in upper case: "next" gives 'N', and an empty text gives the
         // zero character, meaning no hotkey. A "*" passes through unchanged and later makes
         // CheckHotkey take the letter from the label.
         const std::string text = L(t.parser, v);
         t.widget.hotkey = static_cast<char>(std::toupper(static_cast<unsigned char>(text.empty() ? '\0' : text[0])));
         return InstallerStatus(); }},
      {"escape", [](WidgetTarget& t, const char* v) { t.widget.isEscape = Int(L(t.parser, v)) != 0; return InstallerStatus(); }},
      {"font", &FontAttribute},
      {"color", [](WidgetTarget& t, const char* v) { t.widget.color = ParseColor(L(t.parser, v)); return InstallerStatus(); }},
      {"color_over", [](WidgetTarget& t, const char* v) { t.widget.colorOver = ParseColor(L(t.parser, v)); return InstallerStatus(); }},
      {"color_down", [](WidgetTarget& t, const char* v) { t.widget.colorDown = ParseColor(L(t.parser, v)); return InstallerStatus(); }},
      {"image", &ImageAttribute<ImageNormal>},
      {"image_over", &ImageAttribute<ImageOver>},
      {"image_down", &ImageAttribute<ImageDown>},
      {"image2", &ImageAttribute<ImageNormal2>},
      {"image_over2", &ImageAttribute<ImageOver2>},
      {"image_down2", &ImageAttribute<ImageDown2>},
      {"image_disabled", &ImageAttribute<ImageDisabledSlot>},
      {"image_onload", &ImageAttribute<ImageOnLoad>},
      {"image_selected", &ImageAttribute<ImageSelectedSlot>},
      {"image_progress", &ImageAttribute<ImageProgressSlot>},
      {"next_page", &NextPageAttribute},
      {"fade", &FadeAttribute},
      {"align", &AlignAttribute},
      {"cursor_mac", &Ignored},
      {"cursor_win", &CursorAttribute},
      {"native_control_size", [](WidgetTarget& t, const char* v) {
         // Position and size become corners, with the far ones one less than the sum:
         // "10,20,100,30" gives 10, 20, 109, 49. When the result is not empty, PlaceWidget uses it
         // in place of the measured bounds.
         int x = 0, y = 0, width = 0, height = 0;
         std::sscanf(V(t.parser, v).c_str(), "%d,%d,%d,%d", &x, &y, &width, &height);
         t.widget.nativeBounds = {x, y, x + width - 1, y + height - 1};
         return InstallerStatus(); }},
      {"password_field", &PasswordAttribute},
      {"bound_symbol", &BoundSymbolAttribute},
      {"mouse_over", &ImageAttribute<ImageOver>},
      {"mouse_down", &ImageAttribute<ImageDown>},
      {"file", [](WidgetTarget& t, const char* v) { return SoundFileAttribute(t, L(t.parser, v), false); }},
      {"file_optional", [](WidgetTarget& t, const char* v) { return SoundFileAttribute(t, L(t.parser, v), true); }},
      {"fadein_delay", [](WidgetTarget& t, const char* v) { t.widget.sound.fadeInDelay = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"fadeout_delay", [](WidgetTarget& t, const char* v) { t.widget.sound.fadeOutDelay = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"loop", &LoopAttribute},
      {"loop_slide", &LoopAttribute},
      {"loop_slideshow", [](WidgetTarget& t, const char* v) {
         t.widget.sound.loop = TrueText(L(t.parser, v));
         if (t.widget.type == Slideshow) t.widget.slideshow.wraps = true;
         return InstallerStatus(); }},
      {"random", [](WidgetTarget& t, const char* v) { t.widget.slideshow.random = TrueText(L(t.parser, v)); return InstallerStatus(); }},
      {"start_volume", [](WidgetTarget& t, const char* v) { t.widget.sound.startVolume = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"volume", [](WidgetTarget& t, const char* v) { t.widget.sound.volume = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"end_volume", [](WidgetTarget& t, const char* v) { t.widget.sound.endVolume = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"fadein_duration", [](WidgetTarget& t, const char* v) { t.widget.sound.fadeInDuration = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"fadeout_duration", [](WidgetTarget& t, const char* v) { t.widget.sound.fadeOutDuration = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"vsyncpause", [](WidgetTarget& t, const char* v) { t.widget.glide.pause = Int(L(t.parser, v)); return InstallerStatus(); }},
      {"fade_loop", [](WidgetTarget& t, const char* v) { t.widget.fadeLoop = TrueText(L(t.parser, v)); return InstallerStatus(); }},
      {"conflict_wait", [](WidgetTarget& t, const char* v) { t.widget.slideshow.conflictWait = TrueText(L(t.parser, v)); return InstallerStatus(); }},
      {"slide_pacing", [](WidgetTarget& t, const char* v) { t.widget.slideshow.pacing = static_cast<float>(std::atof(L(t.parser, v).c_str())); return InstallerStatus(); }},
      {"image_text", &ImageAttribute<ImageText>},
      {"image_selected_over", &ImageAttribute<ImageSelectedOverSlot>},
      {"image_conditional", &ImageAttribute<ImageConditionalSlot>},
      {"downloadAlpha", [](WidgetTarget& t, const char* v) {
         // A fraction from 0 to 1 is scaled to a byte, dropping what follows the point: "0.5"
         // gives 127.5 and so 127. Values from 1 up give 255 and negative ones 0; the limits come
         // before the conversion because converting a number outside the byte's range is
         // undefined.
         const double alpha = std::atof(V(t.parser, v).c_str());
         // Written so that a value that is not a number gives 0, not an undefined conversion.
         t.widget.downloadAlpha = static_cast<std::uint8_t>(alpha >= 1 ? 255 : alpha > 0 ? alpha * 255 : 0);
         return InstallerStatus(); }},
      {"maxPixelWidth", [](WidgetTarget& t, const char* v) { return ReadNonNegative(t.parser, "maxPixelWidth", V(t.parser, v), t.widget.maxPixelWidth); }},
      {"play_global", [](WidgetTarget& t, const char* v) { t.widget.sound.playGlobal = Int(L(t.parser, v)) != 0; return InstallerStatus(); }},
      {"command", &CommandAttribute},
      {"clip", [](WidgetTarget& t, const char* v) {
         // Read as written, with no page metrics expanded, in the order left, top, right, bottom.
         Rect& r = t.widget.clip;
         std::sscanf(v, "%d,%d,%d,%d", &r.left, &r.top, &r.right, &r.bottom);
         return InstallerStatus(); }},
      {"redirectAfterInstall", [](WidgetTarget& t, const char* v) { t.widget.redirectAfterInstall = Int(v) == 1; return InstallerStatus(); }},
      {"drop_shadow", [](WidgetTarget& t, const char* v) { t.widget.dropShadow = TrueText(L(t.parser, v)); return InstallerStatus(); }},
  });
  // clang-format on
  return *table;
}

// --- The other elements ---------------------------------------------------------------------------------

struct PageTarget {
  // The page's attributes act on the parser and its view directly, so the target needs no fields
  // of its own.
  InstallerPageParser& parser;
};

// Font and colors become the parser's defaults and reach only widgets created afterwards by the
// same parser; an overlay's file has a parser of its own and therefore its own defaults. Backdrop,
// cursor and redirect go to the view, which an overlay shares, so a page element inside an overlay
// changes them for the whole page.
const AttributeParser<PageTarget>& PageAttributeTable() {
  // clang-format off
  static const NoDestructor<AttributeParser<PageTarget>> table({
      {"backdrop", [](PageTarget& t, const char* v) {
         // The old backdrop is removed even when the new picture did not load, so a failed
         // backdrop leaves the page without one and does not keep the earlier picture.
         InstallerStatus status;
         Image* image = LoadImageAttribute(t.parser, L(t.parser, v), status);
         t.parser.View().ClearBackground();
         t.parser.View().SetBackground(image);
         return status; }},
      {"font", [](PageTarget& t, const char* v) {
         InstallerStatus status;
         const std::string name = L(t.parser, v);
         if (!LocateFile(t.parser, name, status).empty()) t.parser.defaultFont = GetCachedFont(Data(t.parser), name);
         return status; }},
      {"title", [](PageTarget& t, const char* v) { t.parser.View().Host().MainWindow().SetTitle(L(t.parser, v)); return InstallerStatus(); }},
      {"color", [](PageTarget& t, const char* v) { t.parser.defaultColors[0] = ParseColor(L(t.parser, v)); return InstallerStatus(); }},
      {"color_over", [](PageTarget& t, const char* v) { t.parser.defaultColors[1] = ParseColor(L(t.parser, v)); return InstallerStatus(); }},
      {"color_down", [](PageTarget& t, const char* v) { t.parser.defaultColors[2] = ParseColor(L(t.parser, v)); return InstallerStatus(); }},
      {"redirect", [](PageTarget& t, const char* v) {
         // The located path is stored, not the name from the attribute. Nothing is stored on a
         // failed locate or an overlong path, so a redirect set earlier stays in force. Swapping
         // the slashes does not change the length tested below.
         InstallerStatus status;
         std::string path = LocateFile(t.parser, v, status);
         if (path.empty()) return status;
         for (char& c : path) c = c == '/' ? '\\' : c;
         if (path.size() > MaxPagePath) return ErrorStatus("The redirect page's path is too long: " + path);
         t.parser.View().SetRedirect(std::move(path));
         return status; }},
      {"cursor_mac", [](PageTarget&, const char*) { return InstallerStatus(); }},
      {"cursor_win", [](PageTarget& t, const char* v) {
         InstallerStatus status;
         const std::string name = L(t.parser, v);
         if (!LocateFile(t.parser, name, status).empty())
           t.parser.View().SetPageCursor(LoadCustomCursor(t.parser.View().Host().Backend(), Data(t.parser), name));
         return status; }},
  });
  // clang-format on
  return *table;
}

// Collects the overlay's attributes first, since the file can be parsed only when both its name
// and its position are known.
struct OverlayTarget {
  explicit OverlayTarget(InstallerPageParser& parser) : parser(parser) {}
  InstallerPageParser& parser;
  std::string page;
  Point position;
};

struct LaunchTarget {
  std::string program;
  // Counts how often regpath or data was given. Both write the same program field, so without the
  // count the second would silently replace the first.
  int programSettings = 0;
  std::string arguments;
  int delay = 0;
  int quitDelay = 0;
  bool quit = false;
};

struct InstallTarget {
  std::string data;
  std::string nextPage;
};

struct MaskTarget {
  explicit MaskTarget(InstallerPageParser& parser) : parser(parser) {}
  InstallerPageParser& parser;
  PageMask mask;
};

// Shared by the elements that take a single name: the redirect, the preload and the condition
// elements.
struct NameTarget {
  std::string name;
};

InstallerStatus ParseOverlay(InstallerPageParser& parser, const char* const* attributes) {
  // clang-format off
  static const NoDestructor<AttributeParser<OverlayTarget>> table({
      {"page", [](OverlayTarget& t, const char* v) { t.page = v; return InstallerStatus(); }},
      {"position", [](OverlayTarget& t, const char* v) { t.position = ReadPoint(L(t.parser, v)); return InstallerStatus(); }},
  });
  // clang-format on
  OverlayTarget target(parser);
  // An attribute error stops the overlay before any of its file is parsed, so nothing is added at
  // a wrong place.
  InstallerStatus status = table->ParseAttributes(target, attributes);
  if (status.IsError()) return status;
  const std::string path = LocateFile(parser, target.page, status);
  if (status.IsError()) return status;
  // A second parser fills the same view, with its own if/else state, defaults and current
  // slideshow. Its widgets are moved by the overlay's position: with an overlay at 100,50, a
  // widget at 10,20 lands at 110,70.
  InstallerPageParser overlay(parser.View(), target.position);
  const std::string shown = parser.View().Host().Flow().installerData.ShownDataFilePath(path);
  // Errors of the overlay's parse are merged into this element's status, while the widgets it had
  // built by then stay in the view.
  status.MergeWorse(overlay.LoadXMLFromDisk(path.c_str(), shown.c_str()));
  return status;
}

InstallerStatus ParseLaunchOnPageLoad(InstallerPageParser& parser, const char* const* attributes) {
  // clang-format off
  static const NoDestructor<AttributeParser<LaunchTarget>> table({
      {"regpath", [](LaunchTarget& t, const char* v) { t.program = v; ++t.programSettings; return InstallerStatus(); }},
      {"data", [](LaunchTarget& t, const char* v) { t.program = v; ++t.programSettings; return InstallerStatus(); }},
      {"args", [](LaunchTarget& t, const char* v) { t.arguments = v; return InstallerStatus(); }},
      {"delay", [](LaunchTarget& t, const char* v) { t.delay = std::atoi(v); return InstallerStatus(); }},
      {"quitdelay", [](LaunchTarget& t, const char* v) { t.quitDelay = std::atoi(v); return InstallerStatus(); }},
      {"quit", [](LaunchTarget& t, const char* v) {
         // Wider than the other flags: "1" counts, and so do "true" and "yes" in any case.
         // Anything else means no.
         t.quit = std::string_view(v) == "1" || TrueText(v) || EqualsIgnoringCase(v, "yes");
         return InstallerStatus(); }},
  });
  // clang-format on
  LaunchTarget target;
  InstallerStatus status = table->ParseAttributes(target, attributes);
  // Checked after all attributes because either one may come first. The error raises the status
  // above the level tested next, so no launch is registered when both are present.
  if (target.programSettings > 1) {
    status.MergeWorse(ErrorStatus("Both regpath and data attributes are present in launch_app_on_page_load element!"));
  }
  // Only a clean or informational status registers the launch; a warning is enough to leave the
  // view's launch setting untouched.
  if (status.GetLevel() <= StatusInformation) {
    parser.View().SetLaunchOnPageLoad(target.program, target.arguments, target.delay, target.quitDelay, target.quit);
  }
  return status;
}

// The page to show while installing is loaded and the install flow started once the page that asks for
// them has been built: a load in the middle of a parse would clear the page being parsed.
InstallerStatus ParseInstallOnPageLoad(InstallerPageParser& parser, const char* const* attributes) {
  // clang-format off
  static const NoDestructor<AttributeParser<InstallTarget>> table({
      {"data", [](InstallTarget& t, const char* v) { t.data = v; return InstallerStatus(); }},
      {"next_page", [](InstallTarget& t, const char* v) { t.nextPage = v; return InstallerStatus(); }},
  });
  // clang-format on
  InstallTarget target;
  InstallerStatus status = table->ParseAttributes(target, attributes);
  if (status.GetLevel() > StatusInformation) return status;
  // The target is captured by value because it is a local that is gone when the deferred work
  // runs. The view is captured by reference and must outlive the deferred work it holds.
  parser.View().Loads().DeferUntilParsed([target, &view = parser.View()] {
    if (!target.nextPage.empty()) {
      // The installing page is loaded before the flow begins. A load that ends in a warning or
      // worse is shown in a box, and the flow is started all the same.
      const InstallerStatus loaded = LoadPageThroughView(view, target.nextPage);
      if (loaded.GetLevel() >= StatusWarning) ShowLoadFailureBox(view.Host().Localization(), loaded);
    }
    BeginInstallFlow(view.Host().Flow(), target.data);
  });
  return status;
}

InstallerStatus ParseRedirectOnPageLoad(InstallerPageParser& parser, const char* const* attributes) {
  // clang-format off
  static const NoDestructor<AttributeParser<NameTarget>> table({
      {"page", [](NameTarget& t, const char* v) { t.name = v; return InstallerStatus(); }},
  });
  // clang-format on
  NameTarget target;
  InstallerStatus status = table->ParseAttributes(target, attributes);
  // Without a page name the element does nothing, and a redirect set earlier stays.
  if (status.GetLevel() > StatusInformation || target.name.empty()) return status;
  // The name is only stored here and not located, so it has to be checked by itself; a name that
  // leaves the installer data is refused before the view ever holds it.
  if (!SafeRelativeName::Check(target.name))
    return ErrorStatus("The redirect page \"" + target.name + "\" leaves the installer data.");
  parser.View().SetRedirect(target.name);
  return status;
}

InstallerStatus ParseMask(InstallerPageParser& parser, const char* const* attributes) {
  // clang-format off
  static const NoDestructor<AttributeParser<MaskTarget>> table({
      {"image", [](MaskTarget& t, const char* v) {
         // When the image attribute is given twice, the first picture's reference is released
         // before the second takes its place; otherwise it would be lost. If the second fails to
         // load, the mask ends up without a picture.
         InstallerStatus status;
         Image* image = LoadImageAttribute(t.parser, V(t.parser, v), status);
         if (t.mask.image != nullptr) t.mask.image->Release();
         t.mask.image = image;
         return status; }},
      {"hitvalue", [](MaskTarget& t, const char* v) {
         // Hex as written. Unlike ParseColor it adds no alpha byte: "FF00FF" stays 0x00FF00FF.
         t.mask.hitValue = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 16));
         return InstallerStatus(); }},
      {"sysmenu_position", [](MaskTarget& t, const char* v) {
         const Point p = ReadPoint(v);
         t.mask.menuX = p.x;
         t.mask.menuY = p.y;
         return InstallerStatus(); }},
      {"icon_region", [](MaskTarget& t, const char* v) { t.mask.iconRegion = ReadTopLeftBottomRight(v); return InstallerStatus(); }},
      {"titlebar_region", [](MaskTarget& t, const char* v) { t.mask.titleRegion = ReadTopLeftBottomRight(v); return InstallerStatus(); }},
  });
  // clang-format on
  auto target = std::make_unique<MaskTarget>(parser);
  const InstallerStatus status = table->ParseAttributes(*target, attributes);
  // The view gets the mask even when an attribute failed, with the values read so far and defaults
  // for the rest; the error still goes back to the caller.
  parser.View().SetMask(std::make_unique<PageMask>(target->mask));
  return status;
}

InstallerStatus ParsePreload(InstallerPageParser& parser, const char* const* attributes) {
  // clang-format off
  static const NoDestructor<AttributeParser<NameTarget>> table({
      {"file", [](NameTarget& t, const char* v) { t.name = v; return InstallerStatus(); }},
  });
  // clang-format on
  NameTarget target;
  InstallerStatus status = table->ParseAttributes(target, attributes);
  // The path is dropped on purpose: the element exists for the locate itself, which makes the file
  // available before it is needed. A failure is reported through the status.
  if (!target.name.empty()) LocateFile(parser, target.name, status);
  return status;
}

template <bool ForRound>
InstallerStatus ParseSetCondition(InstallerPageParser& parser, const char* const* attributes) {
  // clang-format off
  static const NoDestructor<AttributeParser<NameTarget>> table({
      {"name", [](NameTarget& t, const char* v) { t.name = v; return InstallerStatus(); }},
  });
  // clang-format on
  NameTarget target;
  const InstallerStatus status = table->ParseAttributes(target, attributes);
  Conditions& conditions = parser.View().Host().PageConditions();
  // The template argument picks the call when compiling: set_one_time_condition uses SetForRound
  // and set_condition uses Set. The condition is set during the parse, even if another attribute
  // was refused, as long as a name was read.
  if (!target.name.empty()) ForRound ? conditions.SetForRound(target.name, true) : conditions.Set(target.name, true);
  return status;
}

InstallerStatus ParseConditionsReset(InstallerPageParser& parser, const char* const* attributes) {
  // The empty list means that this element has no attributes of its own; the parse still runs so
  // that any it was given are handled as they are on other elements.
  static const NoDestructor<AttributeParser<NameTarget>> table(std::span<const AttributeParser<NameTarget>::Entry>{});
  NameTarget target;
  const InstallerStatus status = table->ParseAttributes(target, attributes);
  parser.View().Host().Decisions().UpdateFrontEndConditions();
  return status;
}

// Handles the page element only. It is unrelated to the ParsePage of PageLoading.h, which parses a
// whole file into the view.
InstallerStatus ParsePage(InstallerPageParser& parser, const char* const* attributes) {
  PageTarget target{parser};
  return PageAttributeTable().ParseAttributes(target, attributes);
}

// What an element does: a widget of its type, or its own handler. `always` elements act inside a
// region that is off too.
struct ElementEntry {
  // A value of -1 means that the element makes no widget. Widget entries leave the handler null,
  // so StartElement must test this field before it calls the handler.
  int widgetType = -1;
  InstallerStatus (*handler)(InstallerPageParser&, const char* const*) = nullptr;
  bool always = false;
};

// The keys are views of string literals, which last as long as the program, so an entry must not
// be added under a temporary string. The entries for if, then and else have neither widget nor
// handler: they only make the names known, and StartElement must deal with them before it reaches
// the handler call.
const std::unordered_map<std::string_view, ElementEntry>& Elements() {
  static const std::unordered_map<std::string_view, ElementEntry> elements = [] {
    std::unordered_map<std::string_view, ElementEntry> table{
        {"page", {-1, &ParsePage}},
        {"overlay", {-1, &ParseOverlay}},
        {"launch_app_on_page_load", {-1, &ParseLaunchOnPageLoad, true}},
        {"install_on_page_load", {-1, &ParseInstallOnPageLoad}},
        {"page_redirect_on_page_load", {-1, &ParseRedirectOnPageLoad}},
        {"mask", {-1, &ParseMask}},
        {"preload", {-1, &ParsePreload, true}},
        {"set_condition", {-1, &ParseSetCondition<false>}},
        {"set_one_time_condition", {-1, &ParseSetCondition<true>}},
        {"conditions_reset", {-1, &ParseConditionsReset}},
        {"if", {}},
        {"then", {}},
        {"else", {}},
    };
    const std::pair<const char*, WidgetType> widgets[] = {
        {"launch_app_and_quit", LaunchAppAndQuit},
        {"launch_app_bootstrap_and_quit", LaunchAppBootstrapAndQuit},
        {"launch_app_and_wait", LaunchAppAndWait},
        {"begin_install", BeginInstall},
        {"choose_folder", ChooseFolder},
        {"browse_folder", BrowseFolder},
        {"show_eula", ShowEula},
        {"show_eula2", ShowEula2},
        {"static_text", StaticText},
        {"text_entry", TextEntry},
        {"vsync", Vsync},
        {"panel", Panel},
        {"file_link", FileLink},
        {"page_link", PageLink},
        {"url_link", UrlLink},
        {"login_button", LoginButton},
        {"radio_button", RadioButton},
        {"check_box", CheckBox},
        {"exit_button", ExitButton},
        {"progress_bar", ProgressBar},
        {"progress_text", ProgressText},
        {"percent_text", PercentText},
        {"progress_bar_replacement", ProgressBarReplacement},
        {"progress_text_replacement", ProgressTextReplacement},
        {"percent_text_replacement", PercentTextReplacement},
        {"cancel_install", CancelInstall},
        {"sound_play", SoundPlay},
        {"sound_stop", SoundStop},
        {"slideshow", Slideshow},
        {"slide", Slide},
        {"next_slide", NextSlide},
        {"prev_slide", PrevSlide},
        {"slide_text", SlideText},
        {"installing_text", InstallingText},
        {"system_button", SystemButton},
        {"xofn_text", XofnText},
        {"movie", Movie},
        {"path_label", PathLabel},
    };
    // Widgets get the default for `always`, so a widget inside a region that is off is not built.
    for (const auto& [name, type] : widgets) table[name] = {type, nullptr};
    return table;
  }();
  return elements;
}

// An element's name, unlike an attribute's, is told as an element.
InstallerStatus UnrecognizedElement(const char* name) {
  return ErrorStatus(FormatString("Unrecognized element \"%s\". (InstallerPageParser::StartElement)", name));
}

// The hotkey messages print the key with "%.1s", which takes a text and not a single character.
std::string HotkeyText(char c) { return std::string(1, c); }

// Measures the label (fitted to the widget's widest), and places its text beside or on the widget's image,
// its bounds and its alignment.
void PlaceWidget(Widget& widget, const Image* reference) {
  // Works in steps that depend on each other: fit the label, place the text by its final size,
  // take the bounds from image and text, then shift everything for the alignment. The widget's
  // position must already include the overlay's offset.
  const WidgetType type = widget.type;
  widget.textSize = MeasureText(widget.font, widget.label, widget.fontSize);
  if (widget.textSize.first > widget.maxPixelWidth) {
    // The width measured for an empty text is taken off the room for the letters. If that is 4 and
    // the widest allowed is 200, the label is fitted into 196, so that the whole stays within 200.
    const int allowed = widget.maxPixelWidth - MeasureText(widget.font, "", widget.fontSize).first;
    const bool fitted =
        type == PathLabel
            ? FitPathLabel(allowed, widget.textSize.second, widget.font, widget.fontSize, widget.label)
            : FitTextEnd(allowed, widget.textSize.second, widget.font, widget.fontSize, widget.label, "...");
    // Fitting changed the label, so it is measured again; the centering and the bounds below would
    // otherwise use the width of the uncut text.
    if (fitted) widget.textSize = MeasureText(widget.font, widget.label, widget.fontSize);
  }
  const auto [textWidth, textHeight] = widget.textSize;

  // Starts without width or height at the widget's position and grows by the picture's size, so a
  // widget without a picture adds no area of its own to the bounds.
  Rect imageRect{widget.position.x, widget.position.y, widget.position.x, widget.position.y};
  if (reference != nullptr) {
    const auto [w, h] = reference->GetSize();
    imageRect.right += w;
    imageRect.bottom += h;
    if (type == RadioButton || type == CheckBox) {
      // The label goes to the right of the button's picture, centered in height, and text_offset
      // is added. A 20 by 20 picture at 10,50 with text 16 high puts the label at x 30 and y 50 +
      // (20 - 16) / 2 = 52.
      widget.textPos = {widget.textPos.x + widget.position.x + w,
                        widget.textPos.y + widget.position.y + (h - textHeight) / 2};
    } else {
      // The label is centered on the picture, with text_offset added. A 100 by 40 picture at 10,20
      // with a text of 60 by 16 gives x 10 + 50 - 30 = 30 and y 20 + 20 - 8 = 32.
      widget.textPos = {widget.textPos.x + widget.position.x + w / 2 - textWidth / 2,
                        widget.textPos.y + widget.position.y + h / 2 - textHeight / 2};
    }
  } else {
    // From here on textPos is a place on the page; until now it held only the offset from the
    // attribute. This function must therefore run once per widget, as a second run would add the
    // position again.
    widget.textPos = {widget.textPos.x + widget.position.x, widget.textPos.y + widget.position.y};
  }

  if (!widget.nativeBounds.IsEmpty()) {
    widget.bounds = widget.nativeBounds;
  } else {
    const Rect text{widget.textPos.x, widget.textPos.y, widget.textPos.x + textWidth, widget.textPos.y + textHeight};
    // The place the text moves to while the widget is pressed counts towards the bounds too. A
    // text of 60 by 16 at 10,20 with a depress of 1,1 and no picture gives bounds from 10,20 to
    // 71,37, so the pressed label stays inside them.
    const Rect pressed{text.left + widget.textDepress.x, text.top + widget.textDepress.y,
                       text.right + widget.textDepress.x, text.bottom + widget.textDepress.y};
    widget.bounds =
        UnionRects(UnionRects(imageRect, text.IsEmpty() ? Rect{} : text), text.IsEmpty() ? Rect{} : pressed);
  }
  // The measured width is replaced before the alignment is worked out, so the shift below follows
  // from this narrow width and not from the label's.
  if (type == XofnText) widget.bounds.right = widget.bounds.left + 1;

  // The shift depends on the width, so the bounds must be final here. Bounds, text and position
  // move left by the same amount; leaving one out would part the picture, the label and the area
  // that belongs to them.
  if (const int shift = AlignmentShift(widget.align, widget.bounds.Width()); shift != 0) {
    widget.bounds.left -= shift;
    widget.bounds.right -= shift;
    widget.textPos.x -= shift;
    widget.position.x -= shift;
  }
}

}  // namespace

// Every data file that a page element or attribute locates in this parser comes through here. A
// refused name returns before the installer data is asked, so nothing is extracted for it. The
// outcome is merged into the status, which keeps a worse one that was there before.
std::string LocatePageDataFile(InstallerData& data, std::string_view name, InstallerStatus& status) {
  const std::optional<SafeRelativeName> checked = SafeRelativeName::Check(name);
  if (!checked) {
    status.MergeWorse(ErrorStatus("The data file \"" + std::string(name) + "\" lies outside the installer data."));
    return {};
  }
  return data.FindDataFile(*checked, status, true);
}

// The name is looked up before the skip test, so a misspelled element is reported even inside a
// region that is off. The if and else elements are also handled before that test, because the
// state has to follow their nesting in regions that are not built.
InstallerStatus InstallerPageParser::StartElement(const char* name, const char* const* attributes) {
  const auto found = Elements().find(name);
  if (found == Elements().end()) return UnrecognizedElement(name);
  const std::string_view element = name;
  if (element == "if") return comparison_.StartIf(attributes);
  // Only a wrapper: what stands directly inside the if follows the condition just as well.
  if (element == "then") return {};
  if (element == "else") {
    // The branch is inverted for the content of the else, and EndElement inverts it back at the
    // closing tag, so EndIf finds the state that StartIf left.
    comparison_.InvertBranch();
    return {};
  }
  const ElementEntry& entry = found->second;
  // Elements marked `always` (launch_app_on_page_load and preload) go on to their handlers even in
  // a region that is off.
  if (comparison_.IsSkipping() && !entry.always) return {};
  if (entry.widgetType >= 0) return CreateWidgetOfType(static_cast<WidgetType>(entry.widgetType), attributes);
  return entry.handler(*this, attributes);
}

InstallerStatus InstallerPageParser::EndElement(const char* name) {
  // Its opening tag has already been told.
  if (Elements().find(name) == Elements().end()) return {};
  const std::string_view element = name;
  if (element == "if") comparison_.EndIf();
  if (element == "else") comparison_.InvertBranch();
  // Slides belong to the slideshow that is open. Once it is closed, a further slide is refused by
  // CreateWidgetOfType and not added to the last slideshow.
  if (element == "slideshow") currentSlideshow_ = nullptr;
  return {};
}

// A mark in the label names the hotkey it promises: a widget without that hotkey (none given counts too)
// disagrees with its label, and so does one whose hotkey another widget of the page has.
InstallerStatus InstallerPageParser::CheckHotkey(Widget& widget) const {
  InstallerStatus status;
  // A mark at the very end of the label has no letter after it and promises nothing. For "Save
  // |As" the letter is 'A'; it is made upper case because the hotkey attribute is stored that way.
  if (const std::size_t mark = widget.label.find('|'); mark != std::string::npos && mark + 1 < widget.label.size()) {
    const char labelled = static_cast<char>(std::toupper(static_cast<unsigned char>(widget.label[mark + 1])));
    // A hotkey of "*" means whatever the label marks, so the widget takes that letter. This is the
    // one case in which the check changes the widget.
    if (widget.hotkey == '*') {
      widget.hotkey = labelled;
    } else if (widget.hotkey != labelled) {
      status.MergeWorse(
          ErrorStatus(FormatLocalized(view_.Host().Localization(),
                                      "Inconsistent hotkey for \"%s\": labeled as '%.1s', XML hotkeyed as '%.1s'. "
                                      "(InstallerPageParser::CreateWidgetOfType)",
                                      widget.label, HotkeyText(labelled), HotkeyText(widget.hotkey))));
    }
    // The widget itself must not be in the view yet, or it would be found as its own duplicate;
    // CreateWidgetOfType adds it only after this check.
    if (const Widget* other = view_.Input().FindWidgetByKey(static_cast<unsigned char>(widget.hotkey));
        other != nullptr) {
      status.MergeWorse(ErrorStatus(FormatLocalized(
          view_.Host().Localization(),
          "Hotkey '%.1s' used multiple times ('%s' and '%s'). (InstallerPageParser::CreateWidgetOfType)",
          HotkeyText(widget.hotkey), other->label, widget.label)));
    }
  }

  return status;
}

// A radio button's or check box's group and option, and whether it starts selected.
InstallerStatus InstallerPageParser::ReadChoice(Widget& widget) {
  // The data is split at slashes. For "edition/full/1" the group is "edition" and the value
  // "full", and any text in the third field asks for the button to start selected.
  const WidgetType type = widget.type;
  if (type == RadioButton) {
    const std::string group = GetDelimitedField(widget.data, '/', 0);
    const std::string value = GetDelimitedField(widget.data, '/', 1);
    if (group.empty())
      return ErrorStatus(
          FormatLocalized(view_.Host().Localization(), "Radio button \"%s\" has no group", widget.label));
    if (value.empty())
      return ErrorStatus(
          FormatLocalized(view_.Host().Localization(), "Radio button \"%s\" has no option", widget.label));
    // The default applies only while the group has no selection. Of two buttons that both ask for
    // it the first in the file wins, and a choice the view already holds is kept.
    if (!GetDelimitedField(widget.data, '/', 2).empty() && view_.GetRadioSelection(group).empty()) {
      view_.SelectRadio(group, value);
    }
  }
  if (type == CheckBox) {
    const std::string group = GetDelimitedField(widget.data, '/', 0);
    const std::string option = GetDelimitedField(widget.data, '/', 1);
    if (group.empty())
      return ErrorStatus(FormatLocalized(view_.Host().Localization(), "Check box \"%s\" has no group", widget.label));
    if (option.empty())
      return ErrorStatus(FormatLocalized(view_.Host().Localization(), "Check box \"%s\" has no option", widget.label));
    // The option is the name of a condition, so the box starts as that condition stands while the
    // page is parsed.
    widget.selected = view_.Host().PageConditions().Test(option);
  }
  return {};
}

// The widget is owned here until it is handed to the view; each return before that destroys it.
// The reference to it stays valid after the hand-over, because moving the pointer does not move
// the widget, and currentSlideshow_ relies on this.
InstallerStatus InstallerPageParser::CreateWidgetOfType(WidgetType type, const char* const* attributes) {
  if (comparison_.IsSkipping()) return {};
  auto owned = std::make_unique<Widget>();
  Widget& widget = *owned;
  widget.type = type;
  widget.glide.createdAt = view_.Host().Backend().GetMilliseconds();
  // The defaults go in before the attributes are read, so that a widget's own font or colors
  // replace them.
  widget.font = defaultFont;
  widget.color = defaultColors[0];
  widget.colorOver = defaultColors[1];
  widget.colorDown = defaultColors[2];
  WidgetTarget target{*this, widget};
  InstallerStatus status = WidgetAttributeTable().ParseAttributes(target, attributes);
  // A widget with a bad attribute is left out of the page altogether; the rest of the file can
  // still be built.
  if (status.IsError()) return status;
  Image* reference = widget.ReferenceImage();

  // A slide only lends its pictures to the open slideshow. It returns before the layout and is not
  // checked for a hotkey or given bounds; the view keeps it among the extra widgets, since the
  // slideshow holds plain pointers to the slide's pictures.
  if (type == Slide) {
    Image* image = widget.GetImage(ImageNormal);
    if (image == nullptr) return ErrorStatus("Slide tags must have an image attribute.");
    if (currentSlideshow_ == nullptr) return ErrorStatus("Slide tags must exist in a slideshow tag.");
    currentSlideshow_->slideshow.slides.push_back(image);
    // Captions are filed under the slide's picture and not under its number, so they hold in
    // whatever order slides are shown. Two slides with the same picture object share one caption,
    // the later one.
    if (Image* caption = widget.GetImage(ImageText); caption != nullptr)
      currentSlideshow_->slideshow.captions[image] = caption;
    view_.AddExtraWidget(std::move(owned));
    return {};
  }

  // The overlay's offset is added before PlaceWidget runs, which derives the text place and the
  // bounds from the position.
  widget.position.x += offset_.x;
  widget.position.y += offset_.y;

  // Must come before PlaceWidget, which may shorten the label and cut off the hotkey mark. A
  // hotkey error does not reject the widget: it is still added below, and the error is returned
  // with it.
  status.MergeWorse(CheckHotkey(widget));
  PlaceWidget(widget, reference);
  // A radio button or check box without a group or an option is dropped here and does not reach
  // the view, since it could not record a choice.
  if (InstallerStatus chosen = ReadChoice(widget); chosen.IsError()) return chosen;
  if (type == Slideshow) {
    // Set before the picture is tested, so that the slides inside a slideshow without one do not
    // each add an error of their own.
    currentSlideshow_ = &widget;
    Image* image = widget.GetImage(ImageNormal);
    if (image == nullptr) {
      // Slides after a rejected slideshow still join it; the page keeps it among its extra widgets.
      view_.AddExtraWidget(std::move(owned));
      return ErrorStatus("Slideshow tag must have an image attribute.");
    }
    // The slideshow's own picture is its first slide, at index 0; the slide elements inside it are
    // appended after it in file order.
    widget.slideshow.index = 0;
    widget.slideshow.slides.push_back(image);
    if (Image* caption = widget.GetImage(ImageText); caption != nullptr) widget.slideshow.captions[image] = caption;
  }
  // The status may still carry a warning or a hotkey error for a widget that was added, so an
  // error from here does not mean that the widget is missing.
  view_.AddWidget(std::move(owned));
  return status;
}

}  // namespace Kestrune::Installer
