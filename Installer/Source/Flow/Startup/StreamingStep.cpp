// Streaming: switched on from the manifest beside the installer data, or one built from the product's
// streaming service.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <string>

#include "Installer/Source/Engine/FileList/StreamingManifest/StreamingManifest.h"
#include "Installer/Source/Engine/VersionService/VersionService.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

constexpr char StreamingManifestName[] = "Installer.mfil";

bool IsFile(const std::string& path) { return File::GetTypeOfPath(path.c_str()) == 1; }

// The manifest beside the installer data, else one built from the product's streaming service (written
// into the temporary data folder); empty when there is neither. The built manifest's warnings are not
// passed on: without a manifest the installer runs from local data.
InstallerStatus FindStreamingManifest(const InstallerProductData& productData, std::string* manifest) {
  manifest->clear();
  const std::string local = std::string(GetBootstrapPath()) + StreamingManifestName;
  if (IsFile(local)) {
    *manifest = local;
    return {};
  }
  if (!productData.Has("LDAP") || GetInstallerTempFolder().empty()) return {};
  std::string text;
  InstallerStatus status = BuildStreamingManifest(productData, &text);
  if (status.IsError()) return status;
  const std::string built = WithTrailingBackslash(GetInstallerTempFolder()) + StreamingManifestName;
  status.MergeWorse(WriteStringToFile(built, text, true));
  if (status.IsError()) return status;
  *manifest = built;
  return {};
}

}  // namespace

// Switches streaming on when there is a manifest. The streamed files' keys are resolved against the
// folder the installer data is looked for in (not the temporary data folder, which goes at shutdown):
// the data archives are found where they would lie unstreamed, and what one run fetched is kept for
// the next.
InstallerStatus SetUpStreaming(const InstallerProductData& productData) {
  std::string manifest;
  const InstallerStatus found = FindStreamingManifest(productData, &manifest);
  if (found.IsError() || manifest.empty()) return found;
  // Archives read from servers are never rewritten in place: a damaged table is an error. A run
  // without manifest keeps repairing its local archives.
  TFileDisableRepairOnDemand(true);
  if (!Streaming::InitializeStreaming(manifest.c_str(), GetBootstrapPath())) {
    return ErrorStatusWithDetailFromText(
        "Unable to initialize streaming. Please check your Internet connection. If "
        "this problem persists, please contact Kestrune Technical Support.",
        {});
  }
  return {};
}

// Streaming is set up now when its manifest lies beside the installer data; otherwise the replacement
// check may set it up later.
bool StartupRun::SetUpStreamingBeside() {
  streamingBeside_ = IsFile(std::string(GetBootstrapPath()) + StreamingManifestName);
  SetStreamingInstall(streamingBeside_);
  if (!streamingBeside_) return true;
  const InstallerStatus streaming = SetUpStreaming(objects_.productData);
  if (!streaming.IsError()) return true;
  ShowPlainBox(streaming);
  return false;
}

}  // namespace Kestrune::Installer::StartupSteps
