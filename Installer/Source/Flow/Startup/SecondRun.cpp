// A second run: another instance of the installer, and a replacement installer that takes over, stored
// by an earlier run or downloaded by the check that starts here.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <cctype>
#include <functional>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/ReplacementDownload/ReplacementDownload.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

Version::VersionNumber GetInstallerVersion() {
  Version::VersionNumber version;
  version.Reset();
  Version::TryGetExecutableVersion(ProgramPath().c_str(), &version);
  return version;
}

// The replacement an earlier run of this installer version stored; empty when there is none.
std::string GetLocalReplacementPath(const SymbolTable& productDefs, const std::string& productCode) {
  std::string path = GetReplacementFolder(productCode, productDefs.Expand("{LocCode}"));
  if (path.empty() || !JoinPath(path, path, GetInstallerVersion().ToString()) ||
      !JoinPath(path, path, "Installer.exe")) {
    return {};
  }
  return File::GetTypeOfPath(path.c_str()) != 0 ? path : std::string();
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t index = 0; index < start.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(text[index])) !=
        std::tolower(static_cast<unsigned char>(start[index]))) {
      return false;
    }
  }
  return true;
}

// The arguments of this run behind the program name, without double quotes, one a line; a `path`
// argument is added when none was given so the replacement finds the same archives.
std::string BuildReplacementArguments(Process::ProcessPlatform& processes) {
  const Process::CommandLineArguments arguments = Process::GetCommandLineArgumentsUtf8(processes);
  std::string text;
  bool hasPath = false;
  for (std::size_t index = 1; index < arguments.Count(); ++index) {
    std::string argument = arguments[index];
    std::erase(argument, '"');
    hasPath = hasPath || StartsWithIgnoringCase(argument, "--path=");
    text += argument + "\n";
  }
  if (!hasPath && GetBootstrapExe()[0] != '\0') text += std::string("--path=") + GetBootstrapExe() + "\n";
  return text;
}

}  // namespace

void LaunchReplacement(const ProcessObjects& objects) {
  const std::string productCode = GetReplacementProductCode(objects.productDefs);
  const std::string path =
      productCode.empty() ? std::string() : GetLocalReplacementPath(objects.productDefs, productCode);
  if (path.empty()) return;
  // The stored copy must still be what its signed archive holds at the moment it is launched.
  if (!VerifyStoredReplacement(path)) {
    objects.log.AddLine(FormatLocalized("The replacement installer at '%s' failed its check.", path));
    return;
  }
  if (!Process::LaunchProcess(objects.processes, path.c_str(), BuildReplacementArguments(objects.processes).c_str(),
                              nullptr, nullptr)) {
    objects.log.AddLine(FormatLocalized("Failed to launch replacement installer from '%s'.", path));
  }
}

// Another instance has its window brought to the front instead.
bool StartupRun::IsOnlyInstance() {
  if (!IsAnotherInstanceRunning(objects_.processes, objects_.flowContext.Objects().operatingSystem,
                                objects_.productData))
    return true;
  stopReason = "another installer of this product is running";
  return false;
}

// The check of a downloadable replacement runs beside the UI thread; it sets up streaming itself when
// start-up did not.
void StartupRun::StartReplacementCheck() {
  std::function<bool()> initStreaming;
  const InstallerProductData& productData = objects_.productData;
  if (!streamingBeside_) initStreaming = [&productData] { return !SetUpStreaming(productData).IsError(); };
  Kestrune::Installer::StartReplacementCheck(
      {objects_.conditions, objects_.productData, objects_.productDefs, objects_.processes,
       objects_.engine.DisplaySlot()},
      {initStreaming, [&pages = pages_](std::string_view page) { pages.RequestPage(page); },
       [&objects = objects_] {
         return CallOnUIThread(&OnReplacementReady, const_cast<ProcessObjects*>(&objects), false);
       }});
}

}  // namespace Kestrune::Installer::StartupSteps

namespace Kestrune::Installer {

bool TryLocalReplacement(const SymbolTable& productDefs, InstallLog& log) {
  const std::string productCode = GetReplacementProductCode(productDefs);
  if (productCode.empty()) return false;
  const std::string path = StartupSteps::GetLocalReplacementPath(productDefs, productCode);
  Version::VersionNumber version;
  if (path.empty() || !Version::TryGetExecutableVersion(path.c_str(), &version)) {
    log.AddLine("No local replacement installer.");
    return false;
  }
  log.AddLine(FormatLocalized("Launching replacement installer version '%s' at '%s'.", version.ToString(), path));
  return true;
}

bool CheckLocalReplacementAtStartup(const ProcessObjects& objects) {
  if (!TryLocalReplacement(objects.productDefs, objects.log)) return false;
  StartupSteps::replacementMarkedForLaunch = true;
  StartupSteps::stopReason = "a newer installer takes over";
  return true;
}

}  // namespace Kestrune::Installer
