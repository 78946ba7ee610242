// What the core knows about the machine and the running program: processor vendor, features and
// counts, clock speed, physical memory, the program's own path, the all-users data folder and the
// computer name; and the installer prefix, the one host folder that stands in for the Windows side
// of the machine (drive C: and the other stand-in state live under it).
//
// Every function may be called from any thread. Processor facts are gathered by the first call that
// needs them and the clock speed is measured once; later calls return the stored results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kestrune::System {

enum CpuVendor : std::uint32_t { CpuVendorOther = 0, CpuVendorIntel = 1, CpuVendorAmd = 2 };

// Feature bits of DetectCpu.
enum CpuFeature : std::uint32_t {
  CpuFeatureTimeStampCounter = 0x1,
  CpuFeatureMmx = 0x2,
  CpuFeatureSse = 0x4,
  CpuFeature3DNow = 0x8,
  CpuFeatureSse2 = 0x10,  // reported for Intel and AMD only
  CpuFeatureMultiCore = 0x40,
};

struct CpuInfo {
  std::uint32_t vendor;    // CpuVendor
  std::uint32_t features;  // CpuFeature bits
  std::uint32_t cores;
  std::uint32_t logicalProcessors;
};

// The feature bits from the processor's identification (none on a processor without it).
std::uint32_t DetectCpu();
// Physical cores; the processor identification's count when the host's processor list has no core
// topology.
std::uint32_t GetProcessorCoreCount();
// Processors the host runs threads on, at least 1.
std::uint32_t GetLogicalProcessorCount();
// Processors this process may run on, at least 1: its affinity mask, at most the logical processors. The
// worker pools are sized from it, so a program started on a few processors starts no idle threads.
std::uint32_t GetAvailableProcessorCount();
// Fills all four fields; true.
bool GetCpuInfo(CpuInfo& info);
// Hz: the processor's maximum frequency when the host states it, else the time-stamp counter measured
// over 100 ms (once per process; 0 when neither is available).
std::uint64_t GetCpuSpeed();
// Bytes of physical memory; 0 when the host does not say.
std::uint64_t GetPhysicalMemory();

// The running executable's path. False for a null buffer, a size below 1, or a path that does not fit
// (never cut; last error code ErrorBufferTooSmall).
bool GetProgramPath(char* out, std::size_t size);

// The all-users application-data folder: <prefix>/drive_c/ProgramData (not created here). Needs a size
// of at least 260; false for a smaller buffer or when there is no prefix.
constexpr std::size_t CommonAppDataMinimumSize = 260;
bool GetCommonAppDataPath(char* out, std::size_t size);

// The host name, or "<unknown>".
constexpr std::size_t ComputerNameSize = 256;
void GetComputerName(char (&out)[ComputerNameSize]);

// The installer prefix, without a trailing '/': the setting INSTALLER_PREFIX when it is set and not
// empty, else $XDG_DATA_HOME/kestrune-installer, else $HOME/.local/share/kestrune-installer. Each
// must be an absolute path; a relative XDG_DATA_HOME is ignored (as XDG says), while a relative
// INSTALLER_PREFIX or the lack of any absolute folder is an error: false, last error code
// ErrorInvalidParameter and an ErrorRecord, since guessing another folder would put state elsewhere.
constexpr std::string_view InstallerPrefixSetting = "INSTALLER_PREFIX";
bool GetInstallerPrefix(std::string& prefix);
// Run once at the start of a program that changes its working directory, before it does and before
// other threads run: a relative INSTALLER_PREFIX is taken against the working directory and made the
// absolute setting for the rest of the process (and the programs it starts). False, with last error
// code ErrorInvalidParameter and an ErrorRecord, when that cannot be done.
bool MakeInstallerPrefixAbsolute();
// The folder under the prefix that is drive C:.
constexpr std::string_view SystemDriveFolder = "drive_c";

}  // namespace Kestrune::System

namespace Kestrune::File {

// The folder part of the program's path, with its final separator. False when the path is not
// available or does not fit.
bool GetProgramDirectory(char* out, std::size_t size);

}  // namespace Kestrune::File
