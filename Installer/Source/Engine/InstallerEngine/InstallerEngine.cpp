#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Process/Process.h"

namespace Kestrune::Installer {

std::optional<std::uint64_t> ParseDecimalU64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t Largest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (Largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

InstallerEngine::InstallerEngine(InstallerState& state, Process::ProcessPlatform& processes)
    : state_(state), processes_(processes) {}

void InstallerEngine::RequestCancel() {
  {
    const std::lock_guard<std::mutex> guard(holdLock_);
    if (cancelLocked_.load()) return;
    cancelRequested_.store(true);
  }
  holdChanged_.notify_all();
  displaySlot_.Get().DisableCancel();
  // Jobs waiting at a hold end now; the pools stay held, so no queued job starts before the waiter
  // drops them all.
  state_.WakeHeldJobs();
  // A waiter stops the jobs now rather than at its next time-out.
  state_.WakeWaiters();
}

bool InstallerEngine::HoldInstall() {
  const std::lock_guard<std::mutex> guard(holdLock_);
  if (cancelLocked_.load()) return false;
  if (holds_++ == 0) state_.Hold();
  return true;
}

void InstallerEngine::ResumeInstall() {
  {
    const std::lock_guard<std::mutex> guard(holdLock_);
    if (holds_ == 0 || --holds_ != 0) return;
    state_.Resume();
  }
  holdChanged_.notify_all();
}

bool InstallerEngine::IsInstallHeld() const {
  const std::lock_guard<std::mutex> guard(holdLock_);
  return holds_ != 0;
}

bool InstallerEngine::IsStopRequested() const { return Process::IsStopRequested(processes_); }

bool InstallerEngine::WaitWhileHeld(std::unique_lock<std::mutex>& lock) {
  while (holds_ != 0 && !cancelRequested_.load()) {
    // A stop request is looked at every wake-up time: no signal handler can wake the wait.
    if (IsStopRequested()) {
      lock.unlock();
      RequestCancel();
      lock.lock();
      continue;
    }
    holdChanged_.wait_for(lock, std::chrono::milliseconds(WakeTimeoutMilliseconds));
  }
  return !cancelRequested_.load();
}

bool InstallerEngine::WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(holdLock_);
  return WaitWhileHeld(lock);
}

bool InstallerEngine::LockCancelForCommit() {
  // The lock is held from the last look on, so no hold and no cancel comes between it and the lock.
  std::unique_lock<std::mutex> lock(holdLock_);
  if (!WaitWhileHeld(lock)) return false;
  cancelLocked_.store(true);
  return true;
}

bool InstallerEngine::IsErrorBoxShown() const { return IsErrorDialogOpen(); }

bool InstallerEngine::ConnectPartner(Sockets::SocketPlatform& sockets, const char* host, std::uint16_t port) {
  if (partnerConnected_.load()) return true;
  auto client = std::make_unique<CommChannelClient>(this, sockets);
  if (!client->Connect(host, port)) return false;
  partner_ = std::move(client);
  partnerConnected_.store(true);
  return true;
}

void InstallerEngine::OnChannelLost() {
  if (cancelLocked_.load()) return;
  partnerConnected_.store(false);
  RequestCancel();
}

void InstallerEngine::SendProgressToPartner(std::uint32_t percentage, std::uint32_t value) {
  if (partnerConnected_.load()) partner_->SendProgress(percentage, value);
}

void InstallerEngine::SendStatusToPartner(const std::string& text) {
  if (partnerConnected_.load()) partner_->SendText(text.c_str(), 0, false, StatusOk, "");
}

void InstallerEngine::SendErrorListToPartner(const std::string& text, std::uint32_t kind, bool repair,
                                             const StatusDetail& detail) {
  if (partnerConnected_.load()) {
    partner_->SendText(text.c_str(), kind, repair, static_cast<std::uint32_t>(detail.code), detail.text.c_str());
  }
}

bool InstallerEngine::TellPartnerLaunchArmed(bool armed) {
  return partnerConnected_.load() && partner_->SendFlag(!armed);
}

bool InstallerEngine::CollectStatuses(InstallerStatus& result) {
  // A stop request counts from the moment it arrived, not from when its handler runs: jobs that ended
  // after it never let the phase go on.
  if (IsStopRequested()) RequestCancel();
  InstallerStatus status;
  while (state_.GetStatusQueue().TryPop(status)) result.MergeWorse(status);
  if (IsCancelRequested()) result.MergeWorse(CancelledStatus(std::string()));
  if (result.GetLevel() < StatusError) return false;
  state_.CancelAndWait();
  return true;
}

InstallerStatus InstallerEngine::WaitForJobs(bool producerMode) {
  InstallerStatus result;
  state_.SetWakeMark(producerMode ? state_.GetLowWaterMark() : -1);
  // Taken before each look at the pools, so a job that ends between the look and the wait cuts the
  // wait short.
  std::uint64_t seen = state_.GetWakeCount();
  while (state_.Update()) {
    // The mark is looked at before the statuses are collected: the jobs that ended to bring the load
    // down have then reported, so a producer never goes on past a failure it was not told of.
    const bool belowLowWater = producerMode && state_.IsBelowLowWater();
    if (CollectStatuses(result) || belowLowWater) return result;
    JobProgress::ApplyWhileWaiting();
    seen = state_.WaitForWake(seen, WakeTimeoutMilliseconds);
  }
  // The pools are idle now: whatever the last jobs queued is in the queue.
  CollectStatuses(result);
  JobProgress::ApplyWhileWaiting();
  return result;
}

void InstallerEngine::AbortJobs() {
  state_.CancelAndWait();
  state_.GetStatusQueue().Clear();
}

RunOutcome InstallerEngine::GetRunOutcome() const {
  if (HasInstallSucceeded()) return RunOutcome::Installed;
  if (HasNonDestructiveCheckPassed()) return RunOutcome::Checked;
  return IsCancelRequested() && !HasInstallFailed() ? RunOutcome::Cancelled : RunOutcome::Failed;
}

bool InstallerEngine::BeginAttempt(const EngineResets& resets) {
  attemptUnderWay_.store(true);
  const bool earlier = attemptLeftState_.load();
  if (earlier) ResetAttemptState(resets);
  attemptLeftState_.store(true);
  return earlier;
}

void InstallerEngine::EndAttempt() {
  archiveChecks_.Abandon();
  if (attemptUnderWay_.exchange(false)) lastAttemptOutcome_.store(GetRunOutcome());
}

RunOutcome InstallerEngine::GetFinalOutcome() const {
  return attemptUnderWay_.load() ? GetRunOutcome() : lastAttemptOutcome_.load();
}

void InstallerEngine::ResetRunState(const EngineResets& resets) {
  resets.conditions.ClearRound();
  state_.Reset();
  ResetAttemptState(resets);
}

void InstallerEngine::ResetAttemptState(const EngineResets& resets) {
  archiveChecks_.Abandon();
  resets.progressRanges.Reset();
  resets.conflicts.Clear();
  resets.log.Clear();
  state_.GetStatusQueue().Clear();
  operations_.Clear();
  cancelRequested_.store(false);
  // A failed job of the last attempt stopped the pools; left so, that stop would end every web request
  // of this attempt until its jobs are set up.
  state_.ClearCancel();
  installSucceeded_.store(false);
  nonDestructiveCheckPassed_.store(false);
  installFailed_.store(false);
  SetIncompleteReason({});
  installStarted_.store(false);
  attemptLeftState_.store(false);
}

std::string InstallerEngine::GetIncompleteReason() const {
  const std::lock_guard<std::mutex> hold(reasonLock_);
  return incompleteReason_;
}

void InstallerEngine::SetIncompleteReason(std::string_view reason) {
  const std::lock_guard<std::mutex> hold(reasonLock_);
  incompleteReason_ = reason;
}

void InstallerEngine::Shutdown() {
  archiveChecks_.Abandon();
  operations_.Clear();
  state_.Reset();
}

std::uint64_t InstallerEngine::GetRequiredSpace(const InstallerProductData& productData) const {
  if (productData.Has("RequiredSpace")) {
    std::optional<std::uint64_t> required = ParseDecimalU64(productData.Expand("{RequiredSpace}"));
    if (required) return *required;
  }
  return operations_.GetTotalRequiredBytes();
}

std::uint64_t InstallerEngine::GetRequiredSpaceOn(const InstallerProductData& productData,
                                                  std::string_view folder) const {
  constexpr std::uint64_t MarginBlocks = 64;
  const std::uint32_t block = HostFile::VolumeBlockSize(std::string(folder).c_str());
  const std::uint64_t counted = operations_.GetRequiredVolumeBytes(block);
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t margin = counted / 64 + MarginBlocks * block;
  const std::uint64_t needed = counted > most - margin ? most : counted + margin;
  return std::max(needed, GetRequiredSpace(productData));
}

std::int32_t InstallerEngine::GetLoggingOptions() {
  std::call_once(loggingOptionsRead_, [this] {
    std::uint32_t value = 0;
    if (!ReadProductRegistryDword("Kestrune Downloader", "Logging", ProductRegistryCurrentUserOnly, &value)) value = 0;
    loggingOptions_ = static_cast<std::int32_t>(value);
  });
  return loggingOptions_;
}

void InstallerEngine::ApplyConditionsString(Conditions& conditions, std::string_view text) {
  for (std::size_t index = 0;; ++index) {
    const std::string field = GetDelimitedField(text, ',', index);
    if (field.empty()) return;
    conditions.SetForRound(field, true);
  }
}

InstallerEngine& GetInstallerEngine() {
  static InstallerEngine engine(GetInstallerState(), Process::GetHostProcessPlatform());
  return engine;
}

}  // namespace Kestrune::Installer
