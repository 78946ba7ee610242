// The core's last error codes: what GetLastErrorCode() holds after a core call failed. The values are
// the Windows error numbers, so codes read from older logs and data keep their meaning. Each number has
// one name and one meaning, here and among the archive store's codes (TFile.h), which share the thread's
// last error code: a number both use means the same in both.
#pragma once

#include <cstdint>

namespace Kestrune::Debug {

enum ErrorCode : std::int32_t {
  ErrorNone = 0,                 // nothing failed (yet) on this thread
  ErrorNotFound = 2,             // a file, program, source, registry key or value that is not there; Copy's
                                 // source did not open
  ErrorPathNotFound = 3,         // a drive that is not in the drive table
  ErrorOpenFailed = 4,           // Open or Reopen failed; Copy could not open its destination
  ErrorAccessDenied = 5,         // refused: a read past the end, a shared folder open to other users
  ErrorWriteFailed = 29,         // a write failed (the write fault; 6 is the archive store's invalid handle)
  ErrorEndOfFile = 7,            // a read started exactly at the end of the file (the read still succeeds)
  ErrorNotEnoughMemory = 8,      // an allocation failed
  ErrorUnsupported = 9,          // an operation the layer does not serve
  ErrorDiskFull = 11,            // SetPosition or SetSize ran out of space
  ErrorReadFailed = 30,          // a read failed, or started beyond the end of the file
  ErrorFailed = 31,              // closed handle, missing argument, path that does not fit, failed query or change
  ErrorSharingViolation = 32,    // another process holds a lock on the file (a locking open waited, then gave up)
  ErrorHandleEndOfFile = 38,     // fewer bytes than asked were there to read
  ErrorCannotMake = 82,          // a folder could not be made, or the temporary folder is unknown
  ErrorInvalidParameter = 87,    // a null, empty or malformed argument; a date that does not exist
  ErrorBufferTooSmall = 122,     // the result does not fit the caller's buffer (results are never cut)
  ErrorBadPathName = 161,        // a registry key path with an empty component or a leading separator
  ErrorBusy = 170,               // every worker of a full pool is busy (offer the work again later)
  ErrorAlreadyExists = 183,      // every name tried for a new object was taken
  ErrorMoreData = 234,           // a registry value does not fit the caller's buffer; the size needed is given
  ErrorNoMoreItems = 259,        // an enumeration index past the last key or value
  ErrorBadDatabase = 1009,       // a registry hive file that cannot be read as a hive (it is left as it is)
  ErrorCantOpen = 1011,          // a registry key that could not be opened (or no hive was tried)
  ErrorCantRead = 1012,          // a registry hive file could not be read
  ErrorCantWrite = 1013,         // a registry hive file could not be written
  ErrorKeyDeleted = 1018,        // the key was deleted after it was opened
  ErrorWouldDeadlock = 1131,     // the wait could never end (a thread waiting for itself)
  ErrorTryAgain = 1450,          // the system lacked a resource for the moment (a thread could not start)
  ErrorDatatypeMismatch = 1629,  // a registry value of another type than the one asked for
};

}  // namespace Kestrune::Debug
