/*
 * Registers the installed game with the Games Explorer of Windows and gives it play and support
 * tasks. The registration and its tasks are separate operations tied together by the game id:
 * parsing the registration's guid stores the id in the installer state, and a task reads it from
 * there when it is constructed, so the registration has to be parsed first. Changes are made in
 * Postflight, where the registration also clears the game's old tasks, so it has to run before the
 * tasks add theirs. Before Vista, Postflight does nothing.
 */
#include "Installer/Source/Engine/FileList/GamesExplorer/GamesExplorer.h"

#include <cstdlib>

#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/System/GamesExplorer/GameId.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

using GamesExplorer::GameTask;
using GamesExplorer::TaskKind;

// Takes the shared base class so that both task tables can use it. It never fails; an empty result
// is left for Validate to report.
InstallerStatus KeepTaskText(const GamesExplorerTask& operation, std::string& field, const char* value) {
  field = operation.ExpandedTaskText(value);
  return InstallerStatus();
}

// The canonical form of a GUID; any other text as it is, for Validate to refuse.
std::string GameIdOf(const std::string& text) {
  std::string canonical;
  return GamesExplorer::CanonicalGameId(text, &canonical) ? canonical : text;
}

const AttributeParser<RegisterInGamesExplorer>& RegisterAttributes() {
  using Op = RegisterInGamesExplorer;
  // The guid goes through SetGuid instead of StoreExpanded because parsing it must also pass the
  // id on to the tasks.
  static const NoDestructor<AttributeParser<Op>> table({
      {"guid", [](Op& o, const char* v) { return o.SetGuid(v); }},
      {"executable", [](Op& o, const char* v) { return o.StoreExpanded(o.executable, v); }},
  });
  return *table;
}

const AttributeParser<GamesExplorerPlayTask>& PlayTaskAttributes() {
  using Op = GamesExplorerPlayTask;
  // Only name and file get the wider lookup of ExpandedTaskText; the other attributes are expanded
  // by the StoreExpanded helpers.
  static const NoDestructor<AttributeParser<Op>> table({
      {"name", [](Op& o, const char* v) { return KeepTaskText(o, o.name, v); }},
      {"file", [](Op& o, const char* v) { return KeepTaskText(o, o.file, v); }},
      {"args", [](Op& o, const char* v) { return o.StoreExpanded(o.arguments, v); }},
      {"working_dir", [](Op& o, const char* v) { return o.StoreExpanded(o.workingFolder, v); }},
      {"all_users", [](Op& o, const char* v) { return o.StoreExpandedFlag(o.allUsers, v); }},
  });
  return *table;
}

const AttributeParser<GamesExplorerSupportTask>& SupportTaskAttributes() {
  using Op = GamesExplorerSupportTask;
  static const NoDestructor<AttributeParser<Op>> table({
      {"name", [](Op& o, const char* v) { return KeepTaskText(o, o.name, v); }},
      {"file", [](Op& o, const char* v) { return KeepTaskText(o, o.file, v); }},
      {"all_users", [](Op& o, const char* v) { return o.StoreExpandedFlag(o.allUsers, v); }},
  });
  return *table;
}

InstallerStatus Unspecified(const char* what, const char* method) {
  return ErrorStatus(FormatLocalized("%s left unspecified. {ContactTechSupport} (%s)", what, method));
}

// True only for a GUID already in its canonical form. Another spelling of a valid GUID fails here,
// which is why callers pass text that has been through GameIdOf.
bool IsGameId(const std::string& text) {
  std::string canonical;
  return GamesExplorer::CanonicalGameId(text, &canonical) && canonical == text;
}

}  // namespace

InstallerStatus RegisterInGamesExplorer::ParseAttributes(const char* const* attributes) {
  return RegisterAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus RegisterInGamesExplorer::SetGuid(std::string_view value) {
  // The member keeps the text as expanded, so that the error in Validate can quote it, while the
  // state gets the canonical id. Text that is no GUID is stored unchanged, and the tasks that read
  // it are refused by their own Validate.
  guid = Expanded(value);
  context_.Objects().state.Paths().SetGameGuid(GameIdOf(guid));
  return InstallerStatus();
}

InstallerStatus RegisterInGamesExplorer::Validate() {
  constexpr char Method[] = "RegisterInGamesExplorer::Validate";
  if (guid.empty()) return Unspecified("Game identifier", Method);
  if (executable.empty()) return Unspecified("Executable", Method);
  if (!IsGameId(GameIdOf(guid))) {
    return ErrorStatus(
        FormatLocalized("Game identifier \"%s\" is not a GUID. {ContactTechSupport} (%s)", guid, Method));
  }
  return InstallerStatus();
}

InstallerStatus RegisterInGamesExplorer::Postflight() {
  if (!IsVistaOrLater(context_.Objects().operatingSystem)) return InstallerStatus();
  const std::string installPath = context_.GetInstallPath();
  const std::string gameId = GameIdOf(guid);
  const OperationObjects& objects = context_.Objects();
  GamesExplorer::GamesExplorerPlatform& library = objects.gamesExplorer;
  std::string definition;
  // A definition path that cannot be joined skips both calls. UpdateGame is tried only when
  // AddGame fails, and success of either one counts as registered and earns the uninstall record.
  const bool registered =
      JoinPath(definition, installPath, executable) &&
      (library.AddGame(gameId.c_str(), definition.c_str(), installPath.c_str()) || library.UpdateGame(gameId.c_str()));
  if (registered) context_.AddUninstallRecord("<unregister_game_explorer guid=\"" + EscapeXml(gameId) + "\" />");
  // Runs whether or not the registration succeeded, so tasks from an earlier install do not pile
  // up beside the ones added afterwards.
  library.RemoveTasks(gameId.c_str());
  if (registered) return InstallerStatus();
  return WarningStatus(
      FormatLocalized("{Win32_UnableToAdd%sToGamesExplorer}", objects.productData.Expand("{DisplayProductName}")));
}

// The method name comes from the derived class, so errors raised in the shared Validate name the
// right operation.
GamesExplorerTask::GamesExplorerTask(OperationContext& context, const char* method)
    : ExpandsAttributes(context.Objects().symbols),
      gameId(context.Objects().state.Paths().GetGameGuid()),
      context_(context),
      method_(method) {}

// A task's name and file may come from the product data or the page texts as well.
std::string GamesExplorerTask::ExpandedTaskText(std::string_view value) const {
  const OperationObjects& objects = context_.Objects();
  std::string text = Expanded(value);
  // Text that the symbols left unchanged is tried against the product data, starting again from
  // the raw value. The page texts are asked only if the result is empty, which includes a symbol
  // that expands to nothing.
  if (text == value) text = objects.productData.Expand(value);
  if (text.empty()) text = objects.pageLocalization.Expand(value);
  return text;
}

InstallerStatus GamesExplorerTask::Validate() {
  if (name.empty()) return Unspecified("Task name", method_);
  if (file.empty()) return Unspecified("Task file", method_);
  if (!IsGameId(gameId)) {
    return ErrorStatus(FormatLocalized(
        "Task \"%s\" needs a register_games_explorer element with a GUID before it. {ContactTechSupport} (%s)", name,
        method_));
  }
  return InstallerStatus();
}

// Shared by both kinds of task, which differ only in what MakeTask returns. The index is there
// because AddTask asks for it; nothing reads it, and the status is ok whatever the call does.
InstallerStatus GamesExplorerTask::Postflight() {
  if (!IsVistaOrLater(context_.Objects().operatingSystem)) return InstallerStatus();
  std::uint32_t index = 0;
  context_.Objects().gamesExplorer.AddTask(gameId.c_str(), MakeTask(), &index);
  return InstallerStatus();
}

InstallerStatus GamesExplorerPlayTask::ParseAttributes(const char* const* attributes) {
  return PlayTaskAttributes().ParseAttributes(*this, attributes);
}

GameTask GamesExplorerPlayTask::MakeTask() const {
  // The file is appended by plain concatenation, so the target path must end in a separator first.
  // Without a working_dir the task starts in the target path itself.
  const std::string target = EnsureTrailingSeparator(context_.GetTargetPath());
  return GameTask{TaskKind::Play, allUsers,  name,
                  target + file,  arguments, workingFolder.empty() ? context_.GetTargetPath() : workingFolder};
}

InstallerStatus GamesExplorerSupportTask::ParseAttributes(const char* const* attributes) {
  return SupportTaskAttributes().ParseAttributes(*this, attributes);
}

// Unlike a play task, the file is handed over as it is, with no target path before it, and the
// arguments and working folder stay empty.
GameTask GamesExplorerSupportTask::MakeTask() const {
  return GameTask{TaskKind::Support, allUsers, name, file, std::string(), std::string()};
}

}  // namespace Kestrune::Installer
