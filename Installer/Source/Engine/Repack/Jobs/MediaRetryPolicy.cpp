#include "Installer/Source/Engine/Repack/Jobs/internal/MediaRetryPolicy.h"

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

MediaRetryPolicy::MediaRetryPolicy(Clock clock) : clock_(clock) {}

std::uint64_t MediaRetryPolicy::Now() const { return clock_ != nullptr ? clock_() : Time::GetSeconds(); }

RetryDecision MediaRetryPolicy::OnFailure(const InstallerStatus& status, bool allowPrompt, bool& reopen) {
  const std::uint32_t failure = ++failures_;
  if (failure == 1) return RetryDecision::Retry;
  if (failure == PromptWithoutLimitsFailure) {
    return FindAlternativeDataLocation(allowPrompt, reopen) ? RetryDecision::Retry : RetryDecision::GiveUp;
  }
  if (GetInstallerEngine().IsCancelRequested()) return RetryDecision::GiveUp;
  if (failure == 2) {
    AddJobLogLine(FormatString("Error encountered. Retrying: %s", status.GetMessage()));
    secondFailure_ = Now();
    return RetryDecision::Retry;
  }
  if (Now() - secondFailure_ > RetrySeconds) return RetryDecision::TimedOut;
  return FindAlternativeDataLocation(allowPrompt, reopen) ? RetryDecision::Retry : RetryDecision::GiveUp;
}

bool FindAlternativeDataLocation(bool allowPrompt, bool& reopen) {
  const InstallerProductData& product = GetInstallerProductData();
  if (!allowPrompt || !product.Has("Win32_InstallerData")) return false;
  const std::string medium = product.Expand("{Win32_InstallerData}");
  const std::string displayName = GetDelimitedField(medium, ':', 0);
  const std::string label = GetDelimitedField(medium, ':', 1);
  const std::string filePath = GetDelimitedField(medium, ':', 2);
  if (!FindFileOnDisc(label, filePath).empty()) return false;
  if (PromptForDisc(label, filePath, displayName).empty()) return false;
  reopen = true;
  return true;
}

bool IsMediaPromptAllowed() { return !GetInstallerProductData().Has("Web_Install"); }

}  // namespace Kestrune::Installer
