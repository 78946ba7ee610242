// The facts about the machine and the running program that only the operating system knows: processor
// counts and frequency, physical memory, the program's own path, the host name, and where the installer
// prefix is by the host's rules. SystemInfo.h builds on these; Source/Platform/Time defines them for the
// host. (The processor's own identification, CPUID, is read by SystemInfo itself.)
//
// Thread safety: every function may be called from any thread; each reads the host afresh.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::System::Platform {

// Processors that run threads now, at least 1.
std::uint32_t OnlineProcessorCount();
// Processors this process may run its threads on (its affinity mask, as `taskset` sets it), at least 1;
// the online count when the host does not say.
std::uint32_t AffinityProcessorCount();

// What the host's processor list says: the processors it lists, and the distinct cores among them
// when it tells which core each processor belongs to (known is false when it does not).
struct ProcessorTopology {
  bool known = false;
  std::uint32_t cores = 0;
  std::uint32_t logicalProcessors = 0;
};
ProcessorTopology ReadProcessorTopology();

// The processor's maximum frequency in Hz as the host states it (its frequency scaling's maximum, else
// the clock the kernel states for the first processor); 0 when it states none.
std::uint64_t StatedMaximumFrequency();
// Bytes of physical memory; 0 when the host does not say.
std::uint64_t PhysicalMemoryBytes();

// The running executable's full path, however long. False (path untouched) when the host does not say.
bool ReadProgramPath(std::string* path);
// The machine's host name. False (name untouched) when it has none or cannot be read.
bool ReadHostName(std::string* name);

// The installer prefix by the host's rules (SystemInfo.h, GetInstallerPrefix, says which), without a
// trailing separator. False when the rules give none, with a short reason (a literal) in *whyNot.
bool FindInstallerPrefix(std::string* prefix, const char** whyNot);
// Makes a relative INSTALLER_PREFIX setting absolute against the current working directory and stores
// it back as the setting. True when the setting is absolute now or was not given; false, the setting
// untouched, with a short reason (a literal) in *whyNot. REQUIRES: no other thread reads the
// environment meanwhile.
bool MakeInstallerPrefixSettingAbsolute(const char** whyNot);

}  // namespace Kestrune::System::Platform
