#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Kestrune::Testing::BuiltProgram;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;

std::string CrashingProgram() { return BuiltProgram("CrashHandlerTestChild"); }

// The names in the child's errors folder, sorted: the two reports, with nothing half-written beside them.
std::vector<std::string> ErrorsFolderNames(const TemporaryFolder& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.Join("Errors"))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
const std::vector<std::string> BothReports{"CrashHandlerTestChild Crash.dmp", "CrashHandlerTestChild Crash.txt"};

// Runs the crashing child and returns its wait status.
int RunCrash(const std::string& folder, const char* how) {
  std::string program = CrashingProgram();
  std::vector<char*> argv{program.data(), const_cast<char*>(folder.c_str()), const_cast<char*>(how), nullptr};
  pid_t child;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return status;
}

TEST(CrashHandler, AFaultingChildLeavesAReport) {
  struct Case {
    const char* how;
    int signal;
    const char* fault;
    const char* access;  // null: the fault touched no memory
  } cases[] = {
      {"read-null", SIGSEGV, "SIGSEGV (SEGV_MAPERR) at 0x",
       "referenced memory at \"0x0000000000000000\".\nThe memory could not be read."},
      {"write", SIGSEGV, "SIGSEGV (SEGV_MAPERR) at 0x",
       "referenced memory at \"0x0000000000000010\".\nThe memory could not be written."},
      {"divide", SIGFPE, "SIGFPE (FPE_INTDIV) at 0x", nullptr},
      {"illegal", SIGILL, "SIGILL (ILL_ILLOPN) at 0x", nullptr},
      {"abort", SIGABRT, "SIGABRT (SI_TKILL) at 0x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TemporaryFolder folder;
    int status = RunCrash(folder.Path(), c.how);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;  // the handler lets the signal end the process
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string report = ReadFileText(folder.Join("Errors/CrashHandlerTestChild Crash.txt"));
    EXPECT_EQ(report.rfind(std::string(78, '=') + "\nKestrune: unknown (build 0)\n\nExe:      ", 0), 0u) << report;
    EXPECT_NE(report.find(CrashingProgram()), std::string::npos);
    EXPECT_NE(report.find(c.fault), std::string::npos) << report;
    if (c.access != nullptr) {
      EXPECT_NE(report.find(c.access), std::string::npos) << report;
      EXPECT_NE(report.find("<can't read from this address>"), std::string::npos);
    } else {
      EXPECT_EQ(report.find("referenced memory"), std::string::npos);
    }
    for (const char* expected : {"    Registers\n", "RIP=", "    Stack Trace (Using backtrace)\n",
                                 " [Current Thread] ---\n", "CrashHandlerTestChild(", "    Memory\n", "Stack:\n",
                                 "    Loaded Modules\n", "DBG-MODULE<0x", "/libc.so.6\"", " GNU {"})
      EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    EXPECT_EQ(report.substr(report.size() - 79), std::string(78, '-') + "\n");  // saved by the writer thread
    EXPECT_EQ(ErrorsFolderNames(folder), BothReports);
    EXPECT_FALSE(fs::exists(folder.Join("exception-failed.txt")));
  }
}

TEST(CrashHandler, WritesTheReportItselfWhenTheWriterCannotSaveIt) {
  TemporaryFolder folder;
  int status = RunCrash(folder.Path(), "allocator-locked");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string report = ReadFileText(folder.Join("Errors/CrashHandlerTestChild Crash.txt"));
  EXPECT_NE(report.find("SIGABRT (SI_TKILL) at 0x"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string(78, '-') + "\n(saved by the crash handler itself"), std::string::npos) << report;
  EXPECT_EQ(ErrorsFolderNames(folder), BothReports);
}

TEST(CrashHandler, AFaultInsideTheHandlerIsReportedAsSuch) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer handles signals itself, which changes what a fault inside the handler does";
#endif
  TemporaryFolder folder;
  int status = RunCrash(folder.Path(), "callback-faults");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(ReadFileText(folder.Join("exception-failed.txt"))
                .rfind("Exception handler died\nOriginal exception:\nSIGABRT (SI_TKILL) at 0x", 0),
            0u);
}

// A reader of the published minidump layout, kept apart from the writer: little-endian fields at fixed
// offsets, every read bounded by the file's size (a read past it gives 0 and marks the dump bad).
class MinidumpReader {
 public:
  explicit MinidumpReader(std::string bytes) : bytes_(std::move(bytes)) {}
  bool bad = false;

  std::uint64_t Read(std::uint64_t at, int size) {
    if (at + size > bytes_.size()) {
      bad = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes_[at + i]);
    return value;
  }
  std::uint32_t U32(std::uint64_t at) { return static_cast<std::uint32_t>(Read(at, 4)); }
  std::uint64_t U64(std::uint64_t at) { return Read(at, 8); }
  // The offset of the stream of the type from the header's directory (12-byte entries: type, size,
  // offset); 0 when there is none.
  std::uint32_t Stream(std::uint32_t type) {
    const std::uint32_t count = U32(8), directory = U32(12);
    for (std::uint32_t i = 0; i < count && !bad; ++i) {
      if (U32(directory + i * 12) == type) return U32(directory + i * 12 + 8);
    }
    return 0;
  }
  // A string: its byte length, then UTF-16 units (the module names are ASCII paths).
  std::string Name(std::uint32_t at) {
    std::string name;
    const std::uint32_t length = U32(at);
    for (std::uint32_t i = 0; i + 1 < length && !bad; i += 2) name += static_cast<char>(Read(at + 4 + i, 2));
    return name;
  }

 private:
  std::string bytes_;
};

// Stream types, and the offsets in the records this test reads.
constexpr std::uint32_t ThreadListStream = 3, ModuleListStream = 4, ExceptionStream = 6, SystemInfoStream = 7;
constexpr std::uint32_t ThreadBytes = 48, ModuleBytes = 108;
constexpr std::uint64_t ContextRsp = 0x98, ContextRip = 0xF8;  // in the AMD64 thread context

TEST(CrashHandler, TheMinidumpIsReadByAnIndependentReader) {
  TemporaryFolder folder;
  int status = RunCrash(folder.Path(), "write");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::string dumpFile = folder.Join("Errors/CrashHandlerTestChild Crash.dmp");
  ASSERT_TRUE(fs::exists(dumpFile));
  MinidumpReader dump(ReadFileText(dumpFile));

  EXPECT_EQ(dump.U32(0), 0x504d444du);       // "MDMP"
  EXPECT_EQ(dump.U32(4) & 0xFFFF, 0xA793u);  // the format's version
  const std::uint32_t exception = dump.Stream(ExceptionStream);
  const std::uint32_t threads = dump.Stream(ThreadListStream);
  const std::uint32_t modules = dump.Stream(ModuleListStream);
  const std::uint32_t system = dump.Stream(SystemInfoStream);
  ASSERT_TRUE(exception != 0 && threads != 0 && modules != 0 && system != 0) << "a stream is missing";

  // The exception: a SIGSEGV (its code is the signal's number), a write (1) at 0x10, in its thread.
  const std::uint32_t faulting = dump.U32(exception);
  EXPECT_EQ(dump.U32(exception + 8), 11u);
  EXPECT_EQ(dump.U32(exception + 32), 2u) << "the parameters: the access kind and the address";
  EXPECT_EQ(dump.U64(exception + 40), 1u);
  EXPECT_EQ(dump.U64(exception + 48), 0x10u);
  const std::uint64_t address = dump.U64(exception + 24);
  const std::uint32_t exceptionContext = dump.U32(exception + 164);
  EXPECT_EQ(dump.U64(exceptionContext + ContextRip), address) << "the context stops at the fault";

  // The thread list holds the faulting thread, with the stack its context points into.
  bool found = false;
  const std::uint32_t threadCount = dump.U32(threads);
  for (std::uint32_t i = 0; i < threadCount && !dump.bad; ++i) {
    const std::uint32_t thread = threads + 4 + i * ThreadBytes;
    if (dump.U32(thread) != faulting) continue;
    found = true;
    const std::uint64_t stackStart = dump.U64(thread + 24);
    const std::uint32_t stackBytes = dump.U32(thread + 32), stackAt = dump.U32(thread + 36);
    const std::uint32_t context = dump.U32(thread + 44);
    EXPECT_EQ(dump.U64(context + ContextRip), address);
    EXPECT_EQ(dump.U64(context + ContextRsp), stackStart);
    EXPECT_NE(stackBytes, 0u);
    dump.Read(stackAt + stackBytes - 1, 1);  // the stack's bytes are in the file
  }
  EXPECT_TRUE(found) << "thread " << faulting << " is not in the thread list";

  // The modules, the program first, the C library among them.
  const std::uint32_t moduleCount = dump.U32(modules);
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < moduleCount && !dump.bad; ++i)
    names.push_back(dump.Name(dump.U32(modules + 4 + i * ModuleBytes + 20)));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], CrashingProgram());
  EXPECT_TRUE(
      std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.ends_with("/libc.so.6"); }));
  EXPECT_EQ(dump.Read(system, 2), 9u) << "the processor architecture: AMD64";
  EXPECT_FALSE(dump.bad) << "a field lies outside the file";
}

}  // namespace
