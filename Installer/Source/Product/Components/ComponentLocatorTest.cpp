/*
 * Checks the component description parser, the path locators and the readers that Locate chooses
 * by kind. For the readers, test files are built in memory, written below a sandboxed drive C and
 * then named by their Windows path, so a case passes through path resolution, one reader and the
 * XML parser. Describe turns the resulting records into one string, which lets a single comparison
 * cover their count, order, codes, locations and versions. The process-path tests instead rely on
 * the test program's own executable.
 */
#include "Installer/Source/Product/Components/ComponentLocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Product/ExecutableVersion/Test/PeImageTestBuilder.h"
#include "Installer/Source/Product/MachO/Test/MachOTestBuilder.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/Time/SystemInfo.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Version;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileBytes;
using Kestrune::Testing::WriteFileText;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Records = std::vector<ComponentRecord>;

// Joins the records in list order, each ended by ';'. An empty list gives an empty text, while one
// record with blank fields at location L gives "/@L=;", so the two can be told apart.
std::string Describe(const Records& records) {
  std::string text;
  for (const ComponentRecord& r : records)
    text += r.Program().ToString() + "/" + r.Component().ToString() + "@" + r.Location() + "=" + r.VersionText() + ";";
  return text;
}

// The arguments go in unescaped, so a '<' or '&' in them would become markup.
std::string Description(const std::string& product, const std::string& name, const std::string& version) {
  return "<component><product>" + product + "</product><name>" + name + "</name><version>" + version +
         "</version></component>";
}

TEST(ComponentXmlTest, OneRecordPerComponentElement) {
  struct Case {
    const char* name;
    std::string xml;
    // The parser's answer is checked apart from the records, because a text that breaks after one
    // complete component gives false and still leaves that component's record.
    bool parsed;
    std::string records;
  };
  // The deep case puts version before name before product, so the order of the children must not
  // matter. In "text in pieces", &#109; is the letter m, so the name has to be joined across a
  // character reference to give Game. In the broken text the second component is opened but never
  // closed, and adds no record.
  const Case cases[] = {
      {"two components",
       "<components>" + Description("Ryn", "Game", "12340") + Description("Ryn", "enUS", "12341") + "</components>",
       true, "Ryn/Game@L=12340;Ryn/enUS@L=12341;"},
      {"other game's product code", Description("QV2", "1Plr", "7"), true, "Q2/1Plr@L=7;"},
      {"long product text", Description("Rynholt", "Game", "1"), true, "Rynh/Game@L=1;"},
      {"deep and among other elements",
       "<a><b x='1'><c>noise</c><component><extra>x</extra><version>9</version><name>Win</name>"
       "<product>Tool</product></component></b></a>",
       true, "Tool/Win@L=9;"},
      {"text in pieces",
       "<component><product>\n  Ryn\n</product><name>Ga&#109;e</name><version>\n12340\n</version></component>", true,
       "Ryn/Game@L=12340;"},
      {"missing children", "<component/>", true, "/@L=;"},
      {"codes reset per component", Description("Ryn", "Game", "1") + "", true, "Ryn/Game@L=1;"},
      {"broken after one record", "<r>" + Description("Ryn", "Game", "1") + "<component><product>", false,
       "Ryn/Game@L=1;"},
      {"empty text", "", false, ""},
      {"not XML", "Ryn Game 12340", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records records;
    EXPECT_EQ(ParseComponentXml("L", &records, c.xml), c.parsed);
    EXPECT_EQ(Describe(records), c.records);
  }
}

// A product of the single letter Q comes back unchanged, so the rewriting that turns QV2 into Q2
// must not touch it.
TEST(ComponentXmlTest, ProductQ2IsNotTakenForQV2) {
  Records records;
  ASSERT_TRUE(ParseComponentXml("L", &records, Description("Q", "Game", "1") + ""));
  EXPECT_EQ(Describe(records), "Q/Game@L=1;");
}

// GoogleTest builds a new fixture object for each test, so files put into one sandbox are not seen
// through another test's fixture. A file has two spellings here, HostPath for writing it and
// WindowsPath for handing it to a locator; both start from the same relative name below Games/Ryn
// and must be kept in step.
class ComponentLocatorTest : public ::testing::Test {
 protected:
  // Slashes after a '#' are turned as well: "a.VDA#Sub/Folder" becomes
  // "C:\Games\Ryn\a.VDA#Sub\Folder".
  std::string WindowsPath(const std::string& relative) {
    std::string path = "C:\\Games\\Ryn\\" + relative;
    for (char& c : path)
      if (c == '/') c = '\\';
    return path;
  }
  std::string HostPath(const std::string& relative) { return sandbox_.DriveC("Games/Ryn/" + relative); }
  // Parent folders are made first, so the name may contain folders. A failing ASSERT_TRUE leaves
  // only this helper; the calling test runs on without the file.
  void Put(const std::string& relative, const Bytes& bytes) {
    ASSERT_TRUE(Kestrune::File::CreateParentDirectories(HostPath(relative).c_str()));
    WriteFileBytes(HostPath(relative), bytes);
  }
  void Put(const std::string& relative, const std::string& text) { Put(relative, Bytes(text.begin(), text.end())); }

  SandboxPrefix sandbox_;
};

TEST_F(ComponentLocatorTest, RegistryLocatorsTryTheFallbackRootOnlyWhenAsked) {
  const RegistryValueName user(1, "Games/Dunmarrowhollow", "InstallPath");
  // Root 3 is neither CurrentUser nor LocalMachine, so it gives no value itself and can resolve
  // only through the fallback.
  const RegistryValueName odd(3, "Games/Dunmarrowhollow", "InstallPath");
  EXPECT_EQ(user.key, "Games\\Dunmarrowhollow");
  // The value goes under the local machine alone, so a locator that starts at the current user
  // succeeds only through its second try.
  ASSERT_TRUE(WriteProductRegistryString(user.key.c_str(), "InstallPath", ProductRegistryLocalMachineOnly,
                                         "C:\\Games\\Ryn", false));
  struct Case {
    const char* name;
    RegistryValueName value;
    RegistryPathLocator::Fallback fallback;
    bool resolves;
  };
  const Case cases[] = {
      {"user missing, machine second", user, RegistryPathLocator::Fallback::LocalMachine, true},
      {"user missing, no fallback", user, RegistryPathLocator::Fallback::None, false},
      {"root 3, no fallback", odd, RegistryPathLocator::Fallback::None, false},
      {"root 3, machine second", odd, RegistryPathLocator::Fallback::LocalMachine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistryPathLocator locator(c.value, "Ryn.exe", ComponentFileKind::ExecutableVersion, c.fallback);
    // The old text must be gone after a failure too: ResolvePath is expected to leave an empty
    // path when it gives false.
    std::string path = "stale";
    EXPECT_EQ(locator.ResolvePath(&path), c.resolves);
    EXPECT_EQ(path, c.resolves ? "C:\\Games\\Ryn\\Ryn.exe" : "");
    std::string cloned;
    // Resolving through the clone shows that it kept the value name, the relative path and the
    // fallback choice, not just the kind.
    EXPECT_EQ(locator.Clone()->ResolvePath(&cloned), c.resolves);
    EXPECT_EQ(cloned, path);
  }

  // The user's value wins over the machine's.
  ASSERT_TRUE(
      WriteProductRegistryString(user.key.c_str(), "InstallPath", ProductRegistryCurrentUserOnly, "D:\\Ryn", false));
  std::string path;
  // The relative path's slashes must come out as backslashes, matching the folder taken from the
  // registry.
  EXPECT_TRUE(RegistryPathLocator(user, "Data/enUS/locale-enUS.VDA", ComponentFileKind::Archive).ResolvePath(&path));
  EXPECT_EQ(path, "D:\\Ryn\\Data\\enUS\\locale-enUS.VDA");

  // A value too long for a path is no path.
  ASSERT_TRUE(WriteProductRegistryString(user.key.c_str(), "InstallPath", ProductRegistryCurrentUserOnly,
                                         ("C:\\" + std::string(300, 'x')).c_str(), false));
  // Fallback::None is needed here, since the machine's value from the start of the test is still
  // present and could otherwise answer in place of the 303-character one.
  EXPECT_TRUE(
      RegistryPathLocator(user, "Ryn.exe", ComponentFileKind::ExecutableVersion, RegistryPathLocator::Fallback::None)
          .ResolvePath(&path) == false);
}

TEST_F(ComponentLocatorTest, ProcessPathLocatorsResolveOnlyExistingPaths) {
  std::string path = "stale";
  EXPECT_FALSE(ProcessPathLocator("NoSuchComponent.exe", ComponentFileKind::ExecutableVersion).ResolvePath(&path));
  EXPECT_EQ(path, "");
  // This must be the name of the test program itself, the one file sure to lie beside the running
  // executable. Renaming the program breaks this test and OurOwnExecutablesGiveTheirBuild.
  EXPECT_TRUE(ProcessPathLocator("ComponentLocatorTest", ComponentFileKind::ExecutableVersion).ResolvePath(&path));
  char folder[4096];
  ASSERT_TRUE(Kestrune::File::GetProgramDirectory(folder, sizeof folder));
  // The folder is joined without a separator, so GetProgramDirectory has to give it with one at
  // its end.
  EXPECT_EQ(path, std::string(folder) + "ComponentLocatorTest");
}

TEST_F(ComponentLocatorTest, EachKindReadsItsFile) {
  using Version::Testing::BuildPeImage;
  using Version::Testing::BuildVersionInfoBlock;
  const std::string gameXml = Description("Ryn", "Game", "12340");
  // One image carries both the description and a version block (type 16 is RT_VERSION), so it
  // serves the resource kinds and the version kind. Both hold 12340, the version block as the last
  // of its four numbers.
  Put("Ryn.exe",
      BuildPeImage({{PeResourceId::Name(ComponentResourceName), PeResourceId::Name(ComponentResourceName), 0,
                     Bytes(gameXml.begin(), gameXml.end())},
                    {PeResourceId::Number(16), PeResourceId::Number(1), 0, BuildVersionInfoBlock({3, 3, 5, 12340})}}));
  // There is no description resource here, which makes the resource reader fail. The numbers 0, 1,
  // 0, 5 are expected as product RynT, build 5, where 3, 3, 5, 12340 gives Ryn.
  Put("RynTest.exe",
      BuildPeImage({{PeResourceId::Number(16), PeResourceId::Number(1), 0, BuildVersionInfoBlock({0, 1, 0, 5})}}));
  Put("Ryn.app/Contents/Resources/KestruneComponent.xml", Description("Ryn", "Game", "3"));
  // Mach-O section names hold 16 characters, so this 17-character name has to be found as
  // KESTRUNECOMPONEN. The three NULs after the description must not make the parse fail.
  Put("Ryn Mac",
      Version::Testing::BuildThinMachO(
          {{"__TEXT", {{"__TEXT", "KESTRUNECOMPONENT", Description("Ryn", "Game", "9") + std::string(3, '\0')}}}}, true,
          false));
  Put("Component.xml", Description("Tool", "Win", "4"));
  using System_Vardo::Testing::BuildTestArchive;
  using System_Vardo::Testing::MakeFile;
  // The two descriptions differ in name and version, so the record tells which one was read: enUS
  // 5 from the root, deDE 6 from the folder.
  Put("Data/enUS/locale-enUS.VDA",
      BuildTestArchive({MakeFile("KestruneComponent.xml", Description("Ryn", "enUS", "5")),
                        MakeFile("Sub\\Folder\\KestruneComponent.xml", Description("Ryn", "deDE", "6"))},
                       {}));

  struct Case {
    const char* name;
    std::string path;
    ComponentFileKind kind;
    bool located;
    std::string records;  // "@P" stands for the path
  };
  // The kind, not the file name, picks the reader, which is why Ryn.exe appears under many kinds.
  // "Data" exists as a folder because the archive lies in it, but it has no Contents/Resources.
  // Kind 11 is one above XmlFile and must behave like Unset.
  const Case cases[] = {
      {"resource", "Ryn.exe", ComponentFileKind::ExecutableResource, true, "Ryn/Game@P=12340;"},
      {"library resource", "Ryn.exe", ComponentFileKind::LibraryResource, true, "Ryn/Game@P=12340;"},
      {"no resource", "RynTest.exe", ComponentFileKind::ExecutableResource, false, ""},
      {"executable version", "Ryn.exe", ComponentFileKind::ExecutableVersion, true, "Ryn/Game@P=12340;"},
      {"test realm version", "RynTest.exe", ComponentFileKind::ExecutableVersion, true, "RynT/Game@P=5;"},
      {"bundle", "Ryn.app", ComponentFileKind::Bundle, true, "Ryn/Game@P=3;"},
      {"bundle again", "Ryn.app", ComponentFileKind::BundleAlternate, true, "Ryn/Game@P=3;"},
      {"bundle without description", "Data", ComponentFileKind::Bundle, false, ""},
      {"unsupported", "Ryn.exe", ComponentFileKind::Unsupported, false, ""},
      {"archive root", "Data/enUS/locale-enUS.VDA", ComponentFileKind::Archive, true, "Ryn/enUS@P=5;"},
      {"archive folder", "Data/enUS/locale-enUS.VDA#Sub/Folder", ComponentFileKind::Archive, true, "Ryn/deDE@P=6;"},
      {"archive folder without description", "Data/enUS/locale-enUS.VDA#Nothing", ComponentFileKind::Archive, false,
       ""},
      {"missing archive", "Data/deDE/locale-deDE.VDA", ComponentFileKind::Archive, false, ""},
      {"Mach-O", "Ryn Mac", ComponentFileKind::MachO, true, "Ryn/Game@P=9;"},
      {"Mach-O reader on a PE file", "Ryn.exe", ComponentFileKind::MachO, false, ""},
      {"description file", "Component.xml", ComponentFileKind::XmlFile, true, "Tool/Win@P=4;"},
      {"unset", "Ryn.exe", ComponentFileKind::Unset, false, ""},
      {"no file", "Ryn.exe", ComponentFileKind::NoFile, false, ""},
      {"beyond the last kind", "Ryn.exe", static_cast<ComponentFileKind>(11), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WindowsPath(c.path);
    const AbsolutePathLocator locator(path, c.kind);
    // Starting with a record shows that Locate empties the list even when it gives false, as with
    // Unset and NoFile.
    Records records = {ComponentRecord(FourCharCode::FromString("Old"), {}, "", "")};
    EXPECT_EQ(locator.Locate(&records), c.located);
    std::string expected = c.records;
    // The loop ends because the inserted path starts with "C:", so a replacement never forms a new
    // "@P". For archives the location keeps its '#' part.
    for (std::size_t at; (at = expected.find("@P")) != std::string::npos;) expected.replace(at, 2, "@" + path);
    EXPECT_EQ(Describe(records), expected);
    // Only Archive is really tested: its reader must leave the error chain empty, even for a
    // missing archive or entry. For other kinds the second half makes the condition true.
    EXPECT_EQ(Kestrune::Debug::GetErrorChain() == nullptr || c.kind != ComponentFileKind::Archive, true);
    EXPECT_EQ(locator.Clone()->Kind(), c.kind);
    EXPECT_EQ(locator.IsActive(), c.kind != ComponentFileKind::NoFile);
  }
}

TEST_F(ComponentLocatorTest, OurOwnExecutablesGiveTheirBuild) {
  const ProcessPathLocator locator("ComponentLocatorTest", ComponentFileKind::ExecutableVersion);
  Records records;
  ASSERT_TRUE(locator.Locate(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Component().ToString(), "Game");
  // The version depends on how the test program was built, so it is only required to be there.
  EXPECT_FALSE(records[0].VersionText().empty());
}

TEST(ComponentLocatorBaseTest, TheDefaultLocatorFindsNothing) {
  Records records = {ComponentRecord()};
  EXPECT_FALSE(DefaultComponentLocator().Locate(&records));
  EXPECT_TRUE(records.empty());
  // Only NoFile counts as inactive, so the default locator is active although it finds nothing.
  EXPECT_TRUE(DefaultComponentLocator().IsActive());
  EXPECT_EQ(DefaultComponentLocator().Clone()->Kind(), ComponentFileKind::Unset);
}

}  // namespace
