/*
 * Keeps one process-wide slot per front-end seam: a setter stores a caller-owned pointer, and a
 * getter resolves it at each call. Nothing here locks, so a setter must not overlap a getter.
 */
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"

#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"

namespace Kestrune::Installer {

namespace {

template <typename Seam>
class Installed {
 public:
  // A reference handed out earlier stays bound to its object after a later Set.
  Seam& Get() { return current_ != nullptr ? *current_ : default_; }
  void Set(Seam* seam) { current_ = seam; }

 private:
  Seam default_;
  Seam* current_ = nullptr;
};

// A plain FlowPages as default would report success for a missing page, so GetFlowPages takes its
// fallback from the caller.
FlowPages* installedPages = nullptr;
Installed<FlowSounds> sounds;
Installed<FlowFolderDialogs> folderDialogs;
Installed<FlowLicenceDialog> licenceDialog;
Installed<FlowDecisions> decisions;

}  // namespace

InstallerStatus LocatedPages::LoadPage(std::string_view name) {
  // The path found is dropped; only the status matters here.
  InstallerStatus status;
  data_.FindDataFile(name, status, true);
  return status;
}

void SetFlowPages(FlowPages* seam) { installedPages = seam; }
void SetFlowSounds(FlowSounds* seam) { sounds.Set(seam); }
void SetFlowFolderDialogs(FlowFolderDialogs* seam) { folderDialogs.Set(seam); }
void SetFlowLicenceDialog(FlowLicenceDialog* seam) { licenceDialog.Set(seam); }
void SetFlowDecisions(FlowDecisions* seam) { decisions.Set(seam); }

// May return `standIn` itself, which must then outlive the reference.
FlowPages& GetFlowPages(FlowPages& standIn) { return installedPages != nullptr ? *installedPages : standIn; }
FlowSounds& GetFlowSounds() { return sounds.Get(); }
FlowFolderDialogs& GetFlowFolderDialogs() { return folderDialogs.Get(); }
FlowLicenceDialog& GetFlowLicenceDialog() { return licenceDialog.Get(); }
FlowDecisions& GetFlowDecisions() { return decisions.Get(); }

void PlayInstallFailedSound(FlowSounds& seam) {
  IgnoreStatus(seam.Play("Audio\\InstallFailed.wav", 40), "a sound that cannot play leaves the page silent");
}

}  // namespace Kestrune::Installer
