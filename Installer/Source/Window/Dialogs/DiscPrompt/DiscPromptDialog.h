// The insert-disc prompt: asks for the medium with a volume label that holds a file, and closes by
// itself when the medium arrives (the drive table is looked at about once a second while it is open).
// Once the medium is there, CheckDiscData reads the product data of its installer data archive.
//
// Thread safety: DiscPromptDialog::Run and CheckDiscData on the UI thread; DiscPromptWindow's
// RequestDisc from any thread (it runs the dialog on the UI thread and waits for it).
#pragma once

#include <string>

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

class InstallLog;
class InstallerData;
class InstallerProductData;
class InstallerState;
class LocalizationTable;
class SymbolTable;

// How often the open prompt looks for the medium.
constexpr std::uint32_t DiscPollMilliseconds = 1000;
// The installer data's sound the prompt opens with, at full level.
inline constexpr char DiscSwapSound[] = "Audio\\DiscSwap.wav";

// What the prompt reads and changes: the message texts it asks with, the product data a new medium's
// replaces, the installation log a medium that cannot be read is noted in, and the installer state (with
// the test UI on, the medium's product data beside the installer is read), and the product definitions
// that name the medium's data roots. Each outlives the prompt.
struct DiscPromptObjects {
  const LocalizationTable& localization;
  InstallerProductData& productData;
  InstallLog& log;
  const InstallerState& state;
  const SymbolTable& productDefs;
  InstallerData& data;  // whose DiscSwapSound the prompt opens with
};

class DiscPromptDialog {
 public:
  // The root ("D:\") of the drive that holds the medium labelled `label` with `fileName` on it: at
  // once when it is there, else once the prompt (GetDiscPromptText, opening with DiscSwapSound) found
  // it (a dialog of `backend`); CheckDiscData then reads the medium's product data. Empty when the user
  // cancelled.
  static std::string Run(Window::WindowBackend& backend, const DiscPromptObjects& objects, const std::string& label,
                         const std::string& fileName, const std::string& displayName);
};

// The prompt: "{PleaseInsertUSB%s}" with the display name when `localization` defines it, else
// "{PleaseInsertCD%s}".
std::string GetDiscPromptText(const LocalizationTable& localization, const std::string& displayName);

// Reads "ProductData.xml" of "Installer UI.vda" at the root (an authentic archive) into a new table and
// only when that succeeds makes it the product data; otherwise the product data stays as it was and
// the failure is returned (and written to the installation log).
InstallerStatus CheckDiscData(const DiscPromptObjects& objects, const std::string& root);

// The prompt as the disc requests of the install use it, in dialogs of `backend` (which outlives it).
class DiscPromptWindow : public DiscPrompt {
 public:
  DiscPromptWindow(Window::WindowBackend& backend, const DiscPromptObjects& objects)
      : backend_(backend), objects_(objects) {}

  std::string RequestDisc(const std::string& label, const std::string& fileName,
                          const std::string& displayName) override;

 private:
  Window::WindowBackend& backend_;
  const DiscPromptObjects objects_;
};

}  // namespace Kestrune::Installer
