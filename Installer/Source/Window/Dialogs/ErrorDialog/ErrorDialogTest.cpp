// The error list through the headless backend: what it shows, its buttons and keys, its owner; and in
// hidden mode what a partner process hears instead.
#include "Installer/Source/Window/Dialogs/ErrorDialog/ErrorDialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerEngine/Test/ProcessEngineResets.h"
#include "Source/System/Sockets/SocketPlatform.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Product/MessageChannel/Test/ChannelTestServer.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Installer/Source/Window/SkinnedControls/Test/SkinArt.h"
#include "Source/System/Process/ProcessPlatform.h"

using namespace Kestrune::Installer;

namespace {

const auto* const temporaryFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new Kestrune::Installer::Testing::TemporaryFolderEnvironment);

constexpr char Folder[] = "Installer/Source/Window/Dialogs/ErrorDialog";

class ErrorDialogTest : public Kestrune::Installer::Testing::DialogSandbox {
 protected:
  ErrorDialogTest() { product_.Define("DisplayProductName", "Dunmarrow"); }
  ~ErrorDialogTest() override { ProgressDialog::Destroy(); }

  // The first and second buttons of the dialog at its first size.
  static Kestrune::Window::Rect First() { return DialogUnitsToPixels(265, 139, 57, 14); }
  static Kestrune::Window::Rect Second() { return DialogUnitsToPixels(199, 139, 57, 14); }

  // The list over the test's tables, in the dialog skin while the skinned-dialog switch is on.
  ErrorListObjects Objects() { return {Backend(), messages_, product_, &skin_.Holder()}; }

  Conditions conditions_;
  InstallerProductData product_;
  MessageTable messages_;
  Kestrune::Installer::Testing::DialogSkin skin_;
  const InstallerStatusList statuses_ = {
      ErrorStatus("The file \"Dunmarrow.dat\" could not be written: the disk is full."),
      WarningStatus("The desktop shortcut could not be made."),
      LogStatus("The installation log is in C:\\Games\\Dunmarrow\\InstallLog.html."),
  };
};

TEST_F(ErrorDialogTest, ShowsEachSeverityAsAPersonSeesIt) {
  struct Case {
    const char* second;
    const char* golden;
  };
  const Case cases[] = {{nullptr, "error-list-106-one-button.png"}, {"Retry", "error-list-106-two-buttons.png"}};
  for (const Case& c : cases) {
    DialogShot shot;
    Script({[&] {
              shot = Shot(TopDialog());
              EXPECT_EQ(Backend().GetDialogOptions(TopDialog()).title, "Dunmarrow");
            },
            [&] { Key(Kestrune::Window::KeyReturn); }});
    EXPECT_EQ(
        ErrorDialog::Run(Objects(), 0, "Sorry, a problem occurred during installation:", statuses_, "OK", c.second), 1);
    ExpectGolden(shot, Folder, c.golden);
  }
}

// The box in the languages whose letters DejaVu Sans lacks, and in German: every glyph a letter.
TEST_F(ErrorDialogTest, ShowsTheLettersOfEachLanguage) {
  if (Kestrune::Installer::Testing::CjkFacesMissing()) GTEST_SKIP() << "missing: fonts-noto-cjk";
  struct Case {
    const char* language;
    const char* header;
    const char* message;
    const char* button;
    const char* golden;
  };
  const Case cases[] = {
      {"koKR", "설치하는 동안 문제가 발생했습니다:", "디스크가 가득 차서 파일을 쓸 수 없습니다.", "확인",
       "error-list-106-korean.png"},
      {"zhCN", "安装过程中出现问题：", "磁盘已满，无法写入文件。", "确定", "error-list-106-chinese-simplified.png"},
      {"zhTW", "安裝過程中發生問題：", "磁碟已滿，無法寫入檔案。", "確定", "error-list-106-chinese-traditional.png"},
      {"jaJP", "インストール中に問題が発生しました：", "ディスクがいっぱいのため書き込めません。", "OK",
       "error-list-106-japanese.png"},
      {"deDE", "Bei der Installation ist ein Fehler aufgetreten:",
       "Die Datei konnte nicht geschrieben werden: Datenträger voll.", "OK", "error-list-106-german.png"},
  };
  for (const Case& c : cases) {
    SetTextLanguage(c.language);
    DialogShot shot;
    Script({[&] { shot = Shot(TopDialog()); }, [&] { Key(Kestrune::Window::KeyReturn); }});
    EXPECT_EQ(ErrorDialog::Run(Objects(), 0, c.header, {ErrorStatus(c.message)}, c.button, nullptr), 1) << c.language;
    ExpectGolden(shot, Folder, c.golden);
  }
}

// Escape and closing give the second button when there is one, else the first.
TEST_F(ErrorDialogTest, ButtonsKeysAndClosingAnswer) {
  struct Case {
    const char* what;
    const char* second;
    std::function<void()> input;
    int result;
  };
  const std::vector<Case> cases = {
      {"Escape with one button", nullptr, [&] { Key(Kestrune::Window::KeyEscape); }, 1},
      {"Escape with two buttons", "Cancel", [&] { Key(Kestrune::Window::KeyEscape); }, 2},
      {"Enter presses the first", "Cancel", [&] { Key(Kestrune::Window::KeyReturn); }, 1},
      {"a click on the second", "Cancel", [&] { Click(Second()); }, 2},
      {"a click on the first", "Cancel", [&] { Click(First()); }, 1},
      {"the box is closed with two buttons", "Cancel", [] { ErrorDialog::Close(); }, 2},
      {"the box is closed with one", nullptr, [] { ErrorDialog::Close(); }, 1},
  };
  for (const Case& c : cases) {
    Script({c.input});
    EXPECT_EQ(ErrorDialog::Run(Objects(), 0, "Header", statuses_, "OK", c.second), c.result) << c.what;
    EXPECT_FALSE(ErrorDialog::IsOpen()) << c.what;
  }
}

TEST_F(ErrorDialogTest, StatusesWithoutMessagesLeaveOnlyTheHeader) {
  Kestrune::Window::Surface frame;
  Script({[&] { frame = Backend().GetDialogFrame(TopDialog()); }, [&] { Key(Kestrune::Window::KeyEscape); }});
  EXPECT_EQ(ErrorDialog::Run(Objects(), 0, "Nothing to list:", {ErrorStatus(""), WarningStatus("")}, "OK", nullptr), 1);
  // The list is white inside its border, from its first pixel row to its last.
  const Kestrune::Window::Rect list = DialogUnitsToPixels(7, 26, 315, 108);
  for (int y = list.top + 1; y < list.bottom - 1; ++y) {
    for (int x = list.left + 1; x < list.right - 1 - ScrollBarWidth; ++x) {
      ASSERT_EQ(frame.Pixel(x, y), 0xFFFFFFFFu) << x << "," << y;
    }
  }
}

// An update that replaces thousands of files lists a screenful and counts the rest in one line, so the
// box can be read and answered; a list that fits is shown whole.
TEST_F(ErrorDialogTest, AListLongerThanAScreenfulCountsTheRest) {
  messages_.Define("%dMoreMessagesNotListed", "And %d more, not listed here.");
  struct Case {
    std::size_t warnings;
    std::size_t listed;
    const char* last;
  };
  const Case cases[] = {{40, 40, "The file Data\\file-39.bin will be replaced."},
                        {4000, 41, "And 3960 more, not listed here."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnings);
    InstallerStatusList warnings;
    for (std::size_t i = 0; i < c.warnings; ++i) {
      warnings.push_back(WarningStatus("The file Data\\file-" + std::to_string(i) + ".bin will be replaced."));
    }
    std::vector<std::string> shown;
    Script({[&] {
              const auto* dialog = dynamic_cast<const Dialog*>(Backend().GetDialogEvents(TopDialog()));
              ASSERT_NE(dialog, nullptr);
              for (const auto& paragraph : dialog->Find(1032)->paragraphs) shown.push_back(paragraph.text);
            },
            [&] { Key(Kestrune::Window::KeyReturn); }});
    EXPECT_EQ(ErrorDialog::Run(Objects(), 0, "These files are replaced:", warnings, "Install", "Cancel"), 1);
    ASSERT_EQ(shown.size(), c.listed);
    EXPECT_EQ(shown.front(), "The file Data\\file-0.bin will be replaced.");
    EXPECT_EQ(shown.back(), c.last);
  }
}

// A message that repeats the header is said once, in the list; a header that differs stays above it.
TEST_F(ErrorDialogTest, AMessageThatIsTheHeaderIsShownOnce) {
  const auto uniform = [](const Kestrune::Window::Surface& frame, const Kestrune::Window::Rect& area) {
    for (int y = area.top; y < area.bottom; ++y) {
      for (int x = area.left; x < area.right; ++x) {
        if (frame.Pixel(x, y) != frame.Pixel(area.left, area.top)) return false;
      }
    }
    return true;
  };
  struct Case {
    const char* header;
    InstallerStatusList statuses;
    bool headerShown;
  };
  const std::vector<Case> cases = {
      {"Installation stopped", {CancelledStatus("Installation stopped")}, false},
      {"Installation failed", {ErrorStatus("The disk is full."), ErrorStatus("Installation failed")}, false},
      {"Installation stopped", {CancelledStatus("The install was cancelled.")}, true},
  };
  const Kestrune::Window::Rect header = DialogUnitsToPixels(7, 10, 303, 8);
  const Kestrune::Window::Rect list = DialogUnitsToPixels(7, 26, 315, 108);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Kestrune::Window::Surface frame;
    Script({[&] { frame = Backend().GetDialogFrame(TopDialog()); }, [&] { Key(Kestrune::Window::KeyEscape); }});
    EXPECT_EQ(ErrorDialog::Run(Objects(), 0, c.header, c.statuses, "OK", nullptr), 1);
    EXPECT_EQ(!uniform(frame, header), c.headerShown);
    EXPECT_FALSE(uniform(frame, {list.left + 1, list.top + 1, list.right - 1 - ScrollBarWidth, list.bottom - 1}))
        << "the list shows the messages";
  }
}

TEST_F(ErrorDialogTest, WithTheProgressDialogOpenTheListIsModalToIt) {
  ASSERT_TRUE(GetInstallerWindow().CreateMainWindow({Backend(), product_, conditions_, data_}));
  Kestrune::Window::DialogId owner = 99;
  Script({[&] { owner = Backend().GetDialogOptions(TopDialog()).owner; }, [&] { Key(Kestrune::Window::KeyEscape); }});
  ShowErrorList(Objects(), GetInstallerEngine(), statuses_, "Header", "OK", nullptr);
  EXPECT_EQ(owner, 0u);  // the main window

  ProgressDialog::Create({Backend(), GetInstallerEngine(), product_, messages_,
                          Kestrune::Process::GetHostProcessPlatform(), &skin_.Holder()},
                         "");
  ASSERT_NE(ProgressDialog::WindowId(), 0u);
  Script({[&] { owner = Backend().GetDialogOptions(TopDialog()).owner; }, [&] { Key(Kestrune::Window::KeyEscape); }});
  ErrorListWindow window(Objects(), GetInstallerEngine());
  EXPECT_EQ(window.ShowErrorList(statuses_, "Header", "OK", "Cancel", 1), 2);
  EXPECT_EQ(owner, ProgressDialog::WindowId());
}

}  // namespace

namespace {

// The install thread shows its outcome through the boxes: the dialog opens on the UI thread, whose
// loop delivers the key, and the install thread gets the answer.
TEST_F(ErrorDialogTest, ABoxFromAnotherThreadOpensOnTheUIThread) {
  ASSERT_TRUE(GetInstallerWindow().CreateMainWindow({Backend(), product_, conditions_, data_}));
  std::atomic<int> answer{-5};
  ErrorListWindow window(Objects(), GetInstallerEngine());
  std::thread install([&] {
    answer = window.ShowErrorList(statuses_, "Header", "OK", "Cancel", 1);
    Backend().Post([] {});  // wakes the loop to see the answer
  });
  // The box runs its own loop inside the posted call: Escape goes to it once it is there.
  std::function<void()> pressWhenOpen = [&] {
    if (TopDialog() != 0) {
      Key(Kestrune::Window::KeyEscape);
    } else {
      Backend().Post(pressWhenOpen);
    }
  };
  Backend().Post(pressWhenOpen);
  Kestrune::Window::Testing::RunBoundedModalLoop(Backend(), "the box's answer", [&] { return answer.load() != -5; });
  install.join();
  EXPECT_EQ(answer.load(), 2);
}

}  // namespace

namespace {

// In hidden mode no window opens: each list reaches a partner listening on loopback as one status text.
TEST_F(ErrorDialogTest, AHiddenListGoesToThePartnerAsOneText) {
  using namespace Kestrune::Installer::CommChannel;
  messages_.Define("RepairButton", "Repair");
  CommChannel::Testing::Server partner;
  InstallerEngine& engine = GetInstallerEngine();
  ASSERT_TRUE(engine.ConnectPartner(Kestrune::Sockets::GetHostSocketPlatform(), "127.0.0.1", partner.port));
  SetErrorListHidden(true);
  struct Case {
    const char* what;
    InstallerStatusList statuses;
    const char* secondButton;
    bool cancelled;
    std::string text;
    std::uint32_t kind;
    bool repair;
    std::uint32_t detailCode;
    std::string detailText;
  };
  const std::vector<Case> cases = {
      {"warnings only, a second button that is not the repair one",
       {WarningStatus("No shortcut."), LogStatus("")},
       "Retry",
       false,
       "Header||No shortcut.\n",
       2,
       false,
       StatusCodeNone,
       ""},
      {"an error: kind 1, and the first detail with a code goes along",
       {WarningStatus("No shortcut."),
        InstallerStatus(StatusError, "The disk is full.", StatusDetail(StatusCodeDiskFull, "2048")),
        InstallerStatus(StatusError, "", StatusDetail(StatusCodeAccessDenied, "later"))},
       "Repair",
       false,
       "Header||No shortcut.\nThe disk is full.\n",
       1,
       true,
       StatusCodeDiskFull,
       "2048"},
      {"a cancel was requested: kind 3",
       {ErrorStatus("Stopped.")},
       nullptr,
       true,
       "Header||Stopped.\n",
       3,
       false,
       StatusCodeGeneralError,
       ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.cancelled) engine.RequestCancel();
    EXPECT_EQ(ShowErrorList(Objects(), GetInstallerEngine(), c.statuses, "Header", "OK", c.secondButton), 1) << c.what;
    EXPECT_TRUE(Backend().GetDialogs().empty()) << c.what;
    engine.ResetRunState(Kestrune::Testing::ProcessEngineResets());
    const std::vector<CommChannel::Testing::Seen> seen = partner.recorder.WaitFor(i + 1);
    ASSERT_EQ(seen.size(), i + 1) << c.what;
    const Message& message = seen[i].message;
    EXPECT_EQ(message.type, TypeStatusText) << c.what;
    EXPECT_EQ(message.fields[0], c.kind) << c.what;
    EXPECT_EQ(message.fields[1], c.repair ? 1u : 0u) << c.what;
    EXPECT_EQ(message.fields[3], c.detailCode) << c.what;
    EXPECT_EQ(seen[i].extra, c.detailText + '\0' + c.text + '\0') << c.what;
  }
  SetErrorListHidden(false);
}

}  // namespace

namespace {

// The skinned list with the installer's icon in its data: a double click on the icon closes it, as its
// close button does (the second button's answer), before the Enter that would answer with the first.
TEST_F(ErrorDialogTest, ADoubleClickOnTheSkinnedListsIconClosesIt) {
  KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
  PlantInstallerIcon();
  SetSkinnedDialogSwitch(true);
  std::uint32_t iconPixel = 0;
  Script({[&] {
            iconPixel = Backend().GetDialogFrame(TopDialog()).Pixel(12, 12);
            ClickAt(15, 15, 2);
          },
          [&] { Key(Kestrune::Window::KeyReturn); }});
  EXPECT_EQ(ErrorDialog::Run(Objects(), 0, "Sorry, a problem occurred during installation:", statuses_, "OK", "Cancel"),
            2);
  SetSkinnedDialogSwitch(false);
  EXPECT_EQ(iconPixel, 0xFFFFA500u);
}

// With the skinned-dialog switch on (nothing in the installer turns it on) the list is dressed in the
// skin: the window takes the background's size, the header is the list's first line, and the buttons
// stand where the skin puts them and answer there.
TEST_F(ErrorDialogTest, WithTheSkinSwitchOnTheListIsTheSkinnedOne) {
  messages_.Define("OK", "OK");
  messages_.Define("Cancel", "Cancel");
  SetSkinnedDialogSwitch(true);
  DialogShot shot;
  Kestrune::Window::DialogOptions options;
  std::vector<Kestrune::Window::HitArea> hits;
  std::vector<std::uint32_t> okFace;  // a pixel of the OK button's face: off, pointed at, left
  const auto pointer = [&](Kestrune::Window::InputEvent::Kind kind, int x, int y) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.x = x;
    event.y = y;
    Backend().InjectDialogInput(TopDialog(), event);
  };
  const auto face = [&] { okFace.push_back(Backend().GetDialogFrame(TopDialog()).Pixel(321 + 5, 257 + 5)); };
  Script({[&] {
            shot = Shot(TopDialog());
            options = Backend().GetDialogOptions(TopDialog());
            // Dragged by the caption strip, but not by its close button or below it.
            for (const auto& [x, y] : std::vector<std::pair<int, int>>{{100, 10}, {430, 10}, {100, 40}}) {
              hits.push_back(Backend().DialogHitTest(TopDialog(), x, y));
            }
            face();
            pointer(Kestrune::Window::InputEvent::Kind::PointerMove, 350, 270);
          },
          [&] {
            face();
            pointer(Kestrune::Window::InputEvent::Kind::PointerLeave, 0, 0);
          },
          [&] {
            face();
            Click({321, 257, 432, 290});
          }});
  EXPECT_EQ(ErrorDialog::Run(Objects(), 0, "Sorry, a problem occurred during installation:", statuses_, "OK", "Cancel"),
            1);
  Script({[&] { Click({200, 257, 311, 290}); }});
  EXPECT_EQ(ErrorDialog::Run(Objects(), 0, "Sorry, a problem occurred during installation:", statuses_, "OK", "Cancel"),
            2);
  SetSkinnedDialogSwitch(false);
  EXPECT_EQ(options.width, 450);
  EXPECT_EQ(options.height, 300);
  EXPECT_FALSE(options.resizable);
  EXPECT_TRUE(options.frameless);
  using Kestrune::Window::HitArea;
  EXPECT_EQ(hits, (std::vector<HitArea>{HitArea::Drag, HitArea::Client, HitArea::Client}));
  EXPECT_EQ(okFace, (std::vector<std::uint32_t>{0xFF9C4128, 0xFFC85A38, 0xFF9C4128}));
  ExpectGolden(shot, Folder, "error-list-106-skinned.png");
  // Off again, the list is the plain one.
  Script({[&] { shot = Shot(TopDialog()); }, [&] { Key(Kestrune::Window::KeyReturn); }});
  EXPECT_EQ(ErrorDialog::Run(Objects(), 0, "Sorry, a problem occurred during installation:", statuses_, "OK", nullptr),
            1);
  EXPECT_EQ(shot.frame.Width(), DialogUnitsToPixelsX(329));
}

}  // namespace
