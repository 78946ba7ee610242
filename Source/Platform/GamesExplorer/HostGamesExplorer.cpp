/*
 * Keeps a game library as records in one text file and lets callers add a game, confirm that it is
 * there, and add or remove its tasks. Arguments are checked first, so a bad identifier or text is
 * refused before the file is touched. Changes then run as a callback inside ChangeRecordFile,
 * where the search and the edit work on the same list of records; UpdateGame only reads. The class
 * has no fields, so what one call leaves for the next is in the file.
 */
#include "Source/Platform/GamesExplorer/internal/HostGamesExplorer.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "Source/Platform/PrefixRecords/PrefixRecords.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/GamesExplorer/GameId.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Platform {
namespace {

using GamesExplorer::GameTask;
using GamesExplorer::TaskKind;

constexpr char GameRecord[] = "game";
constexpr char TaskRecord[] = "task";
// Positions in a task record, which must match the order AddTask writes. In a game record the same
// positions hold the definition program and the folder, so the record type is tested first.
enum TaskField { TaskFieldKind = 2, TaskFieldIndex = 3 };

const char* KindWord(TaskKind kind) { return kind == TaskKind::Play ? "play" : "support"; }

// The size test comes before the indexing, so an empty or one-field record matches nothing instead
// of being read past its end.
bool IsRecordOf(const Record& record, const char* type, const char* gameId) {
  return record.size() >= 2 && record[0] == type && record[1] == gameId;
}

// Identifiers in another form would make a second entry for one game.
bool RequireCanonical(const char* what, const char* gameId) {
  std::string canonical;
  // Being convertible is not enough: the text must already equal its canonical form. Null is
  // tested first because neither the conversion nor the comparison may see it.
  if (gameId != nullptr && GamesExplorer::CanonicalGameId(gameId, &canonical) && canonical == gameId) return true;
  return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem, "%s - %s is no game identifier", what,
                     gameId != nullptr ? gameId : "(null)");
}

// Such texts are refused, not escaped: a tab inside a name would shift every field after it.
bool RequireFields(const char* what, std::initializer_list<const std::string*> fields) {
  for (const std::string* field : fields) {
    if (!IsRecordField(*field)) {
      return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem,
                         "%s - a text holding a tab or line end", what);
    }
  }
  return true;
}

// Only game records count; tasks stored under an identifier do not make it a game.
bool HasGame(const std::vector<Record>& records, const char* gameId) {
  return std::any_of(records.begin(), records.end(),
                     [gameId](const Record& record) { return IsRecordOf(record, GameRecord, gameId); });
}

}  // namespace

bool HostGamesExplorer::AddGame(const char* gameId, const char* definitionProgram, const char* installFolder) {
  // A std::string cannot be built from null, so a missing text becomes an empty field and the
  // record keeps its four fields.
  const std::string definition = definitionProgram != nullptr ? definitionProgram : "";
  const std::string folder = installFolder != nullptr ? installFolder : "";
  if (!RequireCanonical("AddGame", gameId) || !RequireFields("AddGame", {&definition, &folder})) return false;
  return ChangeRecordFile(GameLibraryFile, [&](std::vector<Record>& records) {
    // Tested inside the callback, so no other change can add the same game between the search and
    // the append.
    if (HasGame(records, gameId)) {
      return Debug::Fail(Debug::ErrorAlreadyExists, Debug::FacilityFileSystem, "AddGame - %s is in the library",
                         gameId);
    }
    records.push_back({GameRecord, gameId, definition, folder});
    return true;
  });
}

bool HostGamesExplorer::UpdateGame(const char* gameId) {
  if (!RequireCanonical("UpdateGame", gameId)) return false;
  std::vector<Record> records;
  if (!ReadRecordFile(GameLibraryFile, &records)) return false;
  if (!HasGame(records, gameId)) {
    return Debug::Fail(Debug::ErrorNotFound, Debug::FacilityFileSystem, "UpdateGame - %s is not in the library",
                       gameId);
  }
  return true;  // the definition is read where the library shows the game; nothing is kept of it here
}

bool HostGamesExplorer::RemoveTasks(const char* gameId) {
  if (!RequireCanonical("RemoveTasks", gameId)) return false;
  return ChangeRecordFile(GameLibraryFile, [gameId](std::vector<Record>& records) {
    // Finding no task is a success too, and the game's own record stays.
    std::erase_if(records, [gameId](const Record& record) { return IsRecordOf(record, TaskRecord, gameId); });
    return true;
  });
}

bool HostGamesExplorer::AddTask(const char* gameId, const GameTask& task, std::uint32_t* index) {
  if (!RequireCanonical("AddTask", gameId) ||
      !RequireFields("AddTask", {&task.name, &task.target, &task.arguments, &task.workingFolder})) {
    return false;
  }
  return ChangeRecordFile(GameLibraryFile, [&](std::vector<Record>& records) {
    // Takes the lowest index free for this game and kind, compared as text. With play 0 and play 1
    // stored, the next play task gets 2, while the first support task gets 0.
    std::uint32_t free = 0;
    auto taken = [&](std::uint32_t candidate) {
      return std::any_of(records.begin(), records.end(), [&](const Record& record) {
        return IsRecordOf(record, TaskRecord, gameId) && record.size() > TaskFieldIndex &&
               record[TaskFieldKind] == KindWord(task.kind) && record[TaskFieldIndex] == std::to_string(candidate);
      });
    };
    while (taken(free)) ++free;
    // The all-users or user field plays no part in the numbering. The caller's index is set inside
    // the callback, so it means something only when AddTask returns true.
    records.push_back({TaskRecord, gameId, KindWord(task.kind), std::to_string(free),
                       task.allUsers ? "all-users" : "user", task.name, task.target, task.arguments,
                       task.workingFolder});
    *index = free;
    return true;
  });
}

}  // namespace Kestrune::Platform

namespace Kestrune::GamesExplorer {

GamesExplorerPlatform& GetGamesExplorer() {
  static NoDestructor<Platform::HostGamesExplorer> library;
  return *library;
}

}  // namespace Kestrune::GamesExplorer
