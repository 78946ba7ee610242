// The boxes a start-up step shows when it cannot go on, and the program's own path.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <cstdio>
#include <string>

#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

constexpr std::size_t PathBytes = 1024;

// A start-up box. A window may open behind others and nobody need be there to close it, so its reason
// goes to standard error as it opens; without a window the box itself is written there.
void ShowStartupBox(const InstallerStatusList& statuses, const std::string& title, const std::string& button) {
  if (!statuses.empty()) stopReason = statuses.back().GetMessage();
  if (boxesInWindow) std::fprintf(stderr, "installer: %s\n", stopReason.c_str());
  if (!IsUnattended()) saidStopReason = stopReason;
  ShowStatusMessages(statuses, title, button.c_str(), nullptr, 1);
}

}  // namespace

// The message table's format of `key` ("{key}"), or the built-in English one when `texts` (the installer's
// message texts) lack it: a start-up box has words even when the installer data does not.
std::string LocalizedFormat(const LocalizationTable& texts, const char* key, const char* builtIn) {
  return texts.Has(key) ? "{" + std::string(key) + "}" : builtIn;
}

std::string UnableToStartUpTitle(const LocalizationTable& texts) {
  return FormatLocalized(LocalizedFormat(texts, "UnableToStartUp", PlainTitle).c_str());
}

// The box of fixed English texts, for failures before the localized texts are loaded.
void ShowPlainBox(const InstallerStatus& status) { ShowStartupBox({status}, PlainTitle, PlainButton); }

void ShowLocalizedBox(const LocalizationTable& texts, const InstallerStatusList& statuses) {
  ShowStartupBox(statuses, UnableToStartUpTitle(texts),
                 FormatLocalized(LocalizedFormat(texts, "OK", PlainButton).c_str()));
}

// Shows a status worse than information; true when it stops the start-up.
bool StopsStartup(const LocalizationTable& texts, const InstallerStatus& status) {
  if (status.GetLevel() > StatusInformation) ShowLocalizedBox(texts, {status});
  return status.IsError();
}

std::string ProgramPath() {
  char path[PathBytes] = {};
  return System::GetProgramPath(path, sizeof path) ? std::string(path) : std::string();
}

std::string WithTrailingBackslash(std::string path) {
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  return path;
}

}  // namespace Kestrune::Installer::StartupSteps
