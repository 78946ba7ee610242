// The product and localization tables, the symbols start-up defines from them, and the pages' texts and
// metrics.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Source/Packages/storage/StreamingStorage.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

// The product values the installer reads (ProductVariant.xml, ProductData.xml): a key of those files that
// is a slip for one of them is told.
// clang-format off
constexpr std::string_view ProductDataKeys[] = {
    "AddRemoveProgramsKey", "AppendToInstallLocation", "ApplicationName", "AutopilotInstall", "AutostartInstall",
    "BaseInstallRegistryKey", "BaseUninstallRegistryKey", "DisplayProductName", "GameExecutableName", "LanguageCode",
    "LDAP", "LDAPVersionCode",
    "LogFileName", "MarkLowResTexturesAsLocal", "OriginalInstallPathRegistryKey", "OverrideTitle",
    "ProductLocaleCode", "ProductName", "ProgressBarInMainWindow", "ReplacementInstallerURL", "RequiredProductCode",
    "RequiredSpace", "StartMenuFolderName", "TargetVersion", "TrialCode", "UIRequiredSpace",
    "UninstallDataRequiredSpace", "VdrkLoginURL", "VersionGreaterThanOrEqual", "Web_Install",
    "Win32_BaseInstallLocation", "Win32_InstallerData", "Win32_MainUIData", "Win32_PreloadUIData",
    "WinNT_RecommendedOS",
};
// clang-format on

// A table of the installer data archive, or of `externalFile` when one is given; with the test UI on
// (`testUI`) a file beside the installer wins over the archive's. The archive's roots are those `productDefs` name.
InstallerStatus LoadTable(SymbolTable& table, const char* root, bool clearFirst, VDAArchive& archive,
                          const SymbolTable& productDefs, bool testUI, const char* externalFile,
                          const char* archiveName, bool optional, std::span<const std::string_view> knownNames = {}) {
  SymbolTableParser parser(table, root, clearFirst, knownNames);
  if (externalFile != nullptr && externalFile[0] != '\0') return parser.LoadXMLFromDisk(externalFile);
  return parser.LoadXML(productDefs, archive.GetHandle(), archiveName, optional, testUI);
}

void LoadLocaleList(const SymbolTable& defs, InstallerState& state) {
  if (!defs.Has("LocCodeList")) return;
  const std::string list = defs.Expand("{LocCodeList}");
  InstallerState::LocaleList& locales = state.Locales();
  std::vector<std::string> codes = locales.GetLocales();
  std::size_t start = 0;
  for (std::size_t slash; (slash = list.find('/', start)) != std::string::npos; start = slash + 1) {
    codes.push_back(list.substr(start, slash - start));
  }
  codes.push_back(list.substr(start));
  locales.SetLocales(std::move(codes));
}

// Shows a product table's status worse than information: a file that could not be read is headed so; a
// warning (a key given twice) tells its own place. False when the status stops the start-up.
bool ContinuesAfterProductTable(const LocalizationTable& texts, const char* file, const InstallerStatus& status) {
  if (status.GetLevel() <= StatusInformation) return true;
  if (status.IsError()) {
    ShowLocalizedBox(texts, {LogStatus(FormatLocalized("{ErrorReading%s}", file)), status});
    return false;
  }
  ShowLocalizedBox(texts, {status});
  return true;
}

}  // namespace

InstallerStatus StartupRun::LoadTable(SymbolTable& table, const char* root, bool clearFirst, const char* externalFile,
                                      const char* archiveName, bool optional,
                                      std::span<const std::string_view> knownNames) {
  return StartupSteps::LoadTable(table, root, clearFirst, archive_, objects_.productDefs,
                                 objects_.state.Counters().IsTestUI(), externalFile, archiveName, optional, knownNames);
}

void StartupRun::DefineDeprecatedArchiveSymbols() {
  symbols_.Define("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
  symbols_.Define("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");
}

// A streamed product may carry newer product definitions beside its manifest.
bool StartupRun::LoadProductDefinitions() {
  InstallerStatus status;
  const std::string diskProductDefs = std::string(GetBootstrapPath()) + "ProductDefs.xml";
  if (Streaming::IsStreamingEnabled()) {
    status = LoadTable(objects_.productDefs, "product_defs", true, diskProductDefs.c_str(), nullptr, false);
  }
  if (!Streaming::IsStreamingEnabled() || status.GetLevel() > StatusInformation) {
    status = LoadTable(objects_.productDefs, "product_defs", true, nullptr, "ProductDefs.xml", false);
  }
  LoadLocaleList(objects_.productDefs, objects_.state);
  if (status.GetLevel() <= StatusInformation) return true;
  ShowPlainBox(ErrorStatusFromText("The file \"ProductDefs.xml\" could not be loaded."));
  return !status.IsError();
}

bool StartupRun::LoadLocalization() {
  // A product's table may hold only the texts it changes: the others are the installer's own.
  objects_.installerLocalization.SetBuiltInTexts(true);
  const InstallerStatus status =
      LoadTable(objects_.installerLocalization, "localization", true,
                GetCommandLineOption(CommandLineOption::ExternalLocalizationXml), "Localization.xml", false);
  if (status.GetLevel() <= StatusInformation) return true;
  // The parser's message names the place of the problem; the messages themselves are not loaded.
  ShowPlainBox(
      status.IsError()
          ? ErrorStatusFromText(("The file \"Localization.xml\" could not be loaded. " + status.GetMessage()).c_str())
          : status);
  return !status.IsError();
}

bool StartupRun::LoadProductVariant() {
  return ContinuesAfterProductTable(objects_.installerLocalization, "ProductVariant.xml",
                                    LoadTable(objects_.productData, "product_data", true,
                                              GetCommandLineOption(CommandLineOption::ExternalProductVariantXml),
                                              "ProductVariant.xml", true, ProductDataKeys));
}

// The install path and the uninstall data folder are read from the product data whether or not all of
// it loaded.
bool StartupRun::LoadProductData() {
  const InstallerStatus status = LoadTable(objects_.productData, "product_data", false,
                                           GetCommandLineOption(CommandLineOption::ExternalProductDataXml),
                                           "ProductData.xml", false, ProductDataKeys);
  objects_.state.Paths().SetInstallPath(GetInstallLocation(objects_.productData));
  objects_.state.Paths().SetUninstallDataFolder(GetUninstallDataFolder(objects_.productData));
  return ContinuesAfterProductTable(objects_.installerLocalization, "ProductData.xml", status);
}

void StartupRun::DefineProductSymbols() {
  SetDefenderProtectionUpdated(UpdateDefenderProtection(objects_.flowContext.Objects().systemChanges, false));
  symbols_.Define("InternalArchive", archiveName_);
  const InstallerProductData& product = objects_.productData;
  if (product.Has("ProductLocaleCode")) symbols_.Define("ProductLocaleCode", product.Expand("{ProductLocaleCode}"));
  if (objects_.productDefs.Has("ProductCode")) {
    symbols_.Define("ProductCode", objects_.productDefs.Expand("{ProductCode}"));
  }
  if (product.Has("OriginalInstallPathRegistryKey")) {
    const std::string original = ReadPathFromRegistry(product.Expand("{OriginalInstallPathRegistryKey}"), 4);
    if (!original.empty()) symbols_.Define("OriginalInstallPath", original);
  }
  if (product.Has("AutostartInstall")) SetAutostartInstall(true);
}

bool StartupRun::LoadPageTexts() {
  return !StopsStartup(
             LoadTable(objects_.pageLocalization, "localization", true, nullptr, "PageLocalization.xml", true)) &&
         !StopsStartup(LoadTable(objects_.pageLocalization, "product_data", false,
                                 GetCommandLineOption(CommandLineOption::ExternalProductDataXml), "ProductData.xml",
                                 false));
}

void StartupRun::SetLanguageConditions() {
  Conditions& conditions = objects_.conditions;
  const std::string language = objects_.pageLocalization.Expand("{LanguageCode}");
  conditions.Set(language, true);
  SetTextLanguage(language);
  conditions.Set(objects_.productData.Expand("{ProductLocaleCode}"), true);
}

bool StartupRun::LoadPageMetrics() {
  return !StopsStartup(LoadTable(objects_.pageVisuals, "metrics", true, nullptr, "PageVisuals.xml", true));
}

}  // namespace Kestrune::Installer::StartupSteps
