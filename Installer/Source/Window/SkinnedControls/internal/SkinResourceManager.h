// CSkinResMng turns picture names ("btn_ok_over.png") into pictures for one skinned dialog. A name is
// looked for under the locale's folder first ("enGB/btn_ok_over.png"), then under the one related
// locale some locales have (enGB -> enUS, enCN -> zhCN, enTW -> zhTW), then bare. Every picture it made
// is kept, and served again for the same path, until ReleaseAll. UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

// Four characters, the first in the most significant byte: "enUS" is 0x656E5553.
using SkinLocaleCode = std::uint32_t;
constexpr SkinLocaleCode SkinLocaleEnUS = 0x656E5553;
// The code of a locale name's first four characters; 0 for a name shorter than that.
SkinLocaleCode MakeSkinLocaleCode(std::string_view name);
// The code's four characters (none for 0).
std::string SkinLocaleCodeText(SkinLocaleCode code);
// The locale tried after a locale's own pictures; 0 when it has none.
SkinLocaleCode RelatedSkinLocale(SkinLocaleCode code);

// Where skin pictures are read from.
class SkinPictureSource {
 public:
  virtual ~SkinPictureSource() = default;
  // The whole file at the path ('/' separators); false when there is none.
  virtual bool ReadPicture(const std::string& path, std::vector<std::uint8_t>* bytes) = 0;
};

// Skin pictures in an archive (which the caller keeps open).
class ArchiveSkinPictures : public SkinPictureSource {
 public:
  explicit ArchiveSkinPictures(HTARCHIVE archive) : archive_(archive) {}
  bool ReadPicture(const std::string& path, std::vector<std::uint8_t>* bytes) override;

 private:
  HTARCHIVE archive_;
};

class CSkinResMng {
 public:
  struct SkinBitmapRecord {
    std::string name;
    std::string path;
    SkinLocaleCode locale = 0;  // the locale whose folder served it; 0 for the bare name
    std::unique_ptr<Window::Surface> bitmap;
    int loadCount = 1;
    bool dib = false;
  };

  // Reads through `source`, which must outlive the manager.
  explicit CSkinResMng(SkinPictureSource& source) : source_(source) {}
  ~CSkinResMng() { ReleaseAll(); }
  CSkinResMng(const CSkinResMng&) = delete;
  CSkinResMng& operator=(const CSkinResMng&) = delete;

  // The picture of the name for the locale (0: the default locale, else enUS), owned by the manager;
  // null when no place of the chain has one that decodes. PNG pictures decode here; others would need
  // OLE's picture loader, which has no stand-in: they give null. `dib` is kept with the record.
  const Window::Surface* Load(std::string_view name, SkinLocaleCode locale = 0, bool dib = false);
  // The default locale from the text's first four characters; enUS for a shorter text.
  bool SetLocale(std::string_view text);
  void SetLocaleCode(SkinLocaleCode code) { defaultLocale_ = code; }
  SkinLocaleCode LocaleCode() const { return defaultLocale_; }
  // Forgets every picture; those handed out are gone.
  void ReleaseAll() { byPath_.clear(); }
  // The record of a load path, or null.
  const SkinBitmapRecord* FindCached(const std::string& path) const;

 private:
  // The cached picture of the path (counting the load), else the decoded file at the path (cached),
  // else null; *found tells whether the file was there at all.
  const Window::Surface* LoadPath(const std::string& path, std::string_view name, SkinLocaleCode locale, bool dib,
                                  bool* found);

  SkinPictureSource& source_;
  std::map<std::string, std::unique_ptr<SkinBitmapRecord>> byPath_;
  SkinLocaleCode defaultLocale_ = 0;
};

}  // namespace Kestrune::Installer
