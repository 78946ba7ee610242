/*
 * Checks the machine facts against a second source on a Linux host: /proc, /sys and command-line
 * tools such as lscpu and nproc. The helpers turn a command's output into text or a number that
 * can be compared with what the functions under test return. The tests of the installer prefix and
 * the folders below it set up environment variables instead, so their expected values are known in
 * advance. One test starts this same executable again as a child with a narrowed affinity mask.
 */
#include "Source/System/Time/SystemInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/String.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::System;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::ScopedEnvironment;

// Command output ends with a newline, which would make the string comparisons below fail. Output
// made up of newlines and spaces becomes an empty string.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A failing command is recorded as a test failure but does not stop the caller. Empty output
// counts as 0, because std::stoull throws on an empty string.
std::uint64_t CommandNumber(const std::string& command) {
  int exitCode = 0;
  std::string output = Trimmed(RunCommand(command, &exitCode));
  EXPECT_EQ(exitCode, 0) << command;
  return output.empty() ? 0 : std::stoull(output);
}

TEST(SystemInfoTest, ProcessorAgreesWithTheHostsOwnReport) {
  // When /proc/cpuinfo has no vendor_id line the text is empty, and the expected vendor below
  // becomes CpuVendorOther.
  std::string vendor = Trimmed(RunCommand("grep -m1 '^vendor_id' /proc/cpuinfo | sed 's/.*: //'"));
  // The spaces at both ends let the search match whole words, including the first and last flag. A
  // search for " sse " then does not match inside "sse2" or "ssse3".
  std::string flags = " " + Trimmed(RunCommand("grep -m1 '^flags' /proc/cpuinfo | sed 's/.*: //'")) + " ";
  auto has = [&flags](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };

  CpuInfo info{};
  ASSERT_TRUE(GetCpuInfo(info));
  std::uint32_t expectedVendor = vendor == "GenuineIntel"   ? CpuVendorIntel
                                 : vendor == "AuthenticAMD" ? CpuVendorAmd
                                                            : CpuVendorOther;
  EXPECT_EQ(info.vendor, expectedVendor);
  EXPECT_EQ(info.features, DetectCpu());
  EXPECT_EQ((info.features & CpuFeatureTimeStampCounter) != 0, has("tsc"));
  EXPECT_EQ((info.features & CpuFeatureMmx) != 0, has("mmx"));
  EXPECT_EQ((info.features & CpuFeatureSse) != 0, has("sse"));
  // The host's flag alone is not enough here: on a processor of another vendor the bit must stay
  // clear even when the kernel lists sse2.
  EXPECT_EQ((info.features & CpuFeatureSse2) != 0, has("sse2") && expectedVendor != CpuVendorOther);
  EXPECT_EQ((info.features & CpuFeature3DNow) != 0, has("3dnow"));

  EXPECT_EQ(info.logicalProcessors, GetLogicalProcessorCount());
  EXPECT_EQ(GetLogicalProcessorCount(), CommandNumber("grep -c '^processor' /proc/cpuinfo"));
  EXPECT_GE(GetLogicalProcessorCount(), CommandNumber("getconf _NPROCESSORS_ONLN"));
  EXPECT_EQ(info.cores, GetProcessorCoreCount());
  // lscpu prints one "core,socket" pair per processor, so threads that share a core give equal
  // lines and sort -u leaves one of them. Four cores with two threads each give eight lines and a
  // count of 4. The socket is part of the pair so that cores are told apart by both numbers.
  EXPECT_EQ(GetProcessorCoreCount(), CommandNumber("lscpu -p=CORE,SOCKET | grep -v '^#' | sort -u | wc -l"));
}

// nproc counts the processors of the affinity mask; so must the pools' count.
TEST(SystemInfoTest, AvailableProcessorsFollowTheAffinityMask) {
  EXPECT_EQ(GetAvailableProcessorCount(), CommandNumber("nproc"));
  EXPECT_LE(GetAvailableProcessorCount(), GetLogicalProcessorCount());
}

// Runs in two roles. Without the variable it is the parent, which starts this executable again on
// processor 0; with it, it is the child, which checks the count and returns. The early return also
// keeps the child from starting another child.
TEST(SystemInfoTest, AProgramStartedOnOneProcessorCountsOne) {
  if (std::getenv("KESTRUNE_ON_ONE_PROCESSOR") != nullptr) {
    EXPECT_EQ(GetAvailableProcessorCount(), 1u);
    return;
  }
  int exitCode = -1;
  // The link is resolved here because /proc/self names whichever process reads it, which inside
  // the command would no longer be this one. The filter has to keep matching this test's name if
  // the test is renamed.
  const std::string output = RunCommand("KESTRUNE_ON_ONE_PROCESSOR=1 taskset -c 0 '" +
                                            std::filesystem::read_symlink("/proc/self/exe").string() +
                                            "' --gtest_filter='SystemInfoTest.*OnOneProcessor*' 2>&1",
                                        &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  // The exit code alone could also be 0 for a run whose filter selected no test, so the summary
  // must show that one test really passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(SystemInfoTest, SpeedAndMemoryAgreeWithTheHost) {
  std::uint64_t speed = GetCpuSpeed();
  std::error_code error;
  if (std::filesystem::exists("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", error)) {
    // The kernel states this frequency in kHz: 3600000 in the file means 3600000000 Hz.
    EXPECT_EQ(speed, CommandNumber("cat /sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq") * 1000);
  } else {
    EXPECT_GT(speed, 100000000u);    // measured: somewhere between 100 MHz
    EXPECT_LT(speed, 10000000000u);  // and 10 GHz
  }
  EXPECT_EQ(GetCpuSpeed(), speed);  // measured once
  // The kB of /proc/meminfo are units of 1024 bytes, so 16384000 there stands for 16777216000
  // bytes.
  EXPECT_EQ(GetPhysicalMemory(), CommandNumber("awk '/^MemTotal:/ { print $2 }' /proc/meminfo") * 1024);
}

TEST(SystemInfoTest, ProgramPathAndFolder) {
  // Ties this test to the executable bin/TimeTest: built under another name or started from
  // another place, it fails. Symbolic links are resolved in the expected path so that it has the
  // same form as the running program's.
  std::string expected = std::filesystem::canonical(KESTRUNE_BINARY_DIR "/bin/TimeTest").string();
  char path[4096];
  ASSERT_TRUE(GetProgramPath(path, sizeof path));
  EXPECT_EQ(std::string(path), expected);
  char folder[4096];
  ASSERT_TRUE(Kestrune::File::GetProgramDirectory(folder, sizeof folder));
  EXPECT_EQ(std::string(folder), expected.substr(0, expected.rfind('/') + 1));

  // Eight bytes hold seven characters and the terminator, while the path ends in "/bin/TimeTest",
  // 13 characters by itself, so it cannot fit on any machine.
  char small[8] = "x";
  // Cleared first so that the code read below must come from this call and not from an earlier
  // failure.
  Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
  EXPECT_FALSE(GetProgramPath(small, sizeof small));  // never cut
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorBufferTooSmall);
  EXPECT_FALSE(Kestrune::File::GetProgramDirectory(small, sizeof small));
  EXPECT_FALSE(GetProgramPath(nullptr, 100));
  EXPECT_FALSE(GetProgramPath(path, 0));
}

TEST(SystemInfoTest, ComputerName) {
  char name[ComputerNameSize];
  GetComputerName(name);
  EXPECT_EQ(std::string(name), Trimmed(RunCommand("hostname")));
}

TEST(SystemInfoTest, InstallerPrefixFollowsTheSettingThenXdg) {
  Kestrune::Testing::TemporaryFolder sandbox;
  struct Case {
    std::optional<std::string> prefix, dataHome, home;
    std::optional<std::string> expected;  // nullopt: no prefix
  };
  const std::string root = sandbox.Path();
  // The columns are INSTALLER_PREFIX, XDG_DATA_HOME, HOME and the expected prefix. An empty
  // INSTALLER_PREFIX counts as not given, whereas a relative one fails even though the other two
  // could supply a folder.
  const Case cases[] = {
      {root + "/prefix", root + "/data", root + "/home", root + "/prefix"},
      {root + "/prefix//", std::nullopt, std::nullopt, root + "/prefix"},
      {"", root + "/data/", root + "/home", root + "/data/kestrune-installer"},
      {std::nullopt, root + "/data", root + "/home", root + "/data/kestrune-installer"},
      {std::nullopt, "relative/data", root + "/home", root + "/home/.local/share/kestrune-installer"},
      {std::nullopt, std::nullopt, root + "/home", root + "/home/.local/share/kestrune-installer"},
      {"relative/prefix", root + "/data", root + "/home", std::nullopt},  // never guessed elsewhere
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "relative", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.prefix.value_or("(unset)") + " " + test.dataHome.value_or("(unset)") + " " +
                 test.home.value_or("(unset)"));
    ScopedEnvironment environment;
    // The three variables are given on each pass, even when absent from the case, so that the
    // user's own values cannot decide the result.
    environment.Set("INSTALLER_PREFIX", test.prefix);
    environment.Set("XDG_DATA_HOME", test.dataHome);
    environment.Set("HOME", test.home);
    // No case expects this text, so a call that returns true without storing a prefix is caught.
    std::string prefix = "unchanged";
    Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
    EXPECT_EQ(GetInstallerPrefix(prefix), test.expected.has_value());
    if (test.expected) {
      EXPECT_EQ(prefix, *test.expected);
    } else {
      EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorInvalidParameter);
    }
  }
}

TEST(SystemInfoTest, CommonAppDataLivesOnDriveC) {
  Kestrune::Testing::SandboxPrefix sandbox;
  char path[CommonAppDataMinimumSize];
  ASSERT_TRUE(GetCommonAppDataPath(path, sizeof path));
  EXPECT_EQ(std::string(path), sandbox.Prefix() + "/drive_c/ProgramData");
  // One byte below the minimum is refused for its size alone; the same path fitted in the buffer
  // above.
  char small[CommonAppDataMinimumSize - 1];
  EXPECT_FALSE(GetCommonAppDataPath(small, sizeof small));

  // The prefix has 301 characters and "/drive_c/ProgramData" adds 20, so the 321 characters exceed
  // a buffer that meets the minimum size.
  ScopedEnvironment longPrefix("INSTALLER_PREFIX", "/" + std::string(300, 'p'));
  EXPECT_FALSE(GetCommonAppDataPath(path, sizeof path));  // does not fit: never cut
}

}  // namespace
