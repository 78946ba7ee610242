// Each standard dialog opens as a window of its own over the page on Xvfb with the SDL2 backend; while it
// runs, the test takes screenshots until the window shows what the headless backend's dump of the same
// dialog shows (ImageMagick's `compare -metric AE -fuzz 1%` counts no pixel), then presses a button
// with xdotool, whose answer the dialog must give. Dialogs also open one after another over the same
// page, each closed by its keys, and each later one must open and answer as the first did. The licence's
// links and table padding are read off its window.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/Dialogs/DiscPrompt/DiscPromptDialog.h"
#include "Installer/Source/Window/Dialogs/ErrorDialog/ErrorDialog.h"
#include "Installer/Source/Window/Dialogs/InstallFolder/DirectoryDialog.h"
#include "Installer/Source/Window/Dialogs/Licence/LicenceDialog.h"
#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"
#include "Installer/Source/Window/Dialogs/ProgressDialog/Test/SkinnedProgressDialog.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Installer/Source/Window/SkinnedControls/Test/SkinArt.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/XvfbServer.h"
// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::RunCommand;
using Kestrune::Window::Rect;

// The display stack SDL loads keeps process-wide state it never frees; leak checks of our own code run
// in every other test, on the headless paths.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

// Screenshots tried before the test gives up on a window showing its dialog.
constexpr int MaxTries = 100;
constexpr char Title[] = "Dunmarrow Dialog Check";

class Ticking : public Kestrune::Window::WindowEvents {
 public:
  explicit Ticking(std::function<void()> tick) : tick_(std::move(tick)) {}
  void OnClose() override {}
  void OnTimer(std::uint32_t) override { tick_(); }

 private:
  std::function<void()> tick_;
};

struct Case {
  const char* what;
  std::function<std::string()> run;  // runs the dialog modally; its answer as text
  Rect button;                       // what is pressed, in the dialog's client area
  std::string answer;
  Rect blanked = {};     // left out of the comparison (a value that may change meanwhile)
  int resizedWidth = 0;  // the client size the user drags the window to first (0: as it opened)
  int resizedHeight = 0;
};

// The insert-disc prompt over the tables, asking for the ninth disc.
std::string RunDiscPrompt(Kestrune::Window::WindowBackend& backend, const LocalizationTable& messages,
                          InstallerProductData& productData) {
  const SymbolTable productDefs;
  const DiscPromptObjects objects{messages,    productData,       GetInstallLog(), GetInstallerState(),
                                  productDefs, GetInstallerData()};
  return DiscPromptDialog::Run(backend, objects, "RynDisc9", "Installer Tome 9.vda", "Disc 9");
}

// The id of the newest visible window with the title that is not one of `seen`; empty when there is none.
std::string NewWindowNamed(const std::string& title, const std::set<std::string>& seen) {
  const std::string listed = RunCommand("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  std::string newest;
  std::size_t start = 0;
  for (std::size_t end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string id = listed.substr(start, end - start);
    if (!id.empty() && seen.count(id) == 0) newest = id;
  }
  return newest;
}

// Presses the keys one after another in the window, in the background (the loop must go on reading X
// meanwhile). A key that closes the window is let go of where the keyboard is then, not in the window:
// a release aimed at a window that is gone is lost, the key stays down in the X server, and the next
// window to take the focus reads it as pressed again.
void PressKeysIn(const std::string& window, const std::vector<std::string>& keys) {
  std::string command = "(";
  for (const std::string& key : keys) {
    command += "xdotool keydown --window " + window + " " + key + "; xdotool keyup " + key + "; ";
  }
  RunCommand(command + ") >/dev/null 2>&1 &");
}

std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The window's size as xdotool reads it from the X server ("452x394"); empty when it cannot be read.
std::string WindowSize(const std::string& window) {
  const std::string geometry = RunCommand("xdotool getwindowgeometry " + window + " 2>/dev/null");
  const std::size_t at = geometry.find("Geometry: ");
  return at == std::string::npos ? std::string() : geometry.substr(at + 10, geometry.find('\n', at) - at - 10);
}

Rect Lowered(const Rect& rect, int pixels) { return {rect.left, rect.top + pixels, rect.right, rect.bottom + pixels}; }

// Paints the rectangle of the picture in the dialogs' face colour.
void Blank(const std::string& path, const Rect& area) {
  if (area.IsEmpty()) return;
  RunCommand("convert-im6.q16 '" + path + "' -fill '#f0f0f0' -draw 'rectangle " + std::to_string(area.left) + "," +
             std::to_string(area.top) + " " + std::to_string(area.right - 1) + "," + std::to_string(area.bottom - 1) +
             "' '" + path + "'");
}

class RealDialogsTest : public DialogSandbox {
 protected:
  void SetUp() override {
    DialogSandbox::SetUp();
    if (IsSkipped()) return;
    KESTRUNE_REQUIRE_TOOLS("Xvfb", "import", "compare", "convert-im6.q16", "xdotool");
    product_.Define("DisplayProductName", Title);
    for (const auto& [name, text] :
         std::vector<std::pair<const char*, const char*>>{{"OK", "&OK"},
                                                          {"Cancel", "Cancel"},
                                                          {"PleaseInsertCD%s", "Please insert %s into a drive."},
                                                          {"ScrollToEnd", "Scroll to the end to agree."},
                                                          {"Win32_RestoreDefault", "Restore Default"},
                                                          {"Win32_InstallationDestinationDirectory", Title},
                                                          {"Win32_PleaseChooseDirectory", "Select a folder:"}}) {
      messages_.Define(name, text);
    }
    std::filesystem::create_directories(sandbox_.DriveC("Games"));
    AddDialogSkin(skin_);
  }
  ~RealDialogsTest() override {
    ProgressDialog::Destroy();  // it holds the test's tables and skin
    Kestrune::Window::SetWindowBackend(&Backend());
    real_.reset();
  }

  // Starts Xvfb and makes the SDL2 backend on it the process's backend.
  void StartRealScreen() {
    std::string whyNot;
    ASSERT_TRUE(xvfb_.Start(1024, 768, &whyNot)) << whyNot;
    display_.Set("DISPLAY", xvfb_.Display());
    video_.Set("SDL_VIDEODRIVER", "x11");
    real_ = Kestrune::Window::MakeSdlWindowBackend(&whyNot);
    ASSERT_NE(real_, nullptr) << whyNot;
    Kestrune::Window::SetWindowBackend(real_.get());
  }
  // Starts openbox on the real screen and waits until its start-up has ended (it runs its start-up
  // command last): a window mapped while it still starts can be lost and never shown. Its process id in *pid.
  void StartOpenbox(std::string* pid) {
    const std::string ready = Temporary("openbox-ready");
    const std::string started = RunCommand("DISPLAY=" + xvfb_.Display() + " openbox --startup 'touch \"" + ready +
                                           "\"' >/dev/null 2>&1 & echo $!");
    *pid = started.substr(0, started.find('\n'));
    for (int tries = 0; tries < 3 * MaxTries && !std::filesystem::exists(ready); ++tries) RunCommand("sleep 0.1");
    ASSERT_TRUE(std::filesystem::exists(ready)) << "openbox did not come up";
  }
  // Opens the page's window the dialogs open over; `events` tick every tenth of a second.
  void OpenPage(Kestrune::Window::WindowEvents* events) {
    Kestrune::Window::WindowOptions page;
    page.title = "Kestrune page";
    page.width = 800;
    page.height = 600;
    ASSERT_TRUE(real_->CreateWindow(page, events));
    real_->Show(true);
    real_->StartTimer(1, 100);
  }

  // Where the dialogs open: on the real screen once it is started, before it on the headless backend.
  Kestrune::Window::WindowBackend& Showing() { return real_ != nullptr ? *real_ : Backend(); }
  // The error list where the dialogs open, over the test's tables and skin.
  ErrorListObjects ErrorList() { return {Showing(), messages_, product_, &skins_}; }

  std::string Licence() {
    const std::string licence = Temporary("EULA.html");
    Kestrune::Testing::WriteFileText(licence, "<p>The licensee may install the game.</p>");
    return licence;
  }

  // The dialog's frame on the headless backend, written as an opaque PNG, and its answer.
  std::string DumpHeadless(const Case& c, const std::string& path) {
    // A click that misses ends the dialog without an answer; the step may run in a later dialog's loop.
    const auto shown = std::make_shared<Kestrune::Window::DialogId>(0);
    Script({[&] {
              if (c.resizedWidth != 0) ResizeTo(c.resizedWidth, c.resizedHeight);
            },
            [&, shown] {
              *shown = TopDialog();
              EXPECT_TRUE(Backend().DumpDialogFrame(*shown, path));
              Click(c.button);
            },
            [this, shown] {
              if (TopDialog() == *shown) Backend().EndModalDialog();
            }});
    const std::string answer = c.run();
    RunCommand("convert-im6.q16 '" + path + "' -alpha off '" + path + "'");
    Blank(path, c.blanked);
    return answer;
  }

  std::vector<Case> Cases() {
    const std::string licence = Licence();
    return {
        {"error list 106, second button",
         [this] {
           return std::to_string(ErrorDialog::Run(ErrorList(), 0, "Sorry, a problem occurred during installation:",
                                                  {ErrorStatus("The disk is full."), WarningStatus("No shortcut.")},
                                                  "OK", "Retry"));
         },
         DialogUnitsToPixels(199, 139, 57, 14), "2"},
        // With the skinned-dialog switch on (a test's setting only): the window of the skin's size, its
        // buttons where the skin puts them.
        {"skinned error list 106, second button",
         [this] {
           SetSkinnedDialogSwitch(true);
           const int answer =
               ErrorDialog::Run(ErrorList(), 0, "Sorry, a problem occurred during installation:",
                                {ErrorStatus("The disk is full."), WarningStatus("No shortcut.")}, "&OK", "Cancel");
           SetSkinnedDialogSwitch(false);
           return std::to_string(answer);
         },
         {200, 257, 311, 290},
         "2"},
        {"insert disc 104, Cancel", [this] { return RunDiscPrompt(Showing(), messages_, product_); },
         DialogUnitsToPixels(115, 58, 50, 14), ""},
        {"licence 101, Agree",
         [this, licence] {
           return std::to_string(EulaDialog::Run(Showing(), Kestrune::Process::GetHostProcessPlatform(), messages_,
                                                 licence, Title, "&Agree", "&Disagree", true));
         },
         DialogUnitsToPixels(155, 273, 58, 14), "1"},
        // Taller by 100 pixels, the text grows and the buttons move down by as much.
        {"licence 101 made taller by the user, Disagree",
         [this, licence] {
           return std::to_string(EulaDialog::Run(Showing(), Kestrune::Process::GetHostProcessPlatform(), messages_,
                                                 licence, Title, "&Agree", "&Disagree", true));
         },
         Lowered(DialogUnitsToPixels(238, 273, 58, 14), 100),
         "2",
         {},
         DialogUnitsToPixelsX(452),
         DialogUnitsToPixelsY(294) + 100},
        {"install folder 103, OK",
         [this] {
           DirectoryRequest request;
           request.initialFolder = "C:\\Games\\Dunmarrow";
           request.requiredBytes = 1000000;
           InstallerState::RunCounters counters;
           return DirectoryDialog::Run(Showing(), folderObjects_, request, counters);
         },
         DialogUnitsToPixels(76, 237, 96, 14), "C:\\Games\\Dunmarrow\\",
         DialogUnitsToPixels(319, 29, 45, 8)},  // the free space of the sandbox's volume
    };
  }

  Kestrune::Testing::XvfbServer xvfb_;
  Kestrune::Testing::ScopedEnvironment display_;
  Kestrune::Testing::ScopedEnvironment video_;
  std::unique_ptr<Kestrune::Window::WindowBackend> real_;
  FakePictures skin_;
  SkinnedDialogHolder skins_{skin_};
  InstallerProductData product_;
  MessageTable messages_;
  const DirectoryObjects folderObjects_{messages_,
                                        {GetSymbols(), product_, Kestrune::Process::GetHostProcessPlatform()}};
};

TEST_F(RealDialogsTest, EachDialogIsAWindowThatLooksAsItsDumpAndTakesClicks) {
  const std::vector<Case> cases = Cases();
  std::vector<std::string> dumps;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    dumps.push_back(Temporary("headless-" + std::to_string(i) + ".png"));
    EXPECT_EQ(DumpHeadless(cases[i], dumps.back()), cases[i].answer) << cases[i].what;
  }

  ASSERT_NO_FATAL_FAILURE(StartRealScreen());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string shot = Temporary("screen-" + std::to_string(i) + ".png");
    std::string last;
    int tries = 0;
    // The page's window under the dialog; its timer looks at the screen while the dialog runs, and once
    // the window shows the dialog presses the button (again on later ticks, should a click be lost).
    Ticking ticking([&] {
      const std::string window = RunCommand(std::string("xdotool search --name '^") + Title + "$' | tail -n 1");
      const std::string id = window.substr(0, window.find('\n'));
      // A size asked for before the window is shown is lost when it maps at its own: it is asked for
      // again until the window has it.
      const bool sized =
          id.empty() || c.resizedWidth == 0 || WindowSize(id) == SizeText(c.resizedWidth, c.resizedHeight);
      if (!sized) {
        RunCommand("xdotool windowsize " + id + " " + std::to_string(c.resizedWidth) + " " +
                   std::to_string(c.resizedHeight) + " >/dev/null 2>&1");
      } else if (!id.empty() && last != "0") {
        RunCommand("import -display " + xvfb_.Display() + " -window " + id + " '" + shot + "' 2>/dev/null");
        Blank(shot, c.blanked);
        last = RunCommand("compare -metric AE -fuzz 1% '" + dumps[i] + "' '" + shot + "' null: 2>&1");
      }
      if (++tries >= MaxTries) {
        real_->EndModalDialog();
      } else if (last == "0" && tries % 5 == 0) {
        // In the background: the loop must go on reading X while the click arrives.
        RunCommand("xdotool mousemove --window " + id + " " + std::to_string((c.button.left + c.button.right) / 2) +
                   " " + std::to_string((c.button.top + c.button.bottom) / 2) + " click 1 >/dev/null 2>&1 &");
      }
    });
    ASSERT_NO_FATAL_FAILURE(OpenPage(&ticking));
    const std::string answer = c.run();
    real_->DestroyWindow();
    EXPECT_EQ(last, "0") << c.what << " after " << tries << " screenshots";
    EXPECT_EQ(answer, c.answer) << c.what;
  }
}

// Over one page that stays open, the dialogs run one after another, the same kind again and other
// kinds, each closed by a key that goes down while its window is there: every one must come up as a
// window of its own, take its keys and give their answer.
TEST_F(RealDialogsTest, DialogsOneAfterAnotherOverOnePageEachOpenAndTakeTheirKeys) {
  struct Step {
    const char* what;
    std::function<std::string()> run;
    std::vector<std::string> keys;
    std::string answer;
  };
  const std::string licence = Licence();
  const auto licenceAnswer = [this, licence] {
    return std::to_string(EulaDialog::Run(Showing(), Kestrune::Process::GetHostProcessPlatform(), messages_, licence,
                                          Title, "&Agree", "&Disagree", true));
  };
  const auto folderAnswer = [this] {
    DirectoryRequest request;
    request.initialFolder = "C:\\Games\\Dunmarrow";
    request.requiredBytes = 1000000;
    InstallerState::RunCounters counters;
    return DirectoryDialog::Run(Showing(), folderObjects_, request, counters);
  };
  const std::vector<Step> steps = {
      {"licence 101, read to its end and agreed", licenceAnswer, {"End", "Return"}, "1"},
      {"install folder 103 after the licence, left with Escape", folderAnswer, {"Escape"}, ""},
      // The focus is in the folder's edit, where the letter alone is typed.
      {"install folder 103 again, its OK by Alt and the mnemonic", folderAnswer, {"alt+o"}, "C:\\Games\\Dunmarrow\\"},
      {"a second licence, agreed", licenceAnswer, {"End", "Return"}, "1"},
      {"error list 106 after it, its default button",
       [this] {
         return std::to_string(ErrorDialog::Run(ErrorList(), 0, "Sorry, a problem occurred during installation:",
                                                {ErrorStatus("The disk is full.")}, "OK", nullptr));
       },
       {"Return"},
       "1"},
  };

  ASSERT_NO_FATAL_FAILURE(StartRealScreen());
  std::set<std::string> seen;  // the windows of the dialogs before
  std::string window;          // the current dialog's, once it is shown
  const Step* step = nullptr;
  int tries = 0;
  int nextPress = 0;
  // While a dialog runs, the page's timer looks for its window and, once it has the keyboard, presses
  // its keys there (again a second later, should they be lost).
  Ticking ticking([&] {
    if (window.empty()) window = NewWindowNamed(Title, seen);
    if (++tries >= MaxTries) {
      real_->EndModalDialog();
    } else if (!window.empty() && tries >= nextPress &&
               RunCommand("xdotool getwindowfocus 2>/dev/null") == window + "\n") {
      PressKeysIn(window, step->keys);
      nextPress = tries + 10;
    }
  });
  ASSERT_NO_FATAL_FAILURE(OpenPage(&ticking));
  for (const Step& next : steps) {
    step = &next;
    window.clear();
    tries = nextPress = 0;
    const std::string answer = next.run();
    EXPECT_FALSE(window.empty()) << next.what << ": no window came";
    EXPECT_EQ(answer, next.answer) << next.what << " after " << tries << " ticks";
    seen.insert(window);
  }
  real_->DestroyWindow();
}

}  // namespace

namespace {

// The window's top-left corner on the screen as xdotool reads it ("412,184"); empty when it cannot be read.
std::string WindowPosition(const std::string& window) {
  const std::string geometry = RunCommand("xdotool getwindowgeometry " + window + " 2>/dev/null");
  const std::size_t at = geometry.find("Position: ");
  return at == std::string::npos ? std::string() : geometry.substr(at + 10, geometry.find(' ', at + 10) - at - 10);
}

// Which of the points of the window lie inside its bounding shape, as the X server has it.
std::vector<bool> InsideShape(const std::string& display, const std::string& window,
                              const std::vector<std::pair<int, int>>& points) {
  std::vector<bool> inside;
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return inside;
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(connection, std::stoul(window), ShapeBounding, &count, &ordering);
  for (const auto& [x, y] : points) {
    bool in = false;
    for (int i = 0; i < count; ++i) {
      const XRectangle& r = rectangles[i];
      in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
    }
    inside.push_back(in);
  }
  if (rectangles != nullptr) XFree(rectangles);
  XCloseDisplay(connection);
  return inside;
}

// Under a window manager (openbox) the skinned error list is a window without the manager's frame, moves
// when its caption strip is dragged, is cut to its skin's shape (the panel's cut corners show what is
// behind), and answers a click on its skin's button.
TEST_F(RealDialogsTest, TheSkinnedListHasNoFrameMovesByItsCaptionAndTakesClicks) {
  KESTRUNE_REQUIRE_TOOLS("openbox", "xprop");
  ASSERT_NO_FATAL_FAILURE(StartRealScreen());
  std::string openbox;
  ASSERT_NO_FATAL_FAILURE(StartOpenbox(&openbox));

  std::string window, frame, start, moved;
  std::vector<bool> shape;
  int tries = 0;
  // Once the list's window is there the page's timer drags its caption 40 pixels right and 30 down,
  // waits until the window has moved, then presses the Cancel button (again later, should it be lost).
  Ticking ticking([&] {
    if (++tries >= MaxTries) {
      real_->EndModalDialog();
      return;
    }
    if (window.empty()) {
      window = NewWindowNamed(Title, {});
      if (window.empty()) return;
      frame = RunCommand("xprop -id " + window + " _NET_FRAME_EXTENTS 2>&1");
      shape = InsideShape(xvfb_.Display(), window, {{0, 0}, {449, 1}, {5, 0}, {0, 299}, {200, 150}});
      start = WindowPosition(window);
      RunCommand("(xdotool mousemove --window " + window +
                 " 100 12 mousedown 1 sleep 0.2 mousemove_relative --sync 20 15 "
                 "mousemove_relative --sync 20 15 mouseup 1) >/dev/null 2>&1 &");
      return;
    }
    if (moved.empty() || moved == start) {
      moved = WindowPosition(window);
      if (moved == start) return;
    }
    if (tries % 5 == 0) {
      RunCommand("xdotool mousemove --window " + window + " 255 273 click 1 >/dev/null 2>&1 &");
    }
  });
  ASSERT_NO_FATAL_FAILURE(OpenPage(&ticking));
  SetSkinnedDialogSwitch(true);
  const int answer = ErrorDialog::Run(ErrorList(), 0, "Sorry, a problem occurred during installation:",
                                      {ErrorStatus("The disk is full.")}, "&OK", "Cancel");
  SetSkinnedDialogSwitch(false);
  real_->DestroyWindow();
  RunCommand("kill " + openbox);
  EXPECT_FALSE(window.empty()) << "no window came";
  EXPECT_NE(frame.find("= 0, 0, 0, 0"), std::string::npos) << frame;
  EXPECT_EQ(shape, (std::vector<bool>{false, false, true, true, true}));
  EXPECT_FALSE(start.empty());
  EXPECT_NE(moved, start) << "the window stayed at " << start;
  EXPECT_EQ(answer, 2) << "after " << tries << " ticks";
}

// On the screen the skinned error list's Cancel button shows its down picture while the left button is
// held on it (the pointer is on it too: the down picture wins over the hover one), and answers when the
// button is let go.
TEST_F(RealDialogsTest, TheSkinnedListsButtonShowsItsDownPictureWhileHeld) {
  ASSERT_NO_FATAL_FAILURE(StartRealScreen());
  const std::string shot = Temporary("held.png");
  std::string window, face;
  bool held = false;
  bool seenDown = false;
  int tries = 0;
  // Once the window is there the page's timer moves the pointer onto Cancel and holds the left button
  // down (again later, should the press be lost), reads the button's face from screenshots until it
  // shows the down picture, and only then lets the button go.
  Ticking ticking([&] {
    if (++tries >= MaxTries) {
      real_->EndModalDialog();
      return;
    }
    if (window.empty()) window = NewWindowNamed(Title, {});
    if (window.empty() || seenDown) return;
    if (!held || tries % 20 == 0) {
      RunCommand("xdotool mousemove --window " + window + " 255 273 mousedown 1 >/dev/null 2>&1");
      held = true;
      return;
    }
    RunCommand("import -display " + xvfb_.Display() + " -window " + window + " '" + shot + "' 2>/dev/null");
    // Inside the button's rim, left of its label.
    face = RunCommand("convert-im6.q16 '" + shot + "' -format '%[hex:p{206,262}]' info: 2>/dev/null");
    char down[8];
    std::snprintf(down, sizeof down, "%06X", SkinButtonDownFace & 0xFFFFFF);
    if (face.substr(0, 6) == down) {
      seenDown = true;
      RunCommand("xdotool mouseup 1 >/dev/null 2>&1 &");
    }
  });
  ASSERT_NO_FATAL_FAILURE(OpenPage(&ticking));
  SetSkinnedDialogSwitch(true);
  const int answer = ErrorDialog::Run(ErrorList(), 0, "Sorry, a problem occurred during installation:",
                                      {ErrorStatus("The disk is full.")}, "&OK", "Cancel");
  SetSkinnedDialogSwitch(false);
  RunCommand("xdotool mouseup 1 >/dev/null 2>&1");
  real_->DestroyWindow();
  EXPECT_FALSE(window.empty()) << "no window came";
  EXPECT_TRUE(seenDown) << "the held button showed " << face << " after " << tries << " ticks";
  EXPECT_LT(tries, MaxTries) << "the release did not answer";
  EXPECT_EQ(answer, 2);
}

// The skinned progress dialog as a window: its skin's bar shows the progress on the screen, and its
// skin's OK button answers a click.
TEST_F(RealDialogsTest, TheSkinnedProgressDialogShowsItsBarAndTakesClicks) {
  messages_.Define("OK", "OK");
  ASSERT_NO_FATAL_FAILURE(StartRealScreen());
  const std::string shot = Temporary("progress.png");
  std::string window, fill;
  bool pressed = false;
  int tries = 0;
  Ticking ticking([&] {
    if (++tries >= MaxTries) {
      real_->EndModalDialog();
      return;
    }
    if (window.empty()) window = NewWindowNamed("50% - " + std::string(Title), {});
    if (window.empty()) return;
    if (fill.empty() || tries % 5 == 0) {
      RunCommand("import -display " + xvfb_.Display() + " -window " + window + " '" + shot + "' 2>/dev/null");
      // A quarter along the bar, in the middle of its fill's upper half.
      fill = RunCommand("convert-im6.q16 '" + shot + "' -format '%[hex:p{140,349}]' info: 2>/dev/null");
      RunCommand("xdotool mousemove --window " + window + " 454 387 click 1 >/dev/null 2>&1 &");
    }
  });
  ASSERT_NO_FATAL_FAILURE(OpenPage(&ticking));
  CreateSkinnedProgressDialog(
      {Showing(), GetInstallerEngine(), product_, messages_, Kestrune::Process::GetHostProcessPlatform(), &skins_});
  ProgressDialog::SetProgress(0.5f, "");
  ProgressDialog::WaitForOk([&] {
    pressed = true;
    real_->EndModalDialog();
  });
  Kestrune::Window::Testing::RunBoundedModalLoop(*real_, "OK pressed on the screen", [&] { return pressed; });
  ProgressDialog::Destroy();
  real_->DestroyWindow();
  EXPECT_FALSE(window.empty()) << "no window came";
  EXPECT_EQ(fill.substr(0, 6), "F0A030") << fill;
  EXPECT_TRUE(pressed) << "after " << tries << " ticks";
}

// Under a window manager (openbox) the skinned progress dialog's minimise button sends its window to the
// task bar: the manager marks it iconic.
TEST_F(RealDialogsTest, TheSkinnedProgressDialogsMinimiseButtonMinimisesIt) {
  KESTRUNE_REQUIRE_TOOLS("openbox", "xprop");
  ASSERT_NO_FATAL_FAILURE(StartRealScreen());
  std::string openbox;
  ASSERT_NO_FATAL_FAILURE(StartOpenbox(&openbox));
  std::string window, state;
  int tries = 0;
  // Once the window is there the page's timer clicks the minimise button (again later, should the click
  // be lost) until the window's state says iconic.
  Ticking ticking([&] {
    if (++tries >= MaxTries) {
      real_->EndModalDialog();
      return;
    }
    if (window.empty()) window = NewWindowNamed("50% - " + std::string(Title), {});
    if (window.empty()) return;
    state = RunCommand("xprop -id " + window + " WM_STATE 2>&1");
    if (state.find("Iconic") != std::string::npos) {
      real_->EndModalDialog();
      return;
    }
    if (tries % 5 == 1) RunCommand("xdotool mousemove --window " + window + " 488 13 click 1 >/dev/null 2>&1 &");
  });
  ASSERT_NO_FATAL_FAILURE(OpenPage(&ticking));
  CreateSkinnedProgressDialog(
      {Showing(), GetInstallerEngine(), product_, messages_, Kestrune::Process::GetHostProcessPlatform(), &skins_});
  ProgressDialog::SetProgress(0.5f, "");
  Kestrune::Window::Testing::RunBoundedModalLoop(*real_, "the window to be iconic", [] { return false; });
  const bool open = ProgressDialog::IsOpen();
  ProgressDialog::Destroy();
  real_->DestroyWindow();
  RunCommand("kill " + openbox);
  EXPECT_FALSE(window.empty()) << "no window came";
  EXPECT_NE(state.find("Iconic"), std::string::npos) << state << " after " << tries << " ticks";
  EXPECT_TRUE(open) << "minimising closed the dialog";
}

// The rows of the picture, from `top`, whose pixels from `left` to `right` hold a dark one, and the
// longest dark run of each: what a screenshot of the licence shows of its text and borders.
struct DarkRow {
  int y;
  int run;
};
std::vector<DarkRow> DarkRows(const Kestrune::Window::Surface& picture, int left, int right, int top) {
  std::vector<DarkRow> rows;
  for (int y = std::max(top, 0); y < picture.Height(); ++y) {
    int run = 0, longest = 0;
    for (int x = std::max(left, 0); x < std::min(right, picture.Width()); ++x) {
      const std::uint32_t pixel = picture.Pixel(x, y);
      const bool dark = ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF) < 3 * 110;
      run = dark ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    if (longest > 0) rows.push_back({y, longest});
  }
  return rows;
}

// The licence in a window on a desktop: a table's cell padding is drawn (its text stands 20 pixels off
// the border), a mail link goes to the desktop's opener (a stand-in xdg-open on PATH writes it down),
// and a link to "#terms" scrolls the document to the heading of that id.
TEST_F(RealDialogsTest, TheLicencesPaddingAndLinksInAWindowOnADesktop) {
  KESTRUNE_REQUIRE_TOOLS("openbox");
  const std::string licence = Temporary("links.html");
  Kestrune::Testing::WriteFileText(
      licence,
      "<body style=\"margin:0\"><p style=\"margin:0; font-size:24px\"><a href=\"#terms\">Terms</a></p>"
      "<p style=\"margin:0; font-size:24px\"><a href=\"mailto:licences@example.org\">Mail</a></p>"
      "<table cellpadding=\"20\" style=\"margin-top:30px; border:2px solid black; border-spacing:0\">"
      "<tr><td>Padded cell text</td></tr></table><div style=\"height:3000px\"></div>"
      "<h2 id=\"terms\" style=\"margin:0\">The terms</h2><p>Only these.</p><div style=\"height:3000px\"></div></body>");
  const std::string stand_ins = Temporary("stand-ins");
  const std::string opened = Temporary("opened.txt");
  std::filesystem::create_directories(stand_ins);
  Kestrune::Testing::WriteFileText(stand_ins + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + opened + "'\n");
  std::filesystem::permissions(stand_ins + "/xdg-open", std::filesystem::perms::owner_all);
  Kestrune::Testing::ScopedEnvironment path("PATH", stand_ins + ":" + std::getenv("PATH"));

  ASSERT_NO_FATAL_FAILURE(StartRealScreen());
  std::string openbox;
  ASSERT_NO_FATAL_FAILURE(StartOpenbox(&openbox));
  const Rect document = DialogUnitsToPixels(7, 7, 439, 241);
  const std::string shot = Temporary("licence-window.png");
  std::string window;
  int tries = 0, step = 0, clickedAt = 0;
  int padding = -1;  // rows between the table's top border and the cell's text
  bool scrolledToTerms = false;
  const auto look = [&] {
    RunCommand("import -display " + xvfb_.Display() + " -window " + window + " '" + shot + "' 2>/dev/null");
    const std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(shot);
    Kestrune::Window::Surface picture;
    if (bytes.empty() || !Kestrune::Window::DecodePng(bytes.data(), bytes.size(), &picture))
      return std::vector<DarkRow>{};
    // Between the table's left and right borders.
    return DarkRows(picture, document.left + 8, document.left + 150, document.top + 4);
  };
  const auto click = [&](int x, int y) {
    RunCommand("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
               " click 1 >/dev/null 2>&1 &");
    clickedAt = tries;
  };
  Ticking ticking([&] {
    if (++tries >= 3 * MaxTries) {
      real_->EndModalDialog();
      return;
    }
    if (window.empty()) window = NewWindowNamed(Title, {});
    if (window.empty()) return;
    if (step == 0) {
      // The table's top border is the first long dark row below the links; the cell's text the next dark one.
      const std::vector<DarkRow> rows = look();
      const auto border = std::find_if(rows.begin(), rows.end(), [](const DarkRow& row) { return row.run > 120; });
      if (border == rows.end()) return;
      auto text = border;
      while (text != rows.end() && text->run > 120) ++text;
      if (text == rows.end()) return;
      padding = text->y - border->y;
      step = 1;
      click(document.left + 20, document.top + 45);  // Mail, the second line
    } else if (step == 1) {
      if (std::filesystem::exists(opened) &&
          Kestrune::Testing::ReadFileText(opened).find("mailto:licences@example.org") != std::string::npos) {
        step = 2;
        click(document.left + 20, document.top + 14);  // Terms, the first line
      } else if (tries - clickedAt > 20) {
        click(document.left + 20, document.top + 45);
      }
    } else {
      // Scrolled: the heading stands at the top and no border of the table is in sight.
      const std::vector<DarkRow> rows = look();
      scrolledToTerms = !rows.empty() && rows.front().y < document.top + 16 &&
                        std::none_of(rows.begin(), rows.end(), [](const DarkRow& row) { return row.run > 120; });
      if (scrolledToTerms) {
        real_->EndModalDialog();
      } else if (tries - clickedAt > 20) {
        click(document.left + 20, document.top + 14);
      }
    }
  });
  ASSERT_NO_FATAL_FAILURE(OpenPage(&ticking));
  EulaDialog::Run(Showing(), Kestrune::Process::GetHostProcessPlatform(), messages_, licence, Title, "&Agree",
                  "&Disagree", true);
  real_->DestroyWindow();
  RunCommand("kill " + openbox);
  EXPECT_FALSE(window.empty()) << "no window came";
  // The border's 2 rows and the padding's 20, then the text's own room above its letters.
  EXPECT_GE(padding, 22) << "after " << tries << " ticks";
  EXPECT_LE(padding, 30);
  ASSERT_TRUE(std::filesystem::exists(opened))
      << "the mail link was not handed to xdg-open after " << tries << " ticks";
  EXPECT_EQ(Kestrune::Testing::ReadFileText(opened), "mailto:licences@example.org\n");
  EXPECT_TRUE(scrolledToTerms) << "after " << tries << " ticks";
}

}  // namespace
