// The host's crash handler: on a fault signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) it renders the
// text report of System/CrashReport/CrashReport.h in memory, has it saved to "<errors folder>/<program>
// Crash.txt" and then lets the signal end the process as it would have without the handler. The report
// holds the fault and, for memory faults, the access text, the registers of the faulting context, the
// crashing thread's frames (backtrace), memory around the fault address and the stack pointer, and the
// modules the dynamic linker has loaded. Beside it the handler writes "<program> Crash.dmp", a minidump
// of the fault (System/CrashReport/MiniDump.h) with the faulting thread's context and stack memory.
//
// Everything the handler needs (paths, user and computer names) is gathered when it is installed, so the
// handler itself only makes async-signal-safe calls. The report is saved through the file-system stack
// by a thread the installation starts, woken by the handler through a pipe; should that thread not
// manage within a few seconds (the fault may have left a lock of the allocator held), the handler writes
// the file itself. Both write under names of their own and rename the whole file into place, so a writer
// that resumes late never leaves a partial report. One report is written at a time: a second thread that
// faults meanwhile waits for the first to end the process. When the handler itself faults, it writes
// "exception-failed.txt" in the working folder instead and ends the process.
//
// Thread safety: install once, from the start-up thread, before other threads exist (the alternate
// signal stack, which lets a stack overflow be reported, belongs to the installing thread).
#pragma once

#include <cstddef>

#include "Source/System/CrashReport/CrashReport.h"

namespace Kestrune::Platform {

// Installs the handler; reports go to "Errors" in `programFolder` (null: the program's own folder).
// False when the program's facts or the signal actions could not be set up.
bool InstallCrashHandler(const char* programFolder = nullptr);

// Fills up to `capacity` entries with the modules the dynamic linker has loaded, the program first;
// returns how many. Safe in the crash handler.
std::size_t EnumerateModules(Debug::CrashModule* modules, std::size_t capacity);

}  // namespace Kestrune::Platform
