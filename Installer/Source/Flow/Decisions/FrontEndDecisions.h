// Front-end decisions: what the pages offer (clean install, upgrade or slim install, which box levels,
// locales and movies) is decided by Conditions, and this module computes those conditions from the
// product data, the command line and the game installation already on the machine (ExistingInstall.h
// answers the file questions). Start-up also asks it whether the installed game is newer than this
// installer supports.
//
// Entry points for the flows and pages:
//   UpdateFrontEndConditions  whenever the picture may have changed: after an existing installation was
//                             found, at install completion, from page-load hooks, after a page redirect
//                             and when start-up has set the system conditions.
//   CheckInstalledVersion     once at start-up, after UpdateFrontEndConditions; an error stops start-up.
//   RecordGameInstallPath     (ExistingInstall.h) when the user located the game folder.
//
// The conditions are set in the persistent set of the conditions handed in (DecisionObjects). Thread
// safety: the UI thread only (the run-time symbols are changed).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "Installer/Source/Product/ExistingInstall/ExistingInstall.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class Conditions;
class InstallerProductData;
class LocalizationTable;
class InstallerState;
class SymbolTable;

// What the decisions read and set: the conditions, the product values and definitions, the run-time
// symbols ("OriginalInstallPath", "ProductLocaleCode"), the installer state (its locales, the uninstall
// data folder), the page texts (the patch check's game-folder question) and the message table of the
// refusals.
struct DecisionObjects {
  Conditions& conditions;
  const InstallerProductData& productData;
  const SymbolTable& productDefs;
  SymbolTable& symbols;
  InstallerState& state;
  const LocalizationTable& pageLocalization;
  const LocalizationTable& messages;
};

// The locales the pages can offer, in the order the existing installation is searched.
inline constexpr std::array<const char*, 13> FrontEndLocales = {"enGB", "frFR", "deDE", "esES", "enUS", "esMX", "ruRU",
                                                                "enCN", "enTW", "zhCN", "zhTW", "koKR", "ptBR"};

// Recomputes the install kind ("CleanInstall", "UpgradeInstall", "SlimInstall"), the conditions of what
// the existing installation holds ("...-Installed", "has-<locale>", "...MoviesInstalled"), what this
// product installs ("Install-...", "Primary-Install-<locale>", its product code), "Find-Install",
// "CreateDesktopShortcut", "IsTrial", "Streaming" and "UpdateUninstall". An installed game of major
// version 5 to 8 only sets "RynTooNew"; one of major version 4 at this product's box level or above
// sets only what it has. Also defines "ProductLocaleCode" in the run-time symbols as the product locale the
// installation has (when a game folder is known).
void UpdateFrontEndConditions(const DecisionObjects& objects);

// The folder of the game already on the machine, with backslashes and a trailing one, as
// UpdateFrontEndConditions chooses it: the one under "{BaseInstallRegistryKey}" (the machine's hive),
// else the one "{OriginalInstallPath}" names, each only while the game's program is in it. Empty when
// there is none, or when the pages asked to install again beside it ("InstallAgainButtonClicked").
// The pages offer it as the install folder, so that an install over the game updates it in place.
std::string FindInstalledGameFolder(const DecisionObjects& objects);

// "Install-Classic" to "Install-Expansion3" by the product code (GRW stops at the second expansion;
// RYN, RYT, KVT and KVX at the first); with clearInstalled, the "...-Installed" box-level conditions are
// cleared first.
void SetEditionConditions(const DecisionObjects& objects, bool clearInstalled);

// "has-<locale>" when the installation's box levels all have their locale archive for it; with
// setInstall, "Install-<locale>" when the locale is one the installer state lists. An empty folder
// means "{OriginalInstallPath}".
void UpdateLocaleConditions(const DecisionObjects& objects, std::string_view locale, std::string_view folder,
                            bool setInstall);

// "IsTrial" when the product data's "TrialCode" is a non-empty text other than "0".
void SetTrialCondition(const DecisionObjects& objects);

// Whether start-up may go on with the installed game: an error (level 3) when the game is newer than
// "RynTooNew" allows or than the product data's "TargetVersion" (its major or build part above the
// target's; an equal build passes), else the patch prerequisite check.
InstallerStatus CheckInstalledVersion(const DecisionObjects& objects);

}  // namespace Kestrune::Installer
