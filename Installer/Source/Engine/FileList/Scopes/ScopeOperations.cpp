/*
 * Turns the location word of a source or target element into a stored location at parse time, and
 * into a folder whenever a phase runs the operation. Both attribute names lead to SetLocation; the
 * phase methods later call Apply, which asks the context for the folder and passes it to the
 * derived class's SetPath. The other methods frame an installation: an opening log line, the
 * registration of the log file and the closing message. Attributes have to be parsed before
 * Validate, which refuses an operation that has no location.
 */
#include "Installer/Source/Engine/FileList/Scopes/ScopeOperations.h"

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/TemporaryWrite/TemporaryWrite.h"
#include "Installer/Source/Engine/Commit/Policies.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"
#include "Source/System/LocalTime/LocalTime.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

struct LocationName {
  const char* word;
  NamedLocation location;
};
// Read in both directions: Locations finds the value of a word, LocationWord the word of a value
// for error messages. A location without a row here cannot be named in a file list.
constexpr LocationName LocationNames[] = {
    {"root", NamedLocation::Root},
    {"user", NamedLocation::User},
    {"uninstall", NamedLocation::Uninstall},
    {"desktop", NamedLocation::Desktop},
    {"start_menu", NamedLocation::StartMenu},
    {"start_menu_user", NamedLocation::StartMenuUser},
    {"start_menu_user_root", NamedLocation::StartMenuUserRoot},
    {"my_documents_user", NamedLocation::MyDocumentsUser},
    {"appdata_user", NamedLocation::AppDataUser},
    {"appdata_common", NamedLocation::AppDataCommon},
};

// The table is filled once, by the initializer of the second static, which runs on the first call
// and after the table itself is constructed.
const StringLookupTable& Locations() {
  static NoDestructor<StringLookupTable> table;
  static const bool filled = [] {
    for (const LocationName& name : LocationNames) table->Add(name.word, static_cast<std::int32_t>(name.location));
    return true;
  }();
  // The flag exists for its initializer alone; the cast counts as a use of it.
  static_cast<void>(filled);
  return *table;
}

// A location without a row, such as None, gives the empty text.
const char* LocationWord(NamedLocation location) {
  for (const LocationName& name : LocationNames)
    if (name.location == location) return name.word;
  return "";
}

// Both attributes store into the same field, so a later valid one replaces the earlier.
const AttributeParser<OpenSourceOrTargetPath>& PathAttributes() {
  static const NoDestructor<AttributeParser<OpenSourceOrTargetPath>> table({
      {"location", [](OpenSourceOrTargetPath& operation, const char* value) { return operation.SetLocation(value); }},
      {"destination",
       [](OpenSourceOrTargetPath& operation, const char* value) { return operation.SetLocation(value); }},
  });
  return *table;
}

// The kind of installer the run is, by the first of its conditions that is set.
std::string InstallKindText(const Conditions& conditions) {
  struct Kind {
    const char* condition;
    const char* text;
  };
  // The order decides when several conditions are set: with 24xMigrationInstallGW and
  // FullInstallGW both true, the text is " - 2.4.x Migration Installer".
  static constexpr Kind kinds[] = {
      {"MigrationInstallGW", " - 2.x.x Migration Installer"},
      {"24xMigrationInstallGW", " - 2.4.x Migration Installer"},
      {"FullInstallGW", " - Full Installer"},
  };
  for (const Kind& kind : kinds)
    if (conditions.Test(kind.condition)) return kind.text;
  return "";
}

}  // namespace

// --- Source and target ------------------------------------------------------------------------------------

InstallerStatus OpenSourceOrTargetPath::ParseAttributes(const char* const* attributes) {
  return PathAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus OpenSourceOrTargetPath::SetLocation(std::string_view word) {
  std::int32_t found = 0;
  if (!Locations().Find(word, &found))
    return ErrorStatus(
        FormatLocalized("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", std::string(word)));
  // The cast is valid because Locations was filled from values of this same enum. The failed
  // lookup returned earlier, which is what keeps the previous location.
  location_ = static_cast<NamedLocation>(found);
  return InstallerStatus();
}

// Applies the folder as well as checking it, so operations validated after this one already see it
// as current.
InstallerStatus OpenSourceOrTargetPath::Validate() {
  if (location_ == NamedLocation::None)
    return ErrorStatus(
        FormatLocalized("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
  return Apply();
}

// The check for None is repeated because the other phase methods come here without going through
// Validate.
InstallerStatus OpenSourceOrTargetPath::Apply() {
  std::string folder;
  if (location_ == NamedLocation::None)
    return ErrorStatus(FormatLocalized("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)"));
  // Installing into the empty text (the paths as written) instead would put files where no one asked.
  if (!context_.GetNamedFolder(location_, &folder))
    return ErrorStatus(
        FormatLocalized("The folder of the location \"%s\" is not known on this system. {ContactTechSupport} "
                        "(OpenSourceOrTargetPath::InternalExecute)",
                        LocationWord(location_)));
  // Reached when the folder is known, so an error leaves the context's current folder as it was.
  SetPath(std::move(folder));
  return InstallerStatus();
}

// --- Install ----------------------------------------------------------------------------------------------

InstallerStatus BeginInstall::Preflight() {
  Time::DateTime date{};
  Time::LocalDateFromTimestamp(date, Time::GetTimestamp());
  const OperationObjects& objects = context_.Objects();
  const std::string product = objects.productData.Expand("{DisplayProductName}") + InstallKindText(objects.conditions);
  // The install folder is logged with backslashes: "C:/Games/Tower/" appears as "C:\Games\Tower\".
  context_.AddLogLine(FormatLocalized("{Installing%sTo%sOn%s}", product, ToBackslashes(context_.GetInstallPath()),
                                      Time::FormatCalendarTime(date)));
  return InstallerStatus();
}

InstallerStatus FinishInstall::ConflictCheck() {
  const std::string logPath = context_.GetInstallLogPath();
  if (logPath.empty()) return InstallerStatus();
  // The log is rewritten after the commit, outside its journal: a run killed then left its temporary
  // copy, and none of this run's exists yet.
  RemoveStaleTemporaryFiles(logPath);
  // The pass is fixed at 1, whatever pass the context has reached by the end of the install.
  const InstallerStatus registered =
      context_.GetConflictManager().AddFileOrWarn(1, logPath, DefaultUninstallInfo, ReplaceResolution, true);
  // A result below an error is replaced by ok, so a mere warning about the log goes no further.
  return registered.IsError() ? registered : InstallerStatus();
}

InstallerStatus FinishInstall::Postflight() { return LogStatus(FormatLocalized("{InstallSuccessful}")); }

}  // namespace Kestrune::Installer
