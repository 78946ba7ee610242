// The page actions on the headless window: a scripted click on each kind of widget, and what the
// stand-ins then hold (the page shown, the shell's notices of programs and addresses, the sounds, the
// boxes' texts, the conditions, a quit); the begin_install conditions; the command-line split; a page
// kept busy by a program that is still running; the caption movie stopped for the install-complete page.
#include "Installer/Source/Pages/PageActions/PageActions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/NginxTestServer.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::CanSignArchives;
using Kestrune::Installer::Testing::MakeSignedArchive;
using Kestrune::Installer::Testing::OwnPageObjects;
using Kestrune::Installer::Testing::PageSandbox;

namespace {

// Initialising this namespace-scope constant is what runs the call, so it happens before the first
// test starts. The value itself is not read again in these tests.
const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

// What the boxes were asked to show; each answers `answer`.
class RecordingBox : public ErrorListDialog {
 public:
  // The sandbox's objects are kept by pointer, not by reference, so that a recorder stays
  // assignable. StartCase relies on this when it assigns a fresh recorder over the old one.
  explicit RecordingBox(OwnPageObjects& own) : own_(&own) {}
  int ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char*, const char*,
                    int) override {
    // Keeps the title and the first status, as in "Cancel: Stop installing?". An empty list leaves
    // the title and ": ", and further statuses are not recorded.
    shown.push_back(title + ": " + (statuses.empty() ? std::string() : statuses[0].GetMessage()));
    // Sampled while the box is open, because the hold is released again before the click returns.
    // Both the engine and the state must report the hold for the entry to be true.
    held.push_back(own_->engine.IsInstallHeld() && own_->state.IsHeld());
    return answer;
  }
  void CloseErrorDialog() override {}
  // The stop question takes 1 as stop, so with 2 a case that sets no answer gets Resume.
  int answer = 2;
  std::vector<std::string> shown;
  // Whether the install (and its job pools) stood held while each box was open.
  std::vector<bool> held;

 private:
  OwnPageObjects* own_;
};

// Writes down each requested sound as name@volume, for example "Audio\PageLink.wav@40", and can
// play the part of a sound device that fails.
class RecordingSounds : public FlowSounds {
 public:
  explicit RecordingSounds(OwnPageObjects& own) : own_(&own) {}
  InstallerStatus Play(const std::string& name, int volume) override {
    played.push_back(name + "@" + std::to_string(volume));
    // The failure sound marks the moment the install flow gave up, so the conditions are read
    // here, while they stand as the flow used them. A set condition adds its name and an unset one
    // adds "-": with data "Full" and no radio choice the result is "Full--".
    if (name == "Audio\\InstallFailed.wav") {
      for (const char* condition : {"Full", "ruRU", "Mode2"})
        failedWith += own_->conditions.Test(condition) ? condition : "-";
    }
    // The request is recorded before the error is returned, so a sound that fails to play still
    // appears in the list.
    return failing ? ErrorStatus("no sound") : InstallerStatus();
  }
  bool failing = false;
  std::vector<std::string> played;
  std::string failedWith;  // the conditions set when the install failed

 private:
  OwnPageObjects* own_;
};

// Stands in for the folder dialogs. It notes how the page and the conditions stood while the
// dialog was open, which cannot be seen once the click has returned.
class RecordingFolderDialogs : public FlowFolderDialogs {
 public:
  explicit RecordingFolderDialogs(OwnPageObjects& own) : own_(&own) {}
  std::string ChooseInstallFolder(const InstallFolderRequest&) override {
    ++asked;
    busyMeanwhile = own_->host.Page().IsBusy();
    // The condition that tells browse_folder from choose_folder. It has to be set before the
    // dialog is asked for, so it is read in here.
    findInstallMeanwhile = own_->conditions.Test("FindInstall");
    // An empty folder is the answer of a cancelled dialog, which is why the choose_folder case
    // stays on its page although it names a next page.
    return {};
  }
  int asked = 0;
  bool busyMeanwhile = false;
  bool findInstallMeanwhile = false;

 private:
  OwnPageObjects* own_;
};

// The condition the pages tell a declined licence by.
constexpr char Declined[] = "EulaDeclined";

// Answers `answer`: 1 Agree, 2 Disagree, 0 Escape or closing.
class RecordingLicence : public FlowLicenceDialog {
 public:
  explicit RecordingLicence(OwnPageObjects& own) : own_(&own) {}
  int Show(const std::string&, const std::string& title, bool) override {
    shown.push_back(title);
    // Read while the dialog is open; by the time the click returns, the page has been freed again.
    busyMeanwhile = own_->host.Page().IsBusy();
    return answer;
  }
  std::vector<std::string> shown;
  bool busyMeanwhile = false;
  // Agree is the default, so the cases that want a declined licence have to set another answer
  // before the click.
  int answer = 1;

 private:
  OwnPageObjects* own_;
};

// Counts the requests to close the window without closing it.
class RecordingCloseGuard : public InstallCloseGuard {
 public:
  // True whatever the engine says. The cases that need a running install set that on the engine
  // itself.
  bool IsInstallRunning() override { return true; }
  // The count is read and set back to zero by QuitWasRequested.
  void RequestCancel() override { ++closes; }
  int closes = 0;
};

// Puts the recorders in place of the real boxes, sounds and dialogs, and writes the pictures and
// pages the clicks lead to. The recorders are members, so they exist before the constructor body
// registers their addresses, and the destructor body takes those addresses back before the members
// are destroyed. StartCase renews their contents but never their addresses.
class PageActionsTest : public PageSandbox {
 protected:
  PageActionsTest() {
    SetErrorListDialog(&box_);
    SetFlowSounds(&sounds_);
    SetFlowFolderDialogs(&folders_);
    SetFlowLicenceDialog(&licence_);
    // The guard belongs to the window of the current objects, so it has to be set again whenever
    // StartCase makes those objects anew.
    Own().objects.window.SetCloseGuard(&closeGuard_);
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
    // At position (10, 10) a picture of 40 by 20 covers x 10 to 49 and y 10 to 29. The clicks at
    // (20, 15) rely on this.
    WriteSolidPicture("Button.png", 40, 20, 0xFF2050A0);
    // InstallerPage.xml is where a link to a missing page ends up. InstallCompletePage.xml is left
    // out on purpose: the cases that need it write it themselves, and another test depends on it
    // being absent.
    for (const char* page : {"Next.xml", "Other.xml", "InstallerPage.xml"})
      WritePage(page, "<page backdrop=\"Back.png\"/>");
    DefineTexts();
  }
  ~PageActionsTest() override {
    // The front end takes the close guard back.
    Own().objects.window.SetCloseGuard(&FrontEnd());
    // Null takes the recorders out while they still exist. Left registered, the pointers would
    // outlive the fixture and the next user of a box or sound would reach a destroyed object.
    SetFlowLicenceDialog(nullptr);
    SetFlowFolderDialogs(nullptr);
    SetFlowSounds(nullptr);
    SetErrorListDialog(nullptr);
    // The mute is asked for without naming an object, so it outlasts a test. ToggleSound flips it,
    // hence the check first: an unconditional call would mute a sound that was on.
    if (IsSoundMuted()) ToggleSound(Own().engine);
  }

  // The words of the boxes the actions show.
  void DefineTexts() {
    // The keys must be spelled exactly as the actions look them up. The two loginError lines start
    // empty, so a text found there later was put there by a login.
    LocalizationTable& texts = Own().installerLocalization;
    for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{
             {"CouldntOpenFile%s", "Could not open %s."},
             {"CouldntOpenURL%s", "Could not open the address %s."},
             {"UnableToLoadData", "Unable to load"},
             {"UnableToOpenURL", "Unable to open"},
             {"OK", "OK"},
             {"CancelWarning", "Stop installing?"},
             {"CancelInstall", "Cancel"},
             {"Stop", "Stop"},
             {"Resume", "Resume"},
             {"InstallCannotBeStopped", "The files are moving into place."},
             {"BrokenExtensionHintPDF", "A PDF reader is needed."},
             {"loginError1", ""},
             {"loginError2", ""},
             {"AccountNameRequired1", "Enter your account name."},
             {"PasswordRequired1", "Enter your password."},
             {"InvaildAccountNameOrPassword1", "The name or password is wrong."},
             {"InvaildAccountNameOrPassword2", "Try again."},
         }) {
      texts.Set(name, text);
    }
  }
  // A case of its own: the objects, the page view and the texts made anew, and recorders over them.
  void StartCase() {
    // Done while the engine of the last case is still the current one, because the next line
    // replaces the objects.
    if (IsSoundMuted()) ToggleSound(Own().engine);
    ShowAfresh();
    // The window and the text table are new after ShowAfresh, so what the constructor set on the
    // old ones has to be set once more.
    Own().objects.window.SetCloseGuard(&closeGuard_);
    DefineTexts();
    // Assigning in place clears the records and puts the default answers back, while the object
    // keeps the address the dialog seam was given. The same holds for the three recorders below.
    box_ = RecordingBox(Own());
    sounds_ = RecordingSounds(Own());
    folders_ = RecordingFolderDialogs(Own());
    licence_ = RecordingLicence(Own());
  }

  // A page with the one widget (its element's attributes) at (10, 10), loaded and drawn.
  void ShowWidget(const std::string& element, const std::string& attributes) {
    // The attributes go into the XML as they are, so they must already be valid attribute text.
    // Position and image are fixed here and must not be given a second time.
    WritePage("Page.xml", "<page backdrop=\"Back.png\"><" + element + " position=\"10,10\" image=\"Button.png\" " +
                              attributes + "/></page>");
    // Even a warning while loading counts as a failure, so a mistake in a case's attributes shows
    // here. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_LT(LoadPage(View(), "Page.xml").GetLevel(), StatusWarning);
    Frame();
  }
  // Runs what the click posted to the window (a close request); true when the window was asked to close.
  bool QuitWasRequested() {
    // The quit is posted behind whatever the click posted, so those messages run first and the
    // loop then ends. The recording guard does not close the window, so nothing else would end the
    // loop.
    Backend().Post([] { Backend().Quit(0); });
    Backend().RunMessageLoop();
    // Reading the count also resets it, so a close request from one case is not seen by the next.
    return std::exchange(closeGuard_.closes, 0) != 0;
  }
  // The licence file, the completion page, and the licence answered `answer`.
  void DeclineWith(int answer) {
    // Without a licence file the dialog is never shown and the page is simply freed, so a decline
    // needs the file to be there.
    WriteFile("EULA.html", "<html>Terms</html>");
    WritePage("InstallCompletePage.xml", "<page backdrop=\"Back.png\"/>");
    licence_.answer = answer;
  }
  // What a decline has to leave behind: the dialog was shown once, the condition is set, the page
  // takes clicks again and no install was started.
  void ExpectDeclined() {
    EXPECT_EQ(licence_.shown.size(), 1u);
    EXPECT_TRUE(Own().conditions.Test(Declined));
    EXPECT_FALSE(View().IsBusy());
    EXPECT_FALSE(Own().engine.IsInstallRunning());
  }
  // The shell's notices of started programs ("launch ...") and opened addresses ("open-url ..."),
  // one to a line. A log that does not exist reads as empty, so "nothing was started or opened"
  // compares equal to "".
  std::string Notices() const {
    const std::string path = sandbox_.Prefix() + "/shell-notices.log";
    return std::filesystem::exists(path) ? Kestrune::Testing::ReadFileText(path) : std::string();
  }
  // A program in drive C that writes its arguments, one a line, into `output`.
  std::string WriteProgram(const std::string& name, const std::string& body) const {
    const std::string path = sandbox_.DriveC("Tools/" + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable or started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    // The Windows form of the path just written: Game.sh comes back as C:\Tools\Game.sh. This is
    // what goes into the registry value and what the launch notice shows.
    return "C:\\Tools\\" + name;
  }
  // Waits at most 1000 times 10 ms, about ten seconds. Running out of time is not reported here;
  // the caller notices when it reads the file.
  static void WaitForFile(const std::string& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The one question held the install while it was open, and nothing holds it now.
  void ExpectHeldOnlyWhileAsked() const {
    // Comparing the whole list checks two things at once: exactly one box was shown, and the
    // install was held while it was open.
    EXPECT_EQ(box_.held, std::vector<bool>{true});
    EXPECT_FALSE(Own().engine.IsInstallHeld());
    EXPECT_FALSE(Own().state.IsHeld());
  }

  // The initialisers call Own(), which works because the PageSandbox base is constructed before
  // these members.
  RecordingBox box_{Own()};
  RecordingSounds sounds_{Own()};
  RecordingFolderDialogs folders_{Own()};
  RecordingLicence licence_{Own()};
  RecordingCloseGuard closeGuard_;
};

// Sounds in the form RecordingSounds writes them, with the volume after the "@".
constexpr char ClickSound[] = "Audio\\PageLink.wav@40";
constexpr char LinkSound[] = "Audio\\ExternalLink.wav@40";

// Runs one click for each row on a page holding a single widget, with new objects for each row,
// then compares the page, the sounds, the notices, the boxes and the close request. Two fields
// depend on one another: when a row has a check, an empty list of notices or boxes is not
// compared, so such a row must look at them in its check if they matter.
TEST_F(PageActionsTest, EachWidgetTypeDoesWhatItsClickMeans) {
  struct Case {
    const char* what;
    const char* element;
    const char* attributes;
    // Runs after the page is loaded and just before the click. It may be left empty.
    std::function<void()> setUp;
    const char* page;  // the page shown after the click
    std::vector<std::string> sounds;
    std::string notices;
    std::vector<std::string> boxes;
    bool quit;
    // Runs last, after the posted messages have been handled. It may be left empty.
    std::function<void()> check;
  };
  // Tools\Game is given a value and Tools\Missing is not, so the rows can try a path that leads
  // nowhere, alone or ahead of one that works.
  const std::string program = WriteProgram("Game.sh", "exit 0");
  ASSERT_TRUE(WriteProductRegistryString("Tools", "Game", ProductRegistryLocalMachineOnly, program.c_str(), false));
  // The table stays one case to a few lines, as it was written, rather than one field to a line.
  // clang-format off
  const std::vector<Case> cases = {
      {"launch and quit: the first registry value that names a program, its command line split",
       "launch_app_and_quit", "data=\"Tools\\Missing,Tools\\Game\" options='-w \"two words\" C:\\\\x'", {},
       "Page.xml", {ClickSound}, "launch " + program + " [-w] [two words] [C:\\\\x]\n", {}, true, {}},
      {"launch and quit without a program: the page is parsed again", "launch_app_and_quit",
       "data=\"Tools\\Missing\"", {}, "Page.xml", {ClickSound}, "", {}, false, {}},
      {"launch and wait without a registry value", "launch_app_and_wait", "data=\"Tools\\Missing\"", {}, "Page.xml",
       {}, "", {}, false, [this] { EXPECT_FALSE(View().IsBusy()); }},
      {"url link: an https address, then the next page", "url_link",
       "data=\"https://example.invalid/help?a=1\" next_page=\"Next.xml\"", {}, "Next.xml", {LinkSound},
       "open-url https://example.invalid/help?a=1\n", {}, false, {}},
      {"url link: another scheme is never opened", "url_link", "data=\"javascript:alert(1)\" next_page=\"Next.xml\"",
       {}, "Next.xml", {}, "", {"Unable to open: Could not open the address javascript:alert(1)."}, false, {}},
      {"file link while the links cannot be unpacked: the load-failure box", "file_link", "data=\"Manual.pdf\"", {},
       "Page.xml", {}, "", {}, false,
       [this] {
         // This assertion leaves just the lambda, which is enough to keep the next line from
         // reading an empty list.
         ASSERT_EQ(box_.shown.size(), 1u);
         // rfind with position 0 matches at the start alone, so this is a "begins with" test. The
         // rest of the text is left open.
         EXPECT_EQ(box_.shown[0].rfind("Unable to load: ", 0), 0u) << box_.shown[0];
         // Looked at here because the loop skips the comparison of empty notices for a row that
         // has a check.
         EXPECT_EQ(Notices(), "");
       }},
      {"page link", "page_link", "data=\"Other.xml\"", {}, "Other.xml", {ClickSound}, "", {}, false, {}},
      {"page link to a missing page falls back to the first page", "page_link", "data=\"Gone.xml\"", {},
       "InstallerPage.xml", {}, "", {}, false, [this] { EXPECT_EQ(box_.shown.size(), 1u); }},
      {"exit button", "exit_button", "", {}, "Page.xml", {ClickSound}, "", {}, true, {}},
      {"cancel install, answered Resume: held while asked, going on after", "cancel_install", "", {}, "Page.xml",
       {LinkSound}, "", {"Cancel: Stop installing?"}, false,
       [this] {
         // Resume must leave no trace: no cancel asked for and no hold left, or the install would
         // stand still from then on.
         EXPECT_FALSE(Own().engine.IsCancelRequested());
         ExpectHeldOnlyWhileAsked();
       }},
      {"cancel install, answered Stop", "cancel_install", "", [this] { box_.answer = 1; }, "Page.xml", {LinkSound}, "",
       {"Cancel: Stop installing?"}, true,
       [this] {
         EXPECT_TRUE(Own().engine.IsCancelRequested());
         ExpectHeldOnlyWhileAsked();
       }},
      {"cancel install once the commit has begun: told it can no longer be stopped, not asked", "cancel_install", "",
       [this] {
         // A running install whose cancel is locked is how the engine looks once the commit has
         // begun.
         Own().engine.SetInstallRunning(true);
         Own().engine.SetCancelLocked(true);
       },
       "Page.xml", {LinkSound}, "", {"Cancel: The files are moving into place."}, false,
       [this] {
         EXPECT_FALSE(Own().engine.IsCancelRequested());
         // One box was shown, and the install was not held for it: the box merely informs, so the
         // files go on moving while it is open.
         EXPECT_EQ(box_.held, std::vector<bool>{false});
       }},
      {"cancel install once a cancel was asked for", "cancel_install", "",
       [this] { Own().engine.RequestCancel(); }, "Page.xml", {}, "", {}, false, {}},
      {"cancel install on a staying page after the install: launches the game", "cancel_install",
       "redirectAfterInstall=\"0\" data=\"Tools\\Game\"", [this] { Own().conditions.Set("InstallComplete", true); },
       "Page.xml", {ClickSound}, "launch " + program + "\n", {}, true, {}},
      {"cancel install with the default redirect keeps asking after the install", "cancel_install", "",
       [this] { Own().conditions.Set("InstallComplete", true); }, "Page.xml", {LinkSound}, "", {"Cancel: Stop installing?"},
       false, {}},
      {"minimise", "system_button", "command=\"minimize\"", {}, "Page.xml", {LinkSound}, "", {}, false, {}},
      {"close without an install quits at once", "system_button", "command=\"close\"", {}, "Page.xml", {LinkSound}, "",
       {}, true, {}},
      {"close during an install asks, and Resume keeps installing", "system_button", "command=\"close\"",
       [this] { Own().engine.SetInstallRunning(true); }, "Page.xml", {LinkSound}, "", {"Cancel: Stop installing?"},
       false, [this] { EXPECT_FALSE(Own().engine.IsCancelRequested()); }},
      {"close during an install answered Stop", "system_button", "command=\"close\"",
       [this] {
         Own().engine.SetInstallRunning(true);
         // The default answer means Resume, so Stop has to be chosen here.
         box_.answer = 1;
       },
       "Page.xml", {LinkSound}, "", {"Cancel: Stop installing?"}, true,
       [this] {
         EXPECT_TRUE(Own().engine.IsCancelRequested());
         ExpectHeldOnlyWhileAsked();
       }},
      {"close during the commit: told it can no longer be stopped, the window stays", "system_button",
       "command=\"close\"",
       [this] {
         Own().engine.SetInstallRunning(true);
         Own().engine.SetCancelLocked(true);
       },
       "Page.xml", {LinkSound}, "", {"Cancel: The files are moving into place."}, false,
       [this] { EXPECT_FALSE(Own().engine.IsCancelRequested()); }},
      {"the sound switch mutes without a sound of its own", "system_button", "command=\"togglesound\"", {},
       "Page.xml", {}, "", {}, false, [] { EXPECT_TRUE(IsSoundMuted()); }},
      {"choose folder: the dialog while the page is busy; cancelled, the page is free again", "choose_folder",
       "next_page=\"Next.xml\"", {}, "Page.xml", {ClickSound}, "", {}, false,
       [this] {
         EXPECT_EQ(folders_.asked, 1);
         EXPECT_TRUE(folders_.busyMeanwhile);
         EXPECT_FALSE(View().IsBusy());
         EXPECT_FALSE(folders_.findInstallMeanwhile);
       }},
      {"browse folder looks for an existing installation", "browse_folder", "", {}, "Page.xml", {ClickSound}, "", {},
       false,
       [this] {
         EXPECT_EQ(folders_.asked, 1);
         EXPECT_TRUE(folders_.findInstallMeanwhile);
         EXPECT_FALSE(View().IsBusy());
       }},
      {"show eula without a licence file: the page is free at once", "show_eula", "next_page=\"Next.xml\"", {},
       "Page.xml", {"Audio\\Eula.wav@40"}, "", {}, false,
       [this] {
         // The dialog never opened, so its default answer of Agree did not count and the click did
         // not lead to Next.xml.
         EXPECT_TRUE(licence_.shown.empty());
         EXPECT_FALSE(View().IsBusy());
       }},
      {"show eula2, agreed: the next page", "show_eula2", "next_page=\"Next.xml\"",
       [this] { WriteFile("EULA.html", "<html>Terms</html>"); }, "Next.xml", {}, "", {}, false,
       [this] {
         EXPECT_EQ(licence_.shown.size(), 1u);
         // The page was busy while the dialog stood open and is free now, so a second click could
         // not have opened another licence on top of it.
         EXPECT_TRUE(licence_.busyMeanwhile);
         EXPECT_FALSE(View().IsBusy());
       }},
      {"show eula2, disagreed: the licence stands declined and the completion page tells it", "show_eula2",
       "next_page=\"Next.xml\"", [this] { DeclineWith(2); }, "InstallCompletePage.xml", {}, "", {}, false,
       [this] { ExpectDeclined(); }},
      {"show eula2, left by Escape or closing: declined as well", "show_eula2", "next_page=\"Next.xml\"",
       [this] { DeclineWith(0); }, "InstallCompletePage.xml", {}, "", {}, false, [this] { ExpectDeclined(); }},
      {"show eula, agreed after a decline: the next page, the licence accepted", "show_eula", "next_page=\"Next.xml\"",
       [this] { Own().conditions.Set(Declined, true); }, "Next.xml", {"Audio\\Eula.wav@40"}, "", {}, false,
       [this] { EXPECT_FALSE(Own().conditions.Test(Declined)); }},
      {"begin install past a declined licence: nothing is loaded or made, the completion page", "begin_install",
       "data=\"Full\" next_page=\"Next.xml\"",
       [this] {
         // The licence counts as declined before the click, as if an earlier page had been left
         // that way.
         Own().conditions.Set(Declined, true);
         WritePage("InstallCompletePage.xml", "<page backdrop=\"Back.png\"/>");
       },
       "InstallCompletePage.xml", {"Audio\\BeginInstall.wav@40"}, "", {}, false,
       [this] {
         // The flow never got to the file list (whose absence would have failed it, with its sound).
         EXPECT_EQ(sounds_.failedWith, "");
         // The widget's data becomes a condition when the flow starts, so an unset "Full" shows
         // the flow was not entered.
         EXPECT_FALSE(Own().conditions.Test("Full"));
         EXPECT_FALSE(Own().engine.IsInstallRunning());
         EXPECT_TRUE(Own().conditions.Test(Declined));
       }},
      {"begin install: the next page, then the flow with the data and the chosen radio values", "begin_install",
       "data=\"Full\" next_page=\"Next.xml\"",
       [this] {
         // The radio choices are added to the data in the map's order, so these give the flow
         // "Full,ruRU,Mode2".
         View().SelectRadio("Locale", "ruRU");
         View().SelectRadio("Mode", "Mode2");
       },
       "Next.xml", {"Audio\\BeginInstall.wav@40", "Audio\\InstallFailed.wav@40"}, "", {}, false,
       [this] {
         // Without a file list the flow fails at once, but it ran with these conditions.
         EXPECT_EQ(sounds_.failedWith, "FullruRUMode2");
       }},
      {"begin install whose sound cannot play: the next page and the flow all the same", "begin_install",
       "data=\"Full\" next_page=\"Next.xml\"", [this] { sounds_.failing = true; }, "Next.xml",
       {"Audio\\BeginInstall.wav@40", "Audio\\InstallFailed.wav@40"}, "", {}, false,
       [this] { EXPECT_EQ(sounds_.failedWith, "Full--"); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log would otherwise still hold the notices of the row before.
    std::filesystem::remove(sandbox_.Prefix() + "/shell-notices.log");
    // New objects come first, because the page has to be loaded into the new view and setUp has to
    // change the new engine and conditions.
    StartCase();
    ShowWidget(c.element, c.attributes);
    if (c.setUp) c.setUp();
    Move(20, 15);  // the hover sound is the page view's
    // Moving onto the widget may already have played a sound. Clearing the list here leaves the
    // sounds of the click itself.
    sounds_.played.clear();
    Click(20, 15);
    EXPECT_EQ(CurrentPageName(), c.page);
    EXPECT_EQ(sounds_.played, c.sounds);
    if (c.notices != "" || !c.check) {
      EXPECT_EQ(Notices(), c.notices);
    }
    if (!c.boxes.empty() || !c.check) {
      EXPECT_EQ(box_.shown, c.boxes);
    }
    // Called before the check, so the messages the click posted have been handled by the time the
    // check looks at the objects.
    EXPECT_EQ(QuitWasRequested(), c.quit);
    if (c.check) c.check();
    // Some rows write this page. It must not be there for a later row that did not ask for it.
    std::filesystem::remove(Temporary("InstallCompletePage.xml"));
  }
}

TEST_F(PageActionsTest, AFileLinkOpensTheUnpackedFileOrTellsWhatIsMissing) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // The links' item unpacks first: a product without a locale code keeps it in InstallCD\ExternalLinks\,
  // and its files land in the temporary data folder, where the link finds them.
  MakeSignedArchive(Data(), {{"InstallCD/ExternalLinks/Readme.txt", "links\n"}});
  // The archive path above is right for a product without a locale code. Should the test product
  // gain one, this stops the test here instead of at a puzzling missing file.
  ASSERT_FALSE(Own().productDefs.Has("LocCode"));
  // This file is put straight into the data folder, not into the archive, so the rows cover both a
  // link file that was unpacked and one that was already there.
  WriteFile("Manual.pdf", "%PDF-1.4\n");
  struct Case {
    const char* data;
    std::vector<std::string> sounds;
    std::string noticeEnd;  // the notice ends with this
    std::string boxEnd;     // the one box's text ends with this
  };
  // The missing files differ in their extension. Guide.pdf finds the text BrokenExtensionHintPDF
  // and gets it appended; Notes has no extension and so no hint, and its message ends with the
  // blank after the full stop.
  const std::vector<Case> cases = {
      {"Readme.txt", {LinkSound}, "/Readme.txt\n", ""},
      {"Manual.pdf", {LinkSound}, "/Manual.pdf\n", ""},
      {"Guide.pdf", {}, "", "Guide.pdf. A PDF reader is needed."},
      {"Notes", {}, "", "Notes. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::filesystem::remove(sandbox_.Prefix() + "/shell-notices.log");
    // StartCase is not used here: the objects carry over from row to row, and the box's record
    // alone is made anew.
    box_ = RecordingBox(Own());
    ShowWidget("file_link", std::string("data=\"") + c.data + "\" next_page=\"Next.xml\"");
    Move(20, 15);
    sounds_.played.clear();
    Click(20, 15);
    // The next page is shown whether or not the file could be opened.
    EXPECT_EQ(CurrentPageName(), "Next.xml");
    EXPECT_EQ(sounds_.played, c.sounds);
    const std::string notices = Notices();
    if (c.noticeEnd.empty()) {
      EXPECT_EQ(notices, "");
    } else {
      // The middle of the address holds the sandbox's own folder, which differs between runs, so
      // the start and the end are compared separately.
      EXPECT_EQ(notices.rfind("open-url file://", 0), 0u) << notices;
      EXPECT_TRUE(notices.ends_with(c.noticeEnd)) << notices;
    }
    if (c.boxEnd.empty()) {
      EXPECT_TRUE(box_.shown.empty());
    } else {
      ASSERT_EQ(box_.shown.size(), 1u);
      EXPECT_EQ(box_.shown[0].rfind("Unable to load: Could not open ", 0), 0u) << box_.shown[0];
      EXPECT_TRUE(box_.shown[0].ends_with(c.boxEnd)) << box_.shown[0];
    }
  }
}

// A page's mistakes are told in the load-failure box whether the page is reached by a click or by the
// redirect of the page before it (the way the main page is reached), with the page's place in the
// installer data and the line.
TEST_F(PageActionsTest, APagesMistakesAreToldHoweverThePageIsReached) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  struct Case {
    const char* what;
    const char* body;  // the page's lines after <page ...>
    const char* backdrop;
    const char* message;  // the box's text holds this, then the place
    int line;
    const char* file = nullptr;  // the file of that line, when not the page
  };
  const std::vector<Case> cases = {
      {"a missing backdrop", "", "Backdrop.png", "Backdrop.png", 2},
      {"a misspelt element", "  <statc_text label=\"Hi\"/>\n", "Back.png", "Unrecognized element \"statc_text\".", 3},
      {"a misspelt attribute", "  <static_text lable=\"Hi\"/>\n", "Back.png", "Unrecognized attribute \"lable\".", 3},
      {"a missing picture", "  <page_link position=\"10,10\" image=\"Buton.png\" data=\"Next.xml\"/>\n", "Back.png",
       "Buton.png", 3},
      {"a misspelt element in an overlay", "  <overlay page=\"Overlay.xml\"/>\n", "Back.png",
       "Unrecognized element \"statc_text\".", 3, "Overlay.xml"},
      {"a tag left open", "  <panel position=\"0,0\">\n  <static_text label=\"Hi\"/>\n", "Back.png",
       "(the element <panel> opened at line 3 is not closed)", 5},
  };
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The last row alone gets no closing page tag, which its message about the open panel depends
    // on. A new row therefore belongs before it, not after it.
    files["InstallCD/RYN/Global/Unpack/Mistake" + std::to_string(i) + ".xml"] =
        std::string("<?xml version=\"1.0\"?>\n<page backdrop=\"") + cases[i].backdrop + "\">\n" + cases[i].body +
        (i + 1 == cases.size() ? "" : "</page>\n");
  }
  files["InstallCD/RYN/Global/Unpack/Overlay.xml"] = "<?xml version=\"1.0\"?>\n<page>\n  <statc_text/>\n</page>\n";
  MakeSignedArchive(Data(), files);
  for (const bool redirected : {true, false}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string page = "Mistake" + std::to_string(i) + ".xml";
      SCOPED_TRACE(std::string(c.what) + (redirected ? ", reached by a redirect" : ", reached by a click"));
      box_ = RecordingBox(Own());
      if (redirected) {
        // Start.xml itself is free of mistakes, so the load just below must succeed and the box
        // can come from the page it redirects to.
        WritePage("Start.xml",
                  "<page backdrop=\"Back.png\"><page_redirect_on_page_load page=\"" + page + "\"/></page>");
        ASSERT_LT(LoadPage(View(), "Start.xml").GetLevel(), StatusWarning);
        // Two frames are run so that the view can follow the redirect before the box is looked
        // for.
        Frame();
        Frame();
      } else {
        ShowWidget("page_link", "data=\"" + page + "\"");
        Click(20, 15);
      }
      // Exactly one box: a page's mistake must not be told twice, whichever way the page was
      // reached.
      ASSERT_EQ(box_.shown.size(), 1u);
      const std::string& shown = box_.shown[0];
      EXPECT_EQ(shown.rfind("Unable to load: ", 0), 0u) << shown;
      EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
      const std::string place = "line " + std::to_string(c.line) + " of \"InstallCD\\RYN\\Global\\Unpack\\" +
                                (c.file != nullptr ? c.file : page) + "\"";
      EXPECT_NE(shown.find(place), std::string::npos) << shown;
    }
  }
}

TEST_F(PageActionsTest, AProgramGetsItsCommandLineAsSeparateArguments) {
  const std::string output = sandbox_.DriveC("arguments.txt");
  // The script writes to a .part file and renames it when it is done, so the file WaitForFile
  // looks for appears with its full contents, never half written.
  const std::string program = WriteProgram(
      "Echo.sh", "printf '%s\\n' \"$@\" > '" + output + ".part' && mv '" + output + ".part' '" + output + "'");
  ASSERT_TRUE(WriteProductRegistryString("Tools", "Echo", ProductRegistryLocalMachineOnly, program.c_str(), false));
  // Holds six arguments: a, an empty one, b c, $(id), ;rm and another empty one. The script prints
  // one to a line, so a shell in between would show at once: it would replace $(id) and end the
  // command at the semicolon.
  ShowWidget("launch_app_and_quit", "data=\"Tools\\Echo\" options='a \"\" \"b c\" \"$(id)\" ;rm \"\"' ");
  Click(20, 15);
  WaitForFile(output);
  EXPECT_EQ(Kestrune::Testing::ReadFileText(output), "a\n\nb c\n$(id)\n;rm\n\n")
      << "empty quoted arguments keep their place";
  EXPECT_TRUE(QuitWasRequested());
}

// Each row leaves the page where it was and fills the two error lines. A missing symbol and an
// empty one must give the same message, so both are tried for the name and for the password.
TEST_F(PageActionsTest, LoginTellsWhatIsMissingAndNeverSendsPlaceholders) {
  struct Case {
    const char* what;
    // Called without a check for being empty, unlike in the table of widget cases, so a row with
    // nothing to set passes an empty lambda.
    std::function<void()> setUp;
    std::string line1;
    std::string line2;
  };
  const std::vector<Case> cases = {
      {"no name symbol", [] {}, "Enter your account name.", ""},
      {"an empty name", [this] { Own().symbols.Set("VdrkAccountName", ""); }, "Enter your account name.", ""},
      {"no password symbol", [this] { Own().symbols.Set("VdrkAccountName", "player"); }, "Enter your password.", ""},
      {"an empty password",
       [this] {
         Own().symbols.Set("VdrkAccountName", "player");
         Own().symbols.Set("VdrkAccountPassword", "");
       },
       "Enter your password.", ""},
      {"a refused login (no login address) shows every line of the message",
       [this] {
         Own().symbols.Set("VdrkAccountName", "player");
         Own().symbols.Set("VdrkAccountPassword", "p&ss word");
       },
       "The name or password is wrong.", "Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartCase();
    // StartCase has just emptied this line. A leftover text shows that the action replaces what an
    // earlier attempt wrote.
    Own().installerLocalization.Set("loginError1", "stale");
    c.setUp();
    ShowWidget("login_button", "next_page=\"Next.xml\"");
    Click(20, 15);
    EXPECT_EQ(CurrentPageName(), "Page.xml");
    EXPECT_EQ(Own().installerLocalization.Expand("{loginError1}"), c.line1);
    EXPECT_EQ(Own().installerLocalization.Expand("{loginError2}"), c.line2);
    // Whatever boxes the login showed, none may contain the password.
    for (const std::string& shown : box_.shown) EXPECT_EQ(shown.find("p&ss"), std::string::npos) << shown;
  }
}

// Against a login service on loopback: what the service accepts leads to the next page, what it refuses
// shows the lines; the credentials reach it percent-encoded.
class PageLoginServiceTest : public PageActionsTest {
 protected:
  void SetUp() override {
    // When the server does not start, the test is skipped but TearDown still runs, so TearDown
    // must not rely on the server.
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    // The client has to know the authority that signed the test server's certificate, or the TLS
    // connection would be refused.
    Kestrune::URL::SetCertificateAuthorityFile(server_.CertificateAuthorityFile().c_str());
  }
  void TearDown() override {
    // The client and its authority setting are shared by the whole process, so both are put back
    // for the tests that follow.
    Kestrune::URL::ShutdownWebClient();
    Kestrune::URL::SetCertificateAuthorityFile(nullptr);
  }
  Kestrune::Testing::NginxTestServer server_;
};

TEST_F(PageLoginServiceTest, AnAcceptedLoginLeadsOnAndARefusedOneSaysSo) {
  struct Case {
    const char* service;
    const char* page;
    const char* line1;
  };
  for (const Case& c :
       std::vector<Case>{{"/shape", "Next.xml", ""}, {"/login/reject", "Page.xml", "The name or password is wrong."}}) {
    SCOPED_TRACE(c.service);
    // The login address comes from the product data. Both rows share the same credentials, so the
    // service's answer alone decides which page follows.
    Own().productData.Set("VdrkLoginURL", server_.TlsUrl(c.service));
    Own().symbols.Set("VdrkAccountName", "player@example.org");
    Own().symbols.Set("VdrkAccountPassword", "p&ss w%rd");
    ShowWidget("login_button", "next_page=\"Next.xml\"");
    Click(20, 15);
    EXPECT_EQ(CurrentPageName(), c.page);
    EXPECT_EQ(Own().installerLocalization.Expand("{loginError1}"), c.line1);
  }
  const std::string shape = Kestrune::Testing::NginxTestServer::ReadWrittenLog(server_.ShapeLog());
  // The "@" arrives as %40, "&" as %26, the blank as %20 and "%" as %25. A bare "&" would have
  // ended the password after its first letter. The comparison covers the start of the log, up to
  // the end of the address.
  EXPECT_EQ(shape.rfind("GET /shape?user=player%40example.org&pw=p%26ss%20w%25rd ", 0), 0u) << shape;
}

TEST_F(PageActionsTest, APageWaitsForTheProgramItStartedAndIgnoresClicksMeanwhile) {
  // The script runs until this file exists, so the test decides when the program ends and does not
  // depend on timing.
  const std::string release = sandbox_.DriveC("release");
  const std::string program = WriteProgram("Wait.sh", "while [ ! -e '" + release + "' ]; do sleep 0.02; done");
  ASSERT_TRUE(WriteProductRegistryString("Tools", "Wait", ProductRegistryLocalMachineOnly, program.c_str(), false));
  WritePage("Page.xml",
            "<page backdrop=\"Back.png\">"
            "<launch_app_and_wait data=\"Tools\\Wait\" position=\"10,10\" image=\"Button.png\"/>"
            "<page_link data=\"Other.xml\" position=\"100,10\" image=\"Button.png\"/></page>");
  ASSERT_LT(LoadPage(View(), "Page.xml").GetLevel(), StatusWarning);
  Frame();
  Click(20, 15);
  EXPECT_EQ(Notices(), "launch " + program + "\n");
  ASSERT_TRUE(View().IsBusy());
  // The program is still running here, so frames that pass meanwhile must not free the page.
  Frame(1000);
  Click(110, 15);
  Click(20, 15);
  EXPECT_EQ(CurrentPageName(), "Page.xml") << "a click while the program runs does nothing";
  EXPECT_EQ(Notices(), "launch " + program + "\n") << "nor is the program started twice";
  // Creating the file is enough to end the script; its content does not matter.
  std::ofstream(release) << "";
  // Measured on the real clock, because the end of a real process is awaited. It bounds the loop
  // should the page never be freed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (View().IsBusy() && std::chrono::steady_clock::now() < deadline) {
    // Each round needs both steps: the frame lets the page hear of the program's end, and the
    // sleep gives the program real time in which to end.
    Frame(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(View().IsBusy()) << "the program's end frees the page";
  Frame();
  // The same click that was ignored before now works, which shows it was the busy page that
  // stopped it and not a wrong position.
  Click(110, 15);
  EXPECT_EQ(CurrentPageName(), "Other.xml");
}

// What a person sees: the slide buttons change the picture the slideshow shows.
TEST_F(PageActionsTest, SlideButtonsStepThroughTheSlidesAndWrapOnlyWhenTheShowDoes) {
  // One colour for each slide, so a single pixel tells which slide is on the screen.
  const std::uint32_t colours[] = {0xFFC03020, 0xFF30C030, 0xFF2030C0};
  for (int i = 0; i < 3; ++i) WriteSolidPicture("Slide" + std::to_string(i) + ".png", 100, 60, colours[i]);
  // The slideshow's own picture is its first slide.
  struct Step {
    int x;      // the button clicked: prev at 20, next at 70
    int slide;  // the slide shown afterwards
  };
  struct Case {
    const char* what;
    const char* wraps;
    std::vector<Step> steps;
  };
  // Both shows start at slide 0 of 0 to 2. Without wrapping, "previous" at 0 stays at 0 and "next"
  // at 2 stays at 2; with wrapping, "previous" at 0 leads to 2 and "next" at 2 leads to 0.
  const std::vector<Case> cases = {
      {"a show that stops at its ends", "", {{20, 0}, {70, 1}, {70, 2}, {70, 2}, {20, 1}, {20, 0}, {20, 0}}},
      {"a show that wraps", " loop_slideshow=\"1\"", {{20, 2}, {20, 1}, {70, 2}, {70, 0}, {70, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WritePage("Show.xml", std::string("<page backdrop=\"Back.png\">") +
                              "<slideshow position=\"150,100\" image=\"Slide0.png\"" + c.wraps +
                              "><slide image=\"Slide1.png\"/>"
                              "<slide image=\"Slide2.png\"/></slideshow>"
                              "<prev_slide position=\"10,10\" image=\"Button.png\"/>"
                              "<next_slide position=\"60,10\" image=\"Button.png\"/></page>");
    ASSERT_LT(LoadPage(View(), "Show.xml").GetLevel(), StatusWarning);
    Frame();
    int shown = 0;
    for (const Step& step : c.steps) {
      Move(step.x, 15);
      sounds_.played.clear();
      Click(step.x, 15);
      // The click changes the index; a frame has to be drawn before the pixel can show the new
      // slide.
      Frame();
      EXPECT_EQ(View().GetSlot(SlotSlideshow)->slideshow.index, step.slide);
      // The show lies at (150, 100) and is 100 by 60, so (200, 130) is its middle. Setting the
      // alpha bits leaves just the colour to be compared, as the table's colours are opaque.
      EXPECT_EQ(Backend().GetFrame().Pixel(200, 130) | 0xFF000000u, colours[step.slide]) << step.x;
      // A disabled button is silent.
      EXPECT_EQ(sounds_.played,
                step.slide == shown ? std::vector<std::string>{} : std::vector<std::string>{ClickSound});
      // Remembered so that the next step knows whether its click changed the slide. A click that
      // changes nothing, such as the first one of the show without wrapping, must make no sound.
      shown = step.slide;
    }
  }
}

// Asking for the install-complete page stops the slideshow's caption movie first: when the page cannot be
// loaded, the box says so and the installing page stays, its caption stopped all the same.
TEST_F(PageActionsTest, TheCompletionPageStopsTheCaptionMovieEvenWhenItCannotBeLoaded) {
  KESTRUNE_REQUIRE_TOOLS("ffmpeg");
  int status = -1;
  // Makes a five-second movie at ten pictures a second, long enough not to run out by itself
  // between the check that it plays and the checks that it has stopped.
  Kestrune::Testing::RunCommand(
      "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=40x30:r=10:d=5 -c:v libtheora "
      "-flags +bitexact '" +
          Temporary("Caption.ogv") + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  WritePage("Installing.xml",
            "<page backdrop=\"Back.png\">"
            "<slideshow position=\"10,60\" image=\"Button.png\" image_text=\"Caption.ogv\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Installing.xml").GetLevel(), StatusWarning);
  Frame();
  const auto& captions = View().GetSlot(SlotSlideshow)->slideshow.captions;
  // Keeps the next line from reading the first entry of an empty map.
  ASSERT_EQ(captions.size(), 1u);
  // Points into the page on show, so it stays usable just as long as that page does. The test
  // counts on the failed load leaving the page in place.
  Image* caption = captions.begin()->second;
  caption->Update();  // its clock starts
  Backend().AdvanceClock(300);
  ASSERT_TRUE(caption->Update()) << "the caption plays";
  // No InstallCompletePage.xml was written for this test, so loading it fails.
  FrontEnd().ShowInstallCompletePage();
  EXPECT_EQ(CurrentPageName(), "Installing.xml");
  ASSERT_EQ(box_.shown.size(), 1u);
  EXPECT_EQ(box_.shown[0].rfind("Unable to load: ", 0), 0u) << box_.shown[0];
  // The same step that made Update return true while the movie played, so a false now comes from
  // the stop and not from too little time having passed.
  Backend().AdvanceClock(300);
  EXPECT_FALSE(caption->Update()) << "the caption has stopped";
  Frame(300);
  EXPECT_FALSE(caption->Update()) << "and the frame loop does not start it again";
}

TEST(BeginInstallConditionsTest, DataThenEachChosenRadioValueInTheMapsOrder) {
  struct Case {
    const char* data;
    std::map<std::string, std::string, CaseInsensitiveLess> choices;
    const char* conditions;
  };
  // The third row inserts its choices the other way round and still gets Locale first, as the map
  // sets the order. An empty choice adds neither text nor comma, so "Full" with an empty Locale
  // gives "Full,Mode2".
  const std::vector<Case> cases = {
      {"Full", {{"Locale", "ruRU"}, {"mode", "Mode2"}}, "Full,ruRU,Mode2"},
      {"", {{"Locale", "ruRU"}, {"mode", "Mode2"}}, "ruRU,Mode2"},
      {"Full", {{"mode", "Mode2"}, {"Locale", "ruRU"}}, "Full,ruRU,Mode2"},
      {"Full", {{"Locale", ""}, {"Mode", "Mode2"}}, "Full,Mode2"},
      {"Full", {}, "Full"},
      {"", {{"Locale", ""}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BeginInstallConditions(c.data, c.choices), c.conditions) << c.data;
  }
}

TEST(SplitWindowsCommandLineTest, ArgumentsAsWindowsProgramsReadThem) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  // Worked examples, read without the C++ escapes: four backslashes before a quote become two and
  // the quote opens a group; three become one and the quote is literal. Backslashes before
  // anything else stay as they are, as in C:\dir\. An unclosed quote runs to the end of the line,
  // and a line break splits even inside quotes, so "three, break, four" becomes two arguments.
  const std::vector<Case> cases = {
      {"", {}},
      {"  \t ", {}},
      {"-w  -fullscreen", {"-w", "-fullscreen"}},
      {"\"C:\\Program Files\\Game\" -x", {"C:\\Program Files\\Game", "-x"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"\" \"\"", {"", ""}},
      {"x\"\"", {"x"}},
      {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},
      {"\"a\\\" b\"", {"a\" b"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"\\\\\"quoted\\\\\"", {"\\quoted\\"}},
      {"\\\"lit\\\"", {"\"lit\""}},
      {"\\\\\\\"x", {"\\\"x"}},
      {"\"open end", {"open end"}},
      {"one\ntwo\r\n\"three\nfour\"", {"one", "two", "three", "four"}},
      {"$(id) `x` ;rm", {"$(id)", "`x`", ";rm"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.arguments) << c.line;
  }
}

TEST(IsOpenableAddressTest, OnlyWebAndFileUrls) {
  struct Case {
    const char* address;
    bool openable;
  };
  for (const Case& c : std::vector<Case>{{"http://example.invalid/", true},
                                         {"HTTPS://example.invalid/a?b", true},
                                         {"file:///C:/Manual.pdf", true},
                                         {"https://", false},
                                         {"javascript:alert(1)", false},
                                         {"ftp://example.invalid/", false},
                                         {"-https://x", false},
                                         {"C:\\Manual.pdf", false},
                                         {"", false}}) {
    EXPECT_EQ(IsOpenableAddress(c.address), c.openable) << c.address;
  }
}

}  // namespace
