/*
 * Keeps the start-up values in one process-wide object that the getters and setters reach through
 * Values(). The setters of the bootstrap folder and path normalise their text before storing it,
 * so readers need not check for the closing separator.
 */
#include "Installer/Source/Foundation/App/StartupValues.h"

#include <string>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Text/Characters.h"

namespace Kestrune::Installer {

namespace {

struct StartupValues {
  std::string bootstrapFolder;
  std::string bootstrapExe;
  std::string bootstrapPath;
  std::string startupInstallPath;
  bool autostartInstall = false;
  bool streamingInstall = false;
  bool defenderProtectionUpdated = false;
};

// Built on first use, so readers in other static initialisers find it ready.
StartupValues& Values() {
  static StartupValues values;
  return values;
}

}  // namespace

// The text getters return pointers into the stored strings: setting the same value again can
// invalidate a pointer taken earlier.
const char* GetBootstrapFolder() { return Values().bootstrapFolder.c_str(); }
const char* GetBootstrapExe() { return Values().bootstrapExe.c_str(); }
const char* GetBootstrapPath() { return Values().bootstrapPath.c_str(); }
const char* GetStartupInstallPath() { return Values().startupInstallPath.c_str(); }
bool IsAutostartInstall() { return Values().autostartInstall; }
bool IsStreamingInstall() { return Values().streamingInstall; }
bool WasDefenderProtectionUpdated() { return Values().defenderProtectionUpdated; }
const char* GetBootstrapMarker() { return "Kestrune Installer Bootstrap - "; }

void SetBootstrapFolder(std::string_view folder) { Values().bootstrapFolder = EnsureTrailingSeparator(folder); }
void SetBootstrapExe(std::string_view path) { Values().bootstrapExe = std::string(path); }
// Slashes are turned before the ending is checked, so "/opt/ryn/" ends in one backslash; the other
// order would add a second.
void SetBootstrapPath(std::string_view folder) {
  Values().bootstrapPath = EnsureTrailingChar(ToBackslashes(folder), '\\');
}
// A std::string must not be assigned from a null pointer, hence the empty text in its place.
void SetStartupInstallPath(const char* path) { Values().startupInstallPath = path != nullptr ? path : ""; }
void SetAutostartInstall(bool autostart) { Values().autostartInstall = autostart; }
void SetStreamingInstall(bool streaming) { Values().streamingInstall = streaming; }
void SetDefenderProtectionUpdated(bool updated) { Values().defenderProtectionUpdated = updated; }

}  // namespace Kestrune::Installer
