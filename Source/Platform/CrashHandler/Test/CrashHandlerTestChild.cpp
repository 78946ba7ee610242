// Crashes on purpose for the crash handler tests: CrashHandlerTestChild <folder> <how>, where the
// report goes to <folder>/Errors and <how> is one of read-null, write, divide, illegal, abort,
// callback-faults (the report callback itself faults while the report is written) and allocator-locked
// (it aborts holding a lock of the allocator, which the report's writer then waits for).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// A layer on the process's allocator stack that stands for an allocator stopped inside a request: once
// the crashing thread holds `allocatorHeld`, every other thread's request waits for it, as for an
// allocator lock its holder never gives back.
std::mutex allocatorHeld;
std::atomic<bool> allocatorStopped{false};
thread_local bool holdsTheAllocator = false;

bool WaitForTheAllocator(Kestrune::Memory::AllocatorLayer* through, Kestrune::Memory::AllocatorRequest* request) {
  if (allocatorStopped.load() && !holdsTheAllocator) {
    const std::lock_guard waits(allocatorHeld);
  }
  return Kestrune::Layer::Forward(through, request);
}

constexpr Kestrune::Memory::AllocatorLayer StoppedAllocatorLayer{
    &StoppedAllocatorLayer,
    nullptr,
    {&WaitForTheAllocator, &WaitForTheAllocator, &WaitForTheAllocator, &WaitForTheAllocator, nullptr}};

std::size_t FaultingCallback(char*, std::size_t) { return static_cast<std::size_t>(ReadNull()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || chdir(argv[1]) != 0) return 2;
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const char* how = argv[2];
  // Pushed while this is the only thread.
  if (std::strcmp(how, "allocator-locked") == 0 &&
      Kestrune::Memory::PushAllocatorLayer(StoppedAllocatorLayer) == nullptr)
    return 5;
  if (!Kestrune::Platform::InstallCrashHandler(argv[1])) return 3;
  if (std::strcmp(how, "read-null") == 0) return ReadNull();
  if (std::strcmp(how, "write") == 0) WriteLow();
  if (std::strcmp(how, "divide") == 0) return Divide();
  if (std::strcmp(how, "illegal") == 0) __builtin_trap();
  if (std::strcmp(how, "abort") == 0) std::abort();
  if (std::strcmp(how, "allocator-locked") == 0) {
    holdsTheAllocator = true;
    allocatorHeld.lock();
    allocatorStopped = true;
    std::abort();
  }
  if (std::strcmp(how, "callback-faults") == 0) {
    Kestrune::Debug::SetCrashReportCallback(&FaultingCallback);
    std::abort();
  }
  return 4;
}
