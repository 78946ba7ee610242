/*
 * Answers questions about an installed game by testing for files at fixed places below its folder,
 * and decides from its version, edition and locale whether a patch may go on. The archive, locale
 * and movie checks build a path prefix and hand it to a few shared helpers that want either one
 * file of a list or all of them. CheckPatchPrerequisites first makes sure "OriginalInstallPath" is
 * defined, since the later steps read the folder from that symbol, and returns at the first
 * refusal. The only state kept between calls is the folder prompt, which has to be set before the
 * patch check if the user is to be asked.
 */
#include "Installer/Source/Product/ExistingInstall/ExistingInstall.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Foundation/Symbols/DisplayTexts.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {
namespace {

namespace File = Kestrune::File;

// Used only when the product data has no "BaseInstallRegistryKey".
constexpr char GameRegistryKey[] = "Dunmarrowhollow";

// Not owned and not guarded by a lock. While it is null, a patch check without a known folder ends
// in the "not installed" refusal.
GameFolderPrompt* gameFolderPrompt = nullptr;

// True when one of the names exists as a file (a folder does not count) below the folder.
bool HasAnyFile(std::string_view folder, std::initializer_list<std::string_view> names) {
  if (folder.empty()) return false;
  for (std::string_view name : names) {
    // Folder and name are joined as they are. "C:\Game" with "Data\alternate.VDA" would look for
    // "C:\GameData\alternate.VDA", so callers must pass a folder that ends in a separator.
    if (File::IsFile((std::string(folder) + std::string(name)).c_str())) return true;
  }
  return false;
}

bool HasDataArchive(std::string_view installFolder, std::initializer_list<std::string_view> names) {
  // Tested here as well as in HasAnyFile, because once "Data\" is appended the text is no longer
  // empty and the lookup would run relative to the current folder.
  if (installFolder.empty()) return false;
  return HasAnyFile(WithTrailingBackslash(installFolder) + "Data\\", names);
}

// "<folder>Data\<locale>\<prefix><locale>.VDA" for the first prefix that exists.
bool HasLocaleArchiveNamed(std::string_view locale, std::string_view installFolder,
                           std::initializer_list<std::string_view> prefixes) {
  if (locale.empty() || installFolder.empty()) return false;
  const std::string folder = std::string(installFolder) + "Data\\" + std::string(locale) + "\\";
  for (std::string_view prefix : prefixes) {
    // With locale "enUS" and prefix "expansion-" this tests "Data\enUS\expansion-locale-enUS.VDA".
    // The temporary string lives until the call returns, which is as long as the view of it in the
    // list is used.
    if (HasAnyFile(folder, {std::string(prefix) + "locale-" + std::string(locale) + ".VDA"})) return true;
  }
  return false;
}

// Every one of the movie files, tested in order.
bool HasAllMovies(std::string_view locale, std::string_view installFolder, std::initializer_list<const char*> files) {
  if (locale.empty() || installFolder.empty()) return false;
  const std::string folder = std::string(installFolder) + "Data\\" + std::string(locale) + "\\Interface\\Cinematics\\";
  // Stops at the first missing file. An empty list would count as present, so each caller has to
  // name at least one file.
  for (const char* file : files) {
    if (!File::IsFile((folder + file).c_str())) return false;
  }
  return true;
}

// Every refusal of the patch check is built here, carrying its message and a default detail.
InstallerStatus Refusal(std::string message) { return ErrorStatusWithDetail(std::move(message), StatusDetail()); }

InstallerStatus GameNotInstalled(const LocalizationTable& pageTexts) {
  return Refusal(pageTexts.Expand("{DunmarrowhollowNotInstalled}"));
}

// The patch's locales by their display names, joined by '/', up to the list's first empty field.
std::string PrettyLocaleList(const LocalizationTable& messages, std::string_view codes) {
  std::string joined;
  // The loop has no bound of its own; it relies on GetDelimitedField giving an empty text past the
  // last field. "enUS/deDE" yields two names, and an empty field in the middle would cut the list
  // there.
  for (std::size_t index = 0;; ++index) {
    const std::string code = GetDelimitedField(codes, '/', index);
    if (code.empty()) return joined;
    if (!joined.empty()) joined += "/";
    joined += GetPrettyName(messages, code);
  }
}

}  // namespace

std::string WithTrailingBackslash(std::string_view folder) {
  std::string text(folder);
  // Applying this twice changes nothing, so HasDataArchive can be given a folder that
  // IsEditionInstalled has already completed.
  if (!text.empty() && text.back() != '\\' && text.back() != '/') text += '\\';
  return text;
}

bool HasExpansion1Archive(std::string_view installFolder) {
  return HasDataArchive(installFolder, {"expansion.VDA", "expansion1.VDA"});
}
bool HasExpansion2Archive(std::string_view installFolder) {
  return HasDataArchive(installFolder, {"greywatch.VDA", "expansion2.VDA"});
}
bool HasExpansion3Archive(std::string_view installFolder) { return HasDataArchive(installFolder, {"expansion3.VDA"}); }
bool HasAlternateArchive(std::string_view installFolder) { return HasAnyFile(installFolder, {"Data\\alternate.VDA"}); }

bool IsEditionInstalled(const SymbolTable& symbols, std::string_view editionCode) {
  if (!symbols.Has("OriginalInstallPath")) return false;
  const std::string folder = WithTrailingBackslash(symbols.Expand("{OriginalInstallPath}"));
  // The base game needs no file test: a defined install path is enough. The expansion codes below
  // each look for their own archive only, so the second expansion is reported without asking for
  // the first.
  if (editionCode == "RYN" || editionCode == "RYT") return true;
  if (editionCode == "KVT" || editionCode == "KVX") return HasExpansion1Archive(folder);
  if (editionCode == "GRW") return HasExpansion2Archive(folder);
  if (editionCode == "EMB") return HasExpansion3Archive(folder);
  return false;
}

bool HasLocaleArchive(std::string_view locale, std::string_view installFolder) {
  // The single empty prefix gives the plain "locale-<locale>.VDA". An empty list would test
  // nothing and answer false.
  return HasLocaleArchiveNamed(locale, installFolder, {""});
}
bool HasExpansion1LocaleArchive(std::string_view locale, std::string_view installFolder) {
  return HasLocaleArchiveNamed(locale, installFolder, {"expansion-", "expansion1-"});
}
bool HasExpansion2LocaleArchive(std::string_view locale, std::string_view installFolder) {
  return HasLocaleArchiveNamed(locale, installFolder, {"greywatch-", "expansion2-"});
}
bool HasExpansion3LocaleArchive(std::string_view locale, std::string_view installFolder) {
  return HasLocaleArchiveNamed(locale, installFolder, {"expansion3-"});
}

bool HasLowResClassicMovies(std::string_view locale, std::string_view installFolder) {
  return HasAllMovies(locale, installFolder, {"Logo_800.avi", "Intro_800.avi"});
}
bool HasHighResClassicMovies(std::string_view locale, std::string_view installFolder) {
  return HasAllMovies(locale, installFolder, {"Logo_1024.avi", "Intro_1024.avi"});
}
bool HasClassicMovies(std::string_view locale, std::string_view installFolder) {
  // Both resolutions are needed, so all four files must exist.
  return HasLowResClassicMovies(locale, installFolder) && HasHighResClassicMovies(locale, installFolder);
}
bool HasLowResExpansion1Movies(std::string_view locale, std::string_view installFolder) {
  return HasAllMovies(locale, installFolder, {"HollowIntro_800.avi"});
}
bool HasHighResExpansion1Movies(std::string_view locale, std::string_view installFolder) {
  return HasAllMovies(locale, installFolder, {"HollowIntro_1024.avi"});
}
bool HasExpansion1Movies(std::string_view locale, std::string_view installFolder) {
  return HasLowResExpansion1Movies(locale, installFolder) && HasHighResExpansion1Movies(locale, installFolder);
}
bool HasLowResExpansion2Movies(std::string_view locale, std::string_view installFolder) {
  return HasAllMovies(locale, installFolder, {"GreywatchIntro_800.avi", "GreywatchFall_800.avi"});
}
bool HasHighResExpansion2Movies(std::string_view locale, std::string_view installFolder) {
  return HasAllMovies(locale, installFolder, {"GreywatchIntro_1024.avi", "GreywatchFall_1024.avi"});
}
bool Has1280Expansion2Movies(std::string_view locale, std::string_view installFolder) {
  return HasAllMovies(locale, installFolder, {"GreywatchIntro_1280.avi", "GreywatchFall_1280.avi"});
}
bool HasExpansion2Movies(std::string_view locale, std::string_view installFolder) {
  // The 1280 pair is looked up only when the 1024 pair is incomplete. A folder with just the 800
  // and 1280 videos passes.
  return HasLowResExpansion2Movies(locale, installFolder) &&
         (HasHighResExpansion2Movies(locale, installFolder) || Has1280Expansion2Movies(locale, installFolder));
}
bool HasPatchedExpansion2Movies(std::string_view locale, std::string_view installFolder) {
  // Separate from HasExpansion2Movies, which neither asks for these files nor is implied by them.
  return HasAllMovies(locale, installFolder, {"GreywatchReturn_800.avi", "GreywatchReturn_1024.avi"});
}
bool HasExpansion3Movies(std::string_view locale, std::string_view installFolder) {
  // Twelve files in all, and one missing file makes the answer false.
  return HasAllMovies(locale, installFolder,
                      {"EmberIntro_800.avi", "EmberIntro_1280.avi", "EmberIntro.sbt", "EmberIntro.mp3",
                       "EmberSiege_800.avi", "EmberSiege_1280.avi", "EmberSiege.sbt", "EmberSiege.mp3",
                       "EmberDawn_800.avi", "EmberDawn_1280.avi", "EmberDawn.sbt", "EmberDawn.mp3"});
}

Version::VersionNumber ParseRequiredVersion(std::string_view text) {
  // Zero-filled because the scan may stop early; parts it never reaches stay empty texts and
  // become 0.
  char parts[4][32] = {};
  // The view need not end in a NUL, which sscanf requires.
  const std::string terminated(text);
  std::sscanf(terminated.c_str(), "%31[^.].%31[^.].%31[^.].%31s", parts[0], parts[1], parts[2], parts[3]);
  Version::VersionNumber version(0, 0, 0, 0);
  // The cast keeps the low 32 bits and then reads them as signed, so "4294967295" is stored as -1
  // and compares as lower than any ordinary build number.
  for (int index = 0; index < 4; ++index) {
    // Read into 32 bits as the product data has always been read; an empty part reads as 0.
    version.Part(index) = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtoul(parts[index], nullptr, 0)));
  }
  return version;
}

std::string GetGameExecutableName(const InstallerProductData& product) {
  const std::string named = product.Has("GameExecutableName") ? product.Expand("{GameExecutableName}") : std::string();
  // A name that expands to nothing is treated like a missing one, so the result is not empty and
  // the path built from it does not end at the folder.
  return named.empty() ? std::string(DefaultGameExecutableName) : named;
}

bool RecordGameInstallPath(const InstallerProductData& product, std::string_view folder) {
  const std::string path(folder);
  if (product.Has("BaseInstallRegistryKey")) {
    const auto [key, value] = SplitRegistryPath(product.Expand("{BaseInstallRegistryKey}"));
    // A configured key without a value name fails here; the default key below is not tried in its
    // place.
    return !value.empty() &&
           SetProductRegistryString(key.c_str(), value.c_str(), ProductRegistryLocalMachineOnly, path.c_str(), false);
  }
  // "InstallPath" is stored as given, without an added backslash.
  if (!SetProductRegistryString(GameRegistryKey, "InstallPath", ProductRegistryLocalMachineOnly, path.c_str(), false)) {
    return false;
  }
  // The result of this second write is not looked at, since the return value speaks only for
  // "InstallPath". "C:\Game" is recorded as "C:\Game\Launcher.exe".
  SetProductRegistryString(GameRegistryKey, "GamePath", ProductRegistryLocalMachineOnly,
                           (WithTrailingBackslash(path) + "Launcher.exe").c_str(), false);
  return true;
}

void SetGameFolderPrompt(GameFolderPrompt* prompt) { gameFolderPrompt = prompt; }

// The order of the tests decides which message the user sees when several would fail: folder,
// readable version, too old, too new, edition, locale.
InstallerStatus CheckPatchPrerequisites(const PatchCheckTables& tables) {
  const InstallerProductData& product = tables.product;
  SymbolTable& symbols = tables.symbols;
  if (!product.Has("VersionGreaterThanOrEqual")) return InstallerStatus();

  if (!symbols.Has("OriginalInstallPath")) {
    const std::string folder = gameFolderPrompt == nullptr ? std::string() : gameFolderPrompt->AskForGameFolder();
    if (folder.empty()) return GameNotInstalled(tables.pageTexts);
    // Recorded before any version test, so the folder stays in the registry even if the patch is
    // refused further down. A failed write does not stop the check, which goes on with the symbol.
    RecordGameInstallPath(product, folder);
    // The executable path and the edition test read the folder from this symbol. Defining it also
    // keeps a second check with the same symbols from asking again.
    symbols.Define("OriginalInstallPath", folder);
  }

  const Version::VersionNumber required = ParseRequiredVersion(product.Expand("{VersionGreaterThanOrEqual}"));
  const auto r = [&](int index) { return required.Part(index); };
  // A folder given without its backslash still names the executable inside it.
  const std::string program = GetGameExecutableName(product);
  const std::string executable = WithTrailingBackslash(symbols.Expand("{OriginalInstallPath}")) + program;
  Version::VersionNumber installed;
  // Without a version there is nothing installed to name, so this message gives only the expected
  // one. installed is read only after this call has succeeded.
  if (!Version::TryGetExecutableVersion(executable.c_str(), &installed)) {
    return Refusal(FormatLocalized(tables.messages, "{%sExpectedVersion%d.%d.%d.%dOrNewer}", program.c_str(), r(0),
                                   r(1), r(2), r(3)));
  }
  const auto i = [&](int index) { return installed.Part(index); };
  // The fourth part alone decides whether the game is too old. With 3.3.5.12340 required,
  // 3.3.5.12213 is refused and 3.3.5.12341 goes on.
  if (i(3) < r(3)) {
    return Refusal(FormatLocalized(tables.messages, "{%sExpectedVersion%d.%d.%d.%dOrNewerButYouHave%d.%d.%d.%d}",
                                   program.c_str(), r(0), r(1), r(2), r(3), i(0), i(1), i(2), i(3)));
  }
  // The first part alone decides whether it is too new. An installed 4.0.0.13000 passes the test
  // above, as 13000 is not below 12340, and is refused here because 4 is greater than 3.
  if (i(0) > r(0)) {
    return Refusal(FormatLocalized(tables.messages, "{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}",
                                   program.c_str(), r(0), r(1), r(2), r(3), i(0), i(1), i(2), i(3)));
  }

  if (product.Has("RequiredProductCode")) {
    const std::string edition = product.Expand("{RequiredProductCode}");
    // A code that IsEditionInstalled does not know is answered with false, so a new edition must
    // be added there before product data can require it.
    if (!IsEditionInstalled(symbols, edition)) {
      return Refusal(
          FormatLocalized(tables.messages, "{%sExpectedVersion%d.%d.%d.%d}", edition, r(0), r(1), r(2), r(3)));
    }
  }

  const SymbolTable& definitions = tables.definitions;
  // The condition is evaluated only when both the locale list and the product's locale code exist.
  // Once it holds, each path below refuses; the steps that follow only choose the message.
  if (definitions.Has("LocCodeList") && product.Has("ProductLocaleCode") && tables.conditions.Test("RynWrongLocale")) {
    if (!symbols.Has("OriginalInstallPath")) return GameNotInstalled(tables.pageTexts);
    const std::string locale = GetExistingInstallLocale(symbols.Expand("{OriginalInstallPath}"));
    // With no locale found there is no name to put into the mismatch message, so a text of its own
    // is used.
    if (locale.empty()) return Refusal(FormatLocalized(tables.messages, "{NoLanguagesInstalled} {ContactTechSupport}"));
    return Refusal(FormatLocalized(tables.messages, "{InstallationIsLocale%sButPatchIsForLocale%s}",
                                   GetPrettyName(tables.messages, locale),
                                   PrettyLocaleList(tables.messages, definitions.Expand("{LocCodeList}"))));
  }
  return InstallerStatus();
}

}  // namespace Kestrune::Installer
