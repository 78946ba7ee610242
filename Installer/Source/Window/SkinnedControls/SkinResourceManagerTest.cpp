// The skin's pictures: where each name is looked for along the locale chain, how they are kept, and the
// locale codes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Window/SkinnedControls/Test/SkinArt.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinResourceManager.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::FakePictures;
using Kestrune::Installer::Testing::PngOf;
using Kestrune::Window::Surface;

namespace {

// Each case fixes which files exist and checks the exact sequence of paths asked for, so an extra
// or a missing lookup fails as well as a wrong picture.
TEST(SkinResourceManagerTest, NamesAreLookedForAlongTheLocaleChain) {
  struct Case {
    const char* defaultLocale;  // for SetLocale; null: none set
    SkinLocaleCode asked;
    std::vector<std::string> present;
    std::vector<std::string> tried;
    // The locale kept in the cached record, 0 for the file without a folder.
    SkinLocaleCode servedBy;
  };
  const std::vector<Case> cases = {
      {"enGB", 0, {}, {"enGB/bg.png", "enUS/bg.png", "bg.png"}, 0},
      {"deDE", 0, {}, {"deDE/bg.png", "bg.png"}, 0},
      {"enCN", 0, {}, {"enCN/bg.png", "zhCN/bg.png", "bg.png"}, 0},
      {"enTW", 0, {}, {"enTW/bg.png", "zhTW/bg.png", "bg.png"}, 0},
      {nullptr, 0, {}, {"enUS/bg.png", "bg.png"}, 0},
      {"", 0, {}, {"enUS/bg.png", "bg.png"}, 0},  // a missing locale name is enUS
      {"en", 0, {}, {"enUS/bg.png", "bg.png"}, 0},
      {"enGBx", 0, {"enUS/bg.png"}, {"enGB/bg.png", "enUS/bg.png"}, SkinLocaleEnUS},
      {"enGB", 0, {"enGB/bg.png", "bg.png"}, {"enGB/bg.png"}, MakeSkinLocaleCode("enGB")},
      {"enGB", MakeSkinLocaleCode("frFR"), {"bg.png"}, {"frFR/bg.png", "bg.png"}, 0},
  };
  for (const Case& c : cases) {
    // A fresh manager per case, as a picture cached by one case would hide the lookups of the
    // next.
    FakePictures pictures;
    for (const std::string& path : c.present) pictures.files[path] = PngOf(2, 2, 0xFF102030);
    CSkinResMng manager(pictures);
    if (c.defaultLocale != nullptr) manager.SetLocale(c.defaultLocale);
    const Surface* picture = manager.Load("bg.png", c.asked);
    EXPECT_EQ(pictures.asked, c.tried) << (c.defaultLocale ? c.defaultLocale : "(none)");
    // Each file listed as present lies on its case's chain, so a picture is expected whenever one
    // is listed.
    EXPECT_EQ(picture != nullptr, !c.present.empty());
    if (picture != nullptr) {
      // The search ends at the first path that exists, so the last one tried is the cache key.
      EXPECT_EQ(manager.FindCached(c.tried.back())->locale, c.servedBy);
      EXPECT_EQ(picture->Pixel(1, 1), 0xFF102030u);
    }
  }
}

// One manager goes through caching, failed decoding, an overlong path and release. The steps share
// its cache, so their order matters.
TEST(SkinResourceManagerTest, PicturesAreKeptUntilReleased) {
  FakePictures pictures;
  pictures.files["enUS/btn_ok_off.PNG"] = PngOf(3, 2, 0xFFFFFFFF);
  // The name alone rules this one out; its bytes only have to be there for the file to count as
  // found.
  pictures.files["enUS/photo.jpg"] = {0xFF, 0xD8, 0xFF};
  pictures.files["enUS/broken.png"] = {1, 2, 3};
  CSkinResMng manager(pictures);
  const Surface* first = manager.Load("btn_ok_off.PNG");  // an upper-case extension is PNG too
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Width(), 3);
  EXPECT_EQ(manager.Load("btn_ok_off.PNG"), first);
  // The second load came from the cache without asking the source.
  EXPECT_EQ(pictures.asked.size(), 1u);
  EXPECT_EQ(manager.FindCached("enUS/btn_ok_off.PNG")->loadCount, 2);

  // Pictures that do not decode give null and are asked for again next time.
  for (const char* name : {"photo.jpg", "broken.png"}) {
    pictures.asked.clear();
    EXPECT_EQ(manager.Load(name), nullptr) << name;
    EXPECT_EQ(manager.Load(name), nullptr) << name;
    // Two loads, two requests: failures are not cached. The bare name is not asked for, because
    // the file in the folder was found.
    EXPECT_EQ(pictures.asked, (std::vector<std::string>{std::string("enUS/") + name, std::string("enUS/") + name}));
  }
  // The record is a set, so both loads of photo.jpg leave a single entry.
  EXPECT_EQ(MissingStandInsRecorded().count("OleLoadPicture"), 1u);

  // A path that does not fit is not looked for, not cut.
  pictures.asked.clear();
  // 260 bytes even without a folder, one over the limit of 259, so the last step of the chain is
  // skipped too.
  EXPECT_EQ(manager.Load(std::string(256, 'x') + ".png"), nullptr);
  EXPECT_EQ(pictures.asked, std::vector<std::string>{});

  // The cache owns the surfaces, so first must not be used from here on.
  manager.ReleaseAll();
  EXPECT_EQ(manager.FindCached("enUS/btn_ok_off.PNG"), nullptr);
}

TEST(SkinResourceManagerTest, LocaleCodesAreFourCharacters) {
  EXPECT_EQ(MakeSkinLocaleCode("enUS"), SkinLocaleEnUS);
  EXPECT_EQ(SkinLocaleCodeText(SkinLocaleEnUS), "enUS");
  // Three characters are too few for a code.
  EXPECT_EQ(MakeSkinLocaleCode("enU"), 0u);
  EXPECT_EQ(RelatedSkinLocale(MakeSkinLocaleCode("enGB")), SkinLocaleEnUS);
  EXPECT_EQ(RelatedSkinLocale(MakeSkinLocaleCode("deDE")), 0u);
}

}  // namespace
