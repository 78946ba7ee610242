// The licence dialog through the headless backend: the document as text, scrolling to the end before
// Agree, and the error box when there is nothing to show.
#include "Installer/Source/Window/Dialogs/Licence/LicenceDialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"
#include "Installer/Source/Window/Dialogs/ErrorDialog/ErrorDialog.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::WriteFileText;

namespace {

const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

constexpr char Folder[] = "Installer/Source/Window/Dialogs/Licence";

TEST(HtmlToText, StripsTagsAndDecodesEntities) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"<html><head><title>Licence</title><style>p { color: red }</style></head><body><p>One &amp; two</p></body>",
       "One & two"},
      {"<P>Caf&eacute;?</P>", "Caf&eacute;?"},  // an entity it does not know stays as written
      {"&lt;b&gt; &quot;quoted&quot; &#169; &#x2122; &nbsp;x", "<b> \"quoted\" \xC2\xA9 \xE2\x84\xA2 \xC2\xA0x"},
      {"line<br>next<BR/>last", "line\nnext\nlast"},
      {"a  \r\n\t b<!-- <p>hidden</p> -->c", "a bc"},
      {"<script>var s = '<p>no</p>';</script>shown", "shown"},
      {"&#0; &#xD800; &#99999999;", "\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"a & b &amp", "a & b &amp"},
      {"<ul><li>first</li><li>second</li></ul>", "first\nsecond"},
      {"unclosed <b", "unclosed"},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.html;
  // A licence of a million scripts is read once through, not once for each of them.
  std::string scripts;
  for (int i = 0; i < 1000000; ++i) scripts += "<script></script>";
  EXPECT_EQ(HtmlToText(scripts + "shown"), "shown");
}

class LicenceDialogTest : public DialogSandbox {
 protected:
  LicenceDialogTest() {
    product_.Define("DisplayProductName", "Dunmarrow");
    messages_.Define("ScrollToEnd", "(To enable the Agree button, scroll to the bottom of the document.)");
    messages_.Define("ConfirmAgreement", "Press Agree to accept the licence.");
    messages_.Define("OK", "OK");
    messages_.Define("ErrorReading%s", "The file %s could not be read.");
    SetErrorListDialog(&errorList_);
  }
  ~LicenceDialogTest() override { SetErrorListDialog(nullptr); }

  std::string Document(int paragraphs) {
    std::string html = "<html><body><h1>Dunmarrow &ndash; End User Licence Agreement</h1>";
    for (int i = 1; i <= paragraphs; ++i) {
      html += "<p>" + std::to_string(i) +
              ". The licensee may install and play the game on the computers of the "
              "household, and keep one copy of the installer data for safe keeping.</p>";
    }
    const std::string path = Temporary("EULA.html");
    WriteFileText(path, html + "</body></html>");
    return path;
  }
  int Run(const std::string& path, bool scrollingRequired) {
    return EulaDialog::Run(Backend(), Kestrune::Process::GetHostProcessPlatform(), messages_, path, "Dunmarrow Licence",
                           "&Agree", "&Disagree", scrollingRequired);
  }

  static Kestrune::Window::Rect AgreeButton() { return DialogUnitsToPixels(155, 273, 58, 14); }
  static Kestrune::Window::Rect DocumentView() { return DialogUnitsToPixels(7, 7, 439, 241); }

  MessageTable messages_;
  InstallerProductData product_;
  ErrorListWindow errorList_{{Backend(), messages_, product_}, GetInstallerEngine()};
};

// Agree waits for the end of the document: a click before it does nothing; scrolled down, Agree works.
TEST_F(LicenceDialogTest, ScrollingToTheEndEnablesAgree) {
  DialogShot before;
  DialogShot after;
  Script({[&] {
            before = Shot(TopDialog());
            Click(AgreeButton());
            Wheel(DocumentView(), -3);
          },
          [&] {
            EXPECT_EQ(Backend().GetDialogs().size(), 1u);  // still open: not at the end yet
            for (int i = 0; i < 40; ++i) Key(Kestrune::Window::KeyPageDown);
          },
          [&] {
            after = Shot(TopDialog());
            Click(AgreeButton());
          }});
  EXPECT_EQ(Run(Document(30), true), DialogOk);
  ExpectGolden(before, Folder, "licence-101.png");
  ExpectGolden(after, Folder, "licence-101-scrolled.png");
}

// The demo's licence as a person reads it: headings, paragraphs, a list and a link; at its end Agree
// takes the focus and the hint changes.
TEST_F(LicenceDialogTest, TheDemosLicenceAsItIsRead) {
  const std::string licence = Temporary("EULA.html");
  std::filesystem::copy_file(
      std::string(KESTRUNE_SOURCE_DIR) + "/Samples/InstallerData/InstallCD/ASHK/Global/Unpack/EULA.html", licence);
  messages_.Define("ScrollToEnd", "To enable the I Agree button, scroll to the end of the licence.");
  messages_.Define("ConfirmAgreement", "Choose I Agree to accept the licence and install Ashfall Keep.");
  DialogShot top;
  DialogShot end;
  Script({[&] {
            top = Shot(TopDialog());
            Key(Kestrune::Window::KeyEnd);
          },
          [&] {
            end = Shot(TopDialog());
            Key(Kestrune::Window::KeyReturn);  // the focus is on Agree now
          }});
  EXPECT_EQ(EulaDialog::Run(Backend(), Kestrune::Process::GetHostProcessPlatform(), messages_, licence,
                            "End User License Agreement", "I Agree", "I Disagree", true),
            DialogOk);
  ExpectGolden(top, Folder, "licence-demo.png");
  ExpectGolden(end, Folder, "licence-demo-end.png");
}

TEST_F(LicenceDialogTest, AnswersOfTheButtonsAndKeys) {
  struct Case {
    const char* what;
    int paragraphs;
    bool scrollingRequired;
    std::function<void()> input;
    int result;
  };
  const std::vector<Case> cases = {
      {"a short document is at its end at once", 2, true, [&] { Click(AgreeButton()); }, DialogOk},
      {"without the need to scroll Agree works at once", 30, false, [&] { Click(AgreeButton()); }, DialogOk},
      {"Enter presses Disagree, the default", 30, false, [&] { Key(Kestrune::Window::KeyReturn); }, DialogCancel},
      {"Escape closes", 30, true, [&] { Key(Kestrune::Window::KeyEscape); }, DialogClosed},
  };
  for (const Case& c : cases) {
    Script({c.input});
    EXPECT_EQ(Run(Document(c.paragraphs), c.scrollingRequired), c.result) << c.what;
  }
}

// A licence that cannot be shown could never be agreed to: the error box says so and the step fails.
TEST_F(LicenceDialogTest, ALicenceThatCannotBeShownFailsWithAnErrorBox) {
  const std::string empty = Temporary("empty.html");
  WriteFileText(empty, "<html><body> </body></html>");
  for (const std::string& path : {Temporary("missing.html"), empty}) {
    std::string shownTitle;
    Script({[&] {
      shownTitle = Backend().GetDialogOptions(TopDialog()).title;
      Key(Kestrune::Window::KeyReturn);
    }});
    EXPECT_EQ(Run(path, true), DialogClosed) << path;
    EXPECT_EQ(shownTitle, "Dunmarrow") << path;  // the error list, titled with the product
    EXPECT_NE(GetFirstErrorShown().GetMessage().find("could not be read"), std::string::npos);
  }
}

// A stop request ends the licence's layout: the dialog closes without an error box, for nothing was
// wrong with the licence (a box would close at once, but its error would stand as the run's reason).
TEST_F(LicenceDialogTest, AStopRequestClosesTheLicenceWithoutAnErrorBox) {
  Kestrune::Process::ProcessPlatform& host = Kestrune::Process::GetHostProcessPlatform();
  const std::string licence = Document(3);
  ForgetErrorsShown();    // what the cases before this one showed
  bool boxShown = false;  // a box that shows anyway is answered, so the case ends
  Script({[&] {
    boxShown = true;
    Key(Kestrune::Window::KeyReturn);
  }});
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(host, [] {}));
  kill(getpid(), SIGTERM);
  for (int wait = 0; wait < 2000 && !Kestrune::Process::IsStopRequested(host); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Kestrune::Process::IsStopRequested(host)) << "the request arrived";
  const int answer = Run(licence, true);
  Kestrune::Process::EndStopRequestWatch(host);
  // A new watch starts without a request: the cases after this one lay their licences out whole.
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(host, [] {}));
  Kestrune::Process::EndStopRequestWatch(host);
  EXPECT_EQ(answer, DialogClosed);
  EXPECT_FALSE(boxShown);
  EXPECT_EQ(GetFirstErrorShown().GetMessage(), "");
}

}  // namespace
