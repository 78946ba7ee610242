// The mode bits the host gives the files it makes: what the umask leaves of a program's 0755 and a
// document's 0644.
//
// Thread safety: reentrant; it reads the process's umask without changing it.
#pragma once

#include <sys/types.h>

namespace Kestrune::HostFile {

// The process's umask, read without setting it (umask() would change it for every thread at once for a
// moment); the common 022 where the system does not tell it.
mode_t ProcessUmask();

// 0755 less the umask: the mode of a program, and of a launcher the desktop starts.
inline mode_t ProgramMode() { return 0755 & ~ProcessUmask(); }

}  // namespace Kestrune::HostFile
