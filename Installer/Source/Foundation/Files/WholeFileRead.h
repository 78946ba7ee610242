// Reading a whole file through the archive store, shared by the installer's file readers: all of the
// bytes asked for, or a failure. The store's own read succeeds when a file ends early and only notes the
// short count; a reader that took that as success would use stale bytes behind the count as file data.
//
// Thread safety: as the archive store's read (one handle on one thread at a time).
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

// Reads `count` bytes at the handle's position into `buffer`. True only when all of them arrived; a
// short read is false with the last error code TFILE_ERROR_SHORT_READ (38), a failed read false with
// the store's code. Either way the position has moved by the bytes that did arrive.
bool ReadExactly(HTFILE* handle, void* buffer, std::uint32_t count);

// "{NotEnoughMemoryFor%dBytesOf%s}", code 108: no buffer for a file of `size` bytes.
InstallerStatus OutOfMemoryStatus(std::uint32_t size, const std::string& name);

// Gives `buffer` the capacity `size` and fills it with read(size, data), a reader's status-returning
// read. When the buffer cannot be had or the read fails, the status is an error and the buffer is
// emptied (capacity 0). `name` names the file in the out-of-memory message.
template <typename ReadFunction>
InstallerStatus ReadIntoBuffer(std::uint32_t size, Kestrune::String::DynamicBuffer& buffer, const std::string& name,
                               ReadFunction read) {
  InstallerStatus status;
  if (!buffer.SetCapacity(size)) {
    status = OutOfMemoryStatus(size, name);
  } else {
    status = read(size, buffer.Data());
  }
  if (status.IsError()) buffer.SetCapacity(0);
  return status;
}

}  // namespace Kestrune::Installer
