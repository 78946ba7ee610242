/*
 * Runs the file and fork targets against a sandboxed C: drive and compares what they leave on disk
 * with the source bytes. The usual path of an output is registration, placeholder, Open, Write,
 * Close and ReleaseTarget; WriteOutput packs the steps up to Close for one output at a time, and
 * tests that need several open outputs or a failing write spell them out. Until the commit the
 * bytes are looked for under the in-pass name, not the final one. Disk failures come from a fault
 * layer put under the file system, and the wait for a running program is tested with a real child
 * process.
 */
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/ProcessTestChild.h"
#include "Tests/Support/ScopedEnvironment.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::RandomBytes;
using Testing::ReadFileBytes;
using Testing::RunCommand;
using Testing::WriteFileBytes;

// The targets made here share the context and state of the fixture, so the bytes counter keeps
// adding up across targets until state_.Reset(). ReleaseTarget destroys the target, so a pointer
// from the Make methods must not be used after it.
class DiskTargetsTest : public TargetTesting::TargetTest {
 protected:
  FileTarget* MakeFileTarget() { return FileTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo); }
  ForkTarget* MakeForkTarget() { return ForkTarget::Create(context_, ReplaceResolution, DefaultUninstallInfo, "any"); }

  // Registers, makes the placeholder of and writes one output in pieces of `piece` bytes; the status of
  // the close.
  InstallerStatus WriteOutput(RepackTarget& target, const std::string& name, const std::string& source,
                              const std::vector<std::uint8_t>& bytes, std::size_t piece) {
    // Open goes to the file under the name of the current pass, so the output is registered and
    // its placeholder made before it.
    EXPECT_EQ(target.ConflictCheckFile(name).GetLevel(), StatusOk);
    EXPECT_TRUE(CreatePlaceholders());
    // The whole length is announced here because the fork target uses it to tell which piece ends
    // the fork, and to count bytes at Close.
    RepackTargetOpenResult opened = target.Open(name, source, bytes.size(), "", 0);
    EXPECT_FALSE(opened.status.IsError()) << opened.status.GetMessage();
    // 100003 bytes in pieces of 7000 make 14 full writes and a last one of 2003. Empty input makes
    // no write at all, so the output is just opened and closed.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto size = static_cast<std::uint32_t>(std::min(piece, bytes.size() - at));
      // The offset -1 means the current position, so the pieces land one behind the other.
      EXPECT_EQ(target.Write(opened.handle, bytes.data() + at, size, -1).GetLevel(), StatusOk);
    }
    return target.Close(opened.handle);
  }
};

TEST_F(DiskTargetsTest, FileOutputsWrittenInPiecesEqualTheirSourcesUnderTheirInPassNames) {
  // The length is a multiple of neither the piece size nor 4096, so both a short last piece and
  // the rounding of the count are exercised.
  const std::vector<std::uint8_t> bytes = RandomBytes(100'003, 7);
  const std::string source = sandbox_.Join("source.bin");
  WriteFileBytes(source, bytes);
  FileTarget* target = MakeFileTarget();
  ASSERT_EQ(WriteOutput(*target, "Data\\out.bin", "Source\\out.bin", bytes, 7000).GetLevel(), StatusOk);
  const std::string inPass = HostPathInPass("C:\\Game\\Data\\out.bin");
  EXPECT_NE(inPass, sandbox_.DriveC("Game/Data/out.bin"));
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/Data/out.bin")));  // not before the commit
  int exitCode = -1;
  RunCommand("cmp '" + source + "' '" + inPass + "'", &exitCode);
  EXPECT_EQ(exitCode, 0);
  // 100003 bytes reach into a 25th block, and 25 * 4096 is 102400.
  EXPECT_EQ(state_.Counters().GetBytesCounter(), 102'400u);  // rounded up to whole 4096-byte blocks
  EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);

  ASSERT_TRUE(Commit());
  RunCommand("cmp '" + source + "' '" + sandbox_.DriveC("Game/Data/out.bin") + "'", &exitCode);
  EXPECT_EQ(exitCode, 0);
}

// The sizes sit on both sides of a block edge: 4096 bytes still count as one block, 4097 as two,
// and an empty output as none.
TEST_F(DiskTargetsTest, ClosesCountWholeBlocksOfWhatTheyWrote) {
  struct Case {
    std::size_t size;
    std::uint64_t counted;
  } cases[] = {{0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}};
  // The index runs on through both loops, so no output name is registered twice with the conflict
  // manager they share.
  int index = 0;
  for (const Case& c : cases) {
    for (const bool fork : {false, true}) {
      // Clears the counter, so that the check below sees the bytes of one close only.
      state_.Reset();
      // The file target counts the bytes written and the fork target the announced size.
      // WriteOutput announces exactly what it writes, so one expected number serves both.
      RepackTarget* target = fork ? static_cast<RepackTarget*>(MakeForkTarget()) : MakeFileTarget();
      const std::string name = "out" + std::to_string(index++);
      EXPECT_EQ(WriteOutput(*target, name, "DF." + name, RandomBytes(c.size, 1), 1000).GetLevel(), StatusOk);
      EXPECT_EQ(state_.Counters().GetBytesCounter(), c.counted) << c.size << (fork ? " fork" : " file");
      EXPECT_FALSE(target->ReleaseTarget().IsError());
    }
  }
}

TEST_F(DiskTargetsTest, AFailedWriteLeavesNoPartOfTheOutput) {
  Testing::ScopedFileSystemStack stack;
  Testing::FaultFileLayer faults(stack);
  FileTarget* target = MakeFileTarget();
  ASSERT_EQ(target->ConflictCheckFile("out.bin").GetLevel(), StatusOk);
  ASSERT_TRUE(CreatePlaceholders());
  RepackTargetOpenResult opened = target->Open("out.bin", "out.bin", 3 * 65536, "", 0);
  ASSERT_EQ(opened.status.GetLevel(), StatusOk);
  const std::vector<std::uint8_t> piece = RandomBytes(65536, 3);
  EXPECT_EQ(target->Write(opened.handle, piece.data(), 65536, -1).GetLevel(), StatusOk);
  // Armed only after the first piece went through, so 65536 bytes are already in the file and the
  // abort has something to take away.
  faults.FailNthCall(Testing::FileCallKind::Write, 1, 28);  // the disk is full
  const InstallerStatus failed = target->Write(opened.handle, piece.data(), 65536, -1);
  ASSERT_EQ(failed.GetLevel(), StatusError);
  // The later piece cannot fill the hole; the close ends the output and repeats the failure.
  const InstallerStatus closed = target->Close(opened.handle);
  EXPECT_EQ(closed.GetLevel(), StatusError);
  EXPECT_EQ(closed.GetMessage(), failed.GetMessage());
  // file_size throws for a missing file, so this also proves that the emptied placeholder is still
  // there.
  EXPECT_EQ(fs::file_size(HostPathInPass("C:\\Game\\out.bin")), 0u);
  // The first piece was written, but an aborted output counts nothing.
  EXPECT_EQ(state_.Counters().GetBytesCounter(), 0u);
  EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
}

// Several write threads fill outputs of one disk target at once: each output keeps its own file, byte
// count and failure. The outputs are opened together and written piece by piece in turns, one thread
// per output; where one write fails (the disk is full), its thread writes alone, so the failure is
// that output's, and only that output is taken away.
TEST_F(DiskTargetsTest, OutputsOpenAtOnceAreWrittenSideBySide) {
  struct Case {
    const char* what;
    bool fork;
    int failingOutput;  // -1: none; its second piece fails
  } cases[] = {
      {"files", false, -1},
      {"data forks", true, -1},
      {"files, one write failing", false, 2},
      {"data forks, one write failing", true, 4},
  };
  constexpr int Outputs = 6;
  constexpr std::size_t Piece = 4000;
  // The length of the last output, 10000 + 3001 * 5 = 25005 bytes, which sets the number of turns:
  // seven, starting at 0, 4000 and so on up to 24000.
  constexpr std::size_t Largest = 10'000 + 3'001 * (Outputs - 1);
  Testing::ScopedFileSystemStack stack;
  Testing::FaultFileLayer faults(stack);
  int caseIndex = 0;
  for (const Case& c : cases) {
    state_.Reset();
    RepackTarget* target = c.fork ? static_cast<RepackTarget*>(MakeForkTarget()) : MakeFileTarget();
    EXPECT_FALSE(target->LockForOutput().owns_lock()) << c.what;  // no writer waits for another
    std::vector<std::string> names;
    std::vector<std::vector<std::uint8_t>> contents;
    for (int i = 0; i < Outputs; ++i) {
      names.push_back("side" + std::to_string(caseIndex) + "_" + std::to_string(i));
      // Each output has its own length and seed, so bytes that ended up in the wrong file would
      // show in the comparison.
      contents.push_back(RandomBytes(10'000 + 3'001 * i, caseIndex * 10 + i));
      ASSERT_EQ(target->ConflictCheckFile(names.back()).GetLevel(), StatusOk);
    }
    ASSERT_TRUE(CreatePlaceholders());
    std::vector<RepackTargetOpenResult> opened;
    for (int i = 0; i < Outputs; ++i) {
      opened.push_back(target->Open(names[i], "DF." + names[i], contents[i].size(), "", 0));
      ASSERT_EQ(opened.back().status.GetLevel(), StatusOk) << c.what << " " << opened.back().status.GetMessage();
    }
    // Sized up front: each thread assigns only its own element, and the elements are read after
    // the join, so no lock is needed.
    std::vector<InstallerStatus> closed(Outputs);
    std::barrier turn(Outputs);
    std::vector<std::thread> writers;
    for (int i = 0; i < Outputs; ++i) {
      writers.emplace_back([&, i] {
        const std::vector<std::uint8_t>& bytes = contents[i];
        // Threads with short outputs go through all the turns too. The barrier expects six
        // arrivals each time, and a thread that left early would block the others for good.
        for (std::size_t at = 0; at < Largest; at += Piece) {
          const bool fails = i == c.failingOutput && at == Piece;
          // No other write can take the fault: the barrier ended the writes of the previous turn,
          // and in the first half of this turn the other threads write nothing.
          if (fails) faults.FailNthCall(Testing::FileCallKind::Write, 1, 28);
          // First the failing write alone, then every other piece of the turn side by side.
          for (const bool alone : {true, false}) {
            if (at < bytes.size() && fails == alone) {
              const auto size = static_cast<std::uint32_t>(std::min(Piece, bytes.size() - at));
              // Only the second piece reports an error. Later writes to the same output return ok
              // again, and it is Close that brings the failure back.
              EXPECT_EQ(target->Write(opened[i].handle, bytes.data() + at, size, -1).IsError(), fails);
            }
            // Reached in both halves of a turn, also by threads with nothing to write.
            turn.arrive_and_wait();
          }
        }
        closed[i] = target->Close(opened[i].handle);
      });
    }
    for (std::thread& writer : writers) writer.join();
    std::uint64_t counted = 0;
    for (int i = 0; i < Outputs; ++i) {
      const std::string written = HostPathInPass("C:\\Game\\" + names[i]);
      if (i == c.failingOutput) {
        EXPECT_EQ(closed[i].GetLevel(), StatusError) << c.what;
        EXPECT_EQ(fs::file_size(written), 0u) << c.what;
        continue;
      }
      EXPECT_EQ(closed[i].GetLevel(), StatusOk) << c.what << " " << i << " " << closed[i].GetMessage();
      EXPECT_EQ(ReadFileBytes(written), contents[i]) << c.what << " " << i;
      // Rounded per output, not on the sum: 10000 and 13001 bytes count 12288 + 16384 = 28672,
      // while their sum would round to 24576.
      counted += RoundUpToBlocks(contents[i].size());
    }
    EXPECT_EQ(state_.Counters().GetBytesCounter(), counted) << c.what;
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    ++caseIndex;
  }
  // Two of the four cases inject one failure each; a fault that never fired would show here.
  EXPECT_EQ(faults.InjectedFailures(), 2);
}

// Data-fork blocks made by python3 (data, the trailer laid out by struct.pack, more data), and the bytes
// the fork must end up with.
TEST_F(DiskTargetsTest, ForkTrailersAreReadFromTheBlockThatEndsTheDataFork) {
  // In the case of several pieces, 5000 + 32 bytes in writes of 1000 leave exactly the trailer for
  // the sixth. In the last case the first write is a perfect trailer, but it ends at byte 32 of
  // 48, so it must stay.
  struct Case {
    const char* what;
    int dataBytes;
    const char* flags;  // of the trailer; null: no trailer
    int bytesAfter;     // behind the trailer
    std::size_t piece;  // bytes per write
    bool dropped;       // the fork ends up without the trailer's 32 bytes
  } cases[] = {
      {"type, creator and Finder flags, not data", 100, "0x1 | 0x2 | 0x8 | (0x1234 << 16)", 0, 1 << 20, true},
      {"type and creator, part of the data", 100, "0x2", 0, 1 << 20, false},
      {"only a trailer", 0, "0x1 | 0x8", 0, 1 << 20, true},
      {"no trailer", 20, nullptr, 0, 1 << 20, false},
      {"in the last of several pieces", 5000, "0x1", 0, 1000, true},
      {"a trailer-like piece that does not end the fork", 0, "0x1", 16, 32, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "fork" + std::to_string(index++);
    const std::string fixture = sandbox_.Join(name);
    const std::string expected = fixture + ".expected";
    // Five little-endian words and 12 padding bytes make the 32 bytes of a trailer. Counted from
    // its end, the magic is at 32, the flags at 24, the type at 20 and the creator at 16.
    const std::string trailer = c.flags == nullptr ? "b''"
                                                   : std::string("struct.pack('<IIIII12x', 0x5245563A, 0, ") + c.flags +
                                                         ", 0x54455854, 0x4B535452)";
    // Python writes both the input and the expected result, so the trailer layout is checked
    // against something other than the constants of the target.
    const std::string script = "import struct; d = bytes((i * 7 + 3) % 256 for i in range(" +
                               std::to_string(c.dataBytes) + ")); t = " + trailer + "; e = bytes([0xAB] * " +
                               std::to_string(c.bytesAfter) + "); open('" + fixture +
                               "', 'wb').write(d + t + e); open('" + expected + "', 'wb').write(d + e if " +
                               (c.dropped ? "True" : "False") + " else d + t + e)";
    int exitCode = -1;
    RunCommand("python3 -c \"" + script + "\"", &exitCode);
    ASSERT_EQ(exitCode, 0) << "python3 is needed";
    ForkTarget* target = MakeForkTarget();
    // The folder in front of "DF." shows that the prefix is looked for in the file name, not at
    // the start of the source path.
    EXPECT_EQ(WriteOutput(*target, name, "Mac\\DF." + name, ReadFileBytes(fixture), c.piece).GetLevel(), StatusOk)
        << c.what;
    RunCommand("cmp '" + expected + "' '" + HostPathInPass("C:\\Game\\" + name) + "'", &exitCode);
    EXPECT_EQ(exitCode, 0) << c.what;
    EXPECT_FALSE(target->ReleaseTarget().IsError());
  }
}

// Prefixes match in any case and behind either separator. A folder called "DF" does not count,
// since only the last part of the path is looked at.
TEST_F(DiskTargetsTest, TheForkComesFromTheSourcesFileName) {
  struct Case {
    const char* source;
    std::int32_t code;  // 100: opened
    const char* message;
  } cases[] = {
      {"Mac\\df.Game", StatusCodeNone, nullptr},
      {"Mac/DF.Game", StatusCodeNone, nullptr},
      {"Mac\\RF.Game", 110, nullptr},  // no resource forks on this platform
      {"DF\\Game", StatusCodeGeneralError,
       "Couldn't identify destination fork of \"DF\\Game\"; the destination filename wasn't prefixed with either "
       "\"DF.\" or \"RF.\" <ContactTechSupport> (ForkTarget::Open)"},
      {"Mac/Game", StatusCodeGeneralError, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    ForkTarget* target = MakeForkTarget();
    const std::string name = "Game" + std::to_string(index++);
    ASSERT_EQ(target->ConflictCheckFile(name).GetLevel(), StatusOk);
    ASSERT_TRUE(CreatePlaceholders());
    RepackTargetOpenResult opened = target->Open(name, c.source, 0, "", 0);
    EXPECT_EQ(opened.status.GetCode(), c.code) << c.source;
    EXPECT_EQ(opened.handle != nullptr, c.code == StatusCodeNone) << c.source;
    if (c.message != nullptr) {
      EXPECT_EQ(opened.status.GetMessage(), c.message);
    }
    // The handle is null where the open failed, and closing a null handle is ok, so all cases
    // share this line.
    EXPECT_FALSE(target->Close(opened.handle).IsError());
    EXPECT_FALSE(target->ReleaseTarget().IsError());
  }
}

TEST_F(DiskTargetsTest, OutputNamesThatLeaveTheTargetFolderAreRefused) {
  // Covers ".." with both separators and alone, both kinds of root, drive letters with and without
  // a separator, and a colon that names a stream.
  const char* hostile[] = {"..\\evil.txt", "Data/../../evil.txt", "..",        "C:\\evil.txt", "\\evil.txt",
                           "/evil.txt",    "Data\\x:stream",      "D:evil.txt"};
  for (const char* name : hostile) {
    for (const bool fork : {false, true}) {
      RepackTarget* target = fork ? static_cast<RepackTarget*>(MakeForkTarget()) : MakeFileTarget();
      EXPECT_EQ(target->ConflictCheckFile(name).GetLevel(), StatusError) << name;
      // Open has to refuse the name by itself, without relying on the registration before it.
      const RepackTargetOpenResult opened = target->Open(name, std::string("DF.") + name, 1, "", 0);
      EXPECT_EQ(opened.status.GetLevel(), StatusError) << name;
      EXPECT_EQ(opened.handle, nullptr);
      EXPECT_FALSE(target->ReleaseTarget().IsError());
    }
  }
  EXPECT_EQ(context_.manager.GetMaxPass(), 0u);  // nothing registered
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("evil.txt")));
  // Dots inside names are names.
  for (const char* name : {"a..b", "...", "Data\\.hidden", "x..\\y"})
    EXPECT_FALSE(ValidateOutputName(name).IsError()) << name;
}

class PreflightTest : public DiskTargetsTest {};

TEST_F(PreflightTest, FilesThatAreNoRunningProgramNeverWait) {
  TargetTesting::StatusLineRecorder lines;
  Testing::WriteFileText(sandbox_.DriveC("Game/readonly.dat"), "x");
  // A file that cannot be written must not be mistaken for a program that is running.
  fs::permissions(sandbox_.DriveC("Game/readonly.dat"), fs::perms::owner_read);
  Testing::WriteFileText(sandbox_.DriveC("Game/Idle.exe"), "x");
  FileTarget* target = MakeFileTarget();
  target->SetPreflightWaitSeconds(0);  // a wait would fail at once
  for (const char* name : {"missing.dat", "readonly.dat", "Idle.exe"})
    EXPECT_EQ(target->Preflight(name).GetLevel(), StatusOk) << name;
  // A line here would mean that the wait had begun, even if it ended at once.
  EXPECT_TRUE(lines.Lines().empty());
  EXPECT_FALSE(target->ReleaseTarget().IsError());
}

// The child program that waits for its release file: at the end of the test, also when an assertion
// left early, it is released and waited for (boundedly) until it has ended.
struct ReleasedChild {
  std::string release;
  bool ended = false;

  // Static because it is handed over as a plain callback. The pointer is the address of the child
  // object, which therefore has to stay in place until the program has ended.
  static void OnExit(void* child) { static_cast<ReleasedChild*>(child)->ended = true; }
  ~ReleasedChild() {
    Testing::WriteFileText(release, "");
    // At most 3000 rounds of 10 ms, so about 30 seconds, before the test fails instead of hanging.
    for (int i = 0; i < 3000 && !ended; ++i) {
      Process::CheckLaunchedPrograms();
      if (!ended) Thread::Sleep(10);
    }
    EXPECT_TRUE(ended);
  }
};

TEST_F(PreflightTest, ARunningProgramIsWaitedForBoundedlyOrUntilCancel) {
  const std::string program = sandbox_.DriveC("Game/Runner.exe");
  Testing::CopyProgram(Testing::ChildProgram(), program);
  const std::string release = sandbox_.Join("release");
  // Both variables are set before the launch, so that the child inherits them.
  Testing::ScopedEnvironment wait("KESTRUNE_TEST_CHILD_WAIT", release);
  Testing::ScopedEnvironment record("KESTRUNE_TEST_CHILD_OUTPUT", sandbox_.Join("argv"));
  ReleasedChild child{release};
  ASSERT_TRUE(Process::LaunchProcess(Process::GetHostProcessPlatform(), program.c_str(), nullptr,
                                     &ReleasedChild::OnExit, &child));
  // The child's output file is the sign that it has started; without this wait the check below
  // could come too early.
  for (int i = 0; i < 3000 && !fs::exists(sandbox_.Join("argv")); ++i) Thread::Sleep(10);
  ASSERT_TRUE(Process::IsProcessRunning(Process::GetHostProcessPlatform(), ("C:\\Game\\Runner.exe")));

  TargetTesting::StatusLineRecorder lines;
  FileTarget* target = MakeFileTarget();
  // Long enough for a second status line at one per second, short enough to keep the test quick.
  target->SetPreflightWaitSeconds(1);
  const InstallerStatus timedOut = target->Preflight("Runner.exe");
  EXPECT_EQ(timedOut.GetLevel(), StatusError);
  EXPECT_NE(timedOut.GetMessage().find("C:\\Game\\Runner.exe"), std::string::npos) << timedOut.GetMessage();
  ASSERT_GE(lines.Lines().size(), 2u);
  // The messages of the fixture show a "{Name}" as "<Name>".
  EXPECT_EQ(lines.Lines()[0].first, "<WaitingForFileClose>");
  EXPECT_EQ(lines.Lines()[1].first, "");  // it blinks

  // The program is still running, as its release file is written only when the child object is
  // destroyed. The cancel has to win over the one-second limit, which would give an error instead.
  context_.run.cancelRequested = true;
  const InstallerStatus cancelled = target->Preflight("Runner.exe");
  EXPECT_EQ(cancelled.GetLevel(), StatusCancelled);
  EXPECT_EQ(cancelled.GetMessage(), "<FilesMustBeClosed>");
  EXPECT_FALSE(target->ReleaseTarget().IsError());
}

}  // namespace
}  // namespace Kestrune::Installer
