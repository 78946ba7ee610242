// The machine's facts on Linux: sysconf, /proc/cpuinfo, the cpufreq files, /proc/self/exe and the host
// name; the installer prefix follows the XDG base-directory rules.
#include "Source/System/Time/SystemPlatform.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::System::Platform {
namespace {

// Takes the null that getenv gives for an unset variable as "not absolute", so callers can pass
// its result straight in.
bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Stops at one character so that the root "/" survives; "/opt/x//" becomes "/opt/x".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The working directory, however long.
bool ReadWorkingDirectory(std::string* folder) {
  // PATH_MAX is only the first guess: a deeper folder makes getcwd fail with ERANGE, and the
  // buffer doubles until the path fits.
  std::string text(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(text.data(), text.size()) != nullptr) {
      // Cuts the buffer at the terminator getcwd wrote; without this the string would carry the
      // unused zero bytes along.
      text.resize(std::char_traits<char>::length(text.c_str()));
      *folder = std::move(text);
      return true;
    }
    if (errno != ERANGE) return false;
    text.resize(text.size() * 2);
  }
}

}  // namespace

// Never gives 0: sysconf's -1 for a failure also ends up as one processor.
std::uint32_t OnlineProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 1 ? static_cast<std::uint32_t>(count) : 1u;
}

// Counts the processors this process may run on, which can be fewer than are online: pinned to two
// of eight, it gives 2.
std::uint32_t AffinityProcessorCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The call also fails when the kernel's mask is larger than cpu_set_t, so a very large machine
  // gets the online count instead.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return OnlineProcessorCount();
  int count = CPU_COUNT(&allowed);
  return count > 1 ? static_cast<std::uint32_t>(count) : 1u;
}

// Walks /proc/cpuinfo, which has one block for each logical processor. A core is the pair of
// package and core id, since core ids repeat between packages: two packages with cores 0 to 3 make
// 8 pairs, and a second thread of a core adds none.
ProcessorTopology ReadProcessorTopology() {
  ProcessorTopology topology;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, package;
  auto valueOf = [&line] {
    std::size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(line.find_first_not_of(" \t", colon + 1));
  };
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("processor", 0) == 0) ++topology.logicalProcessors;
    // Kept for the "core id" line that follows in the same block.
    if (line.rfind("physical id", 0) == 0) package = valueOf();
    if (line.rfind("core id", 0) == 0) cores.emplace(package, valueOf());
  }
  // Some processors and virtual machines state no core ids; the topology is then marked unknown,
  // with 0 cores.
  topology.known = !cores.empty();
  topology.cores = static_cast<std::uint32_t>(cores.size());
  return topology;
}

// In hertz, or 0 when neither source states one. The cpufreq file counts in kilohertz, so 3600000
// there gives 3600000000.
std::uint64_t StatedMaximumFrequency() {
  std::ifstream maximum("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  std::uint64_t kilohertz = 0;
  if (maximum >> kilohertz) return kilohertz * 1000;
  // Without frequency scaling (a virtual machine) the kernel states the clock it calibrated, which
  // spares the start-up a tenth of a second of counting.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // The first such line decides, even when its value is unusable; 2400.5 gives 2400500000.
    if (line.rfind("cpu MHz", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    const double megahertz = colon == std::string::npos ? 0 : std::atof(line.c_str() + colon + 1);
    return megahertz > 0 ? static_cast<std::uint64_t>(megahertz * 1e6) : 0;
  }
  return 0;
}

// Both factors are widened before multiplying, so the product is formed in 64 bits; 0 means
// unknown.
std::uint64_t PhysicalMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

bool ReadProgramPath(std::string* path) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", text.data(), text.size());
    if (length < 0) return false;
    // readlink neither terminates the text nor reports a cut one. Only a length below the buffer's
    // size proves the path is whole; exactly 256 of 256 bytes is tried again with 512.
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      *path = std::move(text);
      return true;
    }
    text.resize(text.size() * 2);
  }
}

bool ReadHostName(std::string* name) {
  char text[HOST_NAME_MAX + 1];
  if (gethostname(text, sizeof text) != 0) return false;
  // gethostname need not terminate a name it had to cut.
  text[HOST_NAME_MAX] = '\0';
  if (text[0] == '\0') return false;
  *name = text;
  return true;
}

// The first usable source wins: the setting, then XDG_DATA_HOME, then HOME. A relative setting is
// an error and doesn't fall through, so an explicit choice is never silently replaced; an empty
// one counts as unset. whyNot is written only on failure.
bool FindInstallerPrefix(std::string* prefix, const char** whyNot) {
  const char* setting = std::getenv(std::string(InstallerPrefixSetting).c_str());
  if (setting != nullptr && setting[0] != '\0') {
    if (IsAbsolute(setting)) {
      *prefix = WithoutTrailingSlashes(setting);
      return true;
    }
    *whyNot = "INSTALLER_PREFIX is not an absolute path";
    return false;
  }
  // A relative XDG_DATA_HOME is to be ignored, as the XDG rules say.
  if (const char* data = std::getenv("XDG_DATA_HOME"); IsAbsolute(data)) {
    *prefix = WithoutTrailingSlashes(data) + "/kestrune-installer";
    return true;
  }
  if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
    *prefix = WithoutTrailingSlashes(home) + "/.local/share/kestrune-installer";
    return true;
  }
  *whyNot = "neither INSTALLER_PREFIX, XDG_DATA_HOME nor HOME names an absolute folder";
  return false;
}

// Rewrites a relative setting in the environment against the current working directory, so that
// FindInstallerPrefix, which refuses relative ones, accepts it. From /home/user, "./build/out"
// becomes "/home/user/build/out". Unset, empty and absolute settings are left alone and count as
// success.
bool MakeInstallerPrefixSettingAbsolute(const char** whyNot) {
  const std::string name(InstallerPrefixSetting);
  const char* setting = std::getenv(name.c_str());
  if (setting == nullptr || setting[0] == '\0' || IsAbsolute(setting)) return true;
  std::string folder;
  if (!ReadWorkingDirectory(&folder)) {
    *whyNot = "INSTALLER_PREFIX is relative and the working directory cannot be read";
    return false;
  }
  // A view into the environment's own text, which setenv may replace; the absolute path is
  // therefore built as a separate string first.
  std::string_view relative(setting);
  while (relative.substr(0, 2) == "./") relative.remove_prefix(2);
  const std::string absolute = WithoutTrailingSlashes(folder) + "/" + std::string(relative);
  if (setenv(name.c_str(), absolute.c_str(), 1) != 0) {
    *whyNot = "INSTALLER_PREFIX could not be set";
    return false;
  }
  return true;
}

}  // namespace Kestrune::System::Platform
