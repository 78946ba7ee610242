// Each standard dialog opens as a window of its own over the page on Xvfb with the SDL2 backend; while it
// runs, the test takes screenshots until the window shows what the headless backend's dump of the same
// dialog shows (ImageMagick's `compare -metric AE -fuzz 1%` counts no pixel), then presses a button
// with xdotool, whose answer the dialog must give.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/Dialogs/DiscPrompt/DiscPromptDialog.h"
#include "Installer/Source/Window/Dialogs/ErrorDialog/ErrorDialog.h"
#include "Installer/Source/Window/Dialogs/InstallFolder/DirectoryDialog.h"
#include "Installer/Source/Window/Dialogs/Licence/LicenceDialog.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/XvfbServer.h"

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
  Rect blanked = {};                 // left out of the comparison (a value that may change meanwhile)
};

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
    GetInstallerProductData().Define("DisplayProductName", Title);
    for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
             {"OK", "OK"}, {"Cancel", "Cancel"}, {"PleaseInsertCD%s", "Please insert %s into a drive."},
             {"ScrollToEnd", "Scroll to the end to agree."}, {"Win32_RestoreDefault", "Restore Default"},
             {"Win32_InstallationDestinationDirectory", Title}, {"Win32_PleaseChooseDirectory", "Select a folder:"}}) {
      GetInstallerLocalization().Define(name, text);
    }
    std::filesystem::create_directories(sandbox_.DriveC("Games"));
  }
  ~RealDialogsTest() override { GetInstallerLocalization().Clear(); }

  // The dialog's frame on the headless backend, written as an opaque PNG, and its answer.
  std::string DumpHeadless(const Case& c, const std::string& path) {
    Script({[&] {
              EXPECT_TRUE(Backend().DumpDialogFrame(TopDialog(), path));
              Click(c.button);
            }});
    const std::string answer = c.run();
    RunCommand("convert-im6.q16 '" + path + "' -alpha off '" + path + "'");
    Blank(path, c.blanked);
    return answer;
  }

  std::vector<Case> Cases() {
    const std::string licence = Temporary("EULA.html");
    Kestrune::Testing::WriteFileText(licence, "<p>The licensee may install the game.</p>");
    return {
        {"error list 106, second button",
         [] {
           return std::to_string(ErrorDialog::Run(0, "Sorry, a problem occurred during installation:",
                                                  {ErrorStatus("The disk is full."), WarningStatus("No shortcut.")}, "OK",
                                                  "Retry"));
         },
         DialogUnitsToPixels(199, 139, 57, 14), "2"},
        {"insert disc 104, Cancel", [] { return DiscPromptDialog::Run("RynDisc9", "Installer Tome 9.vda", "Disc 9"); },
         DialogUnitsToPixels(115, 58, 50, 14), ""},
        {"licence 101, Agree",
         [licence] { return std::to_string(EulaDialog::Run(licence, Title, "&Agree", "&Disagree", true)); },
         DialogUnitsToPixels(155, 273, 58, 14), "1"},
        {"install folder 103, OK",
         [] {
           DirectoryRequest request;
           request.initialFolder = "C:\\Games\\Dunmarrow";
           request.requiredBytes = 1000000;
           return DirectoryDialog::Run(request);
         },
         DialogUnitsToPixels(76, 237, 96, 14), "C:\\Games\\Dunmarrow\\",
         DialogUnitsToPixels(319, 29, 45, 8)},  // the free space of the sandbox's volume
    };
  }
};

TEST_F(RealDialogsTest, EachDialogIsAWindowThatLooksAsItsDumpAndTakesClicks) {
  const std::vector<Case> cases = Cases();
  std::vector<std::string> dumps;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    dumps.push_back(Temporary("headless-" + std::to_string(i) + ".png"));
    EXPECT_EQ(DumpHeadless(cases[i], dumps.back()), cases[i].answer) << cases[i].what;
  }

  Kestrune::Testing::XvfbServer xvfb;
  std::string whyNot;
  ASSERT_TRUE(xvfb.Start(1024, 768, &whyNot)) << whyNot;
  Kestrune::Testing::ScopedEnvironment display("DISPLAY", xvfb.Display());
  Kestrune::Testing::ScopedEnvironment video("SDL_VIDEODRIVER", "x11");
  auto real = Kestrune::Window::MakeSdlWindowBackend(&whyNot);
  ASSERT_NE(real, nullptr) << whyNot;
  Kestrune::Window::SetWindowBackend(real.get());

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
      if (!id.empty() && last != "0") {
        RunCommand("import -display " + xvfb.Display() + " -window " + id + " '" + shot + "' 2>/dev/null");
        Blank(shot, c.blanked);
        last = RunCommand("compare -metric AE -fuzz 1% '" + dumps[i] + "' '" + shot + "' null: 2>&1");
      }
      if (++tries >= MaxTries) {
        real->EndModalDialog();
      } else if (last == "0" && tries % 5 == 0) {
        // In the background: the loop must go on reading X while the click arrives.
        RunCommand("xdotool mousemove --window " + id + " " + std::to_string((c.button.left + c.button.right) / 2) +
                   " " + std::to_string((c.button.top + c.button.bottom) / 2) + " click 1 >/dev/null 2>&1 &");
      }
    });
    Kestrune::Window::WindowOptions page;
    page.title = "Kestrune page";
    page.width = 800;
    page.height = 600;
    ASSERT_TRUE(real->CreateWindow(page, &ticking));
    real->Show(true);
    real->StartTimer(1, 100);
    const std::string answer = c.run();
    real->DestroyWindow();
    EXPECT_EQ(last, "0") << c.what << " after " << tries << " screenshots";
    EXPECT_EQ(answer, c.answer) << c.what;
  }
  Kestrune::Window::SetWindowBackend(&Backend());
  real.reset();
}

}  // namespace
