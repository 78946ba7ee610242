#include "Installer/Source/Window/Fonts/Fonts.h"

#include <ft2build.h>
#include <freetype/freetype.h>
#include <fontconfig/fontconfig.h>
// After fontconfig.h, whose declarations it uses.
#include <fontconfig/fcfreetype.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

std::unique_ptr<Win32Font> MakeFont(void* face, std::vector<std::uint8_t> bytes);

namespace {

// Texts are rendered at this many times their size, then reduced.
constexpr int Oversampling = 4;
// The most a face's line height, or one glyph's advance, may measure in ems; real faces stay near 1.
constexpr long MostEmsPerGlyph = 8;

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
  const Win32Font* font = nullptr;  // the primary face; others stand in for the glyphs it lacks
  int pixels = 0;
  std::u32string text;  // without the '|' characters
  int width = 0;        // both rounded up to a multiple of the oversampling
  int height = 0;
  int ascent = 0;
  int partOneWidth = 0;  // before the first '|'
  int partTwoWidth = 0;  // between the first and the second '|'
};

// The face that draws the character, sized to the pixels, with its glyph loaded: the one
// GetFontForCodePoint gives, else the primary font (its .notdef); null when the glyph cannot be loaded.
FT_Face LoadGlyph(const Win32Font* primary, char32_t c, int pixels, FT_Int32 flags) {
  const Win32Font* font = GetFontForCodePoint(primary, c);
  const auto face = static_cast<FT_Face>((font != nullptr ? font : primary)->Face());
  if (face->size->metrics.y_ppem != pixels && FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) != 0) {
    return nullptr;
  }
  return FT_Load_Char(face, c, flags) == 0 ? face : nullptr;
}

// The advance of the text in 26.6 fixed point.
long Advance(const Win32Font* primary, const std::u32string& text, int pixels) {
  long width = 0;
  for (char32_t c : text) {
    if (FT_Face face = LoadGlyph(primary, c, pixels, FT_LOAD_DEFAULT | FT_LOAD_NO_HINTING))
      width += face->glyph->advance.x;
  }
  return width;
}

bool MakeLayout(const Win32Font* font, const std::string& utf8, double size, TextLayout* layout) {
  const auto face = static_cast<FT_Face>(font->Face());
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
  // A damaged or hostile face may claim a line of negative or enormous height (a descender above its
  // ascender) or advances that add up to miles: its texts are not sized from such numbers.
  const long lineHeight = (face->size->metrics.ascender - face->size->metrics.descender) >> 6;
  const long advance = (Advance(font, layout->text, pixels) + 63) >> 6;
  const long mostPerGlyph = static_cast<long>(pixels) * MostEmsPerGlyph;
  if (lineHeight <= 0 || lineHeight > mostPerGlyph || advance < 0 ||
      advance > mostPerGlyph * static_cast<long>(layout->text.size() + 1)) {
    return false;
  }
  layout->font = font;
  layout->pixels = pixels;
  layout->ascent = static_cast<int>(face->size->metrics.ascender >> 6);
  // The whole text rounds up and its parts down, so the parts never reach past the text.
  layout->height = RoundUpToOversampling(lineHeight);
  layout->width = RoundUpToOversampling(advance);
  layout->partOneWidth = static_cast<int>(std::clamp<long>(Advance(font, parts[0], pixels) >> 6, 0, advance));
  layout->partTwoWidth =
      static_cast<int>(std::clamp<long>(Advance(font, parts[1], pixels) >> 6, 0, advance - layout->partOneWidth));
  return true;
}

// Draws the text in black and white at the oversampled size, then counts the inked pixels of every
// 4 x 4 block: 16 give coverage 255, 8 give 127, 1 gives 15.
void RenderGlyphRun(const TextLayout& layout, GlyphRun* run) {
  std::vector<std::uint8_t> ink(static_cast<std::size_t>(layout.width) * layout.height, 0);
  long penX = 0;  // 26.6
  for (char32_t c : layout.text) {
    const FT_Face face = LoadGlyph(layout.font, c, layout.pixels,
                                   FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME | FT_LOAD_NO_HINTING);
    if (face == nullptr) continue;
    const FT_GlyphSlot glyph = face->glyph;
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

// The faces fontconfig names (a file and a face index in it), the default face chosen for the text
// language and the faces found for missing glyphs. The fontconfig configuration is the lookup's own and
// goes with it: the process keeps nothing of fontconfig's once the font cache is released.
class FaceLookup {
 public:
  ~FaceLookup() {
    if (config_ != nullptr) FcConfigDestroy(config_);
  }

  const std::string& Language() const { return language_; }
  // A new language forgets the choices made for the old one; the faces loaded stay.
  void SetLanguage(std::string language) {
    language_ = std::move(language);
    defaultFont_.reset();
    fallbacks_.clear();
    unmatched_.clear();
  }

  InstallerData* Data() const { return data_; }
  // Other installer data may hold another default face: the default is chosen again.
  void SetData(InstallerData* data) {
    data_ = data;
    defaultFont_.reset();
  }

  const Win32Font* DefaultFont() {
    if (!defaultFont_) defaultFont_ = ChooseDefaultFont();
    return *defaultFont_;
  }

  // The system's best face for a fontconfig name ("DejaVu Sans:weight=bold").
  const Win32Font* MatchedFace(const std::string& name) {
    return BestFace(FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str())), nullptr);
  }

  // The stand-in for a glyph the fonts before it lack: the faces already found for its block first.
  const Win32Font* FallbackFor(char32_t c) {
    std::vector<const Win32Font*>& block = fallbacks_[c / FallbackBlockSize];
    for (const Win32Font* face : block) {
      if (face->HasGlyph(c)) return face;
    }
    if (unmatched_.count(c) != 0) return nullptr;
    const Win32Font* found = FindFaceWith(c);
    if (found != nullptr) {
      block.push_back(found);
    } else {
      unmatched_.insert(c);
    }
    return found;
  }

 private:
  static constexpr char32_t FallbackBlockSize = 256;

  FcConfig* Config() {
    if (config_ == nullptr) config_ = FcInitLoadConfigAndFonts();
    return config_;
  }

  // The face at the file and index, loaded once.
  const Win32Font* SystemFace(const FcChar8* file, int index) {
    auto [entry, made] = systemFaces_.try_emplace({reinterpret_cast<const char*>(file), index});
    if (made) {
      FT_Face face = nullptr;
      if (FreeType() != nullptr && FT_New_Face(FreeType(), entry->first.first.c_str(), index, &face) == 0) {
        entry->second = MakeFont(face, {});
      }
    }
    return entry->second.get();
  }
  const Win32Font* SystemFace(FcPattern* font) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
    if (FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    return SystemFace(file, index);
  }

  // The pattern with the configuration's and the default substitutions, as fontconfig matches it.
  FcPattern* Prepared(FcPattern* pattern) {
    FcConfigSubstitute(Config(), pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
  }

  // The system's best face for the pattern (which it consumes), when it has the language's letters.
  const Win32Font* BestFace(FcPattern* pattern, const char* language) {
    if (pattern == nullptr || Config() == nullptr) return nullptr;
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(Config(), Prepared(pattern), &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return nullptr;
    FcLangSet* languages = nullptr;
    const bool speaks =
        language == nullptr ||
        (FcPatternGetLangSet(match, FC_LANG, 0, &languages) == FcResultMatch &&
         FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>(language)) != FcLangDifferentLang);
    const Win32Font* face = speaks ? SystemFace(match) : nullptr;
    FcPatternDestroy(match);
    return face;
  }

  // Whether the face has the language's letters, by fontconfig's account of the face.
  bool Speaks(const Win32Font* font) {
    FcPattern* query =
        FcFreeTypeQueryFace(static_cast<FT_Face>(font->Face()), reinterpret_cast<const FcChar8*>(""), 0, nullptr);
    if (query == nullptr) return false;
    FcLangSet* languages = nullptr;
    const bool speaks =
        FcPatternGetLangSet(query, FC_LANG, 0, &languages) == FcResultMatch &&
        FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>(language_.c_str())) != FcLangDifferentLang;
    FcPatternDestroy(query);
    return speaks;
  }

  // DejaVu Sans of the installer data, else the system's, for a language whose letters it has; else
  // the system's sans-serif face for the language, and DejaVu Sans when there is none.
  const Win32Font* ChooseDefaultFont() {
    const Win32Font* latin = data_ != nullptr ? GetCachedFont(*data_, DefaultFontFile) : nullptr;
    if (latin == nullptr) latin = BestFace(FcNameParse(reinterpret_cast<const FcChar8*>(DefaultFaceName)), nullptr);
    if (latin != nullptr && Speaks(latin)) return latin;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (pattern != nullptr) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language_.c_str()));
    const Win32Font* own = BestFace(pattern, language_.c_str());
    return own != nullptr ? own : latin;
  }

  // The first installed outline face in fontconfig's order for the language that has the character.
  const Win32Font* FindFaceWith(char32_t c) {
    if (Config() == nullptr) return nullptr;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (pattern == nullptr) return nullptr;
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language_.c_str()));
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    FcResult result = FcResultNoMatch;
    FcFontSet* sorted = FcFontSort(Config(), Prepared(pattern), FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    const Win32Font* found = nullptr;
    for (int i = 0; sorted != nullptr && i < sorted->nfont && found == nullptr; ++i) {
      FcPattern* font = sorted->fonts[i];
      FcCharSet* characters = nullptr;
      FcBool outline = FcFalse;
      FcBool colour = FcFalse;
      if (FcPatternGetCharSet(font, FC_CHARSET, 0, &characters) != FcResultMatch ||
          FcCharSetHasChar(characters, c) == FcFalse ||
          FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || outline == FcFalse ||
          (FcPatternGetBool(font, FC_COLOR, 0, &colour) == FcResultMatch && colour == FcTrue)) {
        continue;  // monochrome rendering needs outlines
      }
      const Win32Font* face = SystemFace(font);
      if (face != nullptr && face->HasGlyph(c)) found = face;
    }
    if (sorted != nullptr) FcFontSetDestroy(sorted);
    return found;
  }

  FcConfig* config_ = nullptr;
  std::string language_ = "en";
  InstallerData* data_ = nullptr;
  std::map<std::pair<std::string, int>, std::unique_ptr<Win32Font>> systemFaces_;
  std::optional<const Win32Font*> defaultFont_;
  std::map<char32_t, std::vector<const Win32Font*>> fallbacks_;  // by block
  std::set<char32_t> unmatched_;                                 // no installed face has them
};

std::unique_ptr<FaceLookup>& Lookup() {
  static std::unique_ptr<FaceLookup> lookup;
  if (lookup == nullptr) lookup = std::make_unique<FaceLookup>();
  return lookup;
}

// Fontconfig's name of the language of a product-data code: "koKR" is "ko", "zhTW" "zh-tw"; English for
// anything else.
std::string FontconfigLanguage(const std::string& code) {
  const auto isLetter = [](char c, char first, char last) { return c >= first && c <= last; };
  const bool plain = (code.size() == 2 || code.size() == 4) && isLetter(code[0], 'a', 'z') &&
                     isLetter(code[1], 'a', 'z') &&
                     (code.size() == 2 || (isLetter(code[2], 'A', 'Z') && isLetter(code[3], 'A', 'Z')));
  if (!plain) return "en";
  const std::string locale = code.size() == 2 ? code : code.substr(0, 2) + "_" + code.substr(2);
  FcChar8* normal = FcLangNormalize(reinterpret_cast<const FcChar8*>(locale.c_str()));
  if (normal == nullptr) return "en";
  std::string language = reinterpret_cast<const char*>(normal);
  FcStrFree(normal);
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

const Win32Font* UsableFont(const Win32Font* font) { return font != nullptr ? font : Lookup()->DefaultFont(); }

}  // namespace

Win32Font::~Win32Font() { FT_Done_Face(static_cast<FT_Face>(face_)); }

bool Win32Font::HasGlyph(char32_t codePoint) const {
  return FT_Get_Char_Index(static_cast<FT_Face>(face_), codePoint) != 0;
}

// A font of the face (which it owns from now on) and the bytes it reads in place; null for a face that
// draws nothing (probed with "test" at 12 pixels).
std::unique_ptr<Win32Font> MakeFont(void* face, std::vector<std::uint8_t> bytes) {
  const auto freeType = static_cast<FT_Face>(face);
  std::unique_ptr<Win32Font> font(new Win32Font(freeType->family_name != nullptr ? freeType->family_name : "",
                                                freeType->style_name != nullptr ? freeType->style_name : "", face,
                                                std::move(bytes)));
  if (font->FaceName().empty() || FT_Set_Pixel_Sizes(freeType, 0, 12) != 0) return nullptr;
  long width = 0;
  for (char32_t c : std::u32string(U"test")) {
    if (FT_Load_Char(freeType, c, FT_LOAD_DEFAULT | FT_LOAD_NO_HINTING) == 0) width += freeType->glyph->advance.x;
  }
  return width != 0 ? std::move(font) : nullptr;
}

std::unique_ptr<Win32Font> LoadPrivateFont(const std::string& path) {
  String::DynamicBuffer file;
  if (path.empty() || FreeType() == nullptr || LoadDiskFile(path, file).GetLevel() >= StatusError) return nullptr;
  // The face reads the bytes in place, so the font keeps them.
  std::vector<std::uint8_t> bytes(file.Data(), file.Data() + file.Capacity());
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(FreeType(), bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) return nullptr;
  return MakeFont(face, std::move(bytes));
}

const Win32Font* GetCachedFont(InstallerData& data, const std::string& name) {
  auto [entry, made] = FontCache().try_emplace(name);
  if (made) entry->second = LoadPrivateFont(LocateDataFile(data, name));
  return entry->second.get();
}

void ReleaseFontCache() {
  ClearGlyphRunCache();
  Lookup().reset();
  FontCache().clear();
}

void SetTextLanguage(const std::string& languageCode) {
  std::string language = FontconfigLanguage(languageCode);
  if (language == Lookup()->Language()) return;
  ClearGlyphRunCache();
  Lookup()->SetLanguage(std::move(language));
}

void SetTextData(InstallerData* data) {
  if (data == Lookup()->Data()) return;
  ClearGlyphRunCache();
  Lookup()->SetData(data);
}

const Win32Font* GetDefaultFont() { return Lookup()->DefaultFont(); }

const Win32Font* GetSystemFont(const std::string& family, bool bold, bool italic) {
  // The family is one name: fontconfig's separators in it are escaped.
  std::string pattern;
  for (char c : family) {
    if (c == '-' || c == ':' || c == ',' || c == '=' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += std::string(bold ? ":weight=bold" : "") + (italic ? ":slant=italic" : "");
  return Lookup()->MatchedFace(pattern);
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

const Win32Font* GetFontForCodePoint(const Win32Font* font, char32_t codePoint) {
  const Win32Font* primary = UsableFont(font);
  if (primary == nullptr) return nullptr;
  if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0) || primary->HasGlyph(codePoint)) return primary;
  const Win32Font* standIn = GetDefaultFont();
  if (standIn != nullptr && standIn != primary && standIn->HasGlyph(codePoint)) return standIn;
  return Lookup()->FallbackFor(codePoint);
}

const std::string& GetFontFaceName(const Win32Font* font) {
  static const NoDestructor<std::string> defaultFace(DefaultFaceName);
  if (font == nullptr) font = GetDefaultFont();
  return font != nullptr ? font->FaceName() : *defaultFace;
}

const GlyphRun* GetGlyphRun(const Win32Font* font, const std::string& text, double size, bool render) {
  // The key is built in one kept buffer, so that drawing a cached text allocates nothing.
  static NoDestructor<std::string> kept;
  std::string& key = *kept;
  char number[32];
  std::snprintf(number, sizeof number, "%g", size);
  // The style is part of the key: the bold face of a family never shares the regular face's texts.
  key.assign(GetFontFaceName(font)).append("/").append(font != nullptr ? font->StyleName() : "");
  key.append("/").append(number).append("/").append(text);
  auto found = GlyphRunCache().find(key);
  if (found != GlyphRunCache().end() && (!render || found->second.coverage != nullptr)) return &found->second;
  const Win32Font* usable = UsableFont(font);
  TextLayout layout;
  if (usable != nullptr && !MakeLayout(usable, text, size, &layout)) {
    // A face whose measures cannot be used gives way to the default face, as a missing one does.
    layout = TextLayout();
    usable = usable != GetDefaultFont() ? GetDefaultFont() : nullptr;
    if (usable != nullptr && !MakeLayout(usable, text, size, &layout)) usable = nullptr;
  }
  if (usable == nullptr) return nullptr;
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
                      int y, std::uint32_t colour, std::uint32_t highlightColour, bool shadow, bool underline) {
  const GlyphRun* run = GetGlyphRun(font, text, size, true);
  if (run == nullptr || x < 0 || y < 0) return;
  if (x + run->width + ShadowOffset >= target.Width() || y + run->height + ShadowOffset >= target.Height()) return;
  // The underline: one full row under the highlighted part, a pixel below the baseline.
  const int lineWidth = underline ? run->highlightEnd - run->highlightStart : 0;
  const int lineRow = std::min(GetFontMetrics(font, size).ascent + 1, run->height - 1);
  const std::vector<std::uint8_t> line(static_cast<std::size_t>(std::max(lineWidth, 0)), 0xFF);
  if (shadow) {
    target.BlendCoverage(run->coverage.get(), run->width, run->height, x + ShadowOffset, y + ShadowOffset,
                         {colour & 0xFF000000u});
    if (lineWidth > 0) {
      target.BlendCoverage(line.data(), lineWidth, 1, x + run->highlightStart + ShadowOffset,
                           y + lineRow + ShadowOffset, {colour & 0xFF000000u});
    }
  }
  target.BlendCoverage(run->coverage.get(), run->width, run->height, x, y,
                       {colour, highlightColour, run->highlightStart, run->highlightEnd});
  if (lineWidth > 0)
    target.BlendCoverage(line.data(), lineWidth, 1, x + run->highlightStart, y + lineRow, {highlightColour});
}

}  // namespace Kestrune::Installer
