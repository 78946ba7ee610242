// Error records: how core and archive code report failures. A failing call returns false (or 0), sets
// the calling thread's last error code and usually pushes an ErrorRecord whose message names the class
// and method ("Win32 Open - %s"). Every thread has its own state; nothing here is shared between threads
// except the process-wide recording switch.
#pragma once

#include <cstdint>
#include <vector>

#include "Source/System/Debug/ErrorCodes.h"

namespace Kestrune::Debug {

// Reporting areas.
enum Facility : std::int32_t {
  FacilityGeneral = 0,  // threads, processes, tables and the other core modules
  FacilityFileSystem = 1,
  FacilityArchive = 4,   // the archive store and compression
  FacilityStorage = 20,  // streaming storage and manifests
  FacilityDownload = 21,
};

// At most this many records stay on a chain; older ones are dropped.
constexpr int MaxErrorRecords = 16;
// Longest full text kept (the rest is cut).
constexpr int MaxErrorText = 4095;

struct ErrorRecord {
  ErrorRecord* next;      // the next older record
  std::int32_t index;     // 0 for a chain's first record, then one more than the newest before it
  char* fullText;         // "[%d] err=%d text=%s\n%s": this record followed by the whole older chain
  char* message;          // the caller's message, empty when none was given
  std::int32_t err;       // error number of the failing operation
  std::int32_t facility;  // Facility
};

struct ThreadErrorState {
  std::int32_t lastErrorCode;
  ErrorRecord* chain;  // newest first
};

// The calling thread's state, created on first use and freed when the thread ends; null when it could
// not be allocated.
ThreadErrorState* GetThreadErrorState();

void SetLastErrorCode(std::int32_t code);
// ErrorNone until something set it on this thread.
std::int32_t GetLastErrorCode();

// Adds a record in front of `head` and returns the head. The head record keeps its address: it takes
// the new contents and its old contents move to a new record behind it. A chain keeps at most
// MaxErrorRecords records. Returns null (chain untouched) when recording is off or memory ran out.
ErrorRecord* CreateErrorRecord(ErrorRecord* head, std::int32_t err, const char* message, std::int32_t facility);

// Pushes a record on the calling thread's chain. Does not touch the last error code: callers set it
// themselves, normally just before.
void PushError(const char* message, std::int32_t err, std::int32_t facility);

// printf-style convenience: formats the message, then PushError.
void PushErrorFormat(std::int32_t err, std::int32_t facility, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The one way a failing call reports: sets the calling thread's last error code to `code` (an ErrorCode,
// or a package's own code such as a TFILE_ERROR_), pushes a record of `facility` with the formatted text
// and returns false, so a failing path ends with `return Fail(...)`.
bool Fail(std::int32_t code, std::int32_t facility, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Drops a call's success flag on purpose; `why` says at the call why a failure there loses nothing
// (it is read there, not here). The calls whose results must not be dropped unseen are [[nodiscard]].
inline void IgnoreFailure(bool succeeded, const char* why) {
  static_cast<void>(succeeded);
  static_cast<void>(why);
}

// The calling thread's newest record, or null.
ErrorRecord* GetErrorChain();
// Replaces the calling thread's chain, freeing the old one unless it is the same chain.
void SetErrorChain(ErrorRecord* head);
// Frees every record of a chain with its texts.
void FreeErrorChain(ErrorRecord* head);

// Switches recording on or off for the whole process (on at load).
void SetErrorRecording(bool on);

// True when some record of the chain says the file system failed to open a file (ErrorOpenFailed from
// FacilityFileSystem).
bool HasOpenFailureError(const ErrorRecord* head);

// Calls visit(record, argument) for every record of the chain, newest first, whose facility equals
// `facility`; true when at least one matched.
using ErrorRecordVisitor = void (*)(ErrorRecord* record, void* argument);
bool ForEachErrorWithFacility(ErrorRecord* head, std::int32_t facility, ErrorRecordVisitor visit, void* argument);

// Appends every record of the chain whose facility equals `facility` to `records` (the chain keeps
// owning them), newest first. True when at least one was appended; false for a null head or no match.
bool CollectErrorsWithCode(ErrorRecord* head, std::int32_t facility, std::vector<ErrorRecord*>* records);

}  // namespace Kestrune::Debug
