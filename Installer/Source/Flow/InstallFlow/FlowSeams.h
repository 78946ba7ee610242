// What the install flows need of the parts of the front end that come later or are built beside them:
// the page view, the installer's sounds, the folder and licence dialogs, and the front-end decisions
// (the page conditions computed from the install kind, editions, locales and version). Each is a small
// interface with a default that does nothing (no page is shown, no sound plays, every dialog is
// cancelled), so the flows run headless; the front end installs the real ones at start-up. Until it has,
// the flows' pages are LocatedPages over the run's installer data.
//
// Thread safety: the setters REQUIRE that no flow runs. The calls come from the UI thread, except the
// failure sound, which the install thread has played on the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class InstallerData;

// The page view as the flows use it.
class FlowPages {
 public:
  virtual ~FlowPages() = default;
  // Loads and shows the page, with the status of loading it.
  virtual InstallerStatus LoadPage(std::string_view /*name*/) { return {}; }
  // Asks for the page from another thread: it is loaded on the UI thread's next frame. Any thread.
  virtual void RequestPage(std::string_view name) {
    IgnoreStatus(LoadPage(name), "without a page view there is no page to show");
  }
  // Clears the page shown, releasing its pictures and fonts; shutdown calls it before the caches go.
  virtual void ReleasePages() {}
  // Ends the page view's busy period without a page load.
  virtual void EndBusy() {}
  // Loads the page the page view remembered for after a dialog (which also ends the busy period).
  virtual void AfterDialogLoadPage() {}
  // Loads the install-complete page.
  virtual void ShowInstallCompletePage() {}
  // True when the page stays after a successful install: its cancel button, turned into the launch
  // button, does not redirect. Without pages there is nothing to stay on.
  virtual bool StaysOnPageAfterInstall() { return false; }
  // Staying on the page after a successful install: the widget states are worked out again with the
  // cancel button as the one pointed at, so that it shows its launch picture at once.
  virtual void ShowLaunchButton() {}
  // While set, the pointer over the page shows the wait cursor: the install thread sets it while the
  // install prepares and while it commits, when nothing on the page can be done. Any thread.
  virtual void ShowWaitCursor(bool /*shown*/) {}
};

// The pages where there is no page view: each page is only located (and unpacked) in the installer data,
// so its status is the locator's and a page that is missing still stops the start-up.
class LocatedPages final : public FlowPages {
 public:
  explicit LocatedPages(InstallerData& data) : data_(data) {}
  InstallerStatus LoadPage(std::string_view name) override;

 private:
  InstallerData& data_;
};

// The installer's sounds.
class FlowSounds {
 public:
  virtual ~FlowSounds() = default;
  // Plays the sound data file at the volume (0-100); returns when it has started, with the status of
  // finding the file.
  virtual InstallerStatus Play(const std::string& /*name*/, int /*volume*/) { return {}; }
};

// What the install-folder dialog shows and checks the chosen folder against.
struct InstallFolderRequest {
  std::string currentPath;  // the install path so far (may be empty)
  std::string productName;
  std::string appendText;       // appended to a folder the user picks in the tree
  std::string defaultLocation;  // what "restore default" puts back
  std::uint64_t requiredBytes = 0;
  bool canCreateShortcut = false;  // the desktop-shortcut choice is offered
  InstallFolderPolicy policy = AnyFolder;
};

// The folder dialogs. Each answers the folder chosen, or the empty text when the user cancelled.
class FlowFolderDialogs {
 public:
  virtual ~FlowFolderDialogs() = default;
  // Picks a folder, starting at `start`, with `text` above the tree.
  virtual std::string ChooseFolder(const std::string& /*start*/, const std::string& /*text*/) { return {}; }
  // The install-folder dialog. It keeps the user's desktop-shortcut choice in the installer state itself.
  virtual std::string ChooseInstallFolder(const InstallFolderRequest& /*request*/) { return {}; }
};

// The licence dialog: shows the licence file with the two buttons and returns the button chosen (1
// agree, 2 disagree). Unattended runs never reach it: their answer is the preset (see ShowEula).
class FlowLicenceDialog {
 public:
  virtual ~FlowLicenceDialog() = default;
  virtual int Show(const std::string& /*file*/, const std::string& /*title*/, bool /*scrollToEnd*/) { return 2; }
};

// The front-end decisions the flows read and tell.
class FlowDecisions {
 public:
  virtual ~FlowDecisions() = default;
  // Recomputes the page conditions (install kind, editions, locales, version).
  virtual void UpdateFrontEndConditions() {}
  // An existing installation was found in the folder.
  virtual void RecordGameInstallPath(const std::string& /*folder*/) {}
  // The file whose presence marks a folder as holding the game.
  virtual std::string GetGameExecutableName() { return "Ryn.exe"; }
  // The folder of the game already installed (backslashes, a trailing one), empty when there is none.
  virtual std::string InstalledGameFolder() { return std::string(); }
};

// Null brings back the default of each (for the pages, the stand-in GetFlowPages is given). The object
// must outlive its use.
void SetFlowPages(FlowPages* pages);
void SetFlowSounds(FlowSounds* sounds);
void SetFlowFolderDialogs(FlowFolderDialogs* dialogs);
void SetFlowLicenceDialog(FlowLicenceDialog* dialog);
void SetFlowDecisions(FlowDecisions* decisions);

// The page view installed, else `standIn`.
FlowPages& GetFlowPages(FlowPages& standIn);
FlowSounds& GetFlowSounds();
FlowFolderDialogs& GetFlowFolderDialogs();
FlowLicenceDialog& GetFlowLicenceDialog();
FlowDecisions& GetFlowDecisions();

// The failure sound every flow plays, at volume 40.
void PlayInstallFailedSound(FlowSounds& sounds);

}  // namespace Kestrune::Installer
