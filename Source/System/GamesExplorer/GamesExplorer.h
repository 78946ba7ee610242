// The game library (Games Explorer): the games installed on the machine, each under its identifier,
// and each game's play and support tasks, the entries a player starts it or reaches help from. The
// installer registers the game and its tasks after the files are in place. The host's implementation
// lives in Source/Platform/GamesExplorer.
//
// A game identifier is always given in its canonical form (CanonicalGameId, GameId.h); paths are UTF-8
// program paths. Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::GamesExplorer {

enum class TaskKind { Play, Support };

struct GameTask {
  TaskKind kind = TaskKind::Play;
  bool allUsers = true;       // a task of every user, else of the current user only
  std::string name;           // shown in the library
  std::string target;         // a program path, or for a support task also an address
  std::string arguments;      // play tasks only
  std::string workingFolder;  // play tasks only
};

class GamesExplorerPlatform {
 public:
  virtual ~GamesExplorerPlatform() = default;

  // Adds the game described by `definitionProgram`, installed in `installFolder`, for every user. False
  // (with an error record) when a game of that identifier is already in the library, or it could not be
  // added.
  virtual bool AddGame(const char* gameId, const char* definitionProgram, const char* installFolder) = 0;
  // Refreshes a game in the library from its definition. False (with an error record) when there is no
  // such game.
  virtual bool UpdateGame(const char* gameId) = 0;
  // Takes away every task of the game, the current user's and every user's. False when that failed.
  virtual bool RemoveTasks(const char* gameId) = 0;
  // Adds the task under the first free index of its kind (counted from 0, the user's and every user's
  // tasks together) and stores that index in *index. False (with an error record) when it failed.
  virtual bool AddTask(const char* gameId, const GameTask& task, std::uint32_t* index) = 0;
};

// The host's, defined in Source/Platform/GamesExplorer.
GamesExplorerPlatform& GetGamesExplorer();

}  // namespace Kestrune::GamesExplorer
