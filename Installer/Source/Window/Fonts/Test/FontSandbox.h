// A sandbox whose installer data holds the default face, DejaVu Sans as Debian ships it
// (fonts-dejavu-core), as the demo data does, and is the text data; the font caches are emptied when a
// test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Tests/Support/RequiredTools.h"

namespace Kestrune::Installer::Testing {

inline constexpr char SystemDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr char SystemNotoCjk[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// True when the Chinese, Japanese and Korean faces (fonts-noto-cjk) are not installed, which fails the
// test under CI: the caller skips then.
inline bool CjkFacesMissing() {
  if (std::filesystem::exists(SystemNotoCjk)) return false;
  if (Kestrune::Testing::IsContinuousIntegration()) ADD_FAILURE() << "missing under CI: fonts-noto-cjk";
  return true;
}

class FontSandbox : public LocalInstallerDataSandbox {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(SystemDejaVu)) {
      if (Kestrune::Testing::IsContinuousIntegration()) FAIL() << "missing under CI: fonts-dejavu-core";
      GTEST_SKIP() << "missing: fonts-dejavu-core";
    }
    std::filesystem::copy_file(SystemDejaVu, Temporary(DefaultFontFile));
    SetTextData(&data_);
  }
  ~FontSandbox() override {
    ReleaseFontCache();
    ClearGlyphRunCache();
    ReleaseFileDataCache();
  }
};

}  // namespace Kestrune::Installer::Testing
