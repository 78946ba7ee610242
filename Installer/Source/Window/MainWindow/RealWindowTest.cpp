// One surface (a JPEG, a PNG with alpha, an animation frame and a text) presented by the headless
// backend and by the SDL2 backend on Xvfb: the headless frame dump and a screenshot of the real window
// agree within ImageMagick's `compare -metric AE -fuzz 1%`.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Pictures/ImageCache.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/XvfbServer.h"

using namespace Kestrune::Installer;
using Kestrune::Testing::RunCommand;
using Kestrune::Window::Surface;

// The display stack SDL loads (libX11, libdbus and the input-method modules) keeps process-wide state it
// never frees; leak checks of our own code run in every other test, on the headless paths.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr int Width = 240;
constexpr int Height = 120;
// Screenshots tried before the test gives up on the window showing the surface.
constexpr int MaxTries = 100;

class NoEvents : public Kestrune::Window::WindowEvents {
 public:
  void OnClose() override {}
  void OnTimer(std::uint32_t) override {}
};

// Looks at the screen on every timer tick.
class Looking : public NoEvents {
 public:
  explicit Looking(std::function<void()> look) : look_(std::move(look)) {}
  void OnTimer(std::uint32_t) override { look_(); }

 private:
  std::function<void()> look_;
};

class RealWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("Xvfb", "import", "compare", "convert-im6.q16");
    if (!std::filesystem::exists(DejaVu)) {
      if (Kestrune::Testing::IsContinuousIntegration()) FAIL() << "missing under CI: fonts-dejavu-core";
      GTEST_SKIP() << "missing: fonts-dejavu-core";
    }
  }

  std::vector<std::uint8_t> Make(const std::string& name, const std::string& arguments) {
    const std::string path = folder_.Join(name);
    RunCommand("convert-im6.q16 " + arguments + " -strip '" + path + "'");
    return Kestrune::Testing::ReadFileBytes(path);
  }

  // The surface every backend shows.
  Surface Compose() {
    Surface surface(Width, Height);
    surface.Fill(surface.Bounds(), 0xFF202040);
    const std::vector<std::uint8_t> jpeg = Make("back.jpg", "-size 100x60 gradient:'#ffd000-#2060ff' -quality 92");
    const auto still = DecodeJPEGImage(jpeg.data(), jpeg.size());
    EXPECT_NE(still, nullptr);
    if (still) DrawImage(surface, *still, 10, 10, {0, 0, 100, 60}, 255, false);
    pngBytes_ = Make("glass.png", "-size 50x50 radial-gradient:'rgba(255,255,255,0.9)-rgba(0,255,0,0.2)'");
    MNGImage glass;
    EXPECT_TRUE(glass.Open(pngBytes_));
    DrawImage(surface, glass, 80, 40, {0, 0, 50, 50}, 200, false);
    mngBytes_ = Make("frames.mng", "-delay 10 -size 30x30 xc:'#c03030' xc:'#30c030'");
    MNGImage frames;
    EXPECT_TRUE(frames.Open(mngBytes_));
    DrawImage(surface, frames, 150, 10, {0, 0, 30, 30}, 255, false);
    const auto font = LoadPrivateFont(DejaVu);
    EXPECT_NE(font, nullptr);
    DrawTextWithFont(surface, font.get(), "Install |Dunmarrow|", 14, 10, 85, 0xFFFFFFFF, 0xFFFFC040, true);
    ClearGlyphRunCache();
    return surface;
  }

  // The number of pixels that differ by more than 1% between two pictures, as ImageMagick counts them.
  static std::string Differences(const std::string& a, const std::string& b) {
    return RunCommand("compare -metric AE -fuzz 1% '" + a + "' '" + b + "' null: 2>&1");
  }

  static constexpr char DejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  Kestrune::Testing::TemporaryFolder folder_;
  std::vector<std::uint8_t> pngBytes_;
  std::vector<std::uint8_t> mngBytes_;
};

TEST_F(RealWindowTest, HeadlessDumpAndTheRealWindowShowTheSamePixels) {
  const Surface surface = Compose();
  const std::string dumped = folder_.Join("headless.png");
  {
    auto headless = Kestrune::Window::MakeHeadlessWindowBackend();
    NoEvents events;
    Kestrune::Window::WindowOptions options;
    options.width = Width;
    options.height = Height;
    ASSERT_TRUE(headless->CreateWindow(options, &events));
    headless->Present(surface, {});
    ASSERT_TRUE(headless->DumpFrame(dumped));
    // The dump is opaque like the screen, so it compares without its alpha.
    RunCommand("convert-im6.q16 '" + dumped + "' -alpha off '" + dumped + "'");
  }

  Kestrune::Testing::XvfbServer xvfb;
  std::string whyNot;
  ASSERT_TRUE(xvfb.Start(Width + 60, Height + 40, &whyNot)) << whyNot;
  Kestrune::Testing::ScopedEnvironment display("DISPLAY", xvfb.Display());
  Kestrune::Testing::ScopedEnvironment video("SDL_VIDEODRIVER", "x11");
  auto real = Kestrune::Window::MakeSdlWindowBackend(&whyNot);
  ASSERT_NE(real, nullptr) << whyNot;
  // The window shows the surface once X has mapped it: present and look until the screen agrees.
  const std::string shot = folder_.Join("screen.png");
  std::string last;
  int tries = 0;
  Looking looking([&] {
    real->Present(surface, {});
    int x = 0, y = 0;
    real->GetPosition(&x, &y);
    RunCommand("import -display " + xvfb.Display() + " -window root -crop " + std::to_string(Width) + "x" +
               std::to_string(Height) + "+" + std::to_string(x) + "+" + std::to_string(y) + " +repage '" + shot +
               "' 2>/dev/null");
    last = Differences(dumped, shot);
    if (last == "0" || ++tries >= MaxTries) real->Quit(0);
  });
  Kestrune::Window::WindowOptions options;
  options.title = "Kestrune window test";
  options.width = Width;
  options.height = Height;
  ASSERT_TRUE(real->CreateWindow(options, &looking));
  real->Show(true);
  real->StartTimer(1, 100);
  EXPECT_EQ(real->RunMessageLoop(), 0);
  EXPECT_EQ(last, "0") << "after " << tries << " screenshots";
  real->DestroyWindow();
  real.reset();
}

}  // namespace
