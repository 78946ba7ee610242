#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"

#include <atomic>
#include <mutex>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/App/ProgressRangeStack.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer {

namespace {

std::mutex& JobLogLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

InstallerJob::InstallerJob(int inputCount, std::uint32_t line)
    : Jobs::Job(inputCount), record_(new Record{&GetInstallerState().GetStatusQueue(), line}) {}

InstallerJob::~InstallerJob() = default;

std::uint32_t InstallerJob::GetLine() const { return record_->line; }

void InstallerJob::ReportError(const InstallerStatus& status) {
  record_->statusQueue->Push(AtFileListLine(status, record_->line));
}

void InstallerJob::StopChainWithWarning(std::string_view text) {
  SetSuccessor(nullptr, 0);
  AddJobLogLine(text);
}

void InstallerJob::ReportFailure(const InstallerStatus& status, std::string_view warning) {
  if (IsStreamingTarget()) {
    StopChainWithWarning(warning);
  } else {
    ReportError(status);
  }
}

bool IsStreamingTarget() {
  const RepackTarget* target = GetInstallerState().GetRepackTarget();
  return target != nullptr && target->IsStreaming();
}

void AddJobLogLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(JobLogLock());
  GetInstallLog().AddLine(text);
}

const char* GetInstallerErrorsLogPath() {
  static std::once_flag made;
  static char path[261] = {};
  std::call_once(made, [] {
    char base[261] = {};
    char first[261] = {};
    char second[261] = {};
    if (!System::GetCommonAppDataPath(base, sizeof base) || !File::JoinPath(first, sizeof first, base, "Kestrune") ||
        !File::JoinPath(second, sizeof second, first, "InstallerErrors") ||
        !File::JoinPath(path, sizeof path, second, "InstallerErrors.log")) {
      path[0] = '\0';
    }
  });
  return path;
}

std::string JobFileName(const HTFILE* file) { return ToBackslashes(file != nullptr ? file->GetName() : ""); }


}  // namespace Kestrune::Installer
