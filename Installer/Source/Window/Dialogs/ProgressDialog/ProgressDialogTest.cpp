// The progress dialog through the headless backend, fed from a worker thread as the install feeds it.
#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Product/MessageChannel/Test/ChannelTestServer.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Installer/Source/Window/Dialogs/ProgressDialog/Test/SkinnedProgressDialog.h"
#include "Installer/Source/Window/SkinnedControls/Test/SkinArt.h"
#include "Installer/Source/Engine/InstallerData/Test/OwnInstallerData.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Sockets/SocketPlatform.h"

using namespace Kestrune::Installer;

namespace {

const auto* const temporaryFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new Kestrune::Installer::Testing::TemporaryFolderEnvironment);

class ProgressDialogTest : public Kestrune::Installer::Testing::DialogSandbox {
 protected:
  ProgressDialogTest() {
    product_.Define("DisplayProductName", "Dunmarrow");
    messages_.Define("Cancel", "Cancel");
    messages_.Define("OK", "OK");
    EXPECT_TRUE(GetInstallerWindow().CreateMainWindow({Backend(), product_, conditions_, data_.data}));
  }
  ~ProgressDialogTest() override { ProgressDialog::Destroy(); }
  const Kestrune::Window::Rect ButtonRect() {
    // The button's place without the web area: the right end of the lowest row.
    const Kestrune::Window::Surface& frame = Backend().GetDialogFrame(ProgressDialog::WindowId());
    return {frame.Width() - 12 - DialogUnitsToPixelsX(76), 41, frame.Width() - 12, 60};
  }
  // The dialog over the test's install, whose product data names it.
  ProgressDialogObjects Objects() {
    return {Backend(), engine_, product_, messages_, Kestrune::Process::GetHostProcessPlatform(), &skin_.Holder()};
  }
  Conditions conditions_;
  // Outlive the dialog, which the destructor closes; the skin is worn only while the switch is on.
  InstallerProductData product_;
  MessageTable messages_;
  InstallerState state_{messages_};
  InstallerEngine engine_{state_, Kestrune::Process::GetHostProcessPlatform()};
  // What a new run of the engine empties.
  ProgressRangeStack progressRanges_;
  ConflictManager conflicts_{product_};
  Kestrune::Installer::DataTesting::OwnInstallerData data_;
  InstallLog log_{product_, messages_, data_.data};
  Kestrune::Installer::Testing::DialogSkin skin_;
};

TEST(ProgressDialogArithmetic, BarAndPercentInSinglePrecision) {
  struct Case {
    float fraction;
    int bar;
    int percent;
  };
  const Case cases[] = {{0.995f, 9950, 99}, {0.9999f, 9998, 100}, {0.125f, 1250, 12}, {0.005f, 49, 0},
                        {0, 0, 0},          {1, 10000, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressBarPosition(c.fraction), c.bar) << c.fraction;
    EXPECT_EQ(ProgressDialogPercent(c.fraction), c.percent) << c.fraction;
  }
}

// A worker thread shows the dialog (waiting until it exists) and posts progress; after each post it
// asks the UI thread what the dialog shows, so every value is read after its own update.
TEST_F(ProgressDialogTest, ShowsWhatAWorkerThreadPosts) {
  DialogProgressDisplay display(Objects());
  const std::vector<float> fractions = {0.995f, 0.9999f, 0.125f, 0.005f, 0.0f};
  std::vector<std::pair<int, std::string>> seen;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    display.Show();
    display.SetStatusText("Dunmarrow.dat", "Copying %s", false);
    for (float fraction : fractions) {
      display.SetInstallProgress(fraction, {});
      Backend().Post([&] { seen.emplace_back(ProgressDialog::GetBarPosition(), ProgressDialog::GetTitle()); });
    }
    Backend().Post([&] { finished = true; });
  });
  WaitInLoop("the progress updates to be shown", [&] { return finished.load(); });
  worker.join();
  const std::vector<std::pair<int, std::string>> expected = {
      {9950, "99% - Dunmarrow"},
      {9998, "100% - Dunmarrow"},
      {1250, "12% - Dunmarrow"},
      {49, "0% - Dunmarrow"},
      {49, "0% - Dunmarrow"}};  // a fraction of 0 changes nothing
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(Backend().IsDialogShown(ProgressDialog::WindowId()));
  EXPECT_EQ(ProgressDialog::GetStatusText(), "Copying Dunmarrow.dat");
  EXPECT_EQ(Backend().GetDialogOptions(ProgressDialog::WindowId()).title, "0% - Dunmarrow");
}

TEST_F(ProgressDialogTest, CancelAsksTheInstallToStopUntilDisabledAndOkEndsTheWait) {
  ProgressDialog::Create(Objects(), "");
  ASSERT_TRUE(ProgressDialog::IsOpen());
  ProgressDialog::Show(false);
  ProgressDialog::SetStatusText("Copying files");
  ProgressDialog::SetProgress(0.42f, "");
  ExpectGolden(Shot(ProgressDialog::WindowId()), "Installer/Source/Window/Dialogs/ProgressDialog", "progress-105.png");

  Script({[&] { Click(ButtonRect()); }});
  WaitInLoop("a cancel request", [this] { return engine_.IsCancelRequested(); });
  EXPECT_TRUE(engine_.IsCancelRequested());

  // The next run starts: the same dialog, whose cancel the display then disables.
  engine_.ResetRunState({conditions_, progressRanges_, conflicts_, log_});
  DialogProgressDisplay display(Objects());
  std::thread disabler([&] { display.DisableCancel(); });
  WaitInLoop("the button to be disabled", [] { return !ProgressDialog::IsButtonEnabled(); });
  disabler.join();
  bool clicked = false;
  Script({[&] { Click(ButtonRect()); }, [&] { clicked = true; }});
  WaitInLoop("the scripted click", [&] { return clicked; });
  EXPECT_FALSE(engine_.IsCancelRequested());  // disabled: nothing

  std::atomic<bool> okReturned{false};
  std::thread waiter([&] {
    display.WaitForOk();
    okReturned = true;
    Backend().Post([] {});
  });
  WaitInLoop("the button to read OK", [&] { return ProgressDialog::GetButtonText() == "OK"; });
  EXPECT_TRUE(ProgressDialog::IsButtonEnabled());
  EXPECT_FALSE(okReturned.load());
  Key(Kestrune::Window::KeyReturn);  // OK is the default button now
  WaitInLoop("OK to return", [&] { return okReturned.load(); });
  waiter.join();
  // Pressed again, OK asks for nothing more: it never turns back into Cancel.
  Script({[&] { Key(Kestrune::Window::KeyReturn); }, [&] { clicked = false; }});
  WaitInLoop("the second scripted press", [&] { return !clicked; });
  EXPECT_FALSE(engine_.IsCancelRequested());
}

TEST_F(ProgressDialogTest, ToggleShowsAndHides) {
  ProgressDialog::Create(Objects(), Temporary("missing-page.html"));
  const Kestrune::Window::DialogId window = ProgressDialog::WindowId();
  EXPECT_TRUE(Backend().IsDialogShown(window));
  ProgressDialog::Show(true);
  EXPECT_FALSE(Backend().IsDialogShown(window));
  ProgressDialog::Show(true);
  EXPECT_TRUE(Backend().IsDialogShown(window));
  ProgressDialog::Create(Objects(), "");  // already open: the same window
  EXPECT_EQ(ProgressDialog::WindowId(), window);
  // No page: the dialog is only its lower part.
  EXPECT_EQ(Backend().GetDialogFrame(window).Height(), 76);
}

// The dialog form of the display opens the dialog with the page its locator gives: with the web area
// when the page is there, without it (only the lower part) when the installer data lacks it.
TEST_F(ProgressDialogTest, TheDisplayShowsTheWebAreaOnlyWhenItsPageExists) {
  const std::string present = Temporary("ProgressDialog.html");
  Kestrune::Testing::WriteFileText(present, "<body><p>The keep is being built.</p></body>");
  struct Case {
    std::string page;
    int height;
  };
  for (const Case& c : {Case{present, DialogUnitsToPixelsY(241)}, Case{Temporary("missing.html"), 76}, Case{"", 76}}) {
    DialogProgressDisplay display(Objects(), [&] { return c.page; });
    std::atomic<bool> shown{false};
    std::thread worker([&] {
      display.Show();
      Backend().Post([&] { shown = true; });
    });
    WaitInLoop("the dialog to be shown", [&] { return shown.load(); });
    worker.join();
    ASSERT_TRUE(ProgressDialog::IsOpen()) << c.page;
    EXPECT_EQ(Backend().GetDialogFrame(ProgressDialog::WindowId()).Height(), c.height) << c.page;
    ProgressDialog::Destroy();
  }
}

// A page that exists is shown in the web area above the status line, navigated with the product's
// locale code as its query, and the dialog is as high as its template.
TEST_F(ProgressDialogTest, APageThatExistsIsShownInTheWebArea) {
  product_.Define("ProductLocaleCode", "enGB");
  const std::string page = Temporary("Progress.html");
  Kestrune::Testing::WriteFileText(page,
                                   "<body><h2>While you wait</h2><p>The keep is being built.</p><ul><li>Towers</li>"
                                   "<li>Beacons</li></ul></body>");
  ProgressDialog::Create(Objects(), page);
  ProgressDialog::SetStatusText("Copying the towers");
  const Kestrune::Window::Surface& frame = Backend().GetDialogFrame(ProgressDialog::WindowId());
  EXPECT_EQ(frame.Height(), DialogUnitsToPixelsY(241));
  EXPECT_EQ(Backend().GetDialogOptions(ProgressDialog::WindowId()).minimumHeight, 300);
  ExpectGolden(Shot(ProgressDialog::WindowId()), "Installer/Source/Window/Dialogs/ProgressDialog",
               "progress-105-web.png");
}

}  // namespace

namespace {

// With the skinned-dialog switch on the progress dialog is the skinned one: the background's size, the
// skin's bar filled as far as the progress goes, its minimise button, and the button (Cancel, then OK)
// where the skin puts it.
TEST_F(ProgressDialogTest, WithTheSkinSwitchOnTheDialogIsTheSkinnedOne) {
  Kestrune::Installer::Testing::CreateSkinnedProgressDialog(Objects());
  ASSERT_TRUE(ProgressDialog::IsOpen());
  ProgressDialog::SetStatusText("Copying Data\\Sound.vda");
  ProgressDialog::SetProgress(0.5f, "");
  const Kestrune::Window::Surface& frame = Backend().GetDialogFrame(ProgressDialog::WindowId());
  ASSERT_EQ(frame.Width(), 529);
  ASSERT_EQ(frame.Height(), 419);
  // The bar stands 85 pixels above the foot; its fill (amber) ends half way along the inner part.
  const int barTop = 419 - 85;
  EXPECT_EQ(frame.Row(barTop + 15)[9 + 100], 0xFFF0A030u);
  EXPECT_EQ(frame.Row(barTop + 15)[9 + 400], 0xFF14181Cu);
  ExpectGolden(Shot(ProgressDialog::WindowId()), "Installer/Source/Window/Dialogs/ProgressDialog",
               "progress-105-skinned.png");
  // The skin's minimise button sends the window to the task bar; the dialog stays open.
  bool looked = false;
  bool minimised = false;
  Script({[&] {
            Click({479, 4, 498, 23});
          },
          [&] {
            minimised = Backend().IsDialogMinimised(ProgressDialog::WindowId());
            looked = true;
          }});
  WaitInLoop("the dialog to be looked at", [&] { return looked; });
  EXPECT_TRUE(minimised);
  EXPECT_TRUE(ProgressDialog::IsOpen());
  EXPECT_FALSE(engine_.IsCancelRequested());
  // The skin's Cancel button asks the install to stop.
  const Kestrune::Window::Rect button{399, 419 - 48, 399 + 111, 419 - 48 + 33};
  Script({[&] { Click(button); }});
  WaitInLoop("a cancel request", [this] { return engine_.IsCancelRequested(); });
  EXPECT_TRUE(engine_.IsCancelRequested());
  bool pressed = false;
  ProgressDialog::WaitForOk([&] { pressed = true; });
  Script({[&] { Click(button); }});
  WaitInLoop("the scripted press", [&] { return pressed; });
  EXPECT_TRUE(pressed);
  ProgressDialog::Destroy();
}

// With the installer's icon in its data the skinned frame shows the icon at its top left and the title
// beside it; a double click on the icon (not a single one) asks the dialog to close, as its close button
// does: the install is asked to stop.
TEST_F(ProgressDialogTest, TheSkinnedFrameShowsTheIconAndADoubleClickOnItCloses) {
  KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
  PlantInstallerIcon();
  Kestrune::Installer::Testing::CreateSkinnedProgressDialog(Objects());
  const Kestrune::Window::Surface& frame = Backend().GetDialogFrame(ProgressDialog::WindowId());
  EXPECT_EQ(frame.Pixel(8, 8), 0xFFFFA500u);
  EXPECT_EQ(frame.Pixel(23, 23), 0xFFFFA500u);
  EXPECT_NE(frame.Pixel(24, 24), 0xFFFFA500u);
  const auto inkFrom = [&frame](int x) {  // the title's white ink, in the caption strip from x on
    for (int y = 5; y < 27; ++y) {
      for (int left = x; left < x + 20; ++left) {
        if (frame.Pixel(left, y) == 0xFFFFFFFFu) return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(inkFrom(8)) << "the title starts beside the icon";
  EXPECT_TRUE(inkFrom(30));
  struct Case {
    int clicks;
    bool closes;
  };
  for (const Case c : {Case{1, false}, Case{2, true}}) {
    bool looked = false;
    Script({[&] { ClickAt(15, 15, c.clicks); }, [&] { looked = true; }});
    WaitInLoop("the dialog to be looked at", [&] { return looked; });
    EXPECT_EQ(engine_.IsCancelRequested(), c.closes) << c.clicks;
  }
  ProgressDialog::Destroy();
}

// While a partner is connected it shows the progress: the dialog starts hidden, and a close of the
// dialog the user showed hides it again and stops nothing.
TEST_F(ProgressDialogTest, ACloseWhileAPartnerIsConnectedHidesTheDialog) {
  KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
  PlantInstallerIcon();
  Kestrune::Installer::CommChannel::Testing::Server partner;
  ASSERT_TRUE(engine_.ConnectPartner(Kestrune::Sockets::GetHostSocketPlatform(), "127.0.0.1", partner.port));
  Kestrune::Installer::Testing::CreateSkinnedProgressDialog(Objects());
  EXPECT_FALSE(Backend().IsDialogShown(ProgressDialog::WindowId()));
  ProgressDialog::Show(true);
  ASSERT_TRUE(Backend().IsDialogShown(ProgressDialog::WindowId()));
  bool looked = false;
  Script({[&] { ClickAt(15, 15, 2); }, [&] { looked = true; }});
  WaitInLoop("the dialog to be looked at", [&] { return looked; });
  EXPECT_FALSE(Backend().IsDialogShown(ProgressDialog::WindowId()));
  EXPECT_FALSE(engine_.IsCancelRequested());
  ProgressDialog::Destroy();
}

}  // namespace
