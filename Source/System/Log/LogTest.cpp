/*
 * Checks the log registry by the files it leaves on disk. Most tests build their own registry on a
 * temporary folder and a hand-set clock, with the flush thread off, so that passes and evictions
 * happen exactly when the test asks. Whether a file is open is found by deleting its name and
 * printing again. The last two tests use the machine's log folder and the process registry; the
 * final one shuts the process registry down for good.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Log/Log.h"
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Time/Time.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Log;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::ScopedEnvironment;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Time::Timestamp;

constexpr const char* Computer = "testhost";
const std::string Dashes = "#-----------------------------------------------------------\n";

Timestamp At(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
  Kestrune::Time::DateTime date{year, month, day, hour, minute, second, nanosecond, 0, 0};
  return Kestrune::Time::TimestampFromDate(date);
}

class FakeClock : public LogClock {
 public:
  Timestamp Now() const override { return now.load(); }
  std::uint32_t Milliseconds() const override { return milliseconds.load(); }

  // The nanoseconds are picked to show the cut to tenths of milliseconds: 123456789 is printed as
  // .1234.
  std::atomic<Timestamp> now{At(2009, 3, 7, 14, 5, 9, 123456789)};
  // Atomic because the flush thread reads the clock while the test moves it.
  std::atomic<std::uint32_t> milliseconds{1000};
};

// Fits only a registry first used while the clock still shows its initial time.
std::string StartHeaderText() {
  return "\n" + Dashes + "# System started at 2009-03-07 14:05:09.1234\n# system: testhost\n" + Dashes;
}

class LogFiles : public ::testing::Test {
 protected:
  LogRegistry::Options Options(bool flushThread = false) {
    LogRegistry::Options options;
    // The registry keeps this pointer, so it must not outlive the fixture.
    options.clock = &clock_;
    options.logFolder = folder_.Path();
    options.computerName = Computer;
    options.startFlushThread = flushThread;
    return options;
  }
  std::string Path(const std::string& name) const { return folder_.Join(name); }
  // The line goes into a file that is still open: with its name deleted, it lands nowhere visible.
  bool IsStillOpen(LogRegistry& registry, int channel, const std::string& name) {
    // Relies on POSIX file removal: an open file stays writable without a name. The probe has side
    // effects, since a closed file is opened again by it and may evict another slot, so the order
    // of probes matters.
    fs::remove(Path(name));
    registry.Printf(channel, name.c_str(), "probe\n");
    return !fs::exists(Path(name));
  }

  TemporaryFolder folder_;
  FakeClock clock_;
};

TEST_F(LogFiles, NameTokensTakeTheProcessStart) {
  LogRegistry registry(Options());
  // The expected text comes from the system's date command rather than from the code under test:
  // "090307-140509" and a newline, which is then removed.
  std::string start = RunCommand("date -u -d '2009-03-07 14:05:09' +%y%m%d-%H%M%S");
  start.pop_back();
  // %Y is the start's date even once the day has changed.
  ASSERT_EQ(registry.BuildFileName("first.log", 4), Path("first.log"));
  // The call above started the registry and so fixed its process start on 7 March; moving the
  // clock now must not change any name.
  clock_.now = At(2009, 3, 8, 1, 0, 0, 0);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"run-%T.log", "run-" + start + ".log"},
      {"day-%Y.log", "day-" + start.substr(0, 6) + ".log"},
      {"100%%-%Q%.log", "100%-log"},  // "%." gives nothing, like "%Q"
      {"Logs\\x-%Y", "Logs/x-" + start.substr(0, 6)},
      {"trailing%", "trailing"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry.BuildFileName(c.name, 4), Path(c.path)) << c.name;
}

TEST_F(LogFiles, RelativeNamesLandInTheChannelFolderAbsoluteOnesAsGiven) {
  LogRegistry registry(Options());
  EXPECT_TRUE(registry.Printf(4, "Logs/x.log", "one %d\n", 1));
  EXPECT_TRUE(fs::is_directory(Path("Logs")));
  // Compares the whole file, so an extra header or a missing prefix would show.
  EXPECT_EQ(ReadFileText(Path("Logs/x.log")), StartHeaderText() + "14:05:09.1234 one 1\n");

  TemporaryFolder elsewhere;
  // The folder "deep" does not exist yet and has to be made.
  std::string absolute = elsewhere.Join("deep/abs.log");
  EXPECT_TRUE(registry.Printf(4, absolute.c_str(), "two\n"));
  // A second name takes a second slot, which writes a start header of its own.
  EXPECT_EQ(ReadFileText(absolute), StartHeaderText() + "14:05:09.1234 two\n");

  // A channel with a relative folder of its own goes below channel 0's folder.
  LogChannel own;
  own.folder = "Own/";
  ASSERT_TRUE(registry.SetChannel(6, own));
  EXPECT_EQ(registry.BuildFileName("y.log", 6), Path("Own/y.log"));
  // 1100 bytes in the name alone exceed MaxFilePathBytes (1003).
  EXPECT_EQ(registry.BuildFileName(std::string(1100, 'n').c_str(), 4), "");  // never cut
}

TEST_F(LogFiles, HeadersForFirstOpenNewFileAndReopen) {
  Kestrune::Testing::WriteFileText(Path("a.log"), "old\n");
  LogRegistry registry(Options());
  // The first file of a slot in this process gets the start header, even an existing one.
  registry.Printf(4, "a.log", "first\n");
  EXPECT_EQ(ReadFileText(Path("a.log")), "old\n" + StartHeaderText() + "14:05:09.1234 first\n");
  // Reopened after a close: no header.
  registry.CloseAll();
  registry.Printf(4, "a.log", "second\n");
  EXPECT_EQ(ReadFileText(Path("a.log")), "old\n" + StartHeaderText() + "14:05:09.1234 first\n14:05:09.1234 second\n");
  // Made anew by a later open: the current date.
  registry.CloseAll();
  fs::remove(Path("a.log"));
  clock_.now = At(2009, 3, 8, 0, 0, 1, 0);
  registry.Printf(4, "a.log", "third\n");
  // The slot has already written its start header and the file is gone, so the date header is
  // written, with the clock's present day.
  EXPECT_EQ(ReadFileText(Path("a.log")),
            "\n" + Dashes + "# 2009-03-08\n# system: testhost\n" + Dashes + "00:00:01.0000 third\n");
}

TEST_F(LogFiles, AppendsToWhatOtherWritersLeft) {
  LogRegistry registry(Options());
  registry.Printf(4, "shared.log", "mine\n");
  registry.CloseAll();
  {
    // Another writer appends between two opens; the reopened log must go on after that text and
    // not at its own old end.
    std::FILE* other = std::fopen(Path("shared.log").c_str(), "a");
    std::fputs("theirs\n", other);
    std::fclose(other);
  }
  registry.Printf(4, "shared.log", "mine again\n");
  EXPECT_EQ(ReadFileText(Path("shared.log")),
            StartHeaderText() + "14:05:09.1234 mine\ntheirs\n14:05:09.1234 mine again\n");
}

TEST_F(LogFiles, SeventeenthFileEvictsTheSlotIdleLongest) {
  LogRegistry registry(Options());
  for (int i = 1; i <= 16; ++i) {
    // Gives each file its own last-line time. When f17 arrives at 1017, f1 has been idle for 16 ms
    // and f2 for 15, so f1 has to go.
    clock_.milliseconds = 1000 + i;
    registry.Printf(4, ("f" + std::to_string(i)).c_str(), "x\n");
  }
  clock_.milliseconds = 1017;
  registry.Printf(4, "f17", "x\n");
  clock_.milliseconds = 1018;
  // f2 must be probed first: probing f1 opens it again, and that would evict f2, by then the slot
  // idle longest.
  EXPECT_TRUE(IsStillOpen(registry, 4, "f2"));
  EXPECT_FALSE(IsStillOpen(registry, 4, "f1"));  // evicted: it was opened again
}

TEST_F(LogFiles, ClosedFilesAreEvictedBeforeOpenOnes) {
  LogRegistry registry(Options());
  LogChannel quick;
  // Only the idle limit is set; the open limit still comes from channel 0.
  quick.idleLimit = 1;
  ASSERT_TRUE(registry.SetChannel(5, quick));
  for (int i = 1; i <= 16; ++i) {
    clock_.milliseconds = 1000 + i;
    registry.Printf(i == 10 ? 5 : 4, ("f" + std::to_string(i)).c_str(), "x\n");
  }
  // f10 wrote at 1010 and has been idle for 90 ms, past its limit of 1. The others have been idle
  // for at most 99 ms, far below 15000.
  clock_.milliseconds = 1100;
  registry.CloseExpiredFiles();  // closes f10 only
  // Goes into f10's closed slot although f1 has been idle longer.
  registry.Printf(4, "f17", "x\n");
  EXPECT_TRUE(IsStillOpen(registry, 4, "f1"));
  EXPECT_TRUE(IsStillOpen(registry, 4, "f2"));
}

TEST_F(LogFiles, FlushPassClosesFilesPastTheirLimits) {
  struct Case {
    const char* what;
    int channel;
    // In the busy case the last line at 31000 leaves only 1 ms of idle time, but the file opened
    // at 1000 has been open for 30001 ms, just past 30000.
    std::vector<std::uint32_t> lineTimes;  // after the opening line at 1000
    std::uint32_t passAt;
    bool closed;
  } cases[] = {
      {"channel 1 closes at every pass", 1, {}, 1002, true},
      {"channel 4 keeps a fresh file", 4, {}, 1002, false},
      {"idle past 15 s", 4, {}, 16001, true},
      {"idle up to 15 s", 4, {}, 16000, false},
      {"open past 30 s though busy", 4, {11000, 21000, 31000}, 31001, true},
  };
  for (const Case& c : cases) {
    // A new registry for each case, so that the slot's header flag and times start over.
    LogRegistry registry(Options());
    clock_.milliseconds = 1000;
    registry.Printf(c.channel, "x.log", "open\n");
    for (std::uint32_t at : c.lineTimes) {
      clock_.milliseconds = at;
      registry.Printf(c.channel, "x.log", "busy\n");
    }
    clock_.milliseconds = c.passAt;
    registry.CloseExpiredFiles();
    // With the name gone, the next line makes the file visible again only if the pass had closed
    // it.
    fs::remove(Path("x.log"));
    registry.Printf(c.channel, "x.log", "after\n");
    EXPECT_EQ(fs::exists(Path("x.log")), c.closed) << c.what;
    if (c.closed) {
      // A date header, not a start header, shows that this was a later open in the same slot.
      EXPECT_NE(ReadFileText(Path("x.log")).find("# 2009-03-07\n"), std::string::npos) << c.what;
    }
  }
}

TEST_F(LogFiles, FlushThreadReopensAfterItsPass) {
  LogRegistry registry(Options(true));
  registry.Printf(1, "flushed.log", "before\n");
  // The clock runs fast: the thread passes once 5 s have gone by since it started, and closes the file
  // (channel 1 keeps files open for 1 ms); until then the file stays open.
  bool reopened = false;
  // At most 3000 rounds of 10 ms, so a thread that never passes fails the test after about half a
  // minute instead of hanging it.
  for (int i = 0; i < 3000 && !reopened; ++i) {
    // Each round adds a second to the registry's clock, so a pass falls due after a few rounds,
    // while the thread still wakes by real time.
    clock_.milliseconds += 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reopened = !IsStillOpen(registry, 1, "flushed.log");
  }
  EXPECT_TRUE(reopened);
  // "before" and the earlier probes went into the deleted file; only the probe that reopened it is
  // left.
  EXPECT_EQ(ReadFileText(Path("flushed.log")),
            "\n" + Dashes + "# 2009-03-07\n# system: testhost\n" + Dashes + "14:05:09.1234 probe\n");
}

TEST_F(LogFiles, DisabledChannelsWriteNothing) {
  LogRegistry registry(Options());
  // Channel 3 is disabled from the start; the call still counts as accepted.
  EXPECT_TRUE(registry.Printf(3, "three.log", "never\n"));
  EXPECT_FALSE(fs::exists(Path("three.log")));
  LogChannel zero;
  // Changes the present settings rather than storing a new LogChannel, which would wipe the
  // defaults that the other channels fall back on.
  ASSERT_TRUE(registry.GetChannel(0, &zero));
  zero.disabled = true;
  ASSERT_TRUE(registry.SetChannel(0, zero));
  // Channel 9 does not exist before this call and must obey channel 0 as soon as it is made.
  for (int channel : {0, 1, 4, 9}) {
    EXPECT_TRUE(registry.Printf(channel, "silent.log", "x\n"));
    EXPECT_FALSE(fs::exists(Path("silent.log"))) << channel;
  }
}

TEST_F(LogFiles, ChannelSettingsShapeLines) {
  LogRegistry registry(Options());
  LogChannel plain;
  plain.noTimePrefix = true;
  plain.openMode = "w";
  ASSERT_TRUE(registry.SetChannel(7, plain));
  Kestrune::Testing::WriteFileText(Path("fresh.log"), "replaced\n");
  // Width 5 with zero padding turns 2.5 into "002.5", which shows that the arguments reach the
  // formatter intact.
  registry.Printf(7, "fresh.log", "%s=%05.1f\n", "value", 2.5);
  EXPECT_EQ(ReadFileText(Path("fresh.log")), StartHeaderText() + "value=002.5\n");
  // Far longer than the fixed header buffers: line text is measured first and must arrive whole.
  std::string longLine(10000, 'L');
  registry.Printf(4, "long.log", "%s\n", longLine.c_str());
  EXPECT_EQ(ReadFileText(Path("long.log")), StartHeaderText() + "14:05:09.1234 " + longLine + "\n");
}

TEST_F(LogFiles, LinesOfManyThreadsNeverMix) {
  LogRegistry registry(Options());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      std::string line(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) registry.Printf(4, "mixed.log", "%s\n", line.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // One slot means one start header; what follows is lines only.
  std::string text = ReadFileText(Path("mixed.log")).substr(StartHeaderText().size());
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size(); ++lines) {
    std::size_t end = text.find('\n', start);
    // 14 is the length of the prefix "14:05:09.1234 ".
    std::string body = text.substr(start + 14, end - start - 14);
    // Each thread writes one letter 200 times, so a body with two letters or another length means
    // that lines were mixed.
    EXPECT_EQ(body, std::string(200, body[0]));
    start = end + 1;
  }
  // 4 threads with 200 lines each.
  EXPECT_EQ(lines, 800u);
}

TEST_F(LogFiles, NothingIsWrittenAfterShutdownOrOnBadChannels) {
  LogRegistry registry(Options());
  EXPECT_FALSE(registry.Printf(-1, "bad.log", "x\n"));
  EXPECT_FALSE(registry.Printf(MaxChannel + 1, "bad.log", "x\n"));
  // The highest channel is valid, and using it makes all 256.
  EXPECT_TRUE(registry.Printf(MaxChannel, "top.log", "x\n"));
  registry.Shutdown();
  EXPECT_FALSE(registry.Printf(4, "late.log", "x\n"));
  EXPECT_FALSE(fs::exists(Path("late.log")));
  EXPECT_FALSE(fs::exists(Path("bad.log")));
}

// Channel 0's folder is the machine's log folder under the prefix, never the program's own folder
// (read-only for an installed program, and outside the prefix).
TEST(MachineLogFolder, RelativeNamesLandUnderThePrefix) {
  SandboxPrefix sandbox;
  char programFolder[1024];
  ASSERT_TRUE(Kestrune::File::GetProgramDirectory(programFolder, sizeof programFolder));
  // The timestamp keeps the name apart from files of earlier runs.
  const std::string name = "Logs/machine-folder-" + std::to_string(Kestrune::Time::GetTimestamp()) + ".log";
  {
    LogRegistry::Options options;
    options.startFlushThread = false;
    LogRegistry registry(options);
    EXPECT_TRUE(registry.Printf(0, name.c_str(), "repaired\n"));
    EXPECT_EQ(registry.BuildFileName(name.c_str(), 0), sandbox.DriveC("ProgramData/Kestrune/" + name));
  }
  // The registry's destructor closed the file at the end of the block. This registry runs on the
  // real clock, so only the text after the time prefix can be compared.
  EXPECT_NE(ReadFileText(sandbox.DriveC("ProgramData/Kestrune/" + name)).find(" repaired\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(std::string(programFolder) + name));

  // Without a usable prefix the line goes nowhere rather than somewhere else.
  ScopedEnvironment relative("INSTALLER_PREFIX", "relative/prefix");
  LogRegistry::Options options;
  options.startFlushThread = false;
  // Needs a new registry, because channel 0's folder is worked out once, when the channels are
  // first made.
  LogRegistry registry(options);
  EXPECT_EQ(registry.BuildFileName(name.c_str(), 0), "");
  registry.Printf(0, name.c_str(), "lost\n");
  EXPECT_FALSE(fs::exists(std::string(programFolder) + name));
}

TEST(ProcessLog, WritesThroughTheProcessRegistryUntilShutdown) {
  TemporaryFolder folder;
  std::string path = folder.Join("process.log");
  EXPECT_TRUE(Printf(2, path.c_str(), "%s %d\n", "line", 7));
  // Closes the file so that its contents can be read back.
  CloseAll();
  std::string text = ReadFileText(path);
  EXPECT_NE(text.find("# System started at "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 8), " line 7\n");
  // Final for the whole process: later tests in this program could not log through the process
  // registry.
  Shutdown();
  EXPECT_FALSE(Printf(2, path.c_str(), "late\n"));
  // Refused too, since it goes through the same registry.
  EXPECT_FALSE(RepairLogPrintf("late\n"));
  EXPECT_EQ(ReadFileText(path), text);
}

}  // namespace
