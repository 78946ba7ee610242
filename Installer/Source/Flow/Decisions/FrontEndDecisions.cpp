/*
 * Turns the product data, the run-time symbols, the registry and the files of an installed game
 * into named conditions. UpdateFrontEndConditions resets the install kinds, looks for a game
 * folder, takes the no-install or the existing-install branch and ends with the product's own
 * conditions, unless the installed version stops it earlier. The conditions also carry data
 * between the steps: UpdateLocaleConditions reads the "...-Installed" ones, so these have to be
 * settled before it runs. CheckInstalledVersion in turn reads "RynTooNew", so it relies on an
 * earlier UpdateFrontEndConditions. The folder searches keep no result and look at the registry
 * and the disk anew on each call.
 */
#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"

#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {
namespace {

namespace File = Kestrune::File;
using Version::VersionNumber;

// The first major version this installer no longer supports, and the last one of that range.
constexpr std::int32_t FirstTooNewMajor = 5;
// The range is inclusive: majors 5, 6, 7 and 8 are refused, while 9 counts as an ordinary upgrade
// again.
constexpr std::int32_t LastTooNewMajor = 8;
// Lies just below the refused range and has a branch of its own in DescribeExistingInstall, where
// the box level decides between a slim install and stopping.
constexpr std::int32_t SlimInstallMajor = 4;

void SetCondition(const DecisionObjects& objects, std::string_view name, bool on) { objects.conditions.Set(name, on); }
bool TestCondition(const DecisionObjects& objects, std::string_view name) { return objects.conditions.Test(name); }

// Read from the product definitions, a different table from the product data that supplies the
// locale codes, the registry key and the target version.
std::string ProductCode(const DecisionObjects& objects) { return objects.productDefs.Expand("{ProductCode}"); }

// Splits the product's locale text at the slashes and keeps the order: "frFR/enGB" gives frFR,
// then enGB. The order matters, because the first entry is the primary locale and the search for
// the installed locale goes through the list from the front.
std::vector<std::string> ProductLocaleCodes(const DecisionObjects& objects) {
  const std::string codes = objects.productData.Expand("{ProductLocaleCode}");
  std::vector<std::string> list;
  for (std::size_t index = 0;; ++index) {
    std::string code = GetDelimitedField(codes, '/', index);
    // An empty field is the only way out of the loop, so it marks the end of the list. An empty
    // entry in the middle would therefore cut off the codes after it.
    if (code.empty()) return list;
    list.push_back(std::move(code));
  }
}

// Goes back to the product data, so the "ProductLocaleCode" that DescribeExistingInstall defines
// in the run-time symbols does not change the primary locale. Empty when the product names no
// locale.
std::string PrimaryLocale(const DecisionObjects& objects) {
  const std::vector<std::string> codes = ProductLocaleCodes(objects);
  return codes.empty() ? std::string() : codes.front();
}

std::string GameExecutableName(const DecisionObjects& objects) { return GetGameExecutableName(objects.productData); }

// The name is appended as it is, so the folder must already end in a backslash. An empty folder is
// turned down first; otherwise the bare file name would be looked for in the current directory.
bool HasGameExecutable(const DecisionObjects& objects, std::string_view folder) {
  return !folder.empty() && File::IsFile((std::string(folder) + GameExecutableName(objects)).c_str());
}

// "{OriginalInstallPath}" with backslashes and a trailing one, when the game's executable is there.
std::string OriginalGameFolder(const DecisionObjects& objects) {
  const SymbolTable& symbols = objects.symbols;
  if (!symbols.Has("OriginalInstallPath")) return std::string();
  // Both conversions are needed before the executable check: "C:/Game" becomes "C:\Game\", to
  // which the file name can be joined directly.
  const std::string folder = WithTrailingBackslash(ToBackslashes(symbols.Expand("{OriginalInstallPath}")));
  return HasGameExecutable(objects, folder) ? folder : std::string();
}

// The folder the machine's registry value named by "{BaseInstallRegistryKey}" holds, when the game's
// program is there: a folder left behind without the game (the player's saved games in it) is no
// installation.
std::string RegisteredGameFolder(const DecisionObjects& objects) {
  const InstallerProductData& product = objects.productData;
  if (!product.Has("BaseInstallRegistryKey")) return std::string();
  // Only the machine's hive is asked, so a folder recorded for the current user alone does not
  // count as an installation.
  const std::string folder = WithTrailingBackslash(
      ReadPathFromRegistry(product.Expand("{BaseInstallRegistryKey}"), ProductRegistryLocalMachineOnly));
  return HasGameExecutable(objects, folder) ? folder : std::string();
}

// The game executable's version in the folder; unknown when there is no folder or it cannot be read.
VersionNumber InstalledGameVersion(const DecisionObjects& objects, std::string_view folder) {
  VersionNumber version;
  if (!folder.empty()) {
    // The result of the read is not looked at. Callers recognise an unknown version by IsValid or
    // let its major part fall into the upgrade branch.
    Version::TryGetExecutableVersion((std::string(folder) + GameExecutableName(objects)).c_str(), &version);
  }
  return version;
}

InstallerStatus NewerThanSupported(const DecisionObjects& objects, const VersionNumber& expected,
                                   const VersionNumber& installed) {
  const auto e = [&](int index) { return expected.Part(index); };
  const auto i = [&](int index) { return installed.Part(index); };
  return ErrorStatus(FormatLocalized(objects.messages, "{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}",
                                     GameExecutableName(objects).c_str(), e(0), e(1), e(2), e(3), i(0), i(1), i(2),
                                     i(3)));
}

// Pairs a file check with the condition it turns on, so that DescribeExistingInstall can run them
// all in one loop.
struct MovieCheck {
  bool (*check)(std::string_view locale, std::string_view installFolder);
  const char* condition;
};

// In the order they have always run; a check that fails leaves its condition as it was.
constexpr MovieCheck MovieChecks[] = {
    {HasExpansion3Movies, "Expansion3MoviesInstalled"},
    {HasExpansion2Movies, "Expansion2MoviesInstalled"},
    {HasLowResExpansion2Movies, "LowResExpansion2MoviesInstalled"},
    {HasHighResExpansion2Movies, "HighResExpansion2MoviesInstalled"},
    {HasPatchedExpansion2Movies, "PatchedExpansion2MoviesInstalled"},
    {HasExpansion1Movies, "Expansion1MoviesInstalled"},
    {HasLowResExpansion1Movies, "LowResExpansion1MoviesInstalled"},
    {HasHighResExpansion1Movies, "HighResExpansion1MoviesInstalled"},
    {HasClassicMovies, "ClassicMoviesInstalled"},
    {HasLowResClassicMovies, "LowResClassicMoviesInstalled"},
    {HasHighResClassicMovies, "HighResClassicMoviesInstalled"},
};

// The installation's folder: the registered one when there is one and it differs, else the original.
std::string ChooseGameFolder(const std::string& originalFolder, const std::string& registeredFolder) {
  // Each argument is either empty or a folder in which the executable was found, so no further
  // check is needed. Two empty arguments give an empty result, which means no game.
  return registeredFolder.empty() ? originalFolder : registeredFolder;
}

// The existing-installation branch; false when the installed version decides that nothing further is
// computed.
bool DescribeExistingInstall(const DecisionObjects& objects, const std::string& originalFolder,
                             const std::string& registeredFolder) {
  // Not empty here: the caller takes this branch only when at least one of the two folders was
  // found.
  const std::string gameFolder = ChooseGameFolder(originalFolder, registeredFolder);
  const VersionNumber version = InstalledGameVersion(objects, gameFolder);

  // Needs no archive check, since the executable was found in the folder. It has to be set before
  // the locale loop below, because UpdateLocaleConditions gives no "has-" condition without it.
  SetCondition(objects, "Classic-Installed", true);
  SetCondition(objects, "Expansion1-Installed", HasExpansion1Archive(gameFolder));
  SetCondition(objects, "Expansion2-Installed", HasExpansion2Archive(gameFolder));
  SetCondition(objects, "Expansion3-Installed", HasExpansion3Archive(gameFolder));
  SetCondition(objects, "Alternate-Installed", HasAlternateArchive(gameFolder));
  const bool atBoxLevel = IsEditionInstalled(objects.symbols, ProductCode(objects));
  SetCondition(objects, "HigherOrEqualBoxLevel-Installed", atBoxLevel);
  const std::int32_t major = version.Part(0);
  SetCondition(objects, "4x-Installed", major == SlimInstallMajor);

  if (major == SlimInstallMajor) {
    if (atBoxLevel) return false;
    SetCondition(objects, "SlimInstall", true);
  } else if (major >= FirstTooNewMajor && major <= LastTooNewMajor) {
    SetCondition(objects, "RynTooNew", true);
    return false;
  } else {
    // Takes whatever the other branches leave: majors below 4, those above 8, and a game whose
    // version could not be read.
    SetCondition(objects, "UpgradeInstall", true);
  }
  // Passing false keeps the "...-Installed" conditions that were just worked out; true would wipe
  // them before the locale loop reads them.
  SetEditionConditions(objects, false);

  if (!originalFolder.empty()) {
    // The product locale the installation has; the last one tried when it has none of them.
    for (const std::string& code : ProductLocaleCodes(objects)) {
      // Defined before the test, so each code replaces the one before. With "frFR/enGB" and only
      // an enGB archive, frFR is defined first, then enGB, and the loop stops there.
      objects.symbols.Define("ProductLocaleCode", code);
      if (HasLocaleArchive(code, gameFolder)) break;
    }
  }
  for (const char* locale : FrontEndLocales) {
    // The archive test only admits a locale. UpdateLocaleConditions may still withdraw its "has-"
    // condition when an installed expansion lacks the matching archive.
    if (HasLocaleArchive(locale, gameFolder)) UpdateLocaleConditions(objects, locale, gameFolder, true);
  }
  const std::string primary = PrimaryLocale(objects);
  // The checks do not exclude each other, so several movie conditions can be set in one run. They
  // look at the primary locale alone.
  for (const MovieCheck& movies : MovieChecks) {
    if (movies.check(primary, gameFolder)) SetCondition(objects, movies.condition, true);
  }
  return true;
}

void DescribeNoInstall(const DecisionObjects& objects) {
  // After "install again" the condition is left as it was, so the page that looks for an
  // installation is not asked for anew.
  if (!TestCondition(objects, "InstallAgainButtonClicked")) SetCondition(objects, "Find-Install", true);
  // The "...-Installed" conditions of an earlier run must be gone before DescribeProduct calls
  // UpdateLocaleConditions, which would otherwise look for locale archives of a game that no
  // longer counts.
  SetEditionConditions(objects, true);
  SetCondition(objects, "CleanInstall", true);
  for (const char* name : {"ClassicMoviesInstalled", "Expansion3MoviesInstalled", "Expansion2MoviesInstalled",
                           "Expansion1MoviesInstalled", "CleanUpExistingInstall", "RynWrongLocale"}) {
    SetCondition(objects, name, false);
  }
  for (const char* locale : FrontEndLocales) SetCondition(objects, std::string("has-") + locale, false);
}

// What this product installs, whatever is on the machine.
void DescribeProduct(const DecisionObjects& objects) {
  const std::string primary = PrimaryLocale(objects);
  if (!primary.empty()) {
    // The locale loop of the existing-installation branch reaches only locales with an archive on
    // disk, so this call is what gives the primary locale its "Install-" condition on a clean
    // machine.
    UpdateLocaleConditions(objects, primary, "", true);
    // Does not depend on the state's locale list, unlike "Install-<locale>" from the call above.
    SetCondition(objects, "Primary-Install-" + primary, true);
  }
  const std::string productCode = ProductCode(objects);
  // KVX sets two product conditions, this one and its own code below, so whatever tests for KVT
  // holds for KVX too.
  if (productCode == "KVX") SetCondition(objects, "KVT", true);
  if (!productCode.empty()) SetCondition(objects, productCode, true);
  if (Kestrune::Streaming::IsStreamingEnabled()) SetCondition(objects, "Streaming", true);
  if (primary == "zhCN") SetCondition(objects, "Install-enCN", true);

  // Beside an existing game there is no earlier uninstall description to update, and the state's
  // uninstall data folder stays untouched.
  if (TestCondition(objects, "InstallAgainButtonClicked")) {
    SetCondition(objects, "UpdateUninstall", false);
    return;
  }
  const std::string uninstallFolder = GetUninstallDataFolder(objects.productData);
  // Stored whether or not Uninstall.xml exists there; only the condition below depends on the
  // file.
  objects.state.Paths().SetUninstallDataFolder(uninstallFolder);
  SetCondition(objects, "UpdateUninstall", File::IsFile((uninstallFolder + "Uninstall.xml").c_str()));
}

}  // namespace

void UpdateFrontEndConditions(const DecisionObjects& objects) {
  // Each branch sets at most one kind and clears none, so without this reset a second call could
  // leave two kinds set.
  for (const char* kind : {"SlimInstall", "UpgradeInstall", "CleanInstall"}) SetCondition(objects, kind, false);
  const std::string originalFolder = OriginalGameFolder(objects);
  const std::string registeredFolder = RegisteredGameFolder(objects);
  Conditions& conditions = objects.conditions;
  // On by default, and forced back on at each call until the condition is marked as changed. From
  // then on its current value is kept.
  SetCondition(objects, "CreateDesktopShortcut",
               conditions.HasChanged("CreateDesktopShortcut") ? conditions.Test("CreateDesktopShortcut") : true);
  SetTrialCondition(objects);

  // "Install again" makes a game that was found count as absent, so both ways lead to a clean
  // install.
  const bool noInstall =
      (originalFolder.empty() && registeredFolder.empty()) || TestCondition(objects, "InstallAgainButtonClicked");
  if (noInstall) {
    DescribeNoInstall(objects);
  } else if (!DescribeExistingInstall(objects, originalFolder, registeredFolder)) {
    // The version stopped the work, so the product's code, its primary locale and
    // "UpdateUninstall" are not computed.
    return;
  }
  DescribeProduct(objects);
}

std::string FindInstalledGameFolder(const DecisionObjects& objects) {
  // Mirrors the noInstall test of UpdateFrontEndConditions, so that the folder offered and the
  // install kind agree.
  if (TestCondition(objects, "InstallAgainButtonClicked")) return std::string();
  return ChooseGameFolder(OriginalGameFolder(objects), RegisteredGameFolder(objects));
}

void SetEditionConditions(const DecisionObjects& objects, bool clearInstalled) {
  if (clearInstalled) {
    for (const char* name :
         {"Classic-Installed", "Expansion1-Installed", "Expansion2-Installed", "Expansion3-Installed",
          "Alternate-Installed", "HigherOrEqualBoxLevel-Installed", "4x-Installed"}) {
      SetCondition(objects, name, false);
    }
  }
  // All four are turned on first and then cut back by product code, which also undoes the cuts of
  // an earlier call. A code not named below keeps all four.
  for (const char* name : {"Install-Classic", "Install-Expansion1", "Install-Expansion2", "Install-Expansion3"}) {
    SetCondition(objects, name, true);
  }
  const std::string productCode = ProductCode(objects);
  if (productCode == "GRW") {
    SetCondition(objects, "Install-Expansion3", false);
  } else if (productCode == "RYN" || productCode == "RYT" || productCode == "KVT" || productCode == "KVX") {
    SetCondition(objects, "Install-Expansion3", false);
    SetCondition(objects, "Install-Expansion2", false);
  }
}

void UpdateLocaleConditions(const DecisionObjects& objects, std::string_view locale, std::string_view folder,
                            bool setInstall) {
  std::string installFolder(folder);
  if (installFolder.empty() && objects.symbols.Has("OriginalInstallPath")) {
    installFolder = WithTrailingBackslash(objects.symbols.Expand("{OriginalInstallPath}"));
  }
  const std::string has = "has-" + std::string(locale);
  // The base archive can only turn the condition on; the expansions below can only turn it off.
  // This order makes one missing archive enough to lose the locale.
  if (TestCondition(objects, "Classic-Installed") && HasLocaleArchive(locale, installFolder))
    SetCondition(objects, has, true);
  struct BoxLevel {
    const char* condition;
    bool (*hasLocaleArchive)(std::string_view locale, std::string_view installFolder);
  };
  constexpr BoxLevel Expansions[] = {{"Expansion1-Installed", HasExpansion1LocaleArchive},
                                     {"Expansion2-Installed", HasExpansion2LocaleArchive},
                                     {"Expansion3-Installed", HasExpansion3LocaleArchive}};
  // With Classic and Expansion1 installed and only the base archive for deDE, "has-deDE" is set
  // above and cleared here. Expansions that are not installed are not asked for an archive.
  for (const BoxLevel& level : Expansions) {
    if (TestCondition(objects, level.condition) && !level.hasLocaleArchive(locale, installFolder))
      SetCondition(objects, has, false);
  }
  // Independent of "has-": a listed locale is to be installed even when the game on the machine
  // does not have it.
  if (setInstall && objects.state.Locales().IsLocaleInList(std::string(locale))) {
    SetCondition(objects, "Install-" + std::string(locale), true);
  }
}

void SetTrialCondition(const DecisionObjects& objects) {
  const InstallerProductData& product = objects.productData;
  const std::string trialCode = product.Has("TrialCode") ? product.Expand("{TrialCode}") : std::string();
  // Written in both cases, so a condition left from other product data is cleared.
  SetCondition(objects, "IsTrial", !trialCode.empty() && trialCode != "0");
}

InstallerStatus CheckInstalledVersion(const DecisionObjects& objects) {
  const InstallerProductData& product = objects.productData;
  // Comes first, because a refused major version is an error whether or not the product data has a
  // target version.
  if (TestCondition(objects, "RynTooNew") && product.Has("BaseInstallRegistryKey")) {
    return NewerThanSupported(objects, VersionNumber(FirstTooNewMajor, 0, 0, 0),
                              InstalledGameVersion(objects, RegisteredGameFolder(objects)));
  }
  if (product.Has("TargetVersion")) {
    const VersionNumber target = ParseRequiredVersion(product.Expand("{TargetVersion}"));
    // Without a registered folder there is no installed game to compare (never "Ryn.exe" of the
    // current folder).
    const VersionNumber installed = InstalledGameVersion(objects, RegisteredGameFolder(objects));
    if (installed.IsValid() && (installed.Part(0) > target.Part(0) || installed.Part(3) > target.Part(3))) {
      return NewerThanSupported(objects, target, installed);
    }
  }
  // Reached only when neither bound above refused the game, so an error that it is too new takes
  // precedence over any prerequisite error.
  return CheckPatchPrerequisites(
      {product, objects.productDefs, objects.symbols, objects.conditions, objects.pageLocalization, objects.messages});
}

}  // namespace Kestrune::Installer
