// Page texts: each text is rendered once per face, size and text at four times its size without
// antialiasing (FreeType, monochrome), reduced to an 8-bit coverage mask of 16 levels, cached, and then
// tinted and blended into a surface, optionally with a drop shadow and one highlighted stretch (the part
// between the first two '|' characters) in a second colour. Fonts are TrueType files of the installer
// data; texts without a font use the default face of the text language (SetTextLanguage): DejaVu Sans
// ("DejaVuSans.ttf" in the text data, SetTextData, else the system's face of that family as fontconfig finds
// it) when it has the language's letters, else the face fontconfig chooses for the language. A character
// the face lacks is drawn with the first installed face that has it (fontconfig's order for the
// language), so every text of every language has its letters wherever the system has them.
//
// Thread safety: UI thread only; the caches have no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

class InstallerData;

class Font {
 public:
  virtual ~Font() = default;
};

// A TrueType face loaded from a file of the installer data.
class Win32Font : public Font {
 public:
  ~Win32Font() override;
  Win32Font(const Win32Font&) = delete;
  Win32Font& operator=(const Win32Font&) = delete;

  const std::string& FaceName() const { return faceName_; }
  const std::string& StyleName() const { return styleName_; }  // "Bold", "Oblique"...
  void* Face() const { return face_; }                         // FT_Face
  // Whether the face has a glyph of its own for the code point (not its .notdef).
  bool HasGlyph(char32_t codePoint) const;

 private:
  Win32Font(std::string faceName, std::string styleName, void* face, std::vector<std::uint8_t> bytes)
      : faceName_(std::move(faceName)), styleName_(std::move(styleName)), face_(face), bytes_(std::move(bytes)) {}
  friend std::unique_ptr<Win32Font> MakeFont(void* face, std::vector<std::uint8_t> bytes);

  std::string faceName_;
  std::string styleName_;
  void* face_;
  std::vector<std::uint8_t> bytes_;  // the file, read in place by the face; empty for a system face
};

// The Latin default face, used for texts without a font in every language whose letters it has.
inline constexpr char DefaultFaceName[] = "DejaVu Sans";
inline constexpr char DefaultFontFile[] = "DejaVuSans.ttf";

// The language texts are drawn in, as the product data names it ("enUS", "deDE", "koKR", "zhCN", "zhTW",
// "jaJP"...): it chooses the default face and the order of the faces that stand in for missing glyphs.
// Anything that is not a language code counts as English, as does a run that never sets one. A change
// empties the glyph-run cache.
void SetTextLanguage(const std::string& languageCode);
// The installer data whose "DejaVuSans.ttf" is the default face's first choice; until it is set (or when
// null) that face is the system's. A change empties the glyph-run cache.
void SetTextData(InstallerData* data);
// The face of texts without a font in the text language; null when there is none at all.
const Win32Font* GetDefaultFont();
// The face that draws the code point for texts in `font` (null: the default face): the font itself when
// it has the glyph, else the default face, else the first installed face that has it (looked up once per
// block of code points and kept); null when no face has it. Control characters always stay in the font.
const Win32Font* GetFontForCodePoint(const Win32Font* font, char32_t codePoint);

// The face of a TrueType file; null when the file is missing, is no font, or draws nothing.
std::unique_ptr<Win32Font> LoadPrivateFont(const std::string& path);
// The cached font of a font file's name, located in `data` when it is first asked for; a font that failed
// stays null in the cache, and its texts use the default face.
const Win32Font* GetCachedFont(InstallerData& data, const std::string& name);
// Frees every font, the system faces and the glyph runs; the text language goes back to English and the
// text data to none.
void ReleaseFontCache();
// The system's face of the family (a fontconfig family such as "DejaVu Sans Mono" or "serif") in the
// style; null when fontconfig finds no usable face (texts then use the default face).
const Win32Font* GetSystemFont(const std::string& family, bool bold, bool italic);
// The font's face name; the default face's name for none (DefaultFaceName when there is no face).
const std::string& GetFontFaceName(const Win32Font* font);

// A rendered text: one coverage byte per pixel, rows top-down; the highlight columns [start, end).
struct GlyphRun {
  std::unique_ptr<std::uint8_t[]> coverage;  // null until rendered
  int width = 0;
  int height = 0;
  int highlightStart = 0;
  int highlightEnd = 0;
};

// The run of the text in the font at the size (cached under "face/style/size/text"), rendered when `render` is
// set; null when neither the font nor the default face can be used.
const GlyphRun* GetGlyphRun(const Win32Font* font, const std::string& text, double size, bool render);
void ClearGlyphRunCache();

// The vertical measures of the font at the size, in pixels, as its runs are rendered: a run's height,
// the baseline's distance from its top (ascent), the rest below it, and the height of a small 'x'. All
// zero when the font cannot be used.
struct FontMetrics {
  int height = 0;
  int ascent = 0;
  int descent = 0;
  int xHeight = 0;
};
FontMetrics GetFontMetrics(const Win32Font* font, double size);

// The offset of the drop shadow, and the room it takes on the right and below.
inline constexpr int ShadowOffset = 2;

// The text's size without rendering it: the run's size, plus the shadow offset when the text is not
// empty (an empty text measures width 0 and the face's line height).
std::pair<int, int> MeasureText(const Win32Font* font, const std::string& text, double size);

// Draws the text with its top-left at (x, y): colours are 0xAARRGGBB whose alpha only switches drawing
// on; the shadow is black, offset by ShadowOffset. A text that starts at a negative coordinate or does
// not fit inside the surface with its shadow offset is not drawn at all (texts are never cut). With
// `underline`, the highlighted part (a hotkey's letter) is underlined in its colour, just below the
// baseline.
void DrawTextWithFont(Window::Surface& target, const Win32Font* font, const std::string& text, double size, int x,
                      int y, std::uint32_t colour, std::uint32_t highlightColour, bool shadow, bool underline = false);

}  // namespace Kestrune::Installer
