// The DirectX question: when the installed DirectX is older than the game needs, the player chooses to
// install DirectX now, to go on installing without it or to cancel the install. The dialog's title is
// the product's name; closing it with its close box answers as the install button does, and Escape
// answers nothing (the dialog waits for a button).
//
// Thread safety: DirectXPrompt::Run on the UI thread; DirectXPromptWindow's Ask from any thread (it
// runs the dialog on the UI thread and waits for it).
#pragma once

#include "Installer/Source/Engine/FileList/DirectX/DirectX.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

class DirectXPrompt {
 public:
  // Shows the texts modally over the main window (a dialog of `backend`) and returns the answer:
  // CancelInstall when the installer closes meanwhile, NotShown when no dialog window could be made.
  static DirectXDialog::Answer Run(Window::WindowBackend& backend, const DirectXDialogTexts& texts);
};

// The question as the DirectX check of the file list asks it.
// The question in a dialog of `backend` (which outlives it).
class DirectXPromptWindow : public DirectXDialog {
 public:
  explicit DirectXPromptWindow(Window::WindowBackend& backend) : backend_(backend) {}
  Answer Ask(const DirectXDialogTexts& texts) override;

 private:
  Window::WindowBackend& backend_;
};

}  // namespace Kestrune::Installer
