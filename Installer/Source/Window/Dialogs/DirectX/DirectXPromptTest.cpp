// The DirectX question on the headless backend: how it looks, and what each way of answering it gives.
#include "Installer/Source/Window/Dialogs/DirectX/DirectXPrompt.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Installer/Source/Window/DialogToolkit/Test/DialogTestSupport.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;

namespace {

// The variable exists only so that the registration runs during static initialisation, before the
// tests start; GoogleTest takes ownership of the environment.
const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

constexpr char Folder[] = "Installer/Source/Window/Dialogs/DirectX";

const DirectXDialogTexts Texts{"Dunmarrow", "DirectX 9.0c is needed by Dunmarrow. Would you like to install it now?",
                               "Install DirectX", "Continue without it", "Cancel the install"};

class DirectXPromptTest : public DialogSandbox {
 protected:
  // These rectangles repeat the dialog units of the DirectXWindow constructor, so a button moved
  // there has to be moved here too, or the clicks miss it.
  static Kestrune::Window::Rect InstallButton() { return DialogUnitsToPixels(32, 87, 130, 14); }
  static Kestrune::Window::Rect ContinueButton() { return DialogUnitsToPixels(32, 107, 130, 14); }
  static Kestrune::Window::Rect CancelButton() { return DialogUnitsToPixels(32, 127, 130, 14); }
};

TEST_F(DirectXPromptTest, TheQuestionUnderTheProductsName) {
  DialogShot shot;
  std::string title;
  // The script is set before Run because Run blocks until the dialog ends. The click comes last in
  // it, since the picture and the title can be taken only while the dialog is open.
  Script({[&] {
    shot = Shot(TopDialog());
    title = Backend().GetDialogOptions(TopDialog()).title;
    Click(ContinueButton());
  }});
  EXPECT_EQ(DirectXPrompt::Run(Backend(), Texts), DirectXDialog::ContinueWithout);
  EXPECT_EQ(title, "Dunmarrow");
  ExpectGolden(shot, Folder, "directx-102.png");
}

TEST_F(DirectXPromptTest, EachWayOfAnsweringGivesItsAnswer) {
  struct Case {
    const char* what;
    // The steps are played in order on one dialog, so a case can show that the dialog outlives its
    // first input.
    std::vector<std::function<void()>> input;
    DirectXDialog::Answer answer;
  };
  const std::vector<Case> cases = {
      {"Install DirectX", {[&] { Click(InstallButton()); }}, DirectXDialog::Install},
      {"Continue without it", {[&] { Click(ContinueButton()); }}, DirectXDialog::ContinueWithout},
      {"Cancel the install", {[&] { Click(CancelButton()); }}, DirectXDialog::CancelInstall},
      {"Enter, on the install button at first", {[&] { Key(Kestrune::Window::KeyReturn); }}, DirectXDialog::Install},
      // Escape is no answer: the dialog stays until a button is pressed.
      {"Escape, then Cancel",
       {[&] { Key(Kestrune::Window::KeyEscape); }, [&] { Click(CancelButton()); }},
       DirectXDialog::CancelInstall},
  };
  for (const Case& c : cases) {
    Script(c.input);
    EXPECT_EQ(DirectXPrompt::Run(Backend(), Texts), c.answer) << c.what;
    // An answer alone does not prove that the window is gone, so each case also checks that no
    // dialog is left before the next one starts.
    EXPECT_TRUE(Backend().GetDialogs().empty()) << c.what;
  }
}

}  // namespace
