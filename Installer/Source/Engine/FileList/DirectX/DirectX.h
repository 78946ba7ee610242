// The file list's install_directx element: when the installed DirectX is older than the game needs, the
// player is asked whether to install DirectX from the installation data, go on without it or cancel the
// install. It all happens while the file list is validated, before any file is written, so the answer
// can still cancel the install. Reading the installation data by streaming skips the check.
//
// The question is a three-button dialog of the front end (DirectXDialog), which start-up installs for a
// run with a window; without one the install is cancelled, since no one could answer. Unattended runs
// never open a dialog: the question goes to the message log and takes its preset answer, installing
// DirectX. The installation log gets a line that says what was decided and why.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Source/System/DirectX/DirectX.h"

namespace Kestrune::Installer {

// What the DirectX dialog shows: the product's name as its title, the message and the three buttons.
struct DirectXDialogTexts {
  std::string title;
  std::string message;
  std::string installButton;
  std::string continueButton;
  std::string cancelButton;
};

class DirectXDialog {
 public:
  enum Answer { Install, ContinueWithout, CancelInstall, NotShown };
  virtual ~DirectXDialog() = default;
  // Shows the dialog modally on the UI thread and returns the button pressed (its close box counts as
  // Install), or NotShown when no dialog could be shown.
  virtual Answer Ask(const DirectXDialogTexts& texts) = 0;
};

// Makes `dialog` the one the check asks (it must outlive its use); null, the default, answers NotShown.
// REQUIRES: no check is running.
void SetDirectXDialog(DirectXDialog* dialog);

// BootstrapPath + "DirectX\" when it holds dxsetup.exe, else the "DirectX\" folder of the first
// installation disc that holds it; empty when neither does.
std::string GetDirectXFolder();

class InstallDirectX : public FileOperation, public ExpandsAttributes {
 public:
  // Every operation is made with the context of the install; this one writes its decision to the
  // context's installation log and reads the global state otherwise.
  explicit InstallDirectX(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // minimum_version ("<version>,<revision>", both hexadecimal), version_string, using_cd_title,
  // cd_file, cd_name; all expanded through Symbols. A minimum version not written so is an error.
  InstallerStatus ParseAttributes(const char* const* attributes);

  // The check, the question and the DirectX setup (see the top of this file).
  InstallerStatus Validate() override;
  // The line Validate left for the execute phase (going on without the DirectX folder); else ok.
  InstallerStatus Execute() override { return pendingStatus_; }

  // Reads "<version>,<revision>"; anything else is an error naming the text.
  InstallerStatus SetMinimumVersion(const std::string& text);

  std::uint32_t minimumVersion = 0;
  std::uint32_t minimumRevision = 0;
  std::string versionText;
  std::string discTitle;
  std::string discCheckFile;
  std::string discName;

 private:
  // Asks the player when the DirectX folder is on no disc in reach; ok, or a cancelled status.
  InstallerStatus AskWithoutDirectXFolder();
  InstallerStatus PromptAndInstall(bool* restart);
  void LogDecision(const DirectX::DirectXVersion& installed, const char* decision);

  OperationContext& context_;
  InstallerStatus pendingStatus_;
};

}  // namespace Kestrune::Installer
