#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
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
  EXPECT_EQ(ReadFileText(folder.Join("exception-failed.txt")).rfind(
                "Exception handler died\nOriginal exception:\nSIGABRT (SI_TKILL) at 0x", 0),
            0u);
}

// The dump reader of the npm package "minidump" (a build of a crash reporter's tools that the package
// ships), installed once into the build folder; empty when it cannot be had.
std::string MinidumpReader() {
  const std::string prefix = std::string(KESTRUNE_BINARY_DIR) + "/npm-tools";
  const std::string reader = prefix + "/node_modules/minidump/bin/linux-x64/minidump_dump";
  if (!fs::exists(reader) && Kestrune::Testing::HaveTools({"npm"})) {
    RunCommand("npm install --ignore-scripts --no-audit --no-fund --prefix '" + prefix +
               "' minidump@0.26.0 >/dev/null 2>&1");
  }
  return fs::exists(reader) ? reader : std::string();
}

// The value the reader prints for `field` ("  field = value"), after `from`; empty when absent.
std::string DumpedValue(const std::string& dump, const std::string& field, std::size_t from = 0) {
  const std::size_t at = dump.find("  " + field + " ", from);
  if (at == std::string::npos) return {};
  const std::size_t value = dump.find("= ", at) + 2;
  return dump.substr(value, dump.find_first_of(" \n", value) - value);
}

TEST(CrashHandler, TheMinidumpIsReadByAnIndependentReader) {
  const std::string reader = MinidumpReader();
  if (reader.empty()) {
    if (Kestrune::Testing::IsContinuousIntegration()) FAIL() << "the npm package minidump could not be installed";
    GTEST_SKIP() << "the npm package minidump could not be installed";
  }
  TemporaryFolder folder;
  int status = RunCrash(folder.Path(), "write");
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::string dumpFile = folder.Join("Errors/CrashHandlerTestChild Crash.dmp");
  ASSERT_TRUE(fs::exists(dumpFile));
  // The reader logs to standard error while it prints the dump to standard output; through one pipe the
  // two streams interleave wherever its output buffer happens to be flushed, cutting fields apart.
  const std::string readerLog = folder.Join("reader-log.txt");
  int exitCode = -1;
  const std::string dump = RunCommand("'" + reader + "' '" + dumpFile + "' 2>'" + readerLog + "'", &exitCode);
  EXPECT_EQ(exitCode, 0) << dump << ReadFileText(readerLog);

  EXPECT_EQ(DumpedValue(dump, "signature"), "0x504d444d") << dump;
  // The faulting thread: the exception names it, the thread list holds it with its context and stack.
  const std::string thread = DumpedValue(dump, "thread_id");
  ASSERT_FALSE(thread.empty()) << dump;
  const std::size_t exception = dump.find("MDException");
  ASSERT_NE(exception, std::string::npos) << dump;
  EXPECT_EQ(DumpedValue(dump, "thread_id", exception), thread);
  EXPECT_EQ(DumpedValue(dump, "exception_record.exception_code", exception), "0xb");  // SIGSEGV
  // A write at 0x10.
  EXPECT_EQ(DumpedValue(dump, "exception_record.exception_information[ 0]", exception), "0x1");
  EXPECT_EQ(DumpedValue(dump, "exception_record.exception_information[ 1]", exception), "0x10");
  EXPECT_EQ(DumpedValue(dump, "rip"), DumpedValue(dump, "exception_record.exception_address", exception));
  const std::string stackStart = DumpedValue(dump, "stack.start_of_memory_range");
  EXPECT_EQ(DumpedValue(dump, "rsp"), stackStart);
  EXPECT_NE(DumpedValue(dump, "stack.memory.data_size"), "0x0");
  EXPECT_NE(dump.find("\nStack\n0x"), std::string::npos) << "the stack's bytes are in the dump";
  // The modules, the program first.
  EXPECT_EQ(DumpedValue(dump, "(code_file)"), "\"" + CrashingProgram() + "\"");
  EXPECT_NE(dump.find("/libc.so.6\""), std::string::npos);
  EXPECT_EQ(DumpedValue(dump, "processor_architecture"), "0x9");
}

}  // namespace
