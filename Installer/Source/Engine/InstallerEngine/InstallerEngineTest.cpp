#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Product/MessageChannel/Test/ChannelTestServer.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Engine/InstallerData/Test/OwnInstallerData.h"
#include "Source/System/Jobs/WorkOrder.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Sockets/SocketPlatform.h"
#include "Source/System/Thread/Thread.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
namespace Jobs = Kestrune::Jobs;
namespace Thread = Kestrune::Thread;

constexpr std::uint32_t ReadType = Jobs::PackJobType("read");
constexpr std::uint32_t WorkType = Jobs::PackJobType("dcmp");
constexpr std::uint32_t WriteType = Jobs::PackJobType("writ");

// An install job as far as the engine sees it: it runs its body, then queues its status when it has
// one, and fails when that status is an error.
class ReportingJob : public Jobs::Job {
 public:
  ReportingJob(StatusQueue& queue, std::uint32_t type, int inputCount, InstallerStatus status,
               std::function<void()> body)
      : Job(inputCount), queue_(queue), type_(type), status_(std::move(status)), body_(std::move(body)) {}

  bool Execute() override {
    if (body_) body_();
    if (status_.GetLevel() != StatusOk) queue_.Push(status_);
    SetOutput(new Jobs::JobData);
    return !status_.IsError();
  }
  std::uint32_t GetType() const override { return type_; }

 private:
  StatusQueue& queue_;
  std::uint32_t type_;
  InstallerStatus status_;
  std::function<void()> body_;
};

struct PlannedJob {
  std::uint32_t type;
  InstallerStatus status;
  std::function<void()> body;
};

class RecordingDisplay : public ProgressDisplay {
 public:
  void Show() override { ++shows; }
  void DisableCancel() override { ++cancelDisables; }
  int shows = 0;
  int cancelDisables = 0;
};

class InstallerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Thread::InitializeThreadModule();
    ASSERT_TRUE(state_.SetupQueues());
    ASSERT_TRUE(state_.SetQueueLimits(50, 200));
  }

  // Jobs fed one into the next, in the order given.
  void AssignChain(const std::vector<PlannedJob>& plan) {
    Jobs::WorkOrder order;
    for (std::size_t index = 0; index < plan.size(); ++index) {
      order.AddJob(new ReportingJob(state_.GetStatusQueue(), plan[index].type, index == 0 ? 0 : 1, plan[index].status,
                                    plan[index].body));
      if (index > 0) {
        ASSERT_TRUE(order.Connect(static_cast<int>(index) - 1, static_cast<int>(index), 0));
      }
    }
    ASSERT_TRUE(order.Assign(state_));
  }
  // Lone jobs, each started on its own.
  void ScheduleEach(const std::vector<PlannedJob>& plan) {
    for (const PlannedJob& job : plan) {
      ASSERT_TRUE(state_.Schedule(new ReportingJob(state_.GetStatusQueue(), job.type, 0, job.status, job.body)));
    }
  }
  // A body that counts its start and then holds its thread until `release` is set.
  static std::function<void()> HoldUntil(std::atomic<int>& started, std::atomic<bool>& release) {
    return [&started, &release] {
      ++started;
      while (!release.load()) Thread::Sleep(1);
    };
  }
  // Sets `release` once a cancel has dropped every queued job, so the held jobs end only after it.
  std::thread ReleaseWhenDropped(std::atomic<bool>& release) {
    return std::thread([this, &release] {
      while (state_.GetLoad() != 0) Thread::Sleep(1);
      release.store(true);
    });
  }
  static void WaitForStarts(const std::atomic<int>& started, int count) {
    while (started.load() < count) Thread::Sleep(1);
  }

  MessageTable messages_;
  InstallerState state_{messages_};
  InstallerEngine engine_{state_, Kestrune::Process::GetHostProcessPlatform()};
  // What the engine's resets empty, the test's own.
  Conditions conditions_;
  ProgressRangeStack progressRanges_;
  InstallerProductData productData_;
  ConflictManager conflicts_{productData_};
  Kestrune::Installer::DataTesting::OwnInstallerData data_;
  InstallLog log_{productData_, messages_, data_.data};
  const EngineResets resets_{conditions_, progressRanges_, conflicts_, log_};
};

TEST_F(InstallerEngineTest, AFailureOfTheLastJobIsNeverLost) {
  // The last job of each chain fails just as the pools go idle; the status it queued must be in the
  // result of every wait, and the pools must run again after the queues are set up anew.
  for (int round = 0; round < 2000; ++round) {
    AssignChain({{ReadType, {}, {}},
                 {WorkType, {}, {}},
                 {WriteType, ErrorStatus("write " + std::to_string(round) + " failed"), {}}});
    if (HasFatalFailure()) return;
    InstallerStatus result = engine_.WaitForJobs(false);
    ASSERT_EQ(result.GetLevel(), StatusError) << "round " << round;
    ASSERT_EQ(result.GetMessage(), "write " + std::to_string(round) + " failed");
    ASSERT_TRUE(state_.GetStatusQueue().IsEmpty());
    ASSERT_TRUE(state_.SetupQueues());
  }
}

TEST_F(InstallerEngineTest, ACancelWhileJobsRunStopsEveryJobBeforeTheWaitReturns) {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  std::atomic<int> queuedRan{0};
  auto holder = [&, hold = HoldUntil(started, release)] {
    ++running;
    hold();
    --running;
  };
  ScheduleEach({{ReadType, {}, holder}, {WriteType, {}, holder}});
  for (int index = 0; index < 20; ++index) ScheduleEach({{ReadType, {}, [&] { ++queuedRan; }}});
  std::thread canceller([&] {
    WaitForStarts(started, 2);
    engine_.RequestCancel();
  });
  std::thread releaser = ReleaseWhenDropped(release);
  InstallerStatus result = engine_.WaitForJobs(false);
  canceller.join();
  releaser.join();
  EXPECT_EQ(result.GetLevel(), StatusCancelled);
  EXPECT_EQ(result.GetMessage(), "");
  EXPECT_EQ(running.load(), 0) << "the wait returned while a job still ran";
  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_EQ(state_.GetLoad(), 0);
  EXPECT_FALSE(state_.Update());
}

TEST_F(InstallerEngineTest, WarningsKeepTheLaterMessageAndTheFirstCode) {
  struct Case {
    const char* name;
    InstallerStatus first;
    InstallerStatus second;
    const char* message;
    std::int32_t code;
  };
  const Case cases[] = {
      {"both with codes", InstallerStatus(StatusWarning, "a", StatusDetail(StatusCodeDiskFull, "12")),
       InstallerStatus(StatusWarning, "b", StatusDetail(StatusCodeFileNotOpened, "x")), "b", StatusCodeDiskFull},
      {"only the later with a code", WarningStatus("a"),
       InstallerStatus(StatusWarning, "b", StatusDetail(StatusCodeFileNotOpened, "x")), "b", StatusCodeFileNotOpened},
      {"a log line, then a warning", LogStatus("a"), WarningStatus("b"), "b", StatusCodeNone},
      {"a warning, then a log line", WarningStatus("a"), LogStatus("b"), "a", StatusCodeNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssignChain({{ReadType, c.first, {}}, {WorkType, {}, {}}, {WriteType, c.second, {}}});
    InstallerStatus result = engine_.WaitForJobs(false);
    EXPECT_EQ(result.GetLevel(), StatusWarning);
    EXPECT_EQ(result.GetMessage(), c.message);
    EXPECT_EQ(result.GetCode(), c.code);
  }
}

TEST_F(InstallerEngineTest, WithNoPoolBusyTheWaitReturnsAtOnceWithWhatIsQueued) {
  EXPECT_EQ(engine_.WaitForJobs(false).GetLevel(), StatusOk);
  EXPECT_EQ(engine_.WaitForJobs(true).GetLevel(), StatusOk);
  // A job that failed before anyone waited still stops the install.
  ScheduleEach({{WriteType, ErrorStatus("early"), {}}});
  while (state_.Update()) Thread::Sleep(1);
  InstallerStatus result = engine_.WaitForJobs(false);
  EXPECT_EQ(result.GetLevel(), StatusError);
  EXPECT_EQ(result.GetMessage(), "early");
}

TEST_F(InstallerEngineTest, ProducerModeReturnsAtTheLowMarkAfterDrainingAndTestingCancel) {
  struct Case {
    const char* name;
    bool cancel;
    StatusLevel level;
    int leftQueued;
  };
  for (Case c : {Case{"no cancel", false, StatusWarning, 2}, Case{"cancel asked for", true, StatusCancelled, 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(state_.SetQueueLimits(2, 5));
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::atomic<int> lateRan{0};
    // One read thread: five quick jobs (the first warns), one that holds the thread, two behind it.
    std::vector<PlannedJob> plan;
    plan.push_back({ReadType, WarningStatus("slow medium"), {}});
    for (int index = 0; index < 4; ++index) plan.push_back({ReadType, {}, {}});
    plan.push_back({ReadType, {}, HoldUntil(started, release)});
    for (int index = 0; index < 2; ++index) plan.push_back({ReadType, {}, [&] { ++lateRan; }});
    ScheduleEach(plan);
    std::thread releaser;
    if (c.cancel) {
      WaitForStarts(started, 1);
      engine_.RequestCancel();
      releaser = ReleaseWhenDropped(release);
    }
    // The pools never go idle while the holder holds, so only the low mark (or the cancel) can end it.
    InstallerStatus result = engine_.WaitForJobs(true);
    EXPECT_EQ(result.GetLevel(), c.level);
    EXPECT_EQ(state_.GetLoad(), c.leftQueued);
    if (releaser.joinable()) releaser.join();
    release.store(true);
    IgnoreStatus(engine_.WaitForJobs(false), "the late jobs are counted below");
    EXPECT_EQ(lateRan.load(), c.leftQueued);
    engine_.ResetRunState(resets_);
    ASSERT_TRUE(state_.SetupQueues());
  }
}

TEST_F(InstallerEngineTest, AbortJobsReturnsOnlyOnceNoJobRunsAndDropsTheQueuedStatuses) {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<int> queuedRan{0};
  auto hold = HoldUntil(started, release);
  ScheduleEach({{ReadType, ErrorStatus("queued by a running job"), [&] {
                   hold();
                   finished.store(true);
                 }}});
  ScheduleEach({{ReadType, {}, [&] { ++queuedRan; }}});
  state_.GetStatusQueue().Push(WarningStatus("queued earlier"));
  WaitForStarts(started, 1);
  std::thread releaser = ReleaseWhenDropped(release);
  engine_.AbortJobs();
  EXPECT_TRUE(finished.load()) << "AbortJobs returned while a job still ran";
  releaser.join();
  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_TRUE(state_.GetStatusQueue().IsEmpty());
  EXPECT_FALSE(engine_.IsCancelRequested());
}

TEST_F(InstallerEngineTest, RequestCancelIsIgnoredWhileCancellingIsLocked) {
  RecordingDisplay display;
  engine_.DisplaySlot().Set(&display);
  engine_.SetCancelLocked(true);
  engine_.RequestCancel();
  EXPECT_FALSE(engine_.IsCancelRequested());
  EXPECT_EQ(display.cancelDisables, 0);
  engine_.SetCancelLocked(false);
  engine_.RequestCancel();
  EXPECT_TRUE(engine_.IsCancelRequested());
  EXPECT_EQ(display.cancelDisables, 1);
  engine_.DisplaySlot().Get().Show();
  EXPECT_EQ(display.shows, 1);
  engine_.DisplaySlot().Set(nullptr);
  // The stand-in display takes the calls once the real one is gone.
  engine_.DisplaySlot().Get().Show();
  EXPECT_EQ(display.shows, 1);
}

// What does not happen is watched for this long.
constexpr auto QuietTime = std::chrono::milliseconds(100);

// Runs `call` on a thread of its own; `Returned` tells whether it has come back, `Join` gives its result.
class Waiter {
 public:
  explicit Waiter(std::function<bool()> call)
      : thread_([this, call = std::move(call)] {
          result_ = call();
          returned_.store(true);
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_.load(); }
  bool Join() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> returned_{false};
  bool result_ = false;
  std::thread thread_;
};

TEST_F(InstallerEngineTest, WhileHeldTheInstallThreadWaitsAndTheCommitDoesNotBegin) {
  ASSERT_TRUE(engine_.HoldInstall());
  ASSERT_TRUE(engine_.HoldInstall());
  EXPECT_TRUE(engine_.IsInstallHeld());
  EXPECT_TRUE(state_.IsHeld());
  Waiter step([this] { return engine_.WaitWhileHeld(); });
  Waiter commit([this] { return engine_.LockCancelForCommit(); });
  // Holds nest: one Resume of two lets nothing go on.
  engine_.ResumeInstall();
  std::this_thread::sleep_for(QuietTime);
  EXPECT_FALSE(step.Returned());
  EXPECT_FALSE(commit.Returned());
  EXPECT_FALSE(engine_.IsCancelLocked());
  EXPECT_TRUE(state_.IsHeld());

  engine_.ResumeInstall();
  EXPECT_TRUE(step.Join());
  EXPECT_TRUE(commit.Join());
  EXPECT_FALSE(state_.IsHeld());
  // The commit has begun: a hold is refused (nothing to ask), and so is a cancel.
  EXPECT_TRUE(engine_.IsCancelLocked());
  EXPECT_FALSE(engine_.HoldInstall());
  EXPECT_FALSE(engine_.IsInstallHeld());
  engine_.RequestCancel();
  EXPECT_FALSE(engine_.IsCancelRequested());
  engine_.SetCancelLocked(false);
  EXPECT_TRUE(engine_.WaitWhileHeld());
}

// The engine of the case under way, for the stop test of its jobs (a plain function).
std::atomic<const InstallerEngine*> engineOfTheCase{nullptr};
bool IsCaseCancelRequested() { return engineOfTheCase.load()->IsCancelRequested(); }

TEST_F(InstallerEngineTest, AStopWhileHeldEndsTheWaitsAndTheJobsBetweenTheirBlocksAndNoCommitBegins) {
  constexpr int Blocks = 400;
  std::atomic<int> done{0};
  engineOfTheCase.store(&engine_);
  // A long job that looks at the hold between its blocks, as the copying jobs do.
  ScheduleEach({{WorkType, {}, [this, &done] {
                   for (int block = 0; block < Blocks && state_.WaitWhileHeld(&IsCaseCancelRequested); ++block) {
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                     ++done;
                   }
                 }}});
  while (done.load() < 2) Thread::Sleep(1);
  ASSERT_TRUE(engine_.HoldInstall());
  while (state_.GetHeldJobCount() != 1) Thread::Sleep(1);
  const int heldAt = done.load();
  Waiter step([this] { return engine_.WaitWhileHeld(); });
  Waiter commit([this] { return engine_.LockCancelForCommit(); });
  // The wait for the jobs goes on while they are held; a queued job does not start.
  std::atomic<bool> queuedRan{false};
  ScheduleEach({{ReadType, {}, [&queuedRan] { queuedRan.store(true); }}});
  Waiter jobs([this] { return engine_.WaitForJobs(false).GetLevel() == StatusCancelled; });
  std::this_thread::sleep_for(QuietTime);
  EXPECT_EQ(done.load(), heldAt);
  EXPECT_FALSE(queuedRan.load());
  EXPECT_FALSE(step.Returned() || commit.Returned() || jobs.Returned());

  // Stop, as the question says it: the cancel ends every wait before the hold is lifted.
  engine_.RequestCancel();
  EXPECT_FALSE(step.Join());
  EXPECT_FALSE(commit.Join());
  EXPECT_TRUE(jobs.Join());
  engine_.ResumeInstall();
  EXPECT_FALSE(engine_.IsCancelLocked());
  EXPECT_EQ(done.load(), heldAt);
  EXPECT_FALSE(queuedRan.load());
  EXPECT_FALSE(engine_.IsInstallHeld());
  EXPECT_FALSE(state_.IsHeld());
}

TEST_F(InstallerEngineTest, TheOutcomeComesFromTheSuccessAndCancelFlags) {
  struct Case {
    bool succeeded;
    bool cancelled;
    RunOutcome outcome;
  };
  for (Case c : {Case{true, false, RunOutcome::Installed}, Case{false, false, RunOutcome::Failed},
                 Case{false, true, RunOutcome::Cancelled}, Case{true, true, RunOutcome::Installed}}) {
    InstallerEngine engine(state_, Kestrune::Process::GetHostProcessPlatform());
    engine.SetInstallSucceeded(c.succeeded);
    if (c.cancelled) engine.RequestCancel();
    EXPECT_EQ(engine.GetRunOutcome(), c.outcome) << c.succeeded << c.cancelled;
  }
  // A run that never got to the end is no success, whatever its (empty) status list says.
  EXPECT_EQ(engine_.GetRunOutcome(), RunOutcome::Failed);
}

class DoNothing : public FileOperation {
 public:
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override { return InstallerStatus(); }
};

TEST_F(InstallerEngineTest, ResetRunStateClearsTheRunAndKeepsTheFlowFlags) {
  engine_.RequestCancel();
  engine_.SetInstallSucceeded(true);
  engine_.SetInstallStarted(true);
  engine_.SetInstallRunning(true);
  engine_.SetExecuting(true);
  engine_.SetCancelLocked(true);
  engine_.SetUnpackState(Unpacked);
  engine_.GetOperations().Append(std::make_unique<DoNothing>());
  ASSERT_TRUE(conditions_.SetForRound("EngineTestRound", true));
  log_.AddLine("a line of the run");
  state_.Paths().SetInstallPath("C:\\Games\\Ryn");

  engine_.ResetRunState(resets_);
  EXPECT_FALSE(engine_.IsCancelRequested());
  EXPECT_FALSE(engine_.IsErrorBoxShown());
  EXPECT_FALSE(engine_.HasInstallSucceeded());
  EXPECT_FALSE(engine_.IsInstallStarted());
  EXPECT_TRUE(engine_.IsInstallRunning());
  EXPECT_TRUE(engine_.IsExecuting());
  EXPECT_TRUE(engine_.IsCancelLocked());
  EXPECT_EQ(engine_.GetUnpackState(), Unpacked);
  EXPECT_TRUE(engine_.GetOperations().IsEmpty());
  EXPECT_FALSE(conditions_.Test("EngineTestRound"));
  EXPECT_TRUE(log_.IsEmpty());
  EXPECT_EQ(state_.Paths().GetInstallPath(), "");

  engine_.GetOperations().Append(std::make_unique<DoNothing>());
  state_.Paths().SetInstallPath("C:\\Games\\Ryn");
  engine_.Shutdown();
  EXPECT_TRUE(engine_.GetOperations().IsEmpty());
  EXPECT_EQ(state_.Paths().GetInstallPath(), "");
}

// What an ended attempt leaves is gone when the next begins, so a second try runs as the first; the
// install folder chosen for it and the conditions stay.
TEST_F(InstallerEngineTest, ANewAttemptClearsWhatTheLastOneLeft) {
  InstallerEngine engine(state_, Kestrune::Process::GetHostProcessPlatform());
  EXPECT_FALSE(engine.BeginAttempt(resets_)) << "the first attempt has nothing to clear";
  engine.GetOperations().Append(std::make_unique<DoNothing>());
  engine.RequestCancel();
  state_.CancelAll();  // a failed job stops the pools
  engine.SetInstallStarted(true);
  state_.GetStatusQueue().Push(ErrorStatus("the first attempt's failure"));
  log_.AddLine("a line of the first attempt");
  engine.EndAttempt();

  state_.Paths().SetInstallPath("C:\\Games\\Ryn");
  ASSERT_TRUE(conditions_.SetForRound("EngineTestRound", true));
  EXPECT_TRUE(engine.BeginAttempt(resets_)) << "the file list must be loaded again";
  EXPECT_FALSE(engine.IsCancelRequested());
  EXPECT_FALSE(state_.IsStopped()) << "the last attempt's stop would end the web requests of this one";
  EXPECT_FALSE(engine.IsInstallStarted());
  EXPECT_TRUE(engine.GetOperations().IsEmpty());
  EXPECT_EQ(state_.GetStatusQueue().Size(), 0u);
  EXPECT_TRUE(log_.IsEmpty());
  EXPECT_EQ(state_.Paths().GetInstallPath(), "C:\\Games\\Ryn");
  EXPECT_TRUE(conditions_.Test("EngineTestRound"));
  conditions_.ClearRound();

  // After a reset of the whole run (the main page), the next attempt again finds nothing to clear.
  engine.EndAttempt();
  engine.ResetRunState(resets_);
  EXPECT_FALSE(engine.BeginAttempt(resets_));
  engine.EndAttempt();
}

// The run ends with the outcome of its last attempt, whatever was reset after it; without one it was left.
TEST_F(InstallerEngineTest, TheFinalOutcomeIsTheLastAttemptsOrLeft) {
  InstallerEngine engine(state_, Kestrune::Process::GetHostProcessPlatform());
  EXPECT_EQ(engine.GetFinalOutcome(), RunOutcome::Left);
  engine.EndAttempt();
  EXPECT_EQ(engine.GetFinalOutcome(), RunOutcome::Left) << "a completion without an attempt is none";

  engine.BeginAttempt(resets_);
  EXPECT_EQ(engine.GetFinalOutcome(), RunOutcome::Failed) << "an attempt under way has not installed";
  engine.RequestCancel();
  engine.EndAttempt();
  engine.ResetRunState(resets_);
  EXPECT_EQ(engine.GetFinalOutcome(), RunOutcome::Cancelled);

  engine.BeginAttempt(resets_);
  engine.SetInstallSucceeded(true);
  engine.EndAttempt();
  engine.ResetRunState(resets_);
  EXPECT_EQ(engine.GetFinalOutcome(), RunOutcome::Installed);
}

TEST_F(InstallerEngineTest, ApplyConditionsStringSetsEachFieldUpToTheFirstEmptyOne) {
  Conditions conditions;
  InstallerEngine::ApplyConditionsString(conditions, "Alpha,Beta,,Gamma");
  EXPECT_TRUE(conditions.Test("Alpha"));
  EXPECT_TRUE(conditions.Test("Beta"));
  EXPECT_FALSE(conditions.Test("Gamma"));
  conditions.ClearRound();
  EXPECT_FALSE(conditions.Test("Alpha"));
}

TEST(ParseDecimalU64Test, ReadsOnlyWholeDecimalNumbersThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalU64(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(InstallerEngineTest, RequiredSpaceFromTheProductValuesOverridesTheFileListTotal) {
  struct Case {
    const char* value;  // null: not defined
    std::uint64_t expected;
  };
  const std::uint64_t listTotal = engine_.GetOperations().GetTotalRequiredBytes();
  InstallerProductData& product = productData_;
  for (Case c : {Case{"1048576", 1048576}, Case{"5000000000", 5000000000}, Case{"12a", listTotal}, Case{"", listTotal},
                 Case{nullptr, listTotal}}) {
    product.Clear();
    if (c.value != nullptr) {
      ASSERT_TRUE(product.Set("RequiredSpace", c.value));
    }
    EXPECT_EQ(engine_.GetRequiredSpace(product), c.expected) << (c.value == nullptr ? "(none)" : c.value);
  }
}

TEST(InstallerEngineLoggingTest, LoggingOptionsAreTheCurrentUsersValueReadOnce) {
  struct Case {
    const char* name;
    std::uint32_t flags;  // where the value is written; 0: nowhere
    std::int32_t expected;
  };
  const Case cases[] = {
      {"the user's value", ProductRegistryCurrentUserOnly, 0x100},
      {"only the machine's value", ProductRegistryLocalMachineOnly, 0},
      {"no value", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kestrune::Testing::SandboxPrefix sandbox;
    if (c.flags != 0) {
      ASSERT_TRUE(WriteProductRegistryDword("Kestrune Downloader", "Logging", c.flags, 0x100, false));
    }
    MessageTable messages;
    InstallerState state(messages);
    InstallerEngine engine(state, Kestrune::Process::GetHostProcessPlatform());
    EXPECT_EQ(engine.GetLoggingOptions(), c.expected);
    ASSERT_TRUE(WriteProductRegistryDword("Kestrune Downloader", "Logging", ProductRegistryCurrentUserOnly, 7, false));
    EXPECT_EQ(engine.GetLoggingOptions(), c.expected);
  }
}

// The engine's partner over a connected pair of loopback sockets: what the engine forwards reaches the
// partner as the channel's messages, and a partner that goes away cancels an install it may still stop.
TEST_F(InstallerEngineTest, ThePartnerHearsTheInstallAndItsLossCancelsIt) {
  using namespace Kestrune::Installer::CommChannel;
  using namespace Kestrune::Installer::CommChannel::Testing;
  // Nothing goes anywhere without a partner.
  engine_.SendProgressToPartner(1, 1);
  EXPECT_FALSE(engine_.TellPartnerLaunchArmed(false));
  {
    Server partner;
    partner.recorder.AnswerQuestionsWith(0);
    ASSERT_TRUE(engine_.ConnectPartner(Kestrune::Sockets::GetHostSocketPlatform(), "127.0.0.1", partner.port));
    EXPECT_TRUE(engine_.IsPartnerConnected());
    engine_.SendProgressToPartner(40, 7);
    engine_.SendStatusToPartner("Copying files");
    EXPECT_TRUE(engine_.TellPartnerLaunchArmed(true));
    const std::vector<Seen> seen = partner.recorder.WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message.type, TypeProgress);
    EXPECT_EQ(seen[0].message.fields[0], 40u);
    EXPECT_EQ(seen[0].message.fields[1], 7u);
    EXPECT_EQ(seen[1].message.type, TypeStatusText);
    EXPECT_EQ(seen[1].message.fields[1], 0u) << "no flags";
    EXPECT_EQ(seen[1].extra, std::string("\0Copying files\0", 15)) << "an empty status detail, then the text";
    EXPECT_EQ(seen[2].message.type, TypeQuestion);
    EXPECT_EQ(seen[2].message.fields[1], 0u) << "a launch is armed: the question carries the negation";
  }
  // The partner is gone. While cancelling is locked the loss changes nothing; after it, it cancels.
  engine_.SetCancelLocked(true);
  engine_.OnChannelLost();
  EXPECT_TRUE(engine_.IsPartnerConnected());
  EXPECT_FALSE(engine_.IsCancelRequested());
  engine_.SetCancelLocked(false);
  for (int attempt = 0; attempt < 2000 && engine_.IsPartnerConnected(); ++attempt) {
    engine_.SendProgressToPartner(50, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(engine_.IsPartnerConnected());
  EXPECT_TRUE(engine_.IsCancelRequested());
  engine_.ResetRunState(resets_);
}

}  // namespace
