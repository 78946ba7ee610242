/*
 * Tests the installed-programs entry, its version update and the choice of the uninstall data
 * folder against the registry and drive of a sandbox prefix. The fixture supplies the symbol
 * tables and a test context that collects uninstall records and log lines. Tests parse attributes
 * into an operation, call Validate or Postflight directly, then read the registry back through
 * EntryValue and IsCached. Several tests write the same entry more than once, so their later
 * checks depend on the order of the steps. The folder tests use a smaller fixture with only the
 * product values.
 */
#include "Installer/Source/Engine/FileList/AddRemovePrograms/AddRemovePrograms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Registry/Registry.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::OperationTesting::TestOperationContext;
using Kestrune::Testing::SandboxPrefix;
namespace Registry = Kestrune::Registry;

namespace {

// The ampersand shows that the name is escaped in the uninstall record but kept as it is in the
// registry.
constexpr char EntryKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Dunmarrow & Co";

// The string value, or "<missing>".
std::string EntryValue(const char* name, const char* key = EntryKey) {
  Registry::Key entry;
  if (Registry::GetRegistry().OpenKey(Registry::RootKey(Registry::Hive::LocalMachine), key, &entry) != 0) {
    return "<missing>";
  }
  char text[512];
  std::uint32_t size = sizeof text;
  // The value was stored together with its zero byte, so the buffer can be returned as a C string.
  if (Registry::GetRegistry().QueryValue(entry, name, nullptr, text, &size) != 0) return "<missing>";
  return text;
}

constexpr char CacheKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache";

// Whether the control panel's cache holds `name` in `hive`.
bool IsCached(Registry::Hive hive, const std::string& name) {
  Registry::Key key;
  const std::string path = std::string(CacheKey) + "\\" + name;
  // Being able to open the subkey is the whole test; its values do not matter.
  return Registry::GetRegistry().OpenKey(Registry::RootKey(hive), path.c_str(), &key) == 0;
}

void Cache(Registry::Hive hive, const std::string& name) {
  Registry::Key key;
  bool created = false;
  const std::string path = std::string(CacheKey) + "\\" + name;
  // A failed ASSERT leaves only this helper, so the calling test carries on with the failure
  // recorded.
  ASSERT_EQ(Registry::GetRegistry().CreateKey(Registry::RootKey(hive), path.c_str(), &key, &created), 0);
}

class AddRemoveProgramsTest : public ::testing::Test {
 protected:
  AddRemoveProgramsTest() {
    // Ends in a backslash because Postflight appends the uninstaller's name directly.
    context_.namedFolders[NamedLocation::Uninstall] =
        "C:\\Program Files\\Common Files\\Kestrune Entertainment\\Dunmarrow\\";
    own_.productData.Define("ProductName", "Dunmarrow");
  }

  // Parses the three attributes as a list of name and value pairs ended by a null pointer. The
  // check is EXPECT because ASSERT cannot be used in a function that returns a value.
  CreateAddRemoveProgramsEntry Entry(const char* product, const char* icon, const char* uninstaller) {
    CreateAddRemoveProgramsEntry entry(context_);
    const char* attributes[] = {"product", product, "icon_path", icon, "uninstaller_path", uninstaller, nullptr};
    EXPECT_EQ(entry.ParseAttributes(attributes).GetLevel(), StatusOk);
    return entry;
  }

  // The order of these members matters: the sandbox comes first, and the context is built from the
  // objects of own_, which must already exist.
  SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
};

TEST_F(AddRemoveProgramsTest, EntryIsWrittenInPostflightWithItsUninstallRecord) {
  own_.pageLocalization.Define("DisplayedInstallerVersion", "2.1.0");
  CreateAddRemoveProgramsEntry entry = Entry("Dunmarrow & Co", "Ryn.exe", "Uninstall.exe");
  ASSERT_EQ(entry.Validate().GetLevel(), StatusOk);
  EXPECT_EQ(context_.uninstallRecords,
            std::vector<std::string>{"<uninstall_add_remove_programs product=\"Dunmarrow &amp; Co\" />"});
  EXPECT_EQ(EntryValue("DisplayName"), "<missing>");  // nothing before postflight
  const Registry::Hive hives[] = {Registry::Hive::LocalMachine, Registry::Hive::CurrentUser};
  for (const Registry::Hive hive : hives) {
    Cache(hive, "Dunmarrow & Co");
    // A second cached name in the same hives, to show that the purge removes one subkey and not
    // the whole cache.
    Cache(hive, "Other Game");
  }

  ASSERT_EQ(entry.Postflight().GetLevel(), StatusOk);
  // The control panel's cached view of the entry goes in both hives, so it shows the new values; other
  // entries' caches stay.
  for (const Registry::Hive hive : hives) {
    SCOPED_TRACE(hive == Registry::Hive::LocalMachine ? "machine" : "user");
    EXPECT_FALSE(IsCached(hive, "Dunmarrow & Co"));
    EXPECT_TRUE(IsCached(hive, "Other Game"));
  }
  EXPECT_EQ(EntryValue("DisplayName"), "Dunmarrow & Co");
  // The context's target path "C:\Game\" with the icon_path attribute appended.
  EXPECT_EQ(EntryValue("DisplayIcon"), "C:\\Game\\Ryn.exe");
  EXPECT_EQ(EntryValue("UninstallString"),
            "\"C:\\Program Files\\Common Files\\Kestrune Entertainment\\Dunmarrow\\Uninstall.exe\"");
  EXPECT_EQ(EntryValue("Publisher"), "Kestrune Entertainment");
  EXPECT_EQ(EntryValue("InstallLocation"), "C:\\Game\\");
  // Both values are written from the same target path.
  EXPECT_EQ(EntryValue("InstallSource"), EntryValue("InstallLocation"));
  EXPECT_EQ(EntryValue("DisplayVersion"), "2.1.0");
}

// A first install lists its version: the pages' displayed version when they define one, else the
// product's own, and nothing only when neither is known.
TEST_F(AddRemoveProgramsTest, AFirstInstallListsItsVersion) {
  struct Case {
    const char* displayed;  // the pages' DisplayedInstallerVersion, or none
    const char* product;    // the product definitions' ProductVersion, or none
    const char* listed;
  };
  const std::vector<Case> cases = {
      {"2.1.0", "2.0.0.0", "2.1.0"},
      {nullptr, "2.0.0.0", "2.0.0.0"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // The tables belong to the fixture and would carry a version from one case into the next.
    own_.pageLocalization.Clear();
    own_.productDefs.Clear();
    if (c.displayed != nullptr) own_.pageLocalization.Define("DisplayedInstallerVersion", c.displayed);
    if (c.product != nullptr) own_.productDefs.Define("ProductVersion", c.product);
    CreateAddRemoveProgramsEntry entry = Entry("Dunmarrow & Co", "Ryn.exe", "Uninstall.exe");
    ASSERT_EQ(entry.Postflight().GetLevel(), StatusOk);
    EXPECT_EQ(EntryValue("DisplayVersion"), c.listed) << (c.product != nullptr ? c.product : "no version");
  }
}

TEST_F(AddRemoveProgramsTest, EveryAttributeIsRequired) {
  struct Case {
    const char* product;
    const char* icon;
    const char* uninstaller;
    const char* message;
  };
  // One attribute is empty in each case, so the message tells which check refused it.
  const std::vector<Case> cases = {
      {"", "Ryn.exe", "u.exe", "Product name left unspecified."},
      {"Dunmarrow", "", "u.exe", "Path to icon file left unspecified."},
      {"Dunmarrow", "Ryn.exe", "", "Path to uninstaller left unspecified."},
  };
  for (const Case& c : cases) {
    const InstallerStatus status = Entry(c.product, c.icon, c.uninstaller).Validate();
    EXPECT_EQ(status.GetLevel(), StatusError) << c.message;
    // A search backwards from position 0 can match only at the start, so this compares the
    // beginning of the message and ignores the contact text after it.
    EXPECT_EQ(status.GetMessage().rfind(c.message, 0), 0u) << status.GetMessage();
  }
  // The context is shared by all three cases, so this covers each of them: the record is added
  // only after the checks pass.
  EXPECT_TRUE(context_.uninstallRecords.empty());
}

TEST_F(AddRemoveProgramsTest, VersionUpdateChangesOnlyAnExistingEntry) {
  CreateAddRemoveProgramsEntry entry = Entry("Dunmarrow & Co", "Ryn.exe", "Uninstall.exe");
  ASSERT_EQ(entry.Postflight().GetLevel(), StatusOk);
  // Neither the page localization nor the product definitions hold a version here, so the entry
  // starts with an empty one for the update to change.
  EXPECT_EQ(EntryValue("DisplayVersion"), "");  // no displayed version defined

  UpdateAddRemoveProgramsVersion update(context_);
  const char* attributes[] = {"product", "Dunmarrow & Co", "version", "2.2.0", nullptr};
  ASSERT_EQ(update.ParseAttributes(attributes).GetLevel(), StatusOk);
  EXPECT_EQ(update.Postflight().GetLevel(), StatusOk);
  EXPECT_EQ(EntryValue("DisplayVersion"), "2.2.0");
  EXPECT_TRUE(context_.logLines.empty());

  // The same update for a product without an entry: it succeeds, adds one log line and leaves no
  // key behind.
  UpdateAddRemoveProgramsVersion missing(context_);
  const char* other[] = {"product", "Other Game", "version", "1.0", nullptr};
  ASSERT_EQ(missing.ParseAttributes(other).GetLevel(), StatusOk);
  EXPECT_EQ(missing.Postflight().GetLevel(), StatusOk);  // only a log line
  EXPECT_EQ(context_.logLines.size(), 1u);
  EXPECT_EQ(EntryValue("DisplayName", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other Game"),
            "<missing>");
}

// The version update names the entry as add_remove_programs did, through the same references: a value
// of Symbols first, else the product data's, else the product definitions'.
TEST_F(AddRemoveProgramsTest, VersionUpdateExpandsItsReferencesLikeTheEntry) {
  // One value in each of the three tables, so each step of the lookup is used by some case below.
  own_.productData.Define("DisplayProductName", "Dunmarrow & Co");
  own_.productDefs.Define("ProductVersion", "1.1.0.0");
  own_.symbols.Define("PatchVersion", "1.2.0.0");
  CreateAddRemoveProgramsEntry entry = Entry("{DisplayProductName}", "Ryn.exe", "Uninstall.exe");
  ASSERT_EQ(entry.Postflight().GetLevel(), StatusOk);
  struct Case {
    const char* product;
    const char* version;
    std::string shown;  // DisplayVersion afterwards
    std::size_t logLines;
  };
  // The order counts, since all cases work on one entry. The last finds no key under its
  // misspelled name, so the version written by the second case must still be there.
  const std::vector<Case> cases = {
      {"{DisplayProductName}", "{ProductVersion}", "1.1.0.0", 0},
      {"{DisplayProductName}", "{PatchVersion} (build {ProductVersion})", "1.2.0.0 (build 1.1.0.0)", 0},
      {"{DisplayProductNmae}", "9.9", "1.2.0.0 (build 1.1.0.0)", 1},  // no such entry: only a log line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product + std::string(" ") + c.version);
    // Lines from an earlier case would spoil the count below.
    context_.logLines.clear();
    UpdateAddRemoveProgramsVersion update(context_);
    const char* attributes[] = {"product", c.product, "version", c.version, nullptr};
    ASSERT_EQ(update.ParseAttributes(attributes).GetLevel(), StatusOk);
    EXPECT_EQ(update.Postflight().GetLevel(), StatusOk);
    EXPECT_EQ(EntryValue("DisplayVersion"), c.shown);
    // ASSERT rather than EXPECT, because the check after the loop reads the first line and needs
    // the last case to have logged one.
    ASSERT_EQ(context_.logLines.size(), c.logLines);
  }
  // The reference no table knows stays as written, so the log line shows the misspelled name
  // itself.
  EXPECT_NE(context_.logLines[0].find("{DisplayProductNmae}"), std::string::npos) << context_.logLines[0];
}

// The uninstall data folder is found through the product values.
class UninstallDataFolderTest : public ::testing::Test {
 protected:
  // No registry key is named at first, so the search begins with the numbered folders.
  UninstallDataFolderTest() { productData_.Define("ProductName", "Dunmarrow"); }

  SandboxPrefix sandbox_;
  InstallerProductData productData_;
};

TEST_F(UninstallDataFolderTest, FoundBesideTheCommonFilesOrThroughTheRegistry) {
  // Nothing exists yet, so the plain name is free. The call does not create it; the folder made
  // next is what pushes the following answer to "(2)".
  EXPECT_EQ(GetUninstallDataFolder(productData_),
            "C:\\Program Files\\Common Files\\Kestrune Entertainment\\Dunmarrow\\");
  std::filesystem::create_directories(sandbox_.DriveC("Program Files/Common Files/Kestrune Entertainment/Dunmarrow"));
  EXPECT_EQ(GetUninstallDataFolder(productData_),
            "C:\\Program Files\\Common Files\\Kestrune Entertainment\\Dunmarrow (2)\\");

  // A registry path naming an existing folder gives that folder.
  std::filesystem::create_directories(sandbox_.DriveC("Games/Dunmarrow"));
  // The value is written first, then the product data is pointed at it by product and value name.
  ASSERT_TRUE(WriteProductRegistryString("Dunmarrow", "Uninstaller", 4, "C:\\Games\\Dunmarrow\\", false));
  productData_.Define("BaseUninstallRegistryKey", "Dunmarrow\\Uninstaller");
  // The registry goes before the numbered folders, and a path that already is a folder comes back
  // whole.
  EXPECT_EQ(GetUninstallDataFolder(productData_), "C:\\Games\\Dunmarrow\\");
  // One naming a file there (the description an earlier install wrote) gives its folder.
  Kestrune::Testing::WriteFileText(sandbox_.DriveC("Games/Dunmarrow/Uninstall.xml"), "<uninstall/>");
  ASSERT_TRUE(WriteProductRegistryString("Dunmarrow", "Description", 4, "C:\\Games\\Dunmarrow\\Uninstall.xml", false));
  productData_.Define("BaseUninstallRegistryKey", "Dunmarrow\\Description");
  EXPECT_EQ(GetUninstallDataFolder(productData_), "C:\\Games\\Dunmarrow\\");
  // Points to a value that was never written, so the choice falls back to the numbered folders.
  // Only the plain one exists, which gives "(2)" again.
  productData_.Define("BaseUninstallRegistryKey", "Dunmarrow\\Missing");
  EXPECT_EQ(GetUninstallDataFolder(productData_),
            "C:\\Program Files\\Common Files\\Kestrune Entertainment\\Dunmarrow (2)\\");
}

}  // namespace
