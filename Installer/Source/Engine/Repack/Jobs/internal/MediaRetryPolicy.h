// MediaRetryPolicy: what a read of installation data does after a failure. The first failure is
// retried at once and silently, the second with one line in the installation log; from the third on
// the read gives up unless the user supplies the medium again (the insert-disc prompt), and it times
// out once 60 seconds have passed since the second failure. A cancel ends the retries. An unattended
// run never waits at the prompt: PromptForDisc logs the request and answers "no medium".
//
// Thread safety: one policy per read, used by that read's thread.
#pragma once

#include <cstdint>

#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

enum class RetryDecision : std::int32_t { Retry = 0, TimedOut = 1, GiveUp = 2 };

class MediaRetryPolicy {
 public:
  static constexpr std::uint32_t PromptWithoutLimitsFailure = 50;
  static constexpr std::uint64_t RetrySeconds = 60;

  using Clock = std::uint64_t (*)();
  // For a job of `objects`, whose cancel ends the retries and whose log takes the retry line; `clock`
  // gives whole seconds (Kestrune::Time::GetSeconds unless a test steps it).
  explicit MediaRetryPolicy(const RepackObjects& objects, Clock clock = nullptr);

  // Decides after one more failure; `status`'s message is shown in the retry line. Sets `reopen` when
  // the user supplied the medium again and the archive must be reopened before the next attempt.
  RetryDecision OnFailure(const InstallerStatus& status, bool allowPrompt, bool& reopen);
  std::uint32_t GetFailureCount() const { return failures_; }
  const RepackObjects& Objects() const { return objects_; }

 private:
  std::uint64_t Now() const;

  RepackObjects objects_;
  Clock clock_;
  std::uint32_t failures_ = 0;
  std::uint64_t secondFailure_ = 0;
};

// True when the user provided the installer data medium and the archive must be reopened (`reopen`
// set). False without prompting, without a medium description ("Win32_InstallerData" of `product`:
// display name, volume label and file path, ':'-separated), when the medium is in a drive already (the
// read error is a real one) or when the prompt was declined.
bool FindAlternativeDataLocation(const InstallerProductData& product, bool allowPrompt, bool& reopen);

// Prompting is allowed unless the product installs from the web ("Web_Install").
bool IsMediaPromptAllowed(const InstallerProductData& product);

}  // namespace Kestrune::Installer
