// The standard dialogs in the seams the flows and the lower layers call through: the error list of the
// message log's boxes, the insert-disc prompt of disc requests, the DirectX question of the file list's
// DirectX check, the folder and licence dialogs of the flows, and the dialog form of the progress
// display. Start-up installs them for a run with a window; unattended runs never reach them, since
// every box and request answers its preset there first.
//
// Thread safety: make and destroy while no flow runs.
#pragma once

#include <memory>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/Dialogs/DiscPrompt/DiscPromptDialog.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class InstallerData;
class InstallerEngine;
class InstallerProductData;
class ProgressDisplaySlot;
class SymbolTable;

// Installs every dialog seam but the progress display's (boxes of the start-up itself already show)
// while it lives, their windows made in `backend`; the disc prompt works on `discObjects`, the progress
// dialog on `engine`. Destroying it puts the defaults back and closes the progress dialog.
class DialogSeams {
 public:
  // `counters` keep what the folder dialog asks beside the folder (the desktop shortcut), whose check
  // reads `symbols`; the HTML of the licence and progress dialogs stops laying out on a stop request of
  // `processes`; the progress dialog's page is a data file of `data`.
  DialogSeams(Window::WindowBackend& backend, InstallerEngine& engine, const DiscPromptObjects& discObjects,
              const SymbolTable& symbols, InstallerState::RunCounters& counters, Process::ProcessPlatform& processes,
              InstallerData& data);
  ~DialogSeams();
  DialogSeams(const DialogSeams&) = delete;
  DialogSeams& operator=(const DialogSeams&) = delete;

  // Once the product data is loaded: makes the progress dialog the progress display unless progress is
  // drawn by the page (`productData` defines "ProgressBarInMainWindow").
  void UseProgressDialog(const InstallerProductData& productData);

 private:
  struct Dialogs;
  std::unique_ptr<Dialogs> dialogs_;
  ProgressDisplaySlot& displaySlot_;  // the engine's
  bool progressInstalled_ = false;
};

}  // namespace Kestrune::Installer
