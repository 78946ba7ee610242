// Crashes on purpose for the crash handler tests: CrashHandlerTestChild <folder> <how>, where the
// report goes to <folder>/Errors and <how> is one of read-null, write, divide, illegal, abort,
// callback-faults (the report callback itself faults while the report is written) and allocator-locked
// (it aborts holding the allocator stack's lock, which the report's writer then waits for).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Source/Platform/CrashHandler/internal/CrashHandler.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace {

// Opaque to the compiler, so the faults below are real instructions, not assumed undefined behaviour.
volatile std::uintptr_t nullAddress = 0;
volatile std::uintptr_t lowAddress = 16;
volatile int zero = 0;

__attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) int ReadNull() {
  return *reinterpret_cast<volatile int*>(nullAddress);
}

__attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) void WriteLow() {
  *reinterpret_cast<volatile int*>(lowAddress) = 1;
}

__attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) int Divide() { return 7 / zero; }

std::size_t FaultingCallback(char*, std::size_t) { return static_cast<std::size_t>(ReadNull()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || chdir(argv[1]) != 0) return 2;
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (!Kestrune::Platform::InstallCrashHandler(argv[1])) return 3;
  const char* how = argv[2];
  if (std::strcmp(how, "read-null") == 0) return ReadNull();
  if (std::strcmp(how, "write") == 0) WriteLow();
  if (std::strcmp(how, "divide") == 0) return Divide();
  if (std::strcmp(how, "illegal") == 0) __builtin_trap();
  if (std::strcmp(how, "abort") == 0) std::abort();
  if (std::strcmp(how, "allocator-locked") == 0) {
    Kestrune::Memory::ProcessAllocatorStack().Lock().lock();
    std::abort();
  }
  if (std::strcmp(how, "callback-faults") == 0) {
    Kestrune::Debug::SetCrashReportCallback(&FaultingCallback);
    std::abort();
  }
  return 4;
}
