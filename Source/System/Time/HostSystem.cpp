// The host side of the time module: every operating-system call for clocks and system information is
// in this file.
#include "Source/System/Time/SystemInfo.h"
#include "Source/System/Time/Time.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
// Guards the code that uses CPUID and the time stamp counter. Without it the vendor stays
// CpuVendorOther, the features 0 and the cores per package 1, and the counter measurement returns
// 0.
#define KESTRUNE_X86 1
#endif

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::Time {
namespace {

// Seconds from 1970-01-01 (the host's epoch) to 2000-01-01.
constexpr std::int64_t HostEpochToTimestampZero = 946684800;

// Widens the seconds before multiplying, so the product is computed in 64 bits: 1 s and 500000000
// ns give 1500000000.
std::int64_t ToNanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * NanosecondsPerSecond + time.tv_nsec;
}

// The monotonic counter, in nanoseconds. CLOCK_MONOTONIC cannot fail on Linux.
std::int64_t ReadCounter() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return ToNanoseconds(now);
}

// One moment read on both clocks, from which GetTimestamp derives every later timestamp.
struct PerformanceClock {
  std::int64_t counterAtCalibration;
  Timestamp timestampAtCalibration;
};

// Calibrates on the first call, once even when several threads arrive together. The wall clock is
// not read again, so setting it later does not move the timestamps of this process.
const PerformanceClock& Clock() {
  static const PerformanceClock clock = [] {
    timespec wallClock;
    clock_gettime(CLOCK_REALTIME, &wallClock);
    // Read straight after the wall clock, since any delay between the two readings becomes a
    // constant offset in all timestamps.
    std::int64_t counter = ReadCounter();
    // Moves the epoch from 1970 to 2000: a wall clock of 946684805 s is stored as 5 s, in
    // nanoseconds.
    return PerformanceClock{counter, ToNanoseconds(wallClock) - HostEpochToTimestampZero * NanosecondsPerSecond};
  }();
  return clock;
}

}  // namespace

// These four count from the monotonic counter's start, not from a date, and divide with
// truncation: 1999 ms is 1 second.
std::uint64_t GetSeconds() { return static_cast<std::uint64_t>(ReadCounter() / NanosecondsPerSecond); }
std::uint64_t GetMilliseconds() { return static_cast<std::uint64_t>(ReadCounter() / 1000000); }
std::uint64_t GetMicroseconds() { return static_cast<std::uint64_t>(ReadCounter() / 1000); }
std::uint64_t GetTicks() { return GetMilliseconds(); }

// Adds the time elapsed on the counter to the calibrated timestamp. Calibrated at 5 s with the
// counter at 100 s, a counter of 103 s gives 8 s.
Timestamp GetTimestamp() {
  // Fetched before the counter is read below, so that on the first call the elapsed time is not
  // negative.
  const PerformanceClock& clock = Clock();
  return clock.timestampAtCalibration + (ReadCounter() - clock.counterAtCalibration);
}

}  // namespace Kestrune::Time

namespace Kestrune::System {
namespace {

// Read once: sysconf opens files under /sys on every call, and thread pools ask for every job.
std::uint32_t OnlineProcessors() {
  static const std::uint32_t online = [] {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    // Also turns sysconf's -1 on failure into 1, so callers can divide by the result or size a
    // pool with it.
    return count > 1 ? static_cast<std::uint32_t>(count) : 1u;
  }();
  return online;
}

// The defaults are the answer when CPUID is not available.
struct CpuIdentity {
  std::uint32_t vendor = CpuVendorOther;
  std::uint32_t features = 0;
  std::uint32_t coresPerPackage = 1;
};

CpuIdentity IdentifyCpu() {
  CpuIdentity identity;
#ifdef KESTRUNE_X86
  unsigned eax, ebx, ecx, edx;
  // Leaf 0 returns the highest basic leaf in eax and the vendor text in the other three registers.
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return identity;
  unsigned highestLeaf = eax;
  char vendorText[13];
  // The text is spread over ebx, edx, ecx in that order: "Genu", "ineI", "ntel".
  std::copy_n(reinterpret_cast<const char*>(&ebx), 4, vendorText);
  std::copy_n(reinterpret_cast<const char*>(&edx), 4, vendorText + 4);
  std::copy_n(reinterpret_cast<const char*>(&ecx), 4, vendorText + 8);
  vendorText[12] = '\0';
  if (String::Equals(vendorText, "GenuineIntel")) identity.vendor = CpuVendorIntel;
  if (String::Equals(vendorText, "AuthenticAMD")) identity.vendor = CpuVendorAmd;
  unsigned highestExtendedLeaf = __get_cpuid_max(0x80000000, nullptr);

  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    if (edx & (1u << 4)) identity.features |= CpuFeatureTimeStampCounter;
    if (edx & (1u << 23)) identity.features |= CpuFeatureMmx;
    if (edx & (1u << 25)) identity.features |= CpuFeatureSse;
    // SSE2 is reported only for the two recognised vendors, even if another processor sets the
    // bit.
    if ((edx & (1u << 26)) && identity.vendor != CpuVendorOther) identity.features |= CpuFeatureSse2;
  }
  // Extended leaves have their own upper limit, which is checked before each is used.
  if (highestExtendedLeaf >= 0x80000001 && __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (edx & (1u << 31))) {
    identity.features |= CpuFeature3DNow;
  }
  // Bits 26 to 31 of eax in leaf 4 hold the number of core ids less one: 7 means 8 cores. Zero
  // leaves the default of 1 and no multi-core flag.
  if (identity.vendor == CpuVendorIntel && highestLeaf > 3) {
    __cpuid_count(4, 0, eax, ebx, ecx, edx);
    if (eax >> 26) {
      identity.coresPerPackage = (eax >> 26) + 1;
      identity.features |= CpuFeatureMultiCore;
    }
  }
  // The low byte of ecx holds the core count less one, so 15 means 16 cores.
  if (identity.vendor == CpuVendorAmd && highestExtendedLeaf >= 0x80000008 &&
      __get_cpuid(0x80000008, &eax, &ebx, &ecx, &edx) && (ecx & 0xFF) != 0) {
    identity.coresPerPackage = (ecx & 0xFF) + 1;
    identity.features |= CpuFeatureMultiCore;
  }
#endif
  return identity;
}

const CpuIdentity& Cpu() {
  static const CpuIdentity identity = IdentifyCpu();
  return identity;
}

// The host's processor list: distinct (package, core) pairs and processor entries.
struct Topology {
  bool known = false;
  std::uint32_t cores = 0;
  std::uint32_t logicalProcessors = 0;
};

// Counts a "processor" line for each logical processor and collects the cores in a set, where
// hardware threads of one core fall together. Four entries on package 0 with core ids 0, 0, 1, 1
// give 4 logical processors and 2 cores.
Topology ReadTopology() {
  Topology topology;
  std::ifstream cpuinfo("/proc/cpuinfo");
  // The package is part of the key because core ids may repeat from one package to the next.
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, package;
  auto valueOf = [&line] {
    std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(line.find_first_not_of(" \t", colon + 1));
  };
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("processor", 0) == 0) ++topology.logicalProcessors;
    // Kept for the "core id" line that follows in the same entry, so the order of the two lines
    // matters.
    if (line.rfind("physical id", 0) == 0) package = valueOf();
    if (line.rfind("core id", 0) == 0) cores.emplace(package, valueOf());
  }
  // Stays false when the file cannot be read or lists no core ids; GetProcessorCoreCount then
  // falls back to CPUID.
  topology.known = !cores.empty();
  topology.cores = static_cast<std::uint32_t>(cores.size());
  return topology;
}

const Topology& HostTopology() {
  static const Topology topology = ReadTopology();
  return topology;
}

// The file states kilohertz, and the result is in hertz; 0 means that it could not be read.
std::uint64_t ReadMaximumFrequency() {
  std::ifstream maximum("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  std::uint64_t kilohertz = 0;
  return maximum >> kilohertz ? kilohertz * 1000 : 0;
}

// Counts ticks during a busy wait of at least 100 ms, which blocks the caller for that long.
std::uint64_t MeasureTimeStampCounter() {
#ifdef KESTRUNE_X86
  if (!(Cpu().features & CpuFeatureTimeStampCounter)) return 0;
  constexpr std::uint64_t MeasuredNanoseconds = 100000000;
  std::uint64_t start = Time::GetMicroseconds() * 1000;
  std::uint64_t counterStart = __rdtsc();
  std::uint64_t elapsed;
  do {
    elapsed = Time::GetMicroseconds() * 1000 - start;
  } while (elapsed < MeasuredNanoseconds);
  std::uint64_t counted = __rdtsc() - counterStart;
  // Divides by the time that really passed, not the nominal 100 ms: 300000000 ticks in 100000000
  // ns give 3000000000 per second.
  return static_cast<std::uint64_t>(static_cast<double>(counted) * 1e9 / static_cast<double>(elapsed));
#else
  return 0;
#endif
}

// Reads /proc/self/exe; empty when the host does not say.
std::string ReadProgramPath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return {};
    // readlink cuts silently and adds no terminator, so a result that fills the buffer may be
    // incomplete. Only a shorter one is accepted; otherwise the buffer doubles and the call is
    // repeated.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Copies a whole text or fails; outputs are never cut.
bool CopyWhole(char* out, std::size_t size, const std::string& text) {
  if (out == nullptr || size < 1) return false;
  // The terminator needs a byte too: a text of 4 characters needs a size of 5. On failure the
  // caller gets an empty string, not a partial path.
  if (text.size() >= size) {
    out[0] = '\0';
    Debug::SetLastErrorCode(String::ErrorInsufficientBuffer);
    return false;
  }
  String::Copy(out, text.c_str(), size);
  return true;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Stops at one character so that the root stays "/", while "/opt//" becomes "/opt".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::uint32_t DetectCpu() { return Cpu().features; }

std::uint32_t GetProcessorCoreCount() {
  return HostTopology().known ? HostTopology().cores : Cpu().coresPerPackage;
}

// Takes the larger of the two counts, so an unreadable processor list, which counts 0, still
// leaves at least 1.
std::uint32_t GetLogicalProcessorCount() { return std::max(OnlineProcessors(), HostTopology().logicalProcessors); }

bool GetCpuInfo(CpuInfo& info) {
  info = CpuInfo{Cpu().vendor, Cpu().features, GetProcessorCoreCount(), GetLogicalProcessorCount()};
  return true;
}

// Prefers the stated maximum. Only without one does the first call pay for the measurement; later
// calls return the stored value.
std::uint64_t GetCpuSpeed() {
  static const std::uint64_t speed = [] {
    std::uint64_t stated = ReadMaximumFrequency();
    return stated != 0 ? stated : MeasureTimeStampCounter();
  }();
  return speed;
}

std::uint64_t GetPhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which would turn into a huge size once cast to unsigned.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool GetProgramPath(char* out, std::size_t size) {
  if (out == nullptr || size < 1) return false;
  std::string path = ReadProgramPath();
  return !path.empty() && CopyWhole(out, size, path);
}

bool GetCommonAppDataPath(char* out, std::size_t size) {
  // Refuses buffers below the fixed minimum even if the path would fit, and leaves them untouched.
  if (out == nullptr || size < CommonAppDataMinimumSize) return false;
  std::string prefix;
  if (!GetInstallerPrefix(prefix)) return false;
  return CopyWhole(out, size, prefix + "/" + std::string(SystemDriveFolder) + "/ProgramData");
}

void GetComputerName(char (&out)[ComputerNameSize]) {
  if (gethostname(out, ComputerNameSize) != 0 || out[0] == '\0') {
    String::Copy(out, "<unknown>", ComputerNameSize);
    return;
  }
  // A name that was cut to fit may come back without a terminator.
  out[ComputerNameSize - 1] = '\0';
}

// Tries INSTALLER_PREFIX, then XDG_DATA_HOME, then HOME. A relative INSTALLER_PREFIX is an error
// and ends the search, whereas a relative XDG_DATA_HOME is passed over in favour of HOME. On
// failure prefix is unchanged.
bool GetInstallerPrefix(std::string& prefix) {
  const char* setting = std::getenv(std::string(InstallerPrefixSetting).c_str());
  const char* why = nullptr;
  if (setting != nullptr && setting[0] != '\0') {
    if (IsAbsolute(setting)) {
      prefix = WithoutTrailingSlashes(setting);
      return true;
    }
    why = "INSTALLER_PREFIX is not an absolute path";
  } else if (const char* data = std::getenv("XDG_DATA_HOME"); IsAbsolute(data)) {
    prefix = WithoutTrailingSlashes(data) + "/kestrune-installer";
    return true;
  } else if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
    prefix = WithoutTrailingSlashes(home) + "/.local/share/kestrune-installer";
    return true;
  } else {
    why = "neither INSTALLER_PREFIX, XDG_DATA_HOME nor HOME names an absolute folder";
  }
  Debug::SetLastErrorCode(String::ErrorInvalidParameter);
  Debug::PushErrorFormat(String::ErrorInvalidParameter, Debug::FacilityFileSystem, "GetInstallerPrefix - %s", why);
  return false;
}

}  // namespace Kestrune::System

namespace Kestrune::File {

bool GetProgramDirectory(char* out, std::size_t size) {
  std::string path = System::ReadProgramPath();
  if (path.empty()) return false;
  // Cuts the path where the file name begins. The subtraction relies on GetFileName returning a
  // pointer into the same text.
  path.resize(static_cast<std::size_t>(GetFileName(path.c_str()) - path.c_str()));
  return System::CopyWhole(out, size, path);
}

}  // namespace Kestrune::File
