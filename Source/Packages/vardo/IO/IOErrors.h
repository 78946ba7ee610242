// How the IO stack reports failures: the calling thread's last error code plus an error record of the
// archive facility, whose text names the class and method. Internal to the IO module.
#pragma once

#include <cstdint>

namespace System_Vardo {

// Error numbers the IO stack sets.
enum IOError : std::int32_t {
  IOErrorNotEnoughMemory = 8,
  IOErrorShortRead = 38,
  IOErrorNotSupported = 50,
  IOErrorInvalidParameter = 87,
  IOErrorBadData = 104,  // stored bytes or tables that cannot be read or do not check out
  IOErrorFileInvalid = 1006,  // a sector or table that does not decode
};

// Sets the last error code to `err`, pushes a record with the formatted text and returns false, so a
// failing path can end with `return IOFailure(...)`.
bool IOFailure(std::int32_t err, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace System_Vardo
