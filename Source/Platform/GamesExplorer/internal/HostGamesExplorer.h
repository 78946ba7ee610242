// The host's GamesExplorerPlatform (System/GamesExplorer/GamesExplorer.h). Linux has no game library
// of its own, so the library is kept in <prefix>/game-library.txt, one record a game or task:
//   game TAB <id> TAB <definition program> TAB <install folder>
//   task TAB <id> TAB play|support TAB <index> TAB all-users|user TAB <name> TAB <target> TAB
//        <arguments> TAB <working folder>
// and nothing outside the prefix changes. Identifiers must be canonical (CanonicalGameId).
//
// Thread safety: every method may be called from any thread; changes hold the library's lock.
#pragma once

#include <string_view>

#include "Source/System/GamesExplorer/GamesExplorer.h"

namespace Kestrune::Platform {

constexpr std::string_view GameLibraryFile = "game-library.txt";

class HostGamesExplorer : public GamesExplorer::GamesExplorerPlatform {
 public:
  HostGamesExplorer() = default;
  HostGamesExplorer(const HostGamesExplorer&) = delete;
  HostGamesExplorer& operator=(const HostGamesExplorer&) = delete;

  bool AddGame(const char* gameId, const char* definitionProgram, const char* installFolder) override;
  bool UpdateGame(const char* gameId) override;
  bool RemoveTasks(const char* gameId) override;
  bool AddTask(const char* gameId, const GamesExplorer::GameTask& task, std::uint32_t* index) override;
};

}  // namespace Kestrune::Platform
