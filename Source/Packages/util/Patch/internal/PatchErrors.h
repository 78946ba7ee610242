// How the patch package reports failures: the calling thread's last error code plus an error record of
// the archive facility whose text names the function. Internal to the package.
#pragma once

#include <cstdint>

namespace Kestrune::Patch::Detail {

enum PatchError : std::int32_t {
  PatchErrorNotEnoughMemory = 8,
  PatchErrorFileInvalid = 1006,  // patch data that is malformed or cannot be applied
};

// Sets the last error code to `err`, pushes a record with the formatted text and returns false, so a
// failing path can end with `return PatchFailure(...)`.
bool PatchFailure(std::int32_t err, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Kestrune::Patch::Detail
