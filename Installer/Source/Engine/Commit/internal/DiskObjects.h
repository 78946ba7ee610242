// How the commit and the recovery of an interrupted commit look at objects on disk and change them.
//
// One rule for symbolic links holds everywhere: a link is an object of its own. A path that leads
// through a link to a folder reaches the folder's contents, but the link itself is moved and deleted as
// the link, never as what it points to, and is never descended into, so no deletion ever reaches what
// a link points to.
//
// Moves and deletions are retried for a budget that grows with the data the run has processed; every
// failed try and the final failure are written to the installation log.
//
// All functions are reentrant. The two process-wide budgets are computed by the first caller and kept.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/Commit/LogLineSink.h"

namespace Kestrune::Installer {

// What a path names on disk.
struct DiskObject {
  std::uint32_t kind = 0;  // Kestrune::File::FileType of what the path leads to: 0 nothing, 1 file, 2 folder
  bool readOnly = false;   // the file's read-only attribute; never set for a link, which has none of its own
  bool link = false;       // the path names a symbolic link (kind says what it leads to; a dangling one is a file)
};

// Asks the file-system stack once. Any failure reads as nothing there.
DiskObject ProbeObject(const std::string& path);

// One deletion of what the path names: a link or a file is deleted, a folder removed (it must be empty).
bool DeleteObject(const std::string& path);

// The retry budget in milliseconds that `processedBytes` allow: 0.00006 ms a byte, at least
// MinimumRetryBudget and at most MaximumRetryBudget (1 GiB gives about 64 seconds).
constexpr std::uint32_t MinimumRetryBudget = 5000;
constexpr std::uint32_t MaximumRetryBudget = 300000;
std::uint32_t RetryBudgetFor(std::uint64_t processedBytes);
// The budgets of the process for moves and for deletions: RetryBudgetFor the bytes passed on the first
// call, kept for every later call.
std::uint32_t GetMoveRetryBudget(std::uint64_t processedBytes);
std::uint32_t GetDeleteRetryBudget(std::uint64_t processedBytes);

// What the caller of a move knows of its names.
struct MoveNames {
  // Both names were made by the install in a folder it made, where no other case of them can be: the
  // move takes them as written (HostFile::OpenNamedAsWritten) instead of looking them up ignoring case.
  bool asWritten = false;
  // Nothing was at `to` when the caller looked: something there after a failed first try fails the move
  // at once, as no try can succeed (a move never replaces).
  bool toFree = false;
};

// Moves `from` to `to` (never replacing `to`). False, without a log line, when either path is empty,
// or when the first try fails and nothing is at `from` (or, with `names.toFree`, something is at
// `to`). Otherwise the move is tried up to 50 times, waiting 100, 200, ... milliseconds between tries,
// until it succeeds, the time since the first try exceeds `budget` milliseconds (tested only after a
// failure, so the first try is always made) or nothing is at `from` any more. Each failure is logged
// ("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)"), the last one as
// "Failed to move %s to %s.  (%d attempt(s) in %dms)".
bool MoveWithRetry(const std::string& from, const std::string& to, std::uint32_t budget, LogLineSink& log,
                   MoveNames names = {});
// DeleteObject with the retries of MoveWithRetry; false at once when the path is empty or names
// nothing (a missing object counts as a failed deletion). Lines: "Error deleting %s.  Will retry.  (%d
// attempt(s) in %dms)" and "Failed to delete %s.  (%d attempt(s) in %dms)".
bool DeleteWithRetry(const std::string& path, std::uint32_t budget, LogLineSink& log);

}  // namespace Kestrune::Installer
