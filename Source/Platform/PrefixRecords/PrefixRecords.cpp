/*
 * Keeps lists of records as text, one line each with tabs between the fields. Reading turns the
 * whole file into vectors of fields; a change does the same under the file's lock, lets a callback
 * edit the vectors, and writes them all back. The new text is complete and checked before the file
 * is touched, so a refused change leaves the old one.
 */
#include "Source/Platform/PrefixRecords/PrefixRecords.h"

#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Platform {
namespace {

std::vector<Record> ParseRecords(std::string_view text) {
  std::vector<Record> records;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(0, end);
    // A last line without its end has no '\n' to skip, and removing one character more would run
    // past the text.
    text.remove_prefix(end == text.size() ? end : end + 1);
    if (line.empty()) continue;
    Record record;
    // Each tab starts another field, even an empty one: "one\t\tx" gives "one", "" and "x", and
    // "a\t" gives "a" and "".
    for (;;) {
      const std::size_t tab = line.find('\t');
      record.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The records of the file; *missing tells whether there was none.
bool ReadRecords(const std::string& path, std::vector<Record>* records, bool* missing = nullptr) {
  std::string text;
  const ReadResult read = ReadWholeFile(path, &text);
  // Returns before *records is assigned, so a failed read leaves the caller's records as they
  // were.
  if (read == ReadResult::Failed) return false;
  if (missing != nullptr) *missing = read == ReadResult::Missing;
  *records = ParseRecords(text);
  return true;
}

}  // namespace

bool IsRecordField(std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; }

bool ReadRecordFile(std::string_view fileName, std::vector<Record>* records) {
  std::string path;
  return GetPrefixFilePath(fileName, &path) && ReadRecords(path, records);
}

bool ChangeRecordFile(std::string_view fileName, const std::function<bool(std::vector<Record>&)>& change) {
  std::string path;
  if (!GetPrefixFilePath(fileName, &path)) return false;
  FileLock lock(path);
  std::vector<Record> records;
  bool missing = false;
  // The order matters: records read before the lock is held could be out of date, and writing them
  // back would undo another process's change.
  if (!lock.IsHeld() || !ReadRecords(path, &records, &missing) || !change(records)) return false;
  // A change that leaves no record where there was no file makes none.
  if (missing && records.empty()) return true;
  // An existing file that loses its last record is replaced by an empty one, not deleted.
  std::string text;
  for (const Record& record : records) {
    for (std::size_t field = 0; field < record.size(); ++field) {
      if (!IsRecordField(record[field])) {
        return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem,
                           "ChangeRecordFile - a field holding a tab or line end");
      }
      if (field != 0) text.push_back('\t');
      text += record[field];
    }
    text.push_back('\n');
  }
  // The lock object lives until the return, as ReplaceFile requires.
  return ReplaceFile(path, text);
}

}  // namespace Kestrune::Platform
