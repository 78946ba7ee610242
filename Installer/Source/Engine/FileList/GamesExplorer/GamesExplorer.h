// The file list's game library elements: register_games_explorer adds the game under its identifier,
// play_task and support_task give it the entries a player starts it or finds help from. Tasks follow
// the register element in the file list: each takes the game identifier the register element set in
// InstallerState while the list was read.
//
// Everything is done in postflight, after the commit, so a failed, cancelled or non-destructive run
// leaves the library as it was; registering first clears the game's old tasks, so a second install
// renumbers them from 0 instead of adding more. The identifier has one form everywhere (CanonicalGameId);
// one that is not a GUID is refused when the list is validated. Only systems with a game library
// (Vista and later) are asked. No failure stops the install.
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Source/System/GamesExplorer/GamesExplorer.h"

namespace Kestrune::Installer {

class RegisterInGamesExplorer : public FileOperation, public ExpandsAttributes {
 public:
  explicit RegisterInGamesExplorer(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // guid and executable, both expanded through Symbols; the guid also becomes InstallerState's game
  // identifier (in its canonical form when it is a GUID) for the tasks that follow.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // The guid attribute.
  InstallerStatus SetGuid(std::string_view value);

  // Both attributes are required, and the guid must be a GUID.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Adds the game (install path + executable describes it), or updates it when it is there already,
  // adding the record <unregister_game_explorer guid="..." /> when either worked; then clears the game's
  // old tasks. A warning ("{Win32_UnableToAdd%sToGamesExplorer}") when neither worked.
  InstallerStatus Postflight() override;

  std::string guid;        // as written
  std::string executable;  // relative to the install path

 private:
  OperationContext& context_;
};

// What both task elements share: the name, the target, whose tasks (every user's or the user's) and
// the game identifier copied when the operation is made.
//
// Both elements take name, file and all_users (default 1); name and file are expanded through Symbols,
// then through the product data when that left them as written, then through the page texts when that
// emptied them.
class GamesExplorerTask : public FileOperation, public ExpandsAttributes {
 public:
  // A name or file attribute, expanded as above.
  std::string ExpandedTaskText(std::string_view value) const;
  // A name, a file and a game identifier (a register element before the task) are required.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Adds the task on systems with a game library. A task that cannot be added is missing; always ok.
  InstallerStatus Postflight() override;

  std::string name;
  std::string file;
  bool allUsers = true;
  std::string gameId;  // canonical, or as written when it is no GUID

 protected:
  GamesExplorerTask(OperationContext& context, const char* method);
  // The task to add.
  virtual GamesExplorer::GameTask MakeTask() const = 0;

  OperationContext& context_;

 private:
  const char* method_;  // "Class::Validate", named in validation errors
};

// A program of the install started with arguments: file is below the current target path.
class GamesExplorerPlayTask : public GamesExplorerTask {
 public:
  explicit GamesExplorerPlayTask(OperationContext& context)
      : GamesExplorerTask(context, "GamesExplorerPlayTask::Validate") {}

  // name, file, args, working_dir, all_users.
  InstallerStatus ParseAttributes(const char* const* attributes);

  std::string arguments;      // args, expanded through Symbols
  std::string workingFolder;  // working_dir, expanded through Symbols; empty: the current target path

 protected:
  GamesExplorer::GameTask MakeTask() const override;
};

// A file or an address, used as written.
class GamesExplorerSupportTask : public GamesExplorerTask {
 public:
  explicit GamesExplorerSupportTask(OperationContext& context)
      : GamesExplorerTask(context, "GamesExplorerSupportTask::Validate") {}

  // name, file, all_users.
  InstallerStatus ParseAttributes(const char* const* attributes);

 protected:
  GamesExplorer::GameTask MakeTask() const override;
};

}  // namespace Kestrune::Installer
