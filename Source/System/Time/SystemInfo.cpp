// System information on top of the host's facts (SystemPlatform.h); the processor's identification comes
// from CPUID, which needs no operating system.
#include "Source/System/Time/SystemInfo.h"

#include <algorithm>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
// Enables the CPUID and time stamp counter code; other processors keep the defaults of CpuIdentity
// and measure a speed of 0.
#define KESTRUNE_X86 1
#endif

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/SystemPlatform.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::System {
namespace {

// Read once: the host may open files for it on every call, and thread pools ask for every job.
std::uint32_t OnlineProcessors() {
  // Asked once for the whole run, so processors that go online or offline later do not change the
  // answer.
  static const std::uint32_t online = Platform::OnlineProcessorCount();
  return online;
}

// Describes an unknown processor with a single core until IdentifyCpu learns more.
struct CpuIdentity {
  std::uint32_t vendor = CpuVendorOther;
  std::uint32_t features = 0;
  std::uint32_t coresPerPackage = 1;
};

// Reads the vendor first, because the SSE2 flag and the choice of core-count leaf depend on it.
CpuIdentity IdentifyCpu() {
  CpuIdentity identity;
#ifdef KESTRUNE_X86
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return identity;
  unsigned highestLeaf = eax;
  // Twelve characters from three registers plus the terminator that the comparisons need.
  char vendorText[13];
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
    if ((edx & (1u << 26)) && identity.vendor != CpuVendorOther) identity.features |= CpuFeatureSse2;
  }
  if (highestExtendedLeaf >= 0x80000001 && __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (edx & (1u << 31))) {
    identity.features |= CpuFeature3DNow;
  }
  // Leaf 4 exists only if the highest leaf is above 3. Its top six bits hold the core ids less
  // one: 3 gives 4 cores.
  if (identity.vendor == CpuVendorIntel && highestLeaf > 3) {
    __cpuid_count(4, 0, eax, ebx, ecx, edx);
    if (eax >> 26) {
      identity.coresPerPackage = (eax >> 26) + 1;
      identity.features |= CpuFeatureMultiCore;
    }
  }
  // For this vendor the count comes from an extended leaf, again stored less one: a low byte of 7
  // gives 8 cores.
  if (identity.vendor == CpuVendorAmd && highestExtendedLeaf >= 0x80000008 &&
      __get_cpuid(0x80000008, &eax, &ebx, &ecx, &edx) && (ecx & 0xFF) != 0) {
    identity.coresPerPackage = (ecx & 0xFF) + 1;
    identity.features |= CpuFeatureMultiCore;
  }
#endif
  return identity;
}

// Runs the identification on first use and shares the result; C++ makes this initialisation safe
// between threads.
const CpuIdentity& Cpu() {
  static const CpuIdentity identity = IdentifyCpu();
  return identity;
}

const Platform::ProcessorTopology& HostTopology() {
  static const Platform::ProcessorTopology topology = Platform::ReadProcessorTopology();
  return topology;
}

std::uint64_t MeasureTimeStampCounter() {
#ifdef KESTRUNE_X86
  // __rdtsc needs the counter, so the feature flag is checked before it is executed.
  if (!(Cpu().features & CpuFeatureTimeStampCounter)) return 0;
  constexpr std::uint64_t MeasuredNanoseconds = 100000000;
  std::uint64_t start = Time::GetMicroseconds() * 1000;
  std::uint64_t counterStart = __rdtsc();
  std::uint64_t elapsed;
  // Spins instead of sleeping until 100 ms have passed, and keeps the real elapsed time for the
  // division below.
  do {
    elapsed = Time::GetMicroseconds() * 1000 - start;
  } while (elapsed < MeasuredNanoseconds);
  std::uint64_t counted = __rdtsc() - counterStart;
  return static_cast<std::uint64_t>(static_cast<double>(counted) * 1e9 / static_cast<double>(elapsed));
#else
  return 0;
#endif
}

// The program's path; empty when the host does not say.
std::string ReadProgramPath() {
  std::string path;
  // A failed read gives an empty string, whatever the platform call may have left in path.
  return Platform::ReadProgramPath(&path) ? path : std::string();
}

// Copies a whole text or fails; outputs are never cut.
bool CopyWhole(char* out, std::size_t size, const std::string& text) {
  if (out == nullptr || size < 1) return false;
  // Equal length fails as well, since no byte would be left for the terminator.
  if (text.size() >= size) {
    out[0] = '\0';
    Debug::SetLastErrorCode(Debug::ErrorBufferTooSmall);
    return false;
  }
  String::Copy(out, text.c_str(), size);
  return true;
}

}  // namespace

std::uint32_t DetectCpu() { return Cpu().features; }

// CPUID describes one package only, so it is the fallback for when the host's topology is unknown.
std::uint32_t GetProcessorCoreCount() { return HostTopology().known ? HostTopology().cores : Cpu().coresPerPackage; }

std::uint32_t GetLogicalProcessorCount() { return std::max(OnlineProcessors(), HostTopology().logicalProcessors); }

// Limits the logical processors to those the process may run on: 4 allowed of 16 gives 4. The
// allowed count is read once, so a later change of affinity is not seen.
std::uint32_t GetAvailableProcessorCount() {
  static const std::uint32_t allowed = Platform::AffinityProcessorCount();
  return std::min(allowed, GetLogicalProcessorCount());
}

bool GetCpuInfo(CpuInfo& info) {
  info = CpuInfo{Cpu().vendor, Cpu().features, GetProcessorCoreCount(), GetLogicalProcessorCount()};
  return true;
}

std::uint64_t GetCpuSpeed() {
  // A stated frequency of 0 means unknown and leads to the measurement, which makes the first call
  // take about 100 ms.
  static const std::uint64_t speed = [] {
    std::uint64_t stated = Platform::StatedMaximumFrequency();
    return stated != 0 ? stated : MeasureTimeStampCounter();
  }();
  return speed;
}

std::uint64_t GetPhysicalMemory() { return Platform::PhysicalMemoryBytes(); }

bool GetProgramPath(char* out, std::size_t size) {
  if (out == nullptr || size < 1) return false;
  std::string path = ReadProgramPath();
  return !path.empty() && CopyWhole(out, size, path);
}

bool GetCommonAppDataPath(char* out, std::size_t size) {
  // Checked before the prefix is looked up, so a buffer that is too small records no prefix error.
  if (out == nullptr || size < CommonAppDataMinimumSize) return false;
  std::string prefix;
  if (!GetInstallerPrefix(prefix)) return false;
  return CopyWhole(out, size, prefix + "/" + std::string(SystemDriveFolder) + "/ProgramData");
}

void GetComputerName(char (&out)[ComputerNameSize]) {
  std::string name;
  // The name is cut to the buffer if it is too long, unlike the paths, which fail instead. Without
  // a name the text is "<unknown>".
  String::Copy(out, Platform::ReadHostName(&name) ? name.c_str() : "<unknown>", ComputerNameSize);
}

bool GetInstallerPrefix(std::string& prefix) {
  // Starts as an empty text so that the %s below has a valid string even if the platform gives no
  // reason.
  const char* whyNot = "";
  if (Platform::FindInstallerPrefix(&prefix, &whyNot)) return true;
  return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem, "GetInstallerPrefix - %s", whyNot);
}

// Handles failure as GetInstallerPrefix does: the platform's reason goes into the error, under
// this function's own name.
bool MakeInstallerPrefixAbsolute() {
  const char* whyNot = "";
  if (Platform::MakeInstallerPrefixSettingAbsolute(&whyNot)) return true;
  return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem, "MakeInstallerPrefixAbsolute - %s",
                     whyNot);
}

}  // namespace Kestrune::System

namespace Kestrune::File {

bool GetProgramDirectory(char* out, std::size_t size) {
  std::string path = System::ReadProgramPath();
  if (path.empty()) return false;
  // Keeps what stands before the file name; the pointer difference is the length of that part.
  path.resize(static_cast<std::size_t>(GetFileName(path.c_str()) - path.c_str()));
  return System::CopyWhole(out, size, path);
}

}  // namespace Kestrune::File
