// A page through the SDL2 backend on Xvfb, as a person meets it: the screen shows what the page view
// drew into the back buffer (ImageMagick's `compare -metric AE -fuzz 1%` finds no pixel apart), the
// pointer moved by xdotool over a link shows its hover picture, a click on it changes the page, and the
// window is dragged by the page's caption (the mask's drag area; the move is the window manager's, so
// openbox runs on the display).
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"
#include "Source/System/Process/ProcessPlatform.h"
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

// The screen a test's person looks at: the display, the real backend, and shots of the screen.
struct RealScreen {
  Kestrune::Testing::XvfbServer& xvfb;
  Kestrune::Window::WindowBackend& backend;
  std::string drawn;  // where the main window's back buffer is saved to be compared
  std::string shot;   // where the screen is shot
  std::string differences;

  // The main window's top-left on the screen.
  void WindowPosition(int* x, int* y) {
    OnUIThread([&] { backend.GetPosition(x, y); });
  }
  // Saves the screen's part at (x, y) of the size to `path`.
  void Shoot(const std::string& path, int x, int y, int width, int height) {
    RunCommand("import -display " + xvfb.Display() + " -window root -crop " + std::to_string(width) + "x" +
               std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) + " +repage '" + path +
               "' 2>/dev/null");
  }
  // True when the pictures agree (colours within 1 %), else false with the count in `differences`.
  bool Agree(const std::string& one, const std::string& other) {
    differences = RunCommand("compare -metric AE -fuzz 1% '" + one + "' '" + other + "' null: 2>&1");
    return differences == "0";
  }
  // True when the screen shows what the page view drew into the main window's back buffer (only its top
  // `rows` rows, when given).
  bool DrawnEqualsScreen(int rows = 0) {
    int x = 0, y = 0;
    int width = 0, height = 0;
    OnUIThread([&] {
      const Kestrune::Window::Surface& back = GetInstallerWindow().GetBackBuffer();
      Kestrune::Window::WritePngFile(back, drawn);
      width = back.Width();
      height = rows > 0 ? rows : back.Height();
    });
    RunCommand("convert-im6.q16 '" + drawn + "' -alpha off -crop " + std::to_string(width) + "x" +
               std::to_string(height) + "+0+0 +repage '" + drawn + "'");
    WindowPosition(&x, &y);
    Shoot(shot, x, y, width, height);
    return Agree(drawn, shot);
  }
};

class PageRealWindowTest : public Kestrune::Installer::Testing::PageDataSandbox {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("Xvfb", "xdotool", "openbox", "import", "compare", "convert-im6.q16");
    RequireDefaultFace();
  }

  // Shows `page` in the main window on a screen of its own through the SDL2 backend and runs the
  // person's steps on a thread of their own while the UI thread runs the message loop; the steps end it
  // (the window's closing steps run again for each window made, so the cases share one process).
  void RunOnScreen(const char* page, const std::function<void(RealScreen&)>& steps) {
    Kestrune::Testing::XvfbServer xvfb;
    std::string whyNot;
    ASSERT_TRUE(xvfb.Start(640, 480, &whyNot)) << whyNot;
    Kestrune::Testing::ScopedEnvironment display("DISPLAY", xvfb.Display());
    Kestrune::Testing::ScopedEnvironment video("SDL_VIDEODRIVER", "x11");
    auto real = Kestrune::Window::MakeSdlWindowBackend(&whyNot);
    ASSERT_NE(real, nullptr) << whyNot;
    Kestrune::Window::SetWindowBackend(real.get());
    PageFrontEnd frontEnd(own_.host);
    InstallPageFrontEnd(frontEnd);
    ASSERT_LT(LoadPage(View(), page).GetLevel(), StatusWarning);
    ASSERT_TRUE(own_.host.MainWindow().CreateMainWindow(
        {*real, own_.host.ProductData(), own_.host.PageConditions(), own_.objects.installerData}));
    RealScreen screen{xvfb, *real, Temporary("drawn.png"), Temporary("screen.png"), {}};
    std::thread person([&] {
      steps(screen);
      QuitInstaller();
    });
    EXPECT_EQ(RunMessageLoop(*real), 0);
    person.join();
    RemovePageFrontEnd(frontEnd);
    View().Clear();
    Kestrune::Window::SetWindowBackend(nullptr);
  }
  PageView& View() { return own_.host.Page(); }
  std::string CurrentPageName() { return Kestrune::Installer::Testing::ShownPageName(View()); }
  Widget* FindWidget(const std::string& label) { return Kestrune::Installer::Testing::FindShownWidget(View(), label); }

  // The test's own objects and the page host over them; they go before the sandbox.
  Kestrune::Installer::Testing::OwnPageObjects own_{MakeProcessObjects(), data_};
};

TEST_F(PageRealWindowTest, TheScreenShowsThePageAndTheRealPointerWorksIt) {
  WritePicture("Back.png", 320, 200,
               [](int x, int y) { return 0xFF000000u | (x * 255 / 320) << 16 | (y * 255 / 200) << 8 | 0x40; });
  WriteSolidPicture("Normal.png", 80, 30, Normal);
  WriteSolidPicture("Over.png", 80, 30, Over);
  WritePicture("Mask.png", 320, 200, [](int, int y) { return y < 20 ? 0xFFFF00FFu : 0xFF000000u; });
  WritePage("Start.xml",
            "<page backdrop=\"Back.png\" title=\"Real window\"><mask image=\"Mask.png\" hitvalue=\"ffff00ff\"/>"
            "<static_text label=\"A page on the screen\" position=\"20,150\" color=\"ffffff\"/>"
            "<page_link label=\"Next\" data=\"B.xml\" position=\"40,60\" image=\"Normal.png\" image_over=\"Over.png\"/>"
            "</page>");
  WritePage("B.xml", "<page backdrop=\"Back.png\"><static_text label=\"Page B\" position=\"20,20\"/></page>");

  std::string windowManager;
  RunOnScreen("Start.xml", [&](RealScreen& screen) {
    int x = 0, y = 0;
    EXPECT_TRUE(Eventually([&] { return screen.DrawnEqualsScreen(); })) << screen.differences << " pixels differ";

    screen.WindowPosition(&x, &y);
    RunCommand("timeout 10 xdotool mousemove " + std::to_string(x + 45) + " " + std::to_string(y + 65));
    WidgetState state = StateNormal;
    EXPECT_TRUE(Eventually([&] {
      OnUIThread([&] { state = FindWidget("Next")->state; });
      return state == StateHovered && screen.DrawnEqualsScreen();
    })) << "state "
        << state << ", " << screen.differences << " pixels differ";
    OnUIThread([&] { EXPECT_EQ(own_.host.MainWindow().GetBackBuffer().Pixel(45, 65), Over); });

    RunCommand("timeout 10 xdotool click 1");
    std::string page;
    EXPECT_TRUE(Eventually([&] {
      OnUIThread([&] { page = CurrentPageName(); });
      return page == "B.xml";
    })) << page;
    EXPECT_TRUE(Eventually([&] { return screen.DrawnEqualsScreen(); }))
        << screen.differences << " pixels differ on the next page";

    // B.xml has no mask: the caption is the next page's, so go back to the page with one.
    OnUIThread([&] { ASSERT_LT(LoadPage(View(), "Start.xml").GetLevel(), StatusWarning); });
    int startX = 0, startY = 0;
    // Where the X server has the window now (the backend learns of a move only once it ended).
    const auto onScreen = [&](int* screenX, int* screenY) {
      const std::string shell =
          RunCommand("timeout 10 xdotool search --name '^Real window$' getwindowgeometry --shell 2>/dev/null");
      return std::sscanf(shell.c_str(), "WINDOW=%*d X=%d Y=%d", screenX, screenY) == 2;
    };
    // Presses by the page at (fromX, fromY), moves the pointer 40 right and 30 down, holds the button
    // until the window is there (the window manager takes the move over only once the page asked it to,
    // so the pointer goes on moving by a pixel until then) and lets go: true when the window followed.
    const auto drag = [&](int fromX, int fromY) {
      screen.WindowPosition(&startX, &startY);
      const std::string from = std::to_string(startX + fromX) + " " + std::to_string(startY + fromY);
      const int toX = startX + fromX + 40, toY = startY + fromY + 30;
      RunCommand("timeout 10 xdotool mousemove " + from + " mousedown 1");
      bool there = false;
      for (int tries = 0; tries < 20 && !there; ++tries) {
        RunCommand("timeout 10 xdotool mousemove " + std::to_string(toX - 1) + " " + std::to_string(toY) +
                   " mousemove " + std::to_string(toX) + " " + std::to_string(toY));
        there = onScreen(&x, &y) && x == startX + 40 && y == startY + 30;
        if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      RunCommand("timeout 10 xdotool mouseup 1");
      return there && Eventually([&] {
               screen.WindowPosition(&x, &y);
               return x == startX + 40 && y == startY + 30;
             });
    };
    // The window manager starts once the window shows (one starting while a window maps can lose the
    // map); by its caption the window then follows the pointer, below the caption it stays.
    windowManager = RunCommand("openbox >/dev/null 2>&1 & echo $!");
    ASSERT_TRUE(Eventually([] {
      return RunCommand("timeout 10 xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    })) << "openbox did not start";
    bool followed = false;
    for (int tries = 0; tries < 5 && !followed; ++tries) followed = drag(150, 10);
    EXPECT_TRUE(followed) << "from " << startX << "," << startY << " to " << x << "," << y;
    EXPECT_FALSE(drag(150, 100)) << "moved from " << startX << "," << startY << " to " << x << "," << y;
  });
  if (!windowManager.empty()) RunCommand("kill " + windowManager);
}

// What an unseen window costs: a page that fades on and on presents frame after frame while it is seen,
// nothing while it is minimised (the window manager's iconic state) or fully covered by another window,
// and the page as it is now once it is seen again; a page where nothing changes presents nothing.
TEST_F(PageRealWindowTest, AMinimisedOrCoveredWindowPresentsNothing) {
  constexpr int PulseTop = 60;  // the fading link's top row; the rows above it stand still
  WritePicture("Back.png", 320, 200,
               [](int x, int y) { return 0xFF000000u | (x * 255 / 320) << 16 | (y * 255 / 200) << 8 | 0x40; });
  WriteSolidPicture("Normal.png", 80, 30, Normal);
  WritePage("Pulse.xml",
            "<page backdrop=\"Back.png\" title=\"Pulsing page\">"
            "<page_link label=\"Pulse\" position=\"40," +
                std::to_string(PulseTop) +
                "\" image=\"Normal.png\" fade=\"0,1,0,1\" fade_loop=\"true\"/>"
                "</page>");
  WritePage("Still.xml", "<page backdrop=\"Back.png\"><static_text label=\"Still\" position=\"20,20\"/></page>");
  std::string windowManager;
  RunOnScreen("Pulse.xml", [&](RealScreen& screen) {
    std::uint64_t presents = 0;
    bool visible = false;
    const auto look = [&] {
      OnUIThread([&] {
        presents = screen.backend.GetPresentCount();
        visible = screen.backend.IsVisible();
      });
    };
    // True once the window presented `more` frames after the count it had when asked first.
    const auto presenting = [&](std::uint64_t more) {
      look();
      const std::uint64_t from = presents;
      return Eventually([&] {
        look();
        return presents >= from + more;
      });
    };
    // The count stands still over half a second of frames (30 of them).
    const auto still = [&] {
      look();
      const std::uint64_t from = presents;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      look();
      return presents == from;
    };
    windowManager = RunCommand("openbox >/dev/null 2>&1 & echo $!");
    ASSERT_TRUE(Eventually([] {
      return RunCommand("timeout 10 xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    })) << "openbox did not start";
    EXPECT_TRUE(presenting(10)) << "the fading page is not presented";

    OnUIThread([&] { screen.backend.Minimise(); });
    EXPECT_TRUE(Eventually([&] {
      look();
      return !visible;
    })) << "the window was not minimised";
    EXPECT_TRUE(still()) << "a minimised window presented";
    RunCommand("timeout 10 xdotool search --name '^Pulsing page$' windowactivate 2>/dev/null");
    EXPECT_TRUE(Eventually([&] {
      look();
      return visible;
    })) << "the window did not come back";
    EXPECT_TRUE(presenting(10)) << "the window is not presented again";

    Kestrune::Window::DialogOptions cover;
    cover.title = "Cover";
    cover.width = 600;
    cover.height = 440;
    Kestrune::Window::DialogId dialog = 0;
    OnUIThread([&] {
      dialog = screen.backend.CreateDialog(cover, nullptr);
      Kestrune::Window::Surface grey(cover.width, cover.height);
      grey.Fill(grey.Bounds(), 0xFF808080);
      screen.backend.ShowDialog(dialog, true);
      screen.backend.PresentDialog(dialog, grey);
    });
    EXPECT_TRUE(Eventually([&] {
      look();
      return !visible;
    })) << "the window was not seen covered";
    EXPECT_TRUE(still()) << "a covered window presented";
    OnUIThread([&] { screen.backend.DestroyDialog(dialog); });
    EXPECT_TRUE(Eventually([&] {
      look();
      return visible;
    })) << "the window was not seen uncovered";
    EXPECT_TRUE(presenting(10)) << "the uncovered window is not presented again";
    // What the cover hid is drawn again: the rows above the pulse (whose fade goes on, so a shot of it
    // rarely meets the frame drawn at that moment on a loaded machine) show what was drawn.
    EXPECT_TRUE(Eventually([&] { return screen.DrawnEqualsScreen(PulseTop); }))
        << screen.differences << " pixels differ";

    // A page where nothing changes, once shown, presents nothing more.
    OnUIThread([&] { ASSERT_LT(LoadPage(View(), "Still.xml").GetLevel(), StatusWarning); });
    EXPECT_TRUE(Eventually([&] { return screen.DrawnEqualsScreen(); })) << screen.differences << " pixels differ";
    EXPECT_TRUE(still()) << "an idle page presented";
  });
  if (!windowManager.empty()) RunCommand("kill " + windowManager);
}

// The dialog form of the install's progress, as a person sees it with no window manager to keep a
// dialog over its owner: the progress dialog stays in front while the pages under it change, and once
// it is gone the page shows whole where it was.
TEST_F(PageRealWindowTest, TheProgressDialogStaysInFrontOfTheNextPageAndLeavesThePageWhole) {
  WritePicture("Back.png", 560, 300,
               [](int x, int y) { return 0xFF000000u | (x * 255 / 560) << 16 | (y * 255 / 300) << 8 | 0x40; });
  WritePicture("Other.png", 560, 300,
               [](int x, int y) { return 0xFF000000u | (y * 255 / 300) << 16 | (x * 255 / 560) << 8 | 0xC0; });
  WritePage("Installing.xml",
            "<page backdrop=\"Back.png\"><static_text label=\"Installing\" position=\"20,20\"/></page>");
  WritePage("Complete.xml", "<page backdrop=\"Other.png\"><static_text label=\"Complete\" position=\"20,20\"/></page>");
  own_.installerLocalization.Define("Cancel", "Cancel");

  RunOnScreen("Installing.xml", [&](RealScreen& screen) {
    ASSERT_TRUE(Eventually([&] { return screen.DrawnEqualsScreen(); })) << screen.differences << " pixels differ";
    std::string title;
    OnUIThread([&] {
      ProgressDialog::Create(
          {screen.backend, own_.engine, own_.productData, own_.installerLocalization, own_.objects.processes}, "");
      ProgressDialog::SetStatusText("Copying the keep");
      ProgressDialog::SetProgress(0.4f, "");
      title = ProgressDialog::GetTitle();
    });
    // Where the dialog is, as the display knows it; and how it looks there once it has been drawn.
    std::string geometry;
    ASSERT_TRUE(Eventually([&] {
      geometry = RunCommand("timeout 10 xdotool search --name '^" + title + "$' getwindowgeometry --shell 2>/dev/null");
      return geometry.find("WIDTH=") != std::string::npos;
    })) << "no dialog named "
        << title;
    const auto value = [&](const std::string& name) {
      const std::size_t at = geometry.find(name + "=");
      return std::stoi(geometry.substr(at + name.size() + 1));
    };
    const int x = value("X"), y = value("Y"), width = value("WIDTH"), height = value("HEIGHT");
    const std::string dialog = Temporary("dialog.png");
    const std::string look = Temporary("dialog-look.png");
    ASSERT_TRUE(Eventually([&] { return !screen.DrawnEqualsScreen(); })) << "the dialog did not show over the page";
    screen.Shoot(dialog, x, y, width, height);
    ASSERT_TRUE(Eventually([&] {
      screen.Shoot(look, x, y, width, height);
      const bool settled = screen.Agree(look, dialog);
      std::filesystem::copy_file(look, dialog, std::filesystem::copy_options::overwrite_existing);
      return settled;
    })) << "the dialog did not settle: "
        << screen.differences << " pixels differ";

    OnUIThread([&] { ASSERT_LT(LoadPage(View(), "Complete.xml").GetLevel(), StatusWarning); });
    std::string page;
    OnUIThread([&] { page = CurrentPageName(); });
    EXPECT_EQ(page, "Complete.xml");
    // The next page reaches the screen above the dialog, which is still in front of it.
    int windowX = 0, windowY = 0;
    screen.WindowPosition(&windowX, &windowY);
    EXPECT_TRUE(Eventually([&] { return screen.DrawnEqualsScreen(y - windowY); }))
        << screen.differences << " pixels of the next page differ";
    screen.Shoot(look, x, y, width, height);
    EXPECT_TRUE(screen.Agree(look, dialog)) << screen.differences << " pixels of the dialog differ";

    OnUIThread([] { ProgressDialog::Destroy(); });
    EXPECT_TRUE(Eventually([&] { return screen.DrawnEqualsScreen(); }))
        << screen.differences << " pixels differ where the dialog was";
  });
}

}  // namespace
