// Record files of the stand-ins that keep what the installer asked of the machine (the firewall's
// authorised programs, the game library): one record a line, its fields separated by tabs, in a file of
// the installer prefix. A change reads, edits and replaces the whole file under its lock, so another
// process sees the old or the new list, never a part of one.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrune::Platform {

using Record = std::vector<std::string>;

// A field may hold any text but a tab or a line end (which would split the record).
bool IsRecordField(std::string_view text);

// The records of <prefix>/<fileName>; none when the file is missing. False (with an error record) when
// there is no prefix or the file could not be read.
bool ReadRecordFile(std::string_view fileName, std::vector<Record>* records);

// Reads the records under the file's lock and hands them to `change`; when it returns true, the file is
// replaced by the changed records (a missing file stays missing when no record is left). False when the
// file could not be read or replaced, or `change` returned false (then the file stays as it was).
bool ChangeRecordFile(std::string_view fileName, const std::function<bool(std::vector<Record>&)>& change);

}  // namespace Kestrune::Platform
