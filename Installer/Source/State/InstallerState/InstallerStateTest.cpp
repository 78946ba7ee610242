/*
 * Checks the installer's state object through its public calls: closing order of archives, cached
 * search lists, paths and counters, the launch path, queue limits, and jobs reporting from pool
 * threads. The fixture gives each test a fresh state, a message table and a source of real archive
 * files, so closing can be proved on live handles. State tests push, pop or clear, then ask the
 * archive library whether the handle still answers. Job tests follow a fixed order: set up the
 * queues, schedule, call Update until it returns false, then read the status queue. The
 * process-wide instance is touched only by the last test.
 */
#include "Installer/Source/State/InstallerState/InstallerState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestDouble.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Time/SystemInfo.h"

using namespace Kestrune::Installer;

namespace {

using Kestrune::Installer::ArchiveDisplayName;
using Kestrune::Installer::ArchiveEntry;
using Kestrune::Installer::BaseArchivePriority;
using Kestrune::Installer::DiscRequest;
using Kestrune::Installer::InstallerState;
using Kestrune::Installer::PatchArchivePriority;
using Kestrune::Installer::ReuseArchivePriority;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;
namespace Jobs = Kestrune::Jobs;
namespace Testing = System_Vardo::Testing;

// Archives made by the test archive writer, each in its own file of the case's folder.
class ArchiveFixture {
 public:
  // Tries every handle ever opened, including those the state under test has closed, hence the
  // ignored failures. The body runs before folder_ is destroyed, so no archive is still held open
  // when its folder is removed.
  ~ArchiveFixture() {
    for (HTARCHIVE archive : opened_)
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "refused for those already closed");
  }
  // The number in the file name is the count of archives opened so far. Handles are never taken
  // out of opened_, so a name is not used twice within one fixture: the first file is
  // archive0.vda, the next archive1.vda.
  HTARCHIVE Open() {
    const std::string path = folder_.Join("archive" + std::to_string(opened_.size()) + ".vda");
    WriteFileBytes(path, Testing::BuildTestArchive({Testing::MakeFile("readme.txt", "text")}, {}));
    HTARCHIVE archive = nullptr;
    EXPECT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive)) << path;
    opened_.push_back(archive);
    return archive;
  }
  // An archive handle that no longer names an archive: closing it fails.
  HTARCHIVE Stale() {
    // The closed handle stays in opened_, so a stale archive also uses up a file number, and the
    // destructor's second close of it is one of the failures it ignores.
    HTARCHIVE archive = Open();
    EXPECT_TRUE(TFileCloseArchive(archive));
    return archive;
  }
  // Asking for the archive's name serves as the probe: the call fails once the handle has been
  // closed, and the name itself is thrown away.
  static bool IsOpen(HTARCHIVE archive) {
    char name[TFILE_MAX_PATH];
    return TFileGetArchiveName(archive, name, sizeof name);
  }

 private:
  TemporaryFolder folder_;
  std::vector<HTARCHIVE> opened_;
};

// Member order matters: state_ is built from messages_, so messages_ must come first, and at the
// end state_ goes before messages_ and archives_. The constructor body sets the text after state_
// exists, so the closing error expected below appears only if the state looks texts up when it
// needs them.
class InstallerStateTest : public ::testing::Test {
 protected:
  InstallerStateTest() { messages_.Set("Error%dClosing%s", "Error %d closing %s."); }

  ArchiveFixture archives_;
  MessageTable messages_;
  InstallerState state_{messages_};
};

// Each case pushes real archives, then pops them one by one, checking the top entry before each
// pop and the closed handle after it. An entry's priority is the counter's value at the time of
// its push; the counter starts at 6000 and NextArchivePriority raises it by one.
TEST_F(InstallerStateTest, PopClosesTheHighestPriorityFirstAndTheLowerChannelOnTies) {
  struct Push {
    int channel;
    bool raisePriority;  // as archive-opening operations do before each open
  };
  struct Case {
    const char* what;
    std::vector<Push> pushes;
    std::vector<int> popOrder;  // indices into pushes
  };
  // In the first case channel 0 gets 6001 and channel 3 gets 6002, so the second push is popped
  // first. Without raises both entries have 6000 and the lower channel wins, whichever was pushed
  // first. In the last case channel 7 gets 6001 and channel 0 gets 6008, so the pops run from
  // channel 0 up to channel 7.
  const std::vector<Case> cases = {
      {"later push on a higher channel", {{0, true}, {3, true}}, {1, 0}},
      {"later push on a lower channel", {{3, true}, {0, true}}, {1, 0}},
      {"equal priorities", {{3, false}, {0, false}}, {1, 0}},
      {"equal priorities, lower channel pushed first", {{0, false}, {3, false}}, {0, 1}},
      {"one channel is a stack", {{5, true}, {5, true}, {2, true}}, {2, 1, 0}},
      {"all eight channels",
       {{7, true}, {6, true}, {5, true}, {4, true}, {3, true}, {2, true}, {1, true}, {0, true}},
       {7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    // A new state for each case starts the priority counter at its base again and keeps a failed
    // case's leftover entries out of the next one.
    InstallerState state(messages_);
    std::vector<HTARCHIVE> pushed;
    for (const Push& push : c.pushes) {
      // The raise has to come before the push, because the push takes the counter as it stands.
      // Raising afterwards would give the first two entries different priorities from those the
      // cases count on.
      if (push.raisePriority) state.Archives().NextArchivePriority();
      pushed.push_back(archives_.Open());
      ASSERT_TRUE(state.Archives().PushArchive(push.channel, pushed.back()));
    }
    for (int expected : c.popOrder) {
      // Must be an assertion that ends the test, since the next check dereferences the top entry.
      ASSERT_NE(state.Archives().GetTopArchive(), nullptr) << c.what;
      EXPECT_EQ(state.Archives().GetTopArchive()->archive, pushed[expected]) << c.what;
      EXPECT_EQ(state.Archives().GetTopChannel(), c.pushes[expected].channel) << c.what;
      const auto status = state.Archives().PopArchive();
      EXPECT_EQ(status.GetLevel(), StatusOk) << c.what << ": " << status.GetMessage();
      EXPECT_FALSE(ArchiveFixture::IsOpen(pushed[expected])) << c.what;
    }
    // A top channel of -1 means that no channel holds an entry, so the pops have used up the
    // pushes exactly.
    EXPECT_EQ(state.Archives().GetTopChannel(), -1) << c.what;
  }
}

// Three kinds of pop: from an empty stack, which is an error; of a null archive, which succeeds
// with nothing to close; and of a handle that cannot be closed, which reports an error yet still
// removes the entry.
TEST_F(InstallerStateTest, UnbalancedAndFailingPops) {
  EXPECT_EQ(state_.Archives().GetTopArchive(), nullptr);
  auto status = state_.Archives().PopArchive();
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
  EXPECT_EQ(status.GetMessage(), "Archive stack is unbalanced. (InstallerState::PopArchive)");

  // Channels run from 0 to 7, so the values just outside on both sides are refused, and a refused
  // push leaves no entry behind: the single pop below matches the single accepted push.
  EXPECT_FALSE(state_.Archives().PushArchive(8, nullptr));
  EXPECT_FALSE(state_.Archives().PushArchive(-1, nullptr));
  ASSERT_TRUE(state_.Archives().PushArchive(1, nullptr));  // an optional archive that did not open
  EXPECT_EQ(state_.Archives().PopArchive().GetLevel(), StatusOk);

  ASSERT_TRUE(state_.Archives().PushArchive(4, archives_.Stale()));
  status = state_.Archives().PopArchive();
  EXPECT_EQ(status.GetLevel(), StatusError);
  // The number is the library's error for the failed close. A closed handle has no name to look
  // up, hence <unknown>, and the fixture sets no text for ContactTechSupport, so it shows as a
  // bracketed key.
  EXPECT_EQ(status.GetMessage(), "Error " + std::to_string(TFILE_ERROR_INVALID_HANDLE) +
                                     " closing <unknown>. <ContactTechSupport> (InstallerState::PopArchive)");
  EXPECT_EQ(state_.Archives().GetTopChannel(), -1);  // the entry is gone all the same
}

// Runs once for the reuse list and once for the patch list. The stale handle sits between two open
// ones, so a clear that stopped at the first failure would leave one of them open, whichever end
// it started from.
TEST_F(InstallerStateTest, ClearingAListClosesEveryArchiveEvenAfterAFailure) {
  for (bool reuse : {true, false}) {
    InstallerState state(messages_);
    const HTARCHIVE first = archives_.Open();
    const HTARCHIVE stale = archives_.Stale();
    const HTARCHIVE last = archives_.Open();
    for (HTARCHIVE archive : {first, stale, last}) {
      reuse ? state.Archives().PushReuseArchive(archive) : state.Archives().PushPatchArchive(archive);
    }
    EXPECT_EQ(state.Archives().HasReuseArchives(), reuse);
    const auto status = reuse ? state.Archives().ClearReuseArchives() : state.Archives().ClearPatchArchives();
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_NE(status.GetMessage().find(reuse ? "(InstallerState::ClearReuseArchives)"
                                             : "(InstallerState::ClearPatchArchives)"),
              std::string::npos)
        << status.GetMessage();
    EXPECT_FALSE(ArchiveFixture::IsOpen(first));
    EXPECT_FALSE(ArchiveFixture::IsOpen(last));
    EXPECT_FALSE(state.Archives().HasReuseArchives());
    // Nothing was pushed on channel 0, so its search list could only show shared entries; being
    // empty, it proves the patch list is cleared too, for which there is no query like
    // HasReuseArchives here.
    EXPECT_TRUE(state.Archives().GetArchiveSearchList(0).empty());
    // A second clear succeeds because the first one dropped the stale handle along with the rest;
    // had it been kept, closing it would fail again.
    EXPECT_EQ((reuse ? state.Archives().ClearReuseArchives() : state.Archives().ClearPatchArchives()).GetLevel(),
              StatusOk);
  }
}

// The search list tests push null archives, so the priorities are what tells the entries apart.
std::vector<std::int32_t> Priorities(const std::vector<ArchiveEntry>& list) {
  std::vector<std::int32_t> priorities;
  for (const ArchiveEntry& entry : list) priorities.push_back(entry.priority);
  return priorities;
}

// A channel's list holds the reuse entries first (-1), then the patch entries (-2), then that
// channel's own entries in rising priority. Each block below changes one thing and asks for the
// lists again, to catch one that was not rebuilt.
TEST_F(InstallerStateTest, SearchListsAreRebuiltWhenWhatTheyShowChanged) {
  using Priorities_ = std::vector<std::int32_t>;
  state_.Archives().PushReuseArchive(nullptr);
  state_.Archives().PushPatchArchive(nullptr);
  state_.Archives().PushArchive(2, nullptr);  // 6000
  state_.Archives().NextArchivePriority();
  state_.Archives().PushArchive(2, nullptr);  // 6001
  // Kept as a reference, not a copy, so that the check after the next push sees what a caller
  // still holding the list would see.
  const std::vector<ArchiveEntry>& list = state_.Archives().GetArchiveSearchList(2);
  EXPECT_EQ(Priorities(list), (Priorities_{ReuseArchivePriority, PatchArchivePriority, 6000, 6001}));

  // A push leaves the list a caller holds as it was until the list is asked for again.
  state_.Archives().NextArchivePriority();
  state_.Archives().PushArchive(2, nullptr);  // 6002
  // Has to run before channel 2's list is asked for again, as that request may rebuild what this
  // reference names.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(Priorities(state_.Archives().GetArchiveSearchList(2)), (Priorities_{-1, -2, 6000, 6001, 6002}));
  // Another channel's list has only the shared entries; a push there shows on its next list.
  EXPECT_EQ(Priorities(state_.Archives().GetArchiveSearchList(3)), (Priorities_{-1, -2}));
  // The counter was not raised, so this entry shares 6002 with the newest one on channel 2. The
  // pop further down relies on that tie.
  state_.Archives().PushArchive(3, nullptr);  // 6002
  EXPECT_EQ(Priorities(state_.Archives().GetArchiveSearchList(3)), (Priorities_{-1, -2, 6002}));
  // Reuse and patch pushes show on every channel's list; pops from the channel too.
  state_.Archives().PushPatchArchive(nullptr);
  EXPECT_EQ(Priorities(state_.Archives().GetArchiveSearchList(3)), (Priorities_{-1, -2, -2, 6002}));
  state_.Archives().PushReuseArchive(nullptr);
  // Channel 2's list was last built before the patch and reuse pushes, so both must show now. The
  // new reuse entry joins the other -1 ahead of the patches, although it was pushed last.
  EXPECT_EQ(Priorities(state_.Archives().GetArchiveSearchList(2)), (Priorities_{-1, -1, -2, -2, 6000, 6001, 6002}));
  EXPECT_EQ(state_.Archives().PopArchive().GetLevel(), StatusOk);  // channel 2 (6002, the lower channel on the tie)
  EXPECT_EQ(Priorities(state_.Archives().GetArchiveSearchList(2)), (Priorities_{-1, -1, -2, -2, 6000, 6001}));
  // Channel 3 keeps its own 6002, which shows that the pop took only channel 2's entry of the same
  // priority.
  EXPECT_EQ(Priorities(state_.Archives().GetArchiveSearchList(3)), (Priorities_{-1, -1, -2, -2, 6002}));
}

// The target of a test case, releasing with a warning.
struct CountingTarget : public Kestrune::Installer::TargetTesting::ReleaseCountingTarget {
  CountingTarget() : ReleaseCountingTarget(Context()) { releaseStatus = WarningStatus("released"); }
  // The context is handed to the base constructor, before any member of this struct exists, so it
  // cannot be a member. As a function static it is built on first use and outlives the targets
  // that refer to it.
  static Kestrune::Installer::OperationContext& Context() {
    static Kestrune::Installer::OperationTesting::TestOperationContext context;
    return context;
  }
};

// Fills the state with values of two lifetimes. CloseAllArchives must clear those of a phase and
// leave those of the run; Reset must then clear the rest, including the open reuse archive.
TEST_F(InstallerStateTest, ClosingAllArchivesEndsAPhaseAndResetEndsARun) {
  // The state gets only a pointer to this local, which is destroyed before the fixture's state_,
  // so the pointer must be dropped by the end of the test.
  CountingTarget target;
  const HTARCHIVE channelArchive = archives_.Open();
  const HTARCHIVE reuseArchive = archives_.Open();
  state_.Archives().PushArchive(0, channelArchive);
  state_.Archives().NextArchivePriority();
  // At 6001 this entry ranks above channel 0's at 6000, so in pop order the real archive comes
  // after the failing one.
  state_.Archives().PushArchive(6, archives_.Stale());  // its failure does not stop the others
  state_.Archives().PushArchive(6, nullptr);
  state_.Archives().PushReuseArchive(reuseArchive);
  state_.Archives().GetPatchIndex()[{1}].firstText = "patch";
  state_.Archives().SetRepackTarget(&target);
  state_.Archives().SetCurrentDisc(DiscRequest{"Disc 2", "disc2.id", "GAME_DISC_2"});
  state_.Paths().SetSourcePath("D:\\");
  state_.Paths().SetBasePath("C:\\Base\\");
  state_.Paths().SetTargetPath("C:\\Games\\Game\\");
  state_.Paths().SetInstallPath("C:\\Games\\Game\\");
  state_.Paths().SetUninstallDataFolder("C:\\Program Files\\Common Files\\Kestrune Entertainment\\Game\\");
  state_.Counters().SetPassCounter(3);
  state_.Counters().BeginNonfatal();
  state_.Counters().AddBytes(4096);
  state_.Records().AddUninstallRecord("<remove_registry_key key=\"Game\" value=\"Path\" flags=\"1\" />");

  // Neither the stale archive's failed close nor the target's warning turns the overall result
  // into an error.
  EXPECT_FALSE(state_.CloseAllArchives().IsError());
  EXPECT_EQ(state_.Archives().GetTopChannel(), -1);
  EXPECT_FALSE(ArchiveFixture::IsOpen(channelArchive));
  EXPECT_EQ(target.releases, 1);
  EXPECT_EQ(state_.Archives().GetRepackTarget(), nullptr);
  EXPECT_EQ(state_.Archives().GetCurrentDisc().title, "");
  EXPECT_EQ(state_.Archives().GetCurrentDisc().name, "");
  EXPECT_EQ(state_.Paths().GetSourcePath(), "");
  EXPECT_EQ(state_.Paths().GetBasePath(), "");
  EXPECT_EQ(state_.Paths().GetTargetPath(), "");
  EXPECT_EQ(state_.Archives().GetPriorityCounter(), BaseArchivePriority);
  // This call raises the counter as well as returning it: the first priority of a new phase is
  // 6001 again.
  EXPECT_EQ(state_.Archives().NextArchivePriority(), BaseArchivePriority + 1);
  EXPECT_EQ(state_.Counters().GetPassCounter(), 0);
  // What lives for the whole run stays.
  EXPECT_TRUE(state_.Archives().HasReuseArchives());
  EXPECT_TRUE(ArchiveFixture::IsOpen(reuseArchive));
  EXPECT_EQ(state_.Paths().GetInstallPath(), "C:\\Games\\Game\\");
  EXPECT_TRUE(state_.Counters().IsNonfatal());
  EXPECT_EQ(state_.Records().GetUninstallRecords().size(), 1u);

  state_.Reset();
  EXPECT_FALSE(state_.Archives().HasReuseArchives());
  EXPECT_FALSE(ArchiveFixture::IsOpen(reuseArchive));
  EXPECT_EQ(state_.Paths().GetInstallPath(), "");
  EXPECT_EQ(state_.Paths().GetUninstallDataFolder(), "");
  EXPECT_TRUE(state_.Records().GetUninstallRecords().empty());
  EXPECT_TRUE(state_.Archives().GetPatchIndex().empty());
  EXPECT_FALSE(state_.Counters().IsNonfatal());
  EXPECT_EQ(state_.Counters().GetBytesCounter(), 0u);
  EXPECT_TRUE(state_.Launch().IsLaunchAllowed());
}

// With no target set, closing is a success that does nothing. With one set, the target's own
// status comes back unchanged and the state forgets the target.
TEST_F(InstallerStateTest, CloseRepackTargetGivesTheTargetsStatus) {
  EXPECT_EQ(state_.Archives().CloseRepackTarget().GetLevel(), StatusOk);
  CountingTarget target;
  state_.Archives().SetRepackTarget(&target);
  const auto status = state_.Archives().CloseRepackTarget();
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_EQ(status.GetMessage(), "released");
  EXPECT_EQ(state_.Archives().GetRepackTarget(), nullptr);
}

// Forward slashes become backslashes, and the twin's name is the launch path with .patch put
// before the extension. Only the last dot of the file name counts: data.pack.bin gives
// data.pack.patch.bin, while the dot in the folder My.Games is passed over and game, having no
// extension, gets .patch at its end.
TEST_F(InstallerStateTest, LaunchTargetAndItsBusyCheckTwin) {
  struct Case {
    const char* path;
    const char* launch;
    const char* twin;
  };
  const std::vector<Case> cases = {
      {"C:/Games/Game/Launcher.exe", "C:\\Games\\Game\\Launcher.exe", "C:\\Games\\Game\\Launcher.patch.exe"},
      {"C:\\Games\\GameLauncher.exe", "C:\\Games\\GameLauncher.exe", "C:\\Games\\GameLauncher.patch.exe"},
      {"C:\\Games\\game.exe", "C:\\Games\\game.exe", "C:\\Games\\game.patch.exe"},
      {"C:\\My.Games\\game", "C:\\My.Games\\game", "C:\\My.Games\\game.patch"},
      {"C:\\Games\\data.pack.bin", "C:\\Games\\data.pack.bin", "C:\\Games\\data.pack.patch.bin"},
      {"game", "game", "game.patch"},
  };
  for (const Case& c : cases) {
    state_.Launch().SetLaunchOnShutdown(c.path);
    EXPECT_EQ(state_.Launch().GetLaunchPath(), c.launch);
    EXPECT_EQ(state_.Launch().GetLaunchBusyCheckPath(), c.twin);
  }
  // The loop has left a path set, so the empty results show that null clears both the launch path
  // and its twin.
  state_.Launch().SetLaunchOnShutdown(nullptr);
  EXPECT_EQ(state_.Launch().GetLaunchPath(), "");
  EXPECT_EQ(state_.Launch().GetLaunchBusyCheckPath(), "");
}

// A pair is accepted when 0 <= low <= high, equal marks included. A refused pair changes neither
// mark: after 50/200, the attempt at 200/50 leaves 50 and 200 in place.
TEST_F(InstallerStateTest, QueueLimits) {
  struct Case {
    int low;
    int high;
    bool accepted;
  };
  const std::vector<Case> cases = {{50, 200, true}, {200, 50, false}, {-1, 5, false}, {5, -1, false},
                                   {7, 7, true},    {0, 0, true},     {10, 5, false}};
  for (const Case& c : cases) {
    const int lowBefore = state_.GetLowWaterMark();
    const int highBefore = state_.GetHighWaterMark();
    EXPECT_EQ(state_.SetQueueLimits(c.low, c.high), c.accepted) << c.low << "/" << c.high;
    EXPECT_EQ(state_.GetLowWaterMark(), c.accepted ? c.low : lowBefore);
    EXPECT_EQ(state_.GetHighWaterMark(), c.accepted ? c.high : highBefore);
  }
  // Nothing pending: below the low mark, not above the high one.
  EXPECT_TRUE(state_.IsBelowLowWater());
  // The last accepted pair was 0/0, since 10/5 is refused, so these two checks run at the edge: a
  // load of 0 counts as below a low mark of 0, but not as above a high mark of 0.
  EXPECT_FALSE(state_.IsAboveHighWater());
}

TEST_F(InstallerStateTest, LocaleList) {
  for (const char* code : {"enUS", "", "xx"}) EXPECT_TRUE(state_.Locales().IsLocaleInList(code)) << code;
  // Until a list is set any code is accepted, as the loop above shows. From here on a code must
  // match an entry exactly, letter case included, so enus fails where enUS passes.
  state_.Locales().SetLocales({"enUS", "deDE", ""});
  struct Case {
    const char* code;
    bool inList;
  };
  const std::vector<Case> cases = {{"enUS", true}, {"deDE", true}, {"", true}, {"enus", false}, {"frFR", false}};
  for (const Case& c : cases) EXPECT_EQ(state_.Locales().IsLocaleInList(c.code), c.inList) << c.code;
}

// A job that reports to the status queue from its pool thread.
class ReportingJob : public Jobs::Job {
 public:
  ReportingJob(const Jobs::RefPtr<Kestrune::Installer::InstallerJobData>& data, std::uint32_t type, int number)
      : Job(0), data_(data), type_(type), number_(number) {}
  // Runs on a pool thread while the test thread is in its Update loop, so the status queue is the
  // only place where the two meet.
  bool Execute() override {
    data_->GetStatusQueue()->Push(WarningStatus("job " + std::to_string(number_)));
    return true;
  }
  std::uint32_t GetType() const override { return type_; }

 private:
  // Counted reference, so the shared job data lives at least as long as a job that still has to
  // report to it.
  Jobs::RefPtr<Kestrune::Installer::InstallerJobData> data_;
  std::uint32_t type_;
  int number_;
};

// Sets up the three pools, sends one job of each listed type through them, and then does the same
// with a single job after a cancel.
TEST_F(InstallerStateTest, JobsOfEveryRoutedTypeReportToTheStatusQueue) {
  ASSERT_TRUE(state_.SetupQueues());
  EXPECT_EQ(state_.GetWorkerPoolCount(), 3);
  EXPECT_EQ(state_.GetReadPool(), 0);
  EXPECT_EQ(state_.GetWorkPool(), 1);
  EXPECT_EQ(state_.GetWritePool(), 2);
  // One reading thread; a work thread for each core but two, on no more processors than the process
  // may run on; a writing thread for each of those, up to MaxWriteThreads.
  const int cores = static_cast<int>(Kestrune::System::GetProcessorCoreCount());
  const int allowed = static_cast<int>(Kestrune::System::GetAvailableProcessorCount());
  EXPECT_EQ(state_.GetWorkerThreadCount(state_.GetReadPool()), 1);
  // With 8 cores, all allowed, this gives 6 threads; with 2 cores the difference is 0 and is
  // lifted to 1; with 16 cores but only 4 allowed, 14 is cut to 4.
  EXPECT_EQ(state_.GetWorkerThreadCount(state_.GetWorkPool()), std::min(std::max(cores - 2, 1), allowed))
      << cores << " cores, " << allowed << " allowed";
  EXPECT_EQ(state_.GetWorkerThreadCount(state_.GetWritePool()),
            std::min(allowed, Kestrune::Installer::InstallerJobController::MaxWriteThreads));
  const char* types[] = {"read", "mird", "srea", "dcmp", "cmpr", "psup",
                         "ptch", "ogwa", "blke", "writ", "zwrt", "none"};
  int number = 0;
  for (const char* type : types) {
    // Copies the four letters into a terminated array of five characters, the same shape as the
    // literal "read" used further down.
    const char letters[5] = {type[0], type[1], type[2], type[3], '\0'};
    ASSERT_TRUE(state_.Schedule(
        Jobs::RefPtr<Jobs::Job>(new ReportingJob(state_.GetJobData(), Jobs::PackJobType(letters), number++))));
  }
  while (state_.Update()) std::this_thread::yield();
  // Each of the 12 jobs pushes exactly one status, so the count shows that none was lost or run
  // twice. Their order is not checked, because the pools work side by side.
  EXPECT_EQ(state_.GetStatusQueue().Size(), std::size(types));
  EXPECT_EQ(state_.GetLoad(), 0);

  // After a cancel, setting up again only lets the pools work again.
  state_.CancelAndWait();
  ASSERT_TRUE(state_.SetupQueues());
  EXPECT_EQ(state_.GetWorkerPoolCount(), 3);
  ASSERT_TRUE(
      state_.Schedule(Jobs::RefPtr<Jobs::Job>(new ReportingJob(state_.GetJobData(), Jobs::PackJobType("read"), 99))));
  while (state_.Update()) std::this_thread::yield();
  // The queue is never popped in this test, so the 12 earlier statuses are still there and the new
  // job makes it 13.
  EXPECT_EQ(state_.GetStatusQueue().Size(), std::size(types) + 1);
}

// An attempt that failed before it had jobs cancelled the controller without pools; the next attempt's
// pools must still run its jobs.
TEST_F(InstallerStateTest, PoolsSetUpAfterACancelRunTheirJobs) {
  state_.CancelAndWait();
  ASSERT_TRUE(state_.SetupQueues());
  ASSERT_TRUE(
      state_.Schedule(Jobs::RefPtr<Jobs::Job>(new ReportingJob(state_.GetJobData(), Jobs::PackJobType("read"), 7))));
  // A job that is never picked up would keep Update returning true for good; the limit turns that
  // hang into a failed test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state_.Update()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job never ran";
    std::this_thread::yield();
  }
  EXPECT_EQ(state_.GetStatusQueue().Size(), 1u);
}

// Six threads push 500 statuses each while the test thread pops. Statuses of different threads may
// mix freely, but those of any one thread must come out in the order it pushed them.
TEST_F(InstallerStateTest, StatusesPushedFromManyThreadsAllArriveInTheirOrder) {
  constexpr int Threads = 6;
  constexpr int StatusesEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // are already running.
    threads.emplace_back([this, t] {
      for (int i = 0; i < StatusesEach; ++i)
        state_.GetStatusQueue().Push(LogStatus(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  std::vector<int> next(Threads, 0);
  int received = 0;
  while (received < Threads * StatusesEach) {
    InstallerStatus status;
    // An empty queue here only means that the pushing threads are behind, so the loop ends on the
    // number received and not on the first failed pop.
    if (!state_.GetStatusQueue().TryPop(status)) {
      std::this_thread::yield();
      continue;
    }
    const std::string message = status.GetMessage();
    const int thread = std::stoi(message.substr(0, message.find(':')));
    // A message such as 3:17 must be the eighteenth from thread 3, whose counter then stands at
    // 17. The check must not end the test early: leaving with threads not yet joined would
    // terminate the process.
    EXPECT_EQ(std::stoi(message.substr(message.find(':') + 1)), next[thread]++);
    ++received;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(state_.GetStatusQueue().IsEmpty());
}

TEST(ArchiveDisplayNameTest, NamesOfArchives) {
  ArchiveFixture archives;
  EXPECT_EQ(ArchiveDisplayName(nullptr), "<any>");
  EXPECT_EQ(ArchiveDisplayName(archives.Stale()), "<unknown>");
  // The stale archive took archive0.vda, so this one is archive1.vda. Only the end is compared,
  // since the temporary folder's path comes before it.
  const std::string name = ArchiveDisplayName(archives.Open());
  EXPECT_TRUE(name.ends_with("archive1.vda")) << name;
}

TEST(InstallerStateGlobalTest, OneInstanceForTheProcess) {
  EXPECT_EQ(&Kestrune::Installer::GetInstallerState(), &Kestrune::Installer::GetInstallerState());
  // Holds only while nothing else in the process has raised the shared instance's counter; the
  // other tests here use states of their own.
  EXPECT_EQ(Kestrune::Installer::GetInstallerState().Archives().GetPriorityCounter(), BaseArchivePriority);
}

}  // namespace
