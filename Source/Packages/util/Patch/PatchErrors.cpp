/*
 * Formats a printf-style message, cut off at MaxErrorText characters, sets the error code and
 * pushes a record, then returns false so that a failing function can return the call itself.
 */
#include "Source/Packages/util/Patch/internal/PatchErrors.h"

#include <cstdarg>
#include <cstdio>

#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Patch::Detail {

bool PatchFailure(std::int32_t err, const char* format, ...) {
  char message[Debug::MaxErrorText + 1];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  Debug::SetLastErrorCode(err);
  Debug::PushError(message, err, Debug::FacilityArchive);
  return false;
}

}  // namespace Kestrune::Patch::Detail
