/*
 * Asks the DirectX question in a modal dialog and turns the button that ended it into an answer.
 * The button ids serve as the dialog's results: OnCommand ends the dialog with the id, RunModal
 * returns it and DirectXPrompt::Run maps it. DirectXPromptWindow::Ask carries the same question
 * over to the UI thread and brings the answer back.
 */
#include "Installer/Source/Window/Dialogs/DirectX/DirectXPrompt.h"

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

namespace Kestrune::Installer {

namespace {

constexpr int InstallButton = 1004;
constexpr int ContinueButton = 1005;
constexpr int CancelButton = 1011;
constexpr int Message = 1025;

class DirectXWindow : public Dialog {
 public:
  DirectXWindow(Window::WindowBackend& backend, const DirectXDialogTexts& texts) : Dialog(backend, 194, 151) {
    SetTitle(texts.title);
    Add(Message, ControlKind::StaticText, 7, 7, 180, 72, texts.message);
    Add(InstallButton, ControlKind::Button, 32, 87, 130, 14, texts.installButton).defaultButton = true;
    Add(ContinueButton, ControlKind::Button, 32, 107, 130, 14, texts.continueButton);
    Add(CancelButton, ControlKind::Button, 32, 127, 130, 14, texts.cancelButton);
  }

  // Enter answers with the install button from the start because the focus is there.
  void OnInit() override { SetFocus(InstallButton); }
  // The buttons end the dialog with their answers; Escape's cancel command is none of them.
  void OnCommand(int id) override {
    // Ids outside these three are ignored, so the switch in Run needs a case only for them and for
    // DialogClosed.
    if (id == InstallButton || id == ContinueButton || id == CancelButton) End(id);
  }
  // The close box is the install button.
  void OnCloseRequest() override { End(InstallButton); }
};

}  // namespace

DirectXDialog::Answer DirectXPrompt::Run(Window::WindowBackend& backend, const DirectXDialogTexts& texts) {
  DirectXWindow dialog(backend, texts);
  switch (dialog.RunModal()) {
    case ContinueButton: return DirectXDialog::ContinueWithout;
    case CancelButton: return DirectXDialog::CancelInstall;
    case InstallButton: return DirectXDialog::Install;
    case DialogClosed: return DirectXDialog::CancelInstall;  // the installer is closing under the dialog
    default: return DirectXDialog::NotShown;                 // no window could be made
  }
}

DirectXDialog::Answer DirectXPromptWindow::Ask(const DirectXDialogTexts& texts) {
  // The lambda captures nothing, so its inputs and its result travel through this struct by
  // pointer. NotShown stands until Run has given an answer.
  struct Question {
    Window::WindowBackend& backend;
    const DirectXDialogTexts& texts;
    Answer answer;
  } question{backend_, texts, NotShown};
  // The struct lives on this stack frame, so the call must wait (the last argument) before the
  // answer is read.
  CallOnUIThread(
      [](void* argument) {
        auto* asked = static_cast<Question*>(argument);
        asked->answer = DirectXPrompt::Run(asked->backend, asked->texts);
      },
      &question, true);
  return question.answer;
}

}  // namespace Kestrune::Installer
