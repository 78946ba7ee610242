// A page through the SDL2 backend on Xvfb, as a person meets it: the screen shows what the page view
// drew into the back buffer (ImageMagick's `compare -metric AE -fuzz 1%` finds no pixel apart), the
// pointer moved by xdotool over a link shows its hover picture, and a click on it changes the page.
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/XvfbServer.h"

using namespace Kestrune::Installer;
using Kestrune::Testing::RunCommand;

// The display stack SDL loads keeps process-wide state it never frees; our own code's leaks are checked
// by the headless tests.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

const auto* const temporaryFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new Kestrune::Installer::Testing::TemporaryFolderEnvironment);

constexpr std::uint32_t Normal = 0xFF2050A0;
constexpr std::uint32_t Over = 0xFFE0A030;
// Looks at the screen this many times, a tenth of a second apart, before a step gives up.
constexpr int MaxTries = 100;

// Runs the call on the UI thread and waits for it.
void OnUIThread(const std::function<void()>& call) {
  auto* copy = new std::function<void()>(call);
  const bool ran = CallOnUIThread(
      [](void* argument) {
        auto* function = static_cast<std::function<void()>*>(argument);
        (*function)();
      },
      copy, true);
  EXPECT_TRUE(ran);
  delete copy;
}

// True once `done` holds, asked up to MaxTries times.
bool Eventually(const std::function<bool()>& done) {
  for (int tries = 0; tries < MaxTries; ++tries) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class PageRealWindowTest : public Kestrune::Installer::Testing::PageDataSandbox {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("Xvfb", "xdotool", "import", "compare", "convert-im6.q16");
    RequireDefaultFace();
  }
};

TEST_F(PageRealWindowTest, TheScreenShowsThePageAndTheRealPointerWorksIt) {
  WritePicture("Back.png", 320, 200, [](int x, int y) { return 0xFF000000u | (x * 255 / 320) << 16 | (y * 255 / 200) << 8 | 0x40; });
  WriteSolidPicture("Normal.png", 80, 30, Normal);
  WriteSolidPicture("Over.png", 80, 30, Over);
  WritePage("Start.xml",
            "<page backdrop=\"Back.png\" title=\"Real window\">"
            "<static_text label=\"A page on the screen\" position=\"20,150\" color=\"ffffff\"/>"
            "<page_link label=\"Next\" data=\"B.xml\" position=\"40,60\" image=\"Normal.png\" image_over=\"Over.png\"/>"
            "</page>");
  WritePage("B.xml", "<page backdrop=\"Back.png\"><static_text label=\"Page B\" position=\"20,20\"/></page>");

  Kestrune::Testing::XvfbServer xvfb;
  std::string whyNot;
  ASSERT_TRUE(xvfb.Start(640, 480, &whyNot)) << whyNot;
  Kestrune::Testing::ScopedEnvironment display("DISPLAY", xvfb.Display());
  Kestrune::Testing::ScopedEnvironment video("SDL_VIDEODRIVER", "x11");
  auto real = Kestrune::Window::MakeSdlWindowBackend(&whyNot);
  ASSERT_NE(real, nullptr) << whyNot;
  Kestrune::Window::SetWindowBackend(real.get());
  PageFrontEnd frontEnd;
  InstallPageFrontEnd(frontEnd);
  ASSERT_LT(LoadPage("Start.xml").GetLevel(), StatusWarning);
  ASSERT_TRUE(GetInstallerWindow().CreateMainWindow());

  const std::string drawn = Temporary("drawn.png");
  const std::string shot = Temporary("screen.png");
  std::string differences;
  std::thread person([&] {
    int x = 0, y = 0;
    const auto screenshot = [&] {
      OnUIThread([&] { real->GetPosition(&x, &y); });
      RunCommand("import -display " + xvfb.Display() + " -window root -crop 320x200+" + std::to_string(x) + "+" +
                 std::to_string(y) + " +repage '" + shot + "' 2>/dev/null");
    };
    const auto drawnEqualsScreen = [&] {
      OnUIThread([&] { Kestrune::Window::WritePngFile(GetInstallerWindow().GetBackBuffer(), drawn); });
      RunCommand("convert-im6.q16 '" + drawn + "' -alpha off '" + drawn + "'");
      screenshot();
      differences = RunCommand("compare -metric AE -fuzz 1% '" + drawn + "' '" + shot + "' null: 2>&1");
      return differences == "0";
    };
    EXPECT_TRUE(Eventually(drawnEqualsScreen)) << differences << " pixels differ";

    RunCommand("xdotool mousemove --sync " + std::to_string(x + 45) + " " + std::to_string(y + 65));
    WidgetState state = StateNormal;
    EXPECT_TRUE(Eventually([&] {
      OnUIThread([&] { state = FindWidget("Next")->state; });
      return state == StateHovered && drawnEqualsScreen();
    })) << "state " << state << ", " << differences << " pixels differ";
    OnUIThread([&] { EXPECT_EQ(GetInstallerWindow().GetBackBuffer().Pixel(45, 65), Over); });

    RunCommand("xdotool click 1");
    std::string page;
    EXPECT_TRUE(Eventually([&] {
      OnUIThread([&] { page = CurrentPageName(); });
      return page == "B.xml";
    })) << page;
    EXPECT_TRUE(Eventually(drawnEqualsScreen)) << differences << " pixels differ on the next page";
    QuitInstaller();
  });
  EXPECT_EQ(RunMessageLoop(), 0);
  person.join();
  RemovePageFrontEnd();
  GetPageView().Clear();
  Kestrune::Window::SetWindowBackend(nullptr);
}

}  // namespace
