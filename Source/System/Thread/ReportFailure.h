// How the thread module reports a failed call (internal): the calling thread's last error code and an
// error record whose message names the class and method, e.g. "Thread CreateThread - %s".
#pragma once

#include <cstdint>

namespace Kestrune::Thread {

// Sets the last error code to `code`, pushes the formatted message and returns false.
bool ReportFailure(std::int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Kestrune::Thread
