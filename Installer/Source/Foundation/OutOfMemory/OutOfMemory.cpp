#include "Installer/Source/Foundation/OutOfMemory/OutOfMemory.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace Kestrune::Installer {

namespace {

int stopStatus = 1;
std::terminate_handler previousHandler = nullptr;

// Memory is short: nothing here allocates. The process ends at once, as other threads may still be
// using what an orderly exit would tear down.
[[noreturn]] void StopForOutOfMemory(const std::bad_alloc& failure) {
  std::fprintf(stderr,
               "installer: out of memory (%s); the run stopped. Close other programs or free memory, then run "
               "the installer again.\n",
               failure.what());
  std::fflush(stderr);
  std::_Exit(stopStatus);
}

// Reached by an exception that leaves a thread's function; any other than bad_alloc goes on as before.
[[noreturn]] void TerminateHandler() {
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::bad_alloc& failure) {
      StopForOutOfMemory(failure);
    } catch (...) {
    }
  }
  if (previousHandler != nullptr) previousHandler();
  std::abort();
}

}  // namespace

int RunStoppingOnOutOfMemory(const std::function<int()>& run, int failedStatus) {
  stopStatus = failedStatus;
  previousHandler = std::set_terminate(&TerminateHandler);
  try {
    return run();
  } catch (const std::bad_alloc& failure) {
    StopForOutOfMemory(failure);
  }
}

}  // namespace Kestrune::Installer
