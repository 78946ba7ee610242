/*
 * Writes and updates the registry entry that lists the product among the installed programs, and
 * picks the folder for the uninstall data. Attributes are parsed through one static table for each
 * operation, which stores expanded values in the operation's fields. For a new entry, Validate
 * checks those fields and adds the uninstall record, and Postflight later writes the key. The
 * version update has only parsing and Postflight, and it opens the key without creating it. Both
 * ways end by purging the cached copy of the entry. GetUninstallDataFolder stands apart and only
 * reads the registry and the disk.
 */
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/System/File/File.h"
#include "Source/System/Registry/Registry.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

constexpr char UninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char CacheKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache";

// Lets a table entry store a value and report success in a single expression.
InstallerStatus Keep(std::string& field, std::string value) {
  field = std::move(value);
  return InstallerStatus();
}

const AttributeParser<CreateAddRemoveProgramsEntry>& EntryAttributes() {
  using Entry = CreateAddRemoveProgramsEntry;
  // Built on the first call and shared by all later ones. The handlers capture nothing and get the
  // operation as an argument, so one table serves every instance.
  static const NoDestructor<AttributeParser<Entry>> table({
      {"product", [](Entry& o, const char* v) { return o.SetProduct(v); }},
      {"icon_path", [](Entry& o, const char* v) { return o.StoreExpanded(o.iconPath, v); }},
      {"uninstaller_path", [](Entry& o, const char* v) { return o.StoreExpanded(o.uninstallerPath, v); }},
  });
  return *table;
}

const AttributeParser<UpdateAddRemoveProgramsVersion>& UpdateAttributes() {
  using Update = UpdateAddRemoveProgramsVersion;
  // Both values go through ExpandedForUpdate, unlike the entry's product, which is expanded
  // through the product data alone.
  static const NoDestructor<AttributeParser<Update>> table({
      {"product", [](Update& o, const char* v) { return Keep(o.product, o.ExpandedForUpdate(v)); }},
      {"version", [](Update& o, const char* v) { return Keep(o.version, o.ExpandedForUpdate(v)); }},
  });
  return *table;
}

// String values are stored with their terminator counted.
void SetString(Registry::RegistryPlatform& registry, const Registry::Key& key, const char* name,
               const std::string& text) {
  // "2.1.0" is stored with size 6: five characters and the zero byte that c_str() supplies.
  registry.SetValue(key, name, Registry::ValueString, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
}

// Drops the control panel's cached data of the entry so it shows the new values.
void PurgeAddRemoveProgramsCache(Registry::RegistryPlatform& registry, const std::string& name) {
  for (Registry::Hive hive : {Registry::Hive::LocalMachine, Registry::Hive::CurrentUser}) {
    Registry::Key cache;
    // A hive without the cache key is skipped, and the result of the deletion is not looked at: a
    // missing cache must not turn a written entry into a failure.
    if (registry.OpenKey(Registry::RootKey(hive), CacheKey, &cache) == 0) registry.DeleteKey(cache, name.c_str());
  }
}

// The pages' displayed version; without one, the product's own ("ProductVersion" of the product
// definitions), so that a first install lists its version as an update does, not an empty one.
std::string DisplayedVersion(const OperationObjects& objects) {
  const LocalizationTable& pageLocalization = objects.pageLocalization;
  // Defined counts, not filled: a displayed version that is defined wins over the product's own.
  if (pageLocalization.Has("DisplayedInstallerVersion")) return pageLocalization.Expand("{DisplayedInstallerVersion}");
  const SymbolTable& definitions = objects.productDefs;
  return definitions.Has("ProductVersion") ? definitions.Expand("{ProductVersion}") : std::string();
}

// The name serves both as the subkey and as the displayed name, so a later version update must
// arrive at exactly the same text to find the entry.
bool CreateAddRemoveProgramsKey(Registry::RegistryPlatform& registry, const std::string& name, const std::string& icon,
                                const std::string& uninstaller, const std::string& location,
                                const std::string& version) {
  Registry::Key uninstall, entry;
  // The parent key comes first because the entry is created relative to it. If the parent fails,
  // the second call is not made.
  if (registry.CreateKey(Registry::RootKey(Registry::Hive::LocalMachine), UninstallKey, &uninstall, nullptr) != 0 ||
      registry.CreateKey(uninstall, name.c_str(), &entry, nullptr) != 0) {
    return false;
  }
  SetString(registry, entry, "DisplayIcon", icon);
  SetString(registry, entry, "DisplayName", name);
  // Quoted, so a folder with spaces is not read as a program and its arguments.
  SetString(registry, entry, "UninstallString", "\"" + uninstaller + "\"");
  SetString(registry, entry, "Publisher", "Kestrune Entertainment");
  SetString(registry, entry, "InstallLocation", location);
  SetString(registry, entry, "InstallSource", location);
  SetString(registry, entry, "DisplayVersion", version);
  // Done after the values are written, so that a cache rebuilt from the entry picks up the new
  // ones.
  PurgeAddRemoveProgramsCache(registry, name);
  return true;
}

bool SetAddRemoveProgramsVersion(Registry::RegistryPlatform& registry, const std::string& name,
                                 const std::string& version) {
  Registry::Key entry;
  const std::string path = std::string(UninstallKey) + "\\" + name;
  // Opened rather than created: a product that has no entry must not gain one holding nothing but
  // a version.
  if (registry.OpenKey(Registry::RootKey(Registry::Hive::LocalMachine), path.c_str(), &entry) != 0) {
    return false;
  }
  SetString(registry, entry, "DisplayVersion", version);
  PurgeAddRemoveProgramsCache(registry, name);
  return true;
}

}  // namespace

InstallerStatus CreateAddRemoveProgramsEntry::ParseAttributes(const char* const* attributes) {
  return EntryAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus CreateAddRemoveProgramsEntry::SetProduct(std::string_view value) {
  // Expanded through the product data, while the two paths go through Symbols.
  product = context_.Objects().productData.Expand(value);
  return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Validate() {
  // Holds references to the fields, in the order they are checked. With several left empty, only
  // the first is reported.
  const struct {
    const std::string& value;
    const char* message;
  } required[] = {
      {product, "Product name left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"},
      {iconPath, "Path to icon file left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"},
      {uninstallerPath,
       "Path to uninstaller left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)"},
  };
  for (const auto& attribute : required) {
    if (attribute.value.empty()) {
      return InstallerStatus(StatusError, FormatLocalized(attribute.message),
                             StatusDetail(StatusCodeGeneralError, nullptr));
    }
  }
  // Reached only when all three fields are filled, so a rejected operation leaves no record. The
  // name is escaped because it sits in an XML attribute: "Dunmarrow & Co" becomes "Dunmarrow &amp;
  // Co".
  context_.AddUninstallRecord(
      FormatString("<uninstall_add_remove_programs product=\"%s\" />", EscapeXml(product).c_str()));
  return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration() {
  // Fixed amounts that do not depend on the attributes.
  weight_ = 32768.0f;
  requiredBytes_ = 1024;
  return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Postflight() {
  const std::string target = context_.GetTargetPath();
  std::string uninstallFolder;
  context_.GetNamedFolder(NamedLocation::Uninstall, &uninstallFolder);
  const OperationObjects& objects = context_.Objects();
  // The paths are joined without a separator, so both folders must end in a backslash: "C:\Game\"
  // and "Ryn.exe" give "C:\Game\Ryn.exe".
  if (CreateAddRemoveProgramsKey(objects.registry, product, target + iconPath, uninstallFolder + uninstallerPath,
                                 target, DisplayedVersion(objects))) {
    return InstallerStatus();
  }
  return WarningStatus(FormatLocalized("{Win32_CouldNotCreateAddRemoveProgramsEntry%s}", product.c_str()));
}

// Through Symbols, then each reference Symbols left as written that the product data or the product
// definitions hold gets their value: the entry is named as add_remove_programs named it
// ("{DisplayProductName}"), and the version can be the product's ("{ProductVersion}").
std::string UpdateAddRemoveProgramsVersion::ExpandedForUpdate(std::string_view value) const {
  std::string text = Expanded(value);
  const OperationObjects& objects = context_.Objects();
  const SymbolTable* tables[] = {&objects.productData, &objects.productDefs};
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
    const std::size_t close = text.find('}', open + 1);
    // A brace that is never closed ends the search, and the rest of the text stays as it is.
    if (close == std::string::npos) break;
    const std::string reference = text.substr(open, close + 1 - open);
    // Has takes the bare name, while Expand takes the reference with its braces.
    const std::string name = reference.substr(1, reference.size() - 2);
    std::string inserted = reference;
    // The first table that holds the name wins, so the product data goes before the product
    // definitions.
    for (const SymbolTable* table : tables) {
      if (table->Has(name)) {
        inserted = table->Expand(reference);
        break;
      }
    }
    text.replace(open, reference.size(), inserted);
    // Moves past what was inserted. A reference left as written would otherwise be found again
    // forever, and braces inside an inserted value are not expanded a second time.
    open += inserted.size();
  }
  return text;
}

InstallerStatus UpdateAddRemoveProgramsVersion::ParseAttributes(const char* const* attributes) {
  return UpdateAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus UpdateAddRemoveProgramsVersion::Postflight() {
  if (!SetAddRemoveProgramsVersion(context_.Objects().registry, product, version)) {
    // The update reuses the message of the failed creation, but as a log line, so the status stays
    // a success.
    context_.AddLogLine(FormatLocalized("{Win32_CouldNotCreateAddRemoveProgramsEntry%s}", product.c_str()));
  }
  return InstallerStatus();
}

std::string GetUninstallDataFolder(const InstallerProductData& productData) {
  if (productData.Has("BaseUninstallRegistryKey")) {
    // The stored path may name a file, such as "C:\Games\Dunmarrow\Uninstall.xml", and only its
    // folder is wanted. An empty result falls through to the numbered folders below.
    const std::string folder =
        GetPathDirectory(ReadPathFromRegistry(productData.Expand("{BaseUninstallRegistryKey}"), 4));
    if (!folder.empty()) return folder;
  }
  const std::string commonFiles = GetCommonFilesFolder();
  const std::string productName = productData.Expand("{ProductName}");
  std::string candidate;
  // The first try has no number, the second ends in " (2)". The candidate is declared outside the
  // loop, so the last one tried is what gets returned.
  for (int n = 1; n <= 999; ++n) {
    const std::string suffix = n == 1 ? std::string() : FormatString(" (%d)", n);
    candidate =
        FormatString("%sKestrune Entertainment\\%s%s\\", commonFiles.c_str(), productName.c_str(), suffix.c_str());
    // A file of that name counts as taken just as a folder does. Nothing is created here, so
    // repeated calls give the same folder until someone makes it.
    if (File::GetTypeOfPath(candidate.c_str()) == File::FileTypeMissing) break;
  }
  return candidate;
}

}  // namespace Kestrune::Installer
