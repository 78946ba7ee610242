// The minidump of a crash: the documented minidump file format ("MDMP") that debuggers and crash
// tools read, written beside the text report. It holds the header and its stream directory, the system
// information, the exception record (the signal as the exception code, its code as the flags, the
// faulting instruction as the address), the faulting thread with its processor context and the memory
// of its stack from the stack pointer up (also the dump's one memory range), the list of loaded modules
// with their names, the process id, and an empty list of memory regions.
//
// Like the text report it is written from inside the crash handler: WriteMiniDump allocates nothing,
// takes no lock and hands the bytes, in file order, to an ILogWriter whose calls must be just as safe.
//
// Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Source/System/CrashReport/CrashReport.h"

namespace Kestrune::Debug {

// The processor context of the x86-64 minidump format: 1232 bytes, registers at their documented
// offsets.
constexpr std::size_t MiniDumpContextSize = 1232;
struct MiniDumpRegisters {
  std::uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  std::uint64_t rip;
  std::uint32_t eflags;
  std::uint16_t cs, fs, gs;
};
// Fills `context` (MiniDumpContextSize bytes) with the registers, marked as the control, integer and
// segment registers of an x86-64 context.
void FillMiniDumpContext(const MiniDumpRegisters& registers, std::uint8_t* context);

// Values of the system information stream for this host.
constexpr std::uint16_t MiniDumpArchitectureAmd64 = 9;
constexpr std::uint32_t MiniDumpPlatformLinux = 0x8201;

struct MiniDumpFacts {
  std::uint32_t timeDateStamp;  // seconds since 1970, UTC
  std::uint32_t processId;
  // System information.
  std::uint16_t processorArchitecture;
  std::uint8_t processorCount;
  std::uint32_t platformId;
  std::uint32_t majorVersion, minorVersion, buildNumber;
  // The exception and the thread it happened on.
  std::uint32_t threadId;
  std::uint32_t exceptionCode;   // the signal
  std::uint32_t exceptionFlags;  // its code
  std::uint64_t exceptionAddress;
  std::uint64_t faultAddress;   // the memory the fault referenced, 0 when none
  std::uint32_t faultAccess;    // how: 0 read, 1 write, 8 execute
  const std::uint8_t* context;  // MiniDumpContextSize bytes
  std::uint64_t stackStart;     // address of the first stack byte kept (the stack pointer)
  const std::uint8_t* stack;
  std::uint32_t stackSize;
  // Loaded modules.
  const CrashModule* modules;
  std::size_t moduleCount;
};

// Writes the whole minidump of `facts` through `out`. Module paths are UTF-8 and written as the
// format's UTF-16 strings. Safe in a signal handler.
void WriteMiniDump(const MiniDumpFacts& facts, ILogWriter& out);

// The dump's file name inside the errors folder: "<base name> Crash.dmp" (cut to fit).
void FormatMiniDumpFileName(CrashText& out, const CrashState& state);

}  // namespace Kestrune::Debug
