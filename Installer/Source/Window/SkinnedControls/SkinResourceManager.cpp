/*
 * Finds, decodes and keeps the skin's pictures by name and locale. Load tries the locale's folder,
 * then its related locale's, then the bare name, and stops at the first path that exists. LoadPath
 * serves one path from the byPath_ cache or through the picture source, and hands out surfaces
 * that the cache owns.
 */
#include "Installer/Source/Window/SkinnedControls/internal/SkinResourceManager.h"

#include "Installer/Source/Window/Pictures/Image.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinnedControl.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

// The longest load path, in bytes; longer ones are not looked for (never cut).
constexpr std::size_t MaxSkinPathBytes = 259;

// Compares what follows the last dot, in either case; a name without a dot is not PNG.
bool IsPngName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && String::EqualsNoCase(std::string(name.substr(dot + 1)).c_str(), "png");
}

struct RelatedLocale {
  SkinLocaleCode locale;
  SkinLocaleCode related;
};
constexpr RelatedLocale RelatedLocales[] = {
    {0x656E434E, 0x7A68434E},  // enCN -> zhCN
    {0x656E4742, 0x656E5553},  // enGB -> enUS
    {0x656E5457, 0x7A685457},  // enTW -> zhTW
};

}  // namespace

// Packs the first four characters, the first one highest: "enUS" becomes 0x656E5553. A shorter
// name gives 0, the code for no locale; characters after the fourth are ignored.
SkinLocaleCode MakeSkinLocaleCode(std::string_view name) {
  if (name.size() < 4) return 0;
  SkinLocaleCode code = 0;
  for (std::size_t i = 0; i < 4; ++i) code = code << 8 | static_cast<std::uint8_t>(name[i]);
  return code;
}

std::string SkinLocaleCodeText(SkinLocaleCode code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    if (c != '\0') text += c;
  }
  return text;
}

// 0 means there is no related locale, and Load then skips that step.
SkinLocaleCode RelatedSkinLocale(SkinLocaleCode code) {
  for (const RelatedLocale& entry : RelatedLocales) {
    if (entry.locale == code) return entry.related;
  }
  return 0;
}

bool ArchiveSkinPictures::ReadPicture(const std::string& path, std::vector<std::uint8_t>* bytes) {
  void* block = nullptr;
  std::uint32_t size = 0;
  if (archive_ == nullptr || !TFileLoadFile(archive_, path.c_str(), &block, &size, 0)) return false;
  const auto* data = static_cast<const std::uint8_t*>(block);
  bytes->assign(data, data + size);
  // The loaded block has to be freed here; bytes holds its own copy by now.
  Memory::FreeBlock(block);
  return true;
}

bool CSkinResMng::SetLocale(std::string_view text) {
  const SkinLocaleCode code = MakeSkinLocaleCode(text);
  defaultLocale_ = code != 0 ? code : SkinLocaleEnUS;
  return true;
}

const CSkinResMng::SkinBitmapRecord* CSkinResMng::FindCached(const std::string& path) const {
  const auto found = byPath_.find(path);
  return found != byPath_.end() ? found->second.get() : nullptr;
}

const Window::Surface* CSkinResMng::Load(std::string_view name, SkinLocaleCode locale, bool dib) {
  if (locale == 0) locale = defaultLocale_ != 0 ? defaultLocale_ : SkinLocaleEnUS;
  bool found = false;
  for (const SkinLocaleCode folder : {locale, RelatedSkinLocale(locale)}) {
    if (folder == 0) continue;
    const Window::Surface* picture =
        LoadPath(SkinLocaleCodeText(folder) + "/" + std::string(name), name, folder, dib, &found);
    // A picture that exists but does not decode also ends the search, with null, rather than
    // falling through to another folder.
    if (found) return picture;
  }
  return LoadPath(std::string(name), name, 0, dib, &found);
}

const Window::Surface* CSkinResMng::LoadPath(const std::string& path, std::string_view name, SkinLocaleCode locale,
                                             bool dib, bool* found) {
  *found = false;
  if (path.size() > MaxSkinPathBytes) return nullptr;
  // The path includes the folder, so one name in two locales makes two entries.
  if (auto cached = byPath_.find(path); cached != byPath_.end()) {
    *found = true;
    ++cached->second->loadCount;
    return cached->second->bitmap.get();
  }
  std::vector<std::uint8_t> bytes;
  if (!source_.ReadPicture(path, &bytes) || bytes.empty()) return nullptr;
  *found = true;
  // Other formats count as found yet give null and are not cached, so the source is asked again
  // next time.
  if (!IsPngName(name)) {
    RecordMissingStandIn("OleLoadPicture");
    return nullptr;
  }
  auto picture = std::make_unique<Window::Surface>(LoadPngBitmap(bytes.data(), bytes.size()));
  if (picture->IsEmpty()) return nullptr;
  auto record = std::make_unique<SkinBitmapRecord>();
  record->name = std::string(name);
  record->path = path;
  record->locale = locale;
  record->bitmap = std::move(picture);
  record->dib = dib;
  // Taken before the record moves into the map; the surface itself stays where it is on the heap.
  const Window::Surface* made = record->bitmap.get();
  byPath_.emplace(path, std::move(record));
  return made;
}

}  // namespace Kestrune::Installer
