/*
 * Compares the count the store delivered with the count asked for, and builds the error status for
 * a buffer that could not be had.
 */
#include "Installer/Source/Foundation/Files/WholeFileRead.h"

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

bool ReadExactly(HTFILE* handle, void* buffer, std::uint32_t count) {
  std::uint32_t delivered = 0;
  if (!TFileReadFile(handle, buffer, count, &delivered)) return false;
  if (delivered == count) return true;
  // Asking for 10 bytes with 8 left gets here with 8 delivered. The store's read succeeded, so the
  // error code must be set by hand.
  TFileSetLastError(TFILE_ERROR_SHORT_READ);
  return Debug::Fail(TFILE_ERROR_SHORT_READ, Debug::FacilityArchive, "ReadExactly - %u of %u bytes - %s", delivered,
                     count, handle != nullptr ? handle->GetName() : "");
}

InstallerStatus OutOfMemoryStatus(std::uint32_t size, const std::string& name) {
  return ErrorStatusWithDetail(FormatLocalized("{NotEnoughMemoryFor%dBytesOf%s} {ContactTechSupport}", size, name),
                               StatusDetail(StatusCodeFileNotOpened, ""));
}

}  // namespace Kestrune::Installer
