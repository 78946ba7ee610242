// The prefix, the base paths, where the installer runs from and where its data lies, the folders earlier
// bootstrap copies left, and the installer data archive.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallFolder.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Flow/DialogSeams/DialogSeams.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

// Part of the name of every folder a bootstrapping copy of the installer runs from.
constexpr char BootstrapMarker[] = "Kestrune Installer Bootstrap - ";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folder at `path` is `folder` itself or one of the folders it lies in (whole names compared).
bool IsFolderOrAbove(const std::string& path, const std::string& folder) {
  return folder.compare(0, path.size(), path) == 0 &&
         (folder.size() == path.size() || IsSeparator(folder[path.size()]));
}

// Where the deletes at the next start are scheduled, and the installation log that tells what could not be.
struct RebootSchedule {
  InstallLog& log;
  const OperationObjects& objects;
};

void SchedulePathOnReboot(const RebootSchedule& schedule, const std::string& path, bool isFolder);

// The entry's user value is the schedule.
bool ScheduleEntryOnReboot(const File::FileEnumerateEntry& entry) {
  SchedulePathOnReboot(*static_cast<const RebootSchedule*>(entry.userValue),
                       std::string(entry.directoryPath) + "/" + entry.name, entry.isDirectory);
  return true;
}

// A folder's contents go first, depth first. A link is no folder here: it goes itself, and what it
// points to is not this installer's. What cannot be scheduled is logged; the next run tries again.
void SchedulePathOnReboot(const RebootSchedule& schedule, const std::string& path, bool isFolder) {
  if (isFolder) {
    RebootSchedule below = schedule;
    Kestrune::Debug::IgnoreFailure(File::Enumerate(path.c_str(), &below, ScheduleEntryOnReboot, false),
                                   "the folder's own schedule below reports a folder it cannot read");
  }
  const InstallerStatus scheduled =
      ScheduleDeleteOnReboot(schedule.objects.operatingSystem, schedule.objects.systemChanges, path);
  if (scheduled.GetLevel() >= StatusWarning) schedule.log.AddStatus(WarningStatus(scheduled.GetMessage()));
}

struct BootstrapWalk {
  std::string parent;
  std::string programFolder;
  RebootSchedule schedule;
};

bool ScheduleLeftOverBootstrapEntry(const File::FileEnumerateEntry& entry) {
  const auto* walk = static_cast<const BootstrapWalk*>(entry.userValue);
  const std::string path = walk->parent + entry.name;
  if (std::string_view(entry.name).find(BootstrapMarker) == std::string_view::npos ||
      IsFolderOrAbove(path, walk->programFolder)) {
    return true;
  }
  SchedulePathOnReboot(walk->schedule, path, entry.isDirectory);
  return true;
}

}  // namespace

// The prefix holds drive C: and the registry hives. A file standing where it or a folder above it must
// be would be told later as some folder of the prefix that cannot be written: it is told as what it is.
// Empty when the prefix can be used.
std::string PrefixInTheWay() {
  std::string prefix;
  if (!System::GetInstallerPrefix(prefix)) return {};
  for (std::string at = prefix; !at.empty() && at != "/"; at = at.substr(0, std::max<std::size_t>(at.rfind('/'), 1))) {
    const std::uint32_t type = File::GetType(at.c_str());
    if (type == File::FileTypeMissing) continue;
    if (type == File::FileTypeDirectory) return {};
    return "installer: the installer's prefix " + prefix +
           (at == prefix ? " is a file, not a folder" : " cannot be made: " + at + " is a file") +
           "; move the file away or set INSTALLER_PREFIX to a folder";
  }
  return {};
}

void StartupRun::SetBasePaths() {
  Kestrune::Debug::IgnoreFailure(File::SetWorkingDirectory("C:\\"),
                                 "paths the installer uses are absolute; the working folder is only a default");
  // While this is the only thread: the layer passes everything below until streaming is switched on.
  Streaming::PushStreamingFileLayer();
  Kestrune::Debug::IgnoreFailure(TFileSetBasePath("C:\\"), "a path of three characters always fits");
}

// The program folder, the program the archives are looked for beside (`path`, when it names something
// that exists), the folder they are looked for in (`tomes`, else that program's folder), and the
// folders earlier bootstrap copies left.
void StartupRun::LocateInstaller() {
  const std::string program = ProgramPath();
  SetBootstrapFolder(GetPathDirectory(program));
  ScheduleLeftOverBootstrapFolders(objects_.log, objects_.flowContext.Objects(),
                                   program.substr(0, program.find_last_of("\\/") + 1));
  const char* pathOption = GetCommandLineOption(CommandLineOption::Path);
  SetBootstrapExe(pathOption[0] != '\0' && File::GetTypeOfPath(pathOption) != 0 ? pathOption : program.c_str());
  const char* tomes = GetCommandLineOption(CommandLineOption::Tomes);
  SetBootstrapPath(tomes[0] != '\0' ? std::string(tomes) : GetPathDirectory(GetBootstrapExe()));
}

void StartupRun::BuildTomeTable() {
  tomeTable_.Define("BootstrapEXE", GetBootstrapExe());
  tomeTable_.Define("BootstrapPath", GetBootstrapPath());
  const std::string exe = GetBootstrapExe();
  symbols_.Define("BootstrapEXE", exe.substr(exe.find_last_of("\\/") + 1));
  FindInstallationDiscs(tomeTable_);
}

bool StartupRun::OpenInstallerData() {
  const InstallerStatus refusal = FindInstallerDataArchive(archive_, archiveName_, tomeTable_, objects_.productDefs);
  if (archive_.GetHandle() != nullptr) {
    // Admitted by its signature, it is also the data archive the pages' files come from, where the
    // product names no other: that one is neither looked for nor checked again.
    if (!IsCommandLineFlagOn(CommandLineOption::WeakSignatureCheck))
      objects_.installerData.KeepCheckedDataArchive(archiveName_, archive_.GetHandle());
    return true;
  }
  if (refusal.IsError()) {
    ShowPlainBox(refusal);
    return false;
  }
  // With streaming, what the server did wrong is the cause; nothing wrong it sent was kept.
  const std::string problem = Streaming::GetFetchProblem();
  const std::string text = problem.empty()
                               ? std::string("No installer data could be found.")
                               : "No installer data could be downloaded: " + problem + ". Please try again later.";
  ShowPlainBox(ErrorStatusWithDetailFromText(
      (text + " If this problem persists, please contact Kestrune Technical Support.").c_str(),
      StatusDetail(StatusCodeMediaReadError, archiveName_.c_str())));
  return false;
}

}  // namespace Kestrune::Installer::StartupSteps

namespace Kestrune::Installer {

// A folder left over stays until the next run; what could not be scheduled is in the installation log.
void ScheduleLeftOverBootstrapFolders(InstallLog& log, const OperationObjects& objects, std::string programFolder) {
  if (programFolder.find(StartupSteps::BootstrapMarker) == std::string::npos) return;
  while (!programFolder.empty() && StartupSteps::IsSeparator(programFolder.back())) programFolder.pop_back();
  const std::size_t cut = programFolder.find_last_of("\\/");
  if (cut == std::string::npos) return;
  StartupSteps::BootstrapWalk walk{programFolder.substr(0, cut + 1), programFolder, {log, objects}};
  Kestrune::Debug::IgnoreFailure(
      File::Enumerate(walk.parent.c_str(), &walk, StartupSteps::ScheduleLeftOverBootstrapEntry, false),
      "a folder that cannot be read shows no left-over folder");
}

}  // namespace Kestrune::Installer
