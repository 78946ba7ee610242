/*
 * Decides after each failed read whether to try again, give up or report a timeout. OnFailure
 * counts the failures of one policy object, and from the third on a retry depends on
 * FindAlternativeDataLocation getting another disc from the user. When it does, `reopen` tells the
 * caller to reopen the archive before the next read.
 */
#include "Installer/Source/Engine/Repack/Jobs/internal/MediaRetryPolicy.h"

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

MediaRetryPolicy::MediaRetryPolicy(const RepackObjects& objects, Clock clock) : objects_(objects), clock_(clock) {}

std::uint64_t MediaRetryPolicy::Now() const { return clock_ != nullptr ? clock_() : Time::GetSeconds(); }

RetryDecision MediaRetryPolicy::OnFailure(const InstallerStatus& status, bool allowPrompt, bool& reopen) {
  const std::uint32_t failure = ++failures_;
  if (failure == 1) return RetryDecision::Retry;
  // This one count skips the cancel and time tests and goes straight to the prompt.
  if (failure == PromptWithoutLimitsFailure) {
    return FindAlternativeDataLocation(objects_.productData, allowPrompt, reopen) ? RetryDecision::Retry
                                                                                  : RetryDecision::GiveUp;
  }
  if (objects_.engine.IsCancelRequested()) return RetryDecision::GiveUp;
  if (failure == 2) {
    AddJobLogLine(objects_.log, FormatString("Error encountered. Retrying: %s", status.GetMessage()));
    // The time limit runs from the second failure, not from the first.
    secondFailure_ = Now();
    return RetryDecision::Retry;
  }
  // Exactly RetrySeconds after the second failure is still in time.
  if (Now() - secondFailure_ > RetrySeconds) return RetryDecision::TimedOut;
  return FindAlternativeDataLocation(objects_.productData, allowPrompt, reopen) ? RetryDecision::Retry
                                                                                : RetryDecision::GiveUp;
}

// The value holds name, label and path split at colons, as in "Disc 1:KestruneDisc1:setup.vda", so
// no field may contain one. A disc that is already found gives false, since asking for it again
// would change nothing.
bool FindAlternativeDataLocation(const InstallerProductData& product, bool allowPrompt, bool& reopen) {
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

bool IsMediaPromptAllowed(const InstallerProductData& product) { return !product.Has("Web_Install"); }

}  // namespace Kestrune::Installer
