#include "Installer/Source/Window/Fonts/Fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"

namespace Kestrune::Installer {

namespace {

// Texts are rendered at this many times their size, then reduced.
constexpr int Oversampling = 4;

FT_Library FreeType() {
  static FT_Library library = [] {
    FT_Library made = nullptr;
    return FT_Init_FreeType(&made) == 0 ? made : nullptr;
  }();
  return library;
}

ResourceCache<std::unique_ptr<Win32Font>>& FontCache() {
  static ResourceCache<std::unique_ptr<Win32Font>> cache;
  return cache;
}

std::map<std::string, GlyphRun>& GlyphRunCache() {
  static std::map<std::string, GlyphRun> cache;
  return cache;
}

// The code points of UTF-8 text; a byte that starts no valid sequence stands for U+FFFD.
std::u32string DecodeUtf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    out.push_back(valid ? code : U'\uFFFD');
    i += valid ? length : 1;
  }
  return out;
}

constexpr int RoundUpToOversampling(long value) {
  return static_cast<int>((value + Oversampling - 1) / Oversampling * Oversampling);
}

// A text laid out at the oversampled size.
struct TextLayout {
  FT_Face face = nullptr;
  std::u32string text;  // without the '|' characters
  int width = 0;        // both rounded up to a multiple of the oversampling
  int height = 0;
  int ascent = 0;
  int partOneWidth = 0;  // before the first '|'
  int partTwoWidth = 0;  // between the first and the second '|'
};

// The advance of the text in 26.6 fixed point.
long Advance(FT_Face face, const std::u32string& text) {
  long width = 0;
  for (char32_t c : text) {
    if (FT_Load_Char(face, c, FT_LOAD_DEFAULT | FT_LOAD_NO_HINTING) == 0) width += face->glyph->advance.x;
  }
  return width;
}

bool MakeLayout(FT_Face face, const std::string& utf8, double size, TextLayout* layout) {
  const int pixels = static_cast<int>(size * Oversampling);
  if (pixels <= 0 || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) != 0) return false;
  const std::u32string all = DecodeUtf8(utf8);
  std::u32string parts[2];
  int part = 0;
  for (char32_t c : all) {
    if (c == U'|') {
      ++part;
    } else {
      layout->text.push_back(c);
      if (part < 2) parts[part].push_back(c);
    }
  }
  layout->face = face;
  layout->ascent = static_cast<int>(face->size->metrics.ascender >> 6);
  // The whole text rounds up and its parts down, so the parts never reach past the text.
  layout->width = RoundUpToOversampling((Advance(face, layout->text) + 63) >> 6);
  layout->height = RoundUpToOversampling((face->size->metrics.ascender - face->size->metrics.descender) >> 6);
  layout->partOneWidth = static_cast<int>(Advance(face, parts[0]) >> 6);
  layout->partTwoWidth = static_cast<int>(Advance(face, parts[1]) >> 6);
  return true;
}

// Draws the text in black and white at the oversampled size, then counts the inked pixels of every
// 4 x 4 block: 16 give coverage 255, 8 give 127, 1 gives 15.
void RenderGlyphRun(const TextLayout& layout, GlyphRun* run) {
  std::vector<std::uint8_t> ink(static_cast<std::size_t>(layout.width) * layout.height, 0);
  long penX = 0;  // 26.6
  for (char32_t c : layout.text) {
    if (FT_Load_Char(layout.face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME | FT_LOAD_NO_HINTING) != 0) {
      continue;
    }
    const FT_GlyphSlot glyph = layout.face->glyph;
    const FT_Bitmap& bitmap = glyph->bitmap;
    const int left = static_cast<int>((penX + 32) >> 6) + glyph->bitmap_left;
    const int top = layout.ascent - glyph->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int y = top + static_cast<int>(row);
      if (y < 0 || y >= layout.height) continue;
      const unsigned char* bits = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
      for (unsigned column = 0; column < bitmap.width; ++column) {
        const int x = left + static_cast<int>(column);
        if (x >= 0 && x < layout.width && (bits[column / 8] >> (7 - column % 8) & 1) != 0) {
          ink[static_cast<std::size_t>(y) * layout.width + x] = 1;
        }
      }
    }
    penX += glyph->advance.x;
  }
  run->coverage = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(run->width) * run->height);
  for (int y = 0; y < run->height; ++y) {
    for (int x = 0; x < run->width; ++x) {
      int count = 0;
      for (int dy = 0; dy < Oversampling; ++dy) {
        const std::uint8_t* row = ink.data() + static_cast<std::size_t>(y * Oversampling + dy) * layout.width;
        for (int dx = 0; dx < Oversampling; ++dx) count += row[x * Oversampling + dx];
      }
      run->coverage[static_cast<std::size_t>(y) * run->width + x] = static_cast<std::uint8_t>(count * 255 >> 4);
    }
  }
}

// The file of the system's best face for a fontconfig pattern ("DejaVu Sans:bold"; fontconfig's match);
// empty without one. The configuration is the look-up's own and goes with it: the process keeps nothing
// of fontconfig's.
std::string SystemFontPath(const std::string& name) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  std::string path;
  if (FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()))) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcChar8* file = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      path = reinterpret_cast<const char*>(file);
    }
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return path;
}

// Empty until looked for; then the system's face, or null when it has none.
std::optional<std::unique_ptr<Win32Font>>& SystemDefaultFont() {
  static std::optional<std::unique_ptr<Win32Font>> font;
  return font;
}

// The face of texts without a font: the installer data's default face, else the system's face of the
// same family, so that a box saying the installer data is missing still has words.
const Win32Font* DefaultFont() {
  if (const Win32Font* data = GetCachedFont(DefaultFontFile)) return data;
  std::optional<std::unique_ptr<Win32Font>>& system = SystemDefaultFont();
  if (!system) system = LoadPrivateFont(SystemFontPath(DefaultFaceName));
  return system->get();
}

const Win32Font* UsableFont(const Win32Font* font) { return font != nullptr ? font : DefaultFont(); }

}  // namespace

Win32Font::~Win32Font() { FT_Done_Face(static_cast<FT_Face>(face_)); }

std::unique_ptr<Win32Font> LoadPrivateFont(const std::string& path) {
  String::DynamicBuffer file;
  if (path.empty() || FreeType() == nullptr || LoadDiskFile(path, file).GetLevel() >= StatusError) return nullptr;
  // The face reads the bytes in place, so the font keeps them.
  std::vector<std::uint8_t> bytes(file.Data(), file.Data() + file.Capacity());
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(FreeType(), bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) return nullptr;
  std::unique_ptr<Win32Font> font(new Win32Font(face->family_name != nullptr ? face->family_name : "",
                                                face->style_name != nullptr ? face->style_name : "", face,
                                                std::move(bytes)));
  // A face that draws nothing is no use: probe "test" at 12 pixels.
  if (font->FaceName().empty() || FT_Set_Pixel_Sizes(face, 0, 12) != 0 || Advance(face, U"test") == 0) return nullptr;
  return font;
}

const Win32Font* GetCachedFont(const std::string& name) {
  auto [entry, made] = FontCache().try_emplace(name);
  if (made) entry->second = LoadPrivateFont(LocateDataFile(name));
  return entry->second.get();
}

std::map<std::string, std::unique_ptr<Win32Font>>& SystemFontCache() {
  static std::map<std::string, std::unique_ptr<Win32Font>> cache;
  return cache;
}

void ReleaseFontCache() {
  ClearGlyphRunCache();
  FontCache().clear();
  SystemFontCache().clear();
  SystemDefaultFont().reset();
}

const Win32Font* GetSystemFont(const std::string& family, bool bold, bool italic) {
  // The family is one name: fontconfig's separators in it are escaped.
  std::string pattern;
  for (char c : family) {
    if (c == '-' || c == ':' || c == ',' || c == '=' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += std::string(bold ? ":weight=bold" : "") + (italic ? ":slant=italic" : "");
  auto [entry, made] = SystemFontCache().try_emplace(pattern);
  if (made) entry->second = LoadPrivateFont(SystemFontPath(pattern));
  return entry->second.get();
}

FontMetrics GetFontMetrics(const Win32Font* font, double size) {
  const Win32Font* usable = UsableFont(font);
  const GlyphRun* run = GetGlyphRun(font, "", size, false);
  if (usable == nullptr || run == nullptr) return {};
  const FT_Face face = static_cast<FT_Face>(usable->Face());
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size * Oversampling)) != 0) return {};
  FontMetrics metrics;
  metrics.height = run->height;
  metrics.ascent = static_cast<int>((face->size->metrics.ascender >> 6) / Oversampling);
  metrics.descent = metrics.height - metrics.ascent;
  metrics.xHeight = metrics.ascent / 2;
  if (FT_Load_Char(face, 'x', FT_LOAD_DEFAULT | FT_LOAD_NO_HINTING) == 0) {
    metrics.xHeight = static_cast<int>((face->glyph->metrics.height >> 6) / Oversampling);
  }
  return metrics;
}

const std::string& GetFontFaceName(const Win32Font* font) {
  static const std::string defaultFace = DefaultFaceName;
  if (font == nullptr) return defaultFace;
  return font->FaceName();
}

const GlyphRun* GetGlyphRun(const Win32Font* font, const std::string& text, double size, bool render) {
  // The key is built in one kept buffer, so that drawing a cached text allocates nothing.
  static std::string key;
  char number[32];
  std::snprintf(number, sizeof number, "%g", size);
  // The style is part of the key: the bold face of a family never shares the regular face's texts.
  key.assign(GetFontFaceName(font)).append("/").append(font != nullptr ? font->StyleName() : "");
  key.append("/").append(number).append("/").append(text);
  auto found = GlyphRunCache().find(key);
  if (found != GlyphRunCache().end() && (!render || found->second.coverage != nullptr)) return &found->second;
  const Win32Font* usable = UsableFont(font);
  TextLayout layout;
  if (usable == nullptr || !MakeLayout(static_cast<FT_Face>(usable->Face()), text, size, &layout)) return nullptr;
  if (found == GlyphRunCache().end()) {
    GlyphRun run;
    run.width = layout.width / Oversampling;
    run.height = layout.height / Oversampling;
    run.highlightStart = layout.partOneWidth / Oversampling;
    run.highlightEnd = (layout.partOneWidth + layout.partTwoWidth + Oversampling - 1) / Oversampling;
    found = GlyphRunCache().emplace(key, std::move(run)).first;
  }
  if (render && found->second.coverage == nullptr) RenderGlyphRun(layout, &found->second);
  return &found->second;
}

void ClearGlyphRunCache() { GlyphRunCache().clear(); }

std::pair<int, int> MeasureText(const Win32Font* font, const std::string& text, double size) {
  const GlyphRun* run = GetGlyphRun(font, text, size, false);
  if (run == nullptr) return {0, 0};
  const int shadow = text.empty() ? 0 : ShadowOffset;
  return {run->width + shadow, run->height + shadow};
}

void DrawTextWithFont(Window::Surface& target, const Win32Font* font, const std::string& text, double size, int x,
                      int y, std::uint32_t colour, std::uint32_t highlightColour, bool shadow) {
  const GlyphRun* run = GetGlyphRun(font, text, size, true);
  if (run == nullptr || x < 0 || y < 0) return;
  if (x + run->width + ShadowOffset >= target.Width() || y + run->height + ShadowOffset >= target.Height()) return;
  if (shadow) {
    target.BlendCoverage(run->coverage.get(), run->width, run->height, x + ShadowOffset, y + ShadowOffset,
                         {colour & 0xFF000000u});
  }
  target.BlendCoverage(run->coverage.get(), run->width, run->height, x, y,
                       {colour, highlightColour, run->highlightStart, run->highlightEnd});
}

}  // namespace Kestrune::Installer
