// What the game installation already on the machine holds: its box levels (base game and expansions),
// locale archives and movies, its registry record, and whether a patch may be applied to it. Every
// check is a query of files and symbol tables; the front-end decisions turn the answers into conditions.
//
// Install folders are Windows-style program paths. The archive checks and IsEditionInstalled add a
// missing trailing backslash; the locale, alternate-archive and movie checks append to the folder as it
// is given, so it must end in one. An empty folder or locale is never looked up (it would name paths
// relative to the current folder): every check then answers false.
//
// Thread safety: the file checks may run on any thread; CheckPatchPrerequisites and RecordGameInstallPath
// change the symbols and the registry, so they belong to the UI thread.
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Product/Version/Version.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class Conditions;
class InstallerProductData;
class LocalizationTable;
class SymbolTable;

// The game's program in its install folder, whose presence marks a folder as holding the game and whose
// file version is the installed version: "{GameExecutableName}" of the product data when that names one,
// else DefaultGameExecutableName.
inline constexpr char DefaultGameExecutableName[] = "Ryn.exe";
std::string GetGameExecutableName(const InstallerProductData& product);

// The folder with a trailing backslash ('/' counts as one too); the empty text stays empty.
std::string WithTrailingBackslash(std::string_view folder);

// "Data\expansion.VDA" or "Data\expansion1.VDA".
bool HasExpansion1Archive(std::string_view installFolder);
// "Data\greywatch.VDA" or "Data\expansion2.VDA".
bool HasExpansion2Archive(std::string_view installFolder);
// "Data\expansion3.VDA".
bool HasExpansion3Archive(std::string_view installFolder);
// "Data\alternate.VDA".
bool HasAlternateArchive(std::string_view installFolder);

// Whether the installation in "{OriginalInstallPath}" of the symbols has the box level of the edition code
// (case matters): RYN and RYT when the folder is known at all, KVT and KVX the first expansion, GRW the
// second, EMB the third. Any other code is not installed.
bool IsEditionInstalled(const SymbolTable& symbols, std::string_view editionCode);

// The locale archives below "Data\<locale>\": "locale-<locale>.VDA", and the expansions' own
// ("expansion-" or "expansion1-", "greywatch-" or "expansion2-", "expansion3-" before "locale-...").
bool HasLocaleArchive(std::string_view locale, std::string_view installFolder);
bool HasExpansion1LocaleArchive(std::string_view locale, std::string_view installFolder);
bool HasExpansion2LocaleArchive(std::string_view locale, std::string_view installFolder);
bool HasExpansion3LocaleArchive(std::string_view locale, std::string_view installFolder);

// Movies in "Data\<locale>\Interface\Cinematics\"; each check wants all of its files. LowRes means the
// "_800" videos, HighRes the "_1024" ones.
bool HasLowResClassicMovies(std::string_view locale, std::string_view installFolder);
bool HasHighResClassicMovies(std::string_view locale, std::string_view installFolder);
bool HasClassicMovies(std::string_view locale, std::string_view installFolder);
bool HasLowResExpansion1Movies(std::string_view locale, std::string_view installFolder);
bool HasHighResExpansion1Movies(std::string_view locale, std::string_view installFolder);
bool HasExpansion1Movies(std::string_view locale, std::string_view installFolder);
bool HasLowResExpansion2Movies(std::string_view locale, std::string_view installFolder);
bool HasHighResExpansion2Movies(std::string_view locale, std::string_view installFolder);
bool Has1280Expansion2Movies(std::string_view locale, std::string_view installFolder);
// The "_800" pair and either the "_1024" or the "_1280" pair.
bool HasExpansion2Movies(std::string_view locale, std::string_view installFolder);
bool HasPatchedExpansion2Movies(std::string_view locale, std::string_view installFolder);
// Three movies, each as "_800" and "_1280" video, subtitles (".sbt") and sound track (".mp3").
bool HasExpansion3Movies(std::string_view locale, std::string_view installFolder);

// A version written in the product data ("3.3.5.12340"): up to four '.'-separated parts of at most 31
// characters, each read as an unsigned number with base detection ("0x" hexadecimal, a leading 0
// octal); a part that is missing or no number counts as 0.
Version::VersionNumber ParseRequiredVersion(std::string_view text);

// Records the game folder where the next run looks for it, in the machine's hive: the value named by
// "{BaseInstallRegistryKey}" of the product data when it names one (the value the detection reads); else
// "InstallPath" = folder and, when that was written, "GamePath" = folder + "Launcher.exe", under
// "Dunmarrowhollow". True when the folder's value was written.
bool RecordGameInstallPath(const InstallerProductData& product, std::string_view folder);

// Where CheckPatchPrerequisites asks the user for the game folder when none is known. The page front
// end installs the dialog's prompt; until then, and in unattended runs, the answer is empty.
class GameFolderPrompt {
 public:
  virtual ~GameFolderPrompt() = default;
  // A folder holding the game's executable, or the empty text when the user cancelled.
  virtual std::string AskForGameFolder() = 0;
};
// Null restores the empty answer. The prompt must outlive its use. REQUIRES: called on the UI thread.
void SetGameFolderPrompt(GameFolderPrompt* prompt);

// The tables the patch check reads: the product values and definitions, the run-time symbols (which
// keep the game folder), the page conditions, the page texts and the message table of its refusals.
struct PatchCheckTables {
  const InstallerProductData& product;
  const SymbolTable& definitions;
  SymbolTable& symbols;
  const Conditions& conditions;
  const LocalizationTable& pageTexts;
  const LocalizationTable& messages;
};

// Whether this installer, as a patch, may be applied to the existing installation. Ok at once when the
// product data has no "VersionGreaterThanOrEqual" (no patch). Otherwise the game folder is asked for
// when the symbols have none (and then recorded in the registry and in "OriginalInstallPath"), and the
// installed game's version, edition and locale are checked: the first refusal returns as a level-3
// status with the localized message naming what was expected and what is installed.
InstallerStatus CheckPatchPrerequisites(const PatchCheckTables& tables);

}  // namespace Kestrune::Installer
