#include "Installer/Source/Flow/Decisions/FrontEndDecisions.h"

#include <vector>

#include "Installer/Source/Foundation/Conditions/ConditionalBlocks.h"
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
constexpr std::int32_t LastTooNewMajor = 8;
constexpr std::int32_t SlimInstallMajor = 4;

void SetCondition(std::string_view name, bool on) { GetConditions().Set(name, on); }
bool TestCondition(std::string_view name) { return GetConditions().Test(name); }

std::string ProductCode() { return GetInstallerProductDefs().Expand("{ProductCode}"); }

std::vector<std::string> ProductLocaleCodes() {
  const std::string codes = GetInstallerProductData().Expand("{ProductLocaleCode}");
  std::vector<std::string> list;
  for (std::size_t index = 0;; ++index) {
    std::string code = GetDelimitedField(codes, '/', index);
    if (code.empty()) return list;
    list.push_back(std::move(code));
  }
}

std::string PrimaryLocale() {
  const std::vector<std::string> codes = ProductLocaleCodes();
  return codes.empty() ? std::string() : codes.front();
}

std::string GameExecutableName() { return GetGameExecutableName(GetInstallerProductData()); }

bool HasGameExecutable(std::string_view folder) {
  return !folder.empty() && File::IsFile((std::string(folder) + GameExecutableName()).c_str());
}

// "{OriginalInstallPath}" with backslashes and a trailing one, when the game's executable is there.
std::string OriginalGameFolder() {
  const SymbolTable& symbols = GetSymbols();
  if (!symbols.Has("OriginalInstallPath")) return std::string();
  const std::string folder = WithTrailingBackslash(ToBackslashes(symbols.Expand("{OriginalInstallPath}")));
  return HasGameExecutable(folder) ? folder : std::string();
}

// The folder the machine's registry value named by "{BaseInstallRegistryKey}" holds, when the game's
// program is there: a folder left behind without the game (the player's saved games in it) is no
// installation.
std::string RegisteredGameFolder() {
  const InstallerProductData& product = GetInstallerProductData();
  if (!product.Has("BaseInstallRegistryKey")) return std::string();
  const std::string folder = WithTrailingBackslash(
      ReadPathFromRegistry(product.Expand("{BaseInstallRegistryKey}"), ProductRegistryLocalMachineOnly));
  return HasGameExecutable(folder) ? folder : std::string();
}

// The game executable's version in the folder; unknown when there is no folder or it cannot be read.
VersionNumber InstalledGameVersion(std::string_view folder) {
  VersionNumber version;
  if (!folder.empty()) {
    Version::TryGetExecutableVersion((std::string(folder) + GameExecutableName()).c_str(), &version);
  }
  return version;
}

InstallerStatus NewerThanSupported(const VersionNumber& expected, const VersionNumber& installed) {
  const auto e = [&](int index) { return expected.Part(index); };
  const auto i = [&](int index) { return installed.Part(index); };
  return ErrorStatus(FormatLocalized("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}",
                                     GameExecutableName().c_str(), e(0), e(1), e(2), e(3), i(0), i(1), i(2), i(3)));
}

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
  return registeredFolder.empty() ? originalFolder : registeredFolder;
}

// The existing-installation branch; false when the installed version decides that nothing further is
// computed.
bool DescribeExistingInstall(const std::string& originalFolder, const std::string& registeredFolder) {
  const std::string gameFolder = ChooseGameFolder(originalFolder, registeredFolder);
  const VersionNumber version = InstalledGameVersion(gameFolder);

  SetCondition("Classic-Installed", true);
  SetCondition("Expansion1-Installed", HasExpansion1Archive(gameFolder));
  SetCondition("Expansion2-Installed", HasExpansion2Archive(gameFolder));
  SetCondition("Expansion3-Installed", HasExpansion3Archive(gameFolder));
  SetCondition("Alternate-Installed", HasAlternateArchive(gameFolder));
  const bool atBoxLevel = IsEditionInstalled(GetSymbols(), ProductCode());
  SetCondition("HigherOrEqualBoxLevel-Installed", atBoxLevel);
  const std::int32_t major = version.Part(0);
  SetCondition("4x-Installed", major == SlimInstallMajor);

  if (major == SlimInstallMajor) {
    if (atBoxLevel) return false;
    SetCondition("SlimInstall", true);
  } else if (major >= FirstTooNewMajor && major <= LastTooNewMajor) {
    SetCondition("RynTooNew", true);
    return false;
  } else {
    SetCondition("UpgradeInstall", true);
  }
  SetEditionConditions(false);

  if (!originalFolder.empty()) {
    // The product locale the installation has; the last one tried when it has none of them.
    for (const std::string& code : ProductLocaleCodes()) {
      GetSymbols().Define("ProductLocaleCode", code);
      if (HasLocaleArchive(code, gameFolder)) break;
    }
  }
  for (const char* locale : FrontEndLocales) {
    if (HasLocaleArchive(locale, gameFolder)) UpdateLocaleConditions(locale, gameFolder, true);
  }
  const std::string primary = PrimaryLocale();
  for (const MovieCheck& movies : MovieChecks) {
    if (movies.check(primary, gameFolder)) SetCondition(movies.condition, true);
  }
  return true;
}

void DescribeNoInstall() {
  if (!TestCondition("InstallAgainButtonClicked")) SetCondition("Find-Install", true);
  SetEditionConditions(true);
  SetCondition("CleanInstall", true);
  for (const char* name : {"ClassicMoviesInstalled", "Expansion3MoviesInstalled", "Expansion2MoviesInstalled",
                           "Expansion1MoviesInstalled", "CleanUpExistingInstall", "RynWrongLocale"}) {
    SetCondition(name, false);
  }
  for (const char* locale : FrontEndLocales) SetCondition(std::string("has-") + locale, false);
}

// What this product installs, whatever is on the machine.
void DescribeProduct() {
  const std::string primary = PrimaryLocale();
  if (!primary.empty()) {
    UpdateLocaleConditions(primary, "", true);
    SetCondition("Primary-Install-" + primary, true);
  }
  const std::string productCode = ProductCode();
  if (productCode == "KVX") SetCondition("KVT", true);
  if (!productCode.empty()) SetCondition(productCode, true);
  if (Kestrune::Streaming::IsStreamingEnabled()) SetCondition("Streaming", true);
  if (primary == "zhCN") SetCondition("Install-enCN", true);

  if (TestCondition("InstallAgainButtonClicked")) {
    SetCondition("UpdateUninstall", false);
    return;
  }
  const std::string uninstallFolder = GetUninstallDataFolder();
  GetInstallerState().Paths().SetUninstallDataFolder(uninstallFolder);
  SetCondition("UpdateUninstall", File::IsFile((uninstallFolder + "Uninstall.xml").c_str()));
}

}  // namespace

void UpdateFrontEndConditions() {
  for (const char* kind : {"SlimInstall", "UpgradeInstall", "CleanInstall"}) SetCondition(kind, false);
  const std::string originalFolder = OriginalGameFolder();
  const std::string registeredFolder = RegisteredGameFolder();
  Conditions& conditions = GetConditions();
  SetCondition("CreateDesktopShortcut",
               conditions.HasChanged("CreateDesktopShortcut") ? conditions.Test("CreateDesktopShortcut") : true);
  SetTrialCondition();

  const bool noInstall =
      (originalFolder.empty() && registeredFolder.empty()) || TestCondition("InstallAgainButtonClicked");
  if (noInstall) {
    DescribeNoInstall();
  } else if (!DescribeExistingInstall(originalFolder, registeredFolder)) {
    return;
  }
  DescribeProduct();
}

std::string FindInstalledGameFolder() {
  if (TestCondition("InstallAgainButtonClicked")) return std::string();
  return ChooseGameFolder(OriginalGameFolder(), RegisteredGameFolder());
}

void SetEditionConditions(bool clearInstalled) {
  if (clearInstalled) {
    for (const char* name :
         {"Classic-Installed", "Expansion1-Installed", "Expansion2-Installed", "Expansion3-Installed",
          "Alternate-Installed", "HigherOrEqualBoxLevel-Installed", "4x-Installed"}) {
      SetCondition(name, false);
    }
  }
  for (const char* name : {"Install-Classic", "Install-Expansion1", "Install-Expansion2", "Install-Expansion3"}) {
    SetCondition(name, true);
  }
  const std::string productCode = ProductCode();
  if (productCode == "GRW") {
    SetCondition("Install-Expansion3", false);
  } else if (productCode == "RYN" || productCode == "RYT" || productCode == "KVT" || productCode == "KVX") {
    SetCondition("Install-Expansion3", false);
    SetCondition("Install-Expansion2", false);
  }
}

void UpdateLocaleConditions(std::string_view locale, std::string_view folder, bool setInstall) {
  std::string installFolder(folder);
  if (installFolder.empty() && GetSymbols().Has("OriginalInstallPath")) {
    installFolder = WithTrailingBackslash(GetSymbols().Expand("{OriginalInstallPath}"));
  }
  const std::string has = "has-" + std::string(locale);
  if (TestCondition("Classic-Installed") && HasLocaleArchive(locale, installFolder)) SetCondition(has, true);
  struct BoxLevel {
    const char* condition;
    bool (*hasLocaleArchive)(std::string_view locale, std::string_view installFolder);
  };
  constexpr BoxLevel Expansions[] = {{"Expansion1-Installed", HasExpansion1LocaleArchive},
                                     {"Expansion2-Installed", HasExpansion2LocaleArchive},
                                     {"Expansion3-Installed", HasExpansion3LocaleArchive}};
  for (const BoxLevel& level : Expansions) {
    if (TestCondition(level.condition) && !level.hasLocaleArchive(locale, installFolder)) SetCondition(has, false);
  }
  if (setInstall && GetInstallerState().Locales().IsLocaleInList(std::string(locale))) {
    SetCondition("Install-" + std::string(locale), true);
  }
}

void SetTrialCondition() {
  const InstallerProductData& product = GetInstallerProductData();
  const std::string trialCode = product.Has("TrialCode") ? product.Expand("{TrialCode}") : std::string();
  SetCondition("IsTrial", !trialCode.empty() && trialCode != "0");
}

InstallerStatus CheckInstalledVersion() {
  const InstallerProductData& product = GetInstallerProductData();
  if (TestCondition("RynTooNew") && product.Has("BaseInstallRegistryKey")) {
    return NewerThanSupported(VersionNumber(FirstTooNewMajor, 0, 0, 0), InstalledGameVersion(RegisteredGameFolder()));
  }
  if (product.Has("TargetVersion")) {
    const VersionNumber target = ParseRequiredVersion(product.Expand("{TargetVersion}"));
    // Without a registered folder there is no installed game to compare (never "Ryn.exe" of the
    // current folder).
    const VersionNumber installed = InstalledGameVersion(RegisteredGameFolder());
    if (installed.IsValid() && (installed.Part(0) > target.Part(0) || installed.Part(3) > target.Part(3))) {
      return NewerThanSupported(target, installed);
    }
  }
  return CheckPatchPrerequisites(
      {product, GetInstallerProductDefs(), GetSymbols(), GetConditions(), GetPageLocalization()});
}

bool IsDatasetActive(std::span<const std::string> names) { return EvaluateDatasets(GetConditions(), names); }

}  // namespace Kestrune::Installer
