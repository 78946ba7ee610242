// The test UI through the headless backend: testui.cfg texts, Next and Previous, and the boxes.
#include "Installer/Source/Flow/PageWalkthrough/PageWalkthrough.h"

#include <gtest/gtest.h>

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/Dialogs/ErrorDialog/ErrorDialog.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::WriteFileText;

namespace {

// Runs while statics are initialised, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

constexpr char Folder[] = "Installer/Source/Flow/PageWalkthrough";

// Gives the tests a main window, an error list and actions that only record their calls, so a test
// can compare `shown` with the order it expects.
class TestUITest : public DialogSandbox {
 protected:
  TestUITest() {
    // The title of the box in AConfigThatCannotBeReadShowsTheBox is expected to be this name.
    GetInstallerProductData().Define("DisplayProductName", "Dunmarrow");
    // `errorList_` is a member and so already built when this body runs; the destructor
    // unregisters it before it goes.
    SetErrorListDialog(&errorList_);
    EXPECT_TRUE(GetInstallerWindow().CreateMainWindow(
        {Kestrune::Window::GetWindowBackend(), GetInstallerProductData(), GetConditions(), GetInstallerData()}));
  }
  ~TestUITest() override {
    // Closed first, while `shown` and `conditions` still exist: the actions handed to the dialog
    // point into this fixture.
    CloseTestUI();
    SetErrorListDialog(nullptr);
  }
  // Writes the same path on each call, so a later text replaces the earlier one.
  std::string Config(const std::string& text) {
    const std::string path = Temporary("testui.cfg");
    WriteFileText(path, text);
    return path;
  }
  // The lambdas capture `this` and the last field points at the fixture's `conditions`, so the
  // actions must not outlive the test.
  TestUIActions Recording() {
    return {[this](const std::string& page) { shown.push_back("page " + page); },
            [this] { shown.push_back("licence"); }, [this] { shown.push_back("install folder"); }, &conditions};
  }

  ErrorListWindow errorList_{{Backend(), GetInstallerLocalization(), GetInstallerProductData()}, GetInstallerEngine()};
  std::vector<std::string> shown;
  Conditions conditions;
};

TEST_F(TestUITest, ConfigTextsGiveEntriesOrStop) {
  struct Case {
    const char* what;
    std::string text;
    bool read;
    std::size_t entries;
  };
  // `entries` counts what was parsed before reading stopped, also where `read` is false. With
  // Eula, Licence, Cancel the second line is refused and the third is not reached, which leaves 1.
  const std::vector<Case> cases = {
      {"one of each", "TestXML;Welcome.xml;FindInstall=true\nTestPopup;Eula\nTestError;Disk full;Error;OK\n", true, 3},
      {"line ends of either kind, no end on the last", "TestPopup;Cancel\r\nTestPopup;InstallPath", true, 2},
      {"an empty file", "", true, 0},
      {"a third line of another kind", "TestPopup;Eula\nTestPopup;Cancel\nTestPage;Welcome.xml\n", false, 2},
      {"a popup kind none of the three", "TestPopup;Eula\nTestPopup;Licence\nTestPopup;Cancel\n", false, 1},
      {"an empty line", "TestPopup;Eula\n\nTestPopup;Cancel\n", false, 1},
      {"a page without a file", "TestXML;;FindInstall=true\n", false, 0},
      {"an error without its button", "TestError;Disk full;Error;\n", false, 0},
      {"the first field compared exactly", "testxml;Welcome.xml\n", false, 0},
      {"a page without conditions", "TestXML;Welcome.xml\n", true, 1},
  };
  for (const Case& c : cases) {
    // A fresh vector for each case, because ParseTestUIConfig appends to what it is given.
    std::vector<std::unique_ptr<TestPage>> entries;
    EXPECT_EQ(ParseTestUIConfig(Config(c.text), &entries), c.read) << c.what;
    EXPECT_EQ(entries.size(), c.entries) << c.what;
  }
  std::vector<std::unique_ptr<TestPage>> entries;
  EXPECT_FALSE(ParseTestUIConfig(Temporary("missing.cfg"), &entries));
}

// Conditions are set in order before the page loads; Previous first shows the last entry; both cycle.
TEST_F(TestUITest, NextAndPreviousCycleThroughTheEntries) {
  // Set to true beforehand so that the file's `OptionsChanged=1` has something to change: only
  // "true" counts as true, so the value has to end up false.
  conditions.Set("OptionsChanged", true);
  OpenTestUI(Backend(),
             Config("TestXML;Welcome.xml;FindInstall=true,OptionsChanged=1,=true,Empty=\n"
                    "TestPopup;Eula\nTestPopup;InstallPath\n"),
             Recording());
  ASSERT_NE(TestUIWindow(), 0u);
  EXPECT_TRUE(Backend().IsDialogShown(TestUIWindow()));
  EXPECT_TRUE(shown.empty());  // nothing until the first press
  ExpectGolden(Shot(TestUIWindow()), Folder, "test-ui-175.png");

  // Where the two buttons lie in the dialog template, in dialog units; a layout change has to be
  // repeated here.
  const Kestrune::Window::Rect next = DialogUnitsToPixels(101, 73, 50, 14);
  const Kestrune::Window::Rect previous = DialogUnitsToPixels(27, 73, 50, 14);
  bool done = false;
  // Three entries, four presses: Previous wraps to the last, Next wraps to the page, Next gives
  // the licence, and Return acts as Next and gives the install folder.
  Script({[&] { Click(previous); }, [&] { Click(next); }, [&] { Click(next); },
          [&] { Key(Kestrune::Window::KeyReturn); }, [&] { done = true; }});
  Kestrune::Window::Testing::RunBoundedModalLoop(Backend(), "the scripted walk to end", [&] { return done; });
  EXPECT_EQ(shown, (std::vector<std::string>{"install folder", "page Welcome.xml", "licence", "install folder"}));
  EXPECT_TRUE(conditions.Test("FindInstall"));
  EXPECT_FALSE(conditions.Test("OptionsChanged"));
  EXPECT_FALSE(conditions.Test("Empty"));
}

TEST_F(TestUITest, AConfigThatCannotBeReadShowsTheBox) {
  std::string message;
  // Queued before OpenTestUI because the error box is shown during that call, and this step is
  // what reads its title and closes it.
  Script({[&] {
    message = Backend().GetDialogOptions(TopDialog()).title;
    Key(Kestrune::Window::KeyReturn);
  }});
  OpenTestUI(Backend(), Config("TestPopup;Eula\nTestPopup;InstallPath\nBogus;entry\n"), Recording());
  EXPECT_EQ(message, "Dunmarrow");
  EXPECT_EQ(GetFirstErrorShown().GetMessage(), "Could not read testui.cfg");
  // The entries before the refused line stay.
  TestUINext();
  // With two entries kept, the first Next is expected to show the second one, and this press wraps
  // round to the licence.
  TestUINext();
  EXPECT_EQ(shown, (std::vector<std::string>{"install folder", "licence"}));
}

// The error entry's box is posted to the UI thread and is modal; the test UI still answers, and the
// next press closes the box before it shows the next entry.
TEST_F(TestUITest, AnErrorEntryShowsItsBoxWhileTheTestUIGoesOn) {
  OpenTestUI(Backend(), Config("TestPopup;Eula\nTestError;The disk is full.;Dunmarrow Error;Retry\n"), Recording());
  DialogShot box;
  std::size_t openWhileBox = 0;
  bool done = false;
  // Next moves to the error entry here, as the first press goes to the second entry.
  Script({[] { TestUINext(); },
          [&] {
            // The test UI and the error box on top of it, hence the 2 expected below.
            openWhileBox = Backend().GetDialogs().size();
            box = Shot(TopDialog());
            // Sent to the test UI's window and not to the box, to prove that the dialog below
            // still takes input.
            Backend().InjectDialogInput(TestUIWindow(), [] {
              Kestrune::Window::InputEvent enter;
              enter.kind = Kestrune::Window::InputEvent::Kind::KeyDown;
              enter.key = Kestrune::Window::KeyReturn;
              return enter;
            }());
          },
          [&] { done = true; }});
  Kestrune::Window::Testing::RunBoundedModalLoop(Backend(), "the scripted walk to end", [&] { return done; });
  EXPECT_EQ(openWhileBox, 2u);
  EXPECT_EQ(shown, std::vector<std::string>{"licence"});  // Next closed the box, then showed the licence
  // Only the test UI is left; the licence was merely recorded and opened no dialog.
  EXPECT_EQ(Backend().GetDialogs().size(), 1u);
  ExpectGolden(box, Folder, "test-ui-error-box.png");
}

}  // namespace
