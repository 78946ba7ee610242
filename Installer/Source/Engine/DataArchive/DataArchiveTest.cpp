/*
 * Tests how the installer picks its data archive: the numbered table of name templates, the search
 * through those candidates, and the request for a disc. The fixture builds a sandbox prefix with a
 * fake installer and fake disc drives, and fills the symbol table that the templates expand
 * through. Each search test plants archives, runs Search, and compares the name of the candidate
 * that was opened. Tests that need a signed archive are skipped when the build cannot sign one.
 * The last test swaps in a recording prompt and must unregister it before it goes out of scope.
 */
#include "Installer/Source/Engine/DataArchive/DataArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using namespace Kestrune::Testing;

TEST(DataArchiveTest, TemplatesAndLabels) {
  // Indexes 2 to 17 lie beside the executable and 18 to 33 on discs. From index 4 to 17 the tome
  // number is the index less 2, so 17 gives Tome 15. On discs it is the index less 18, and the
  // disc symbol counts from zero, so 33 gives Tome 15 on "{CD14}".
  const std::vector<std::string> expectedStart = {
      "{BootstrapEXE}", "{Bundle}standalone.VDA", "{BootstrapPath}Installer UI.vda",
      "{BootstrapPath}Installer Tome.vda", "{BootstrapPath}Installer Tome 2.vda"};
  for (std::size_t i = 0; i < expectedStart.size(); ++i) EXPECT_EQ(ArchiveNameTemplate(i), expectedStart[i]);
  EXPECT_EQ(ArchiveNameTemplate(17), "{BootstrapPath}Installer Tome 15.vda");
  EXPECT_EQ(ArchiveNameTemplate(18), "{CD0}Installer UI.vda");
  EXPECT_EQ(ArchiveNameTemplate(19), "{CD0}Installer Tome.vda");
  EXPECT_EQ(ArchiveNameTemplate(20), "{CD1}Installer Tome 2.vda");
  EXPECT_EQ(ArchiveNameTemplate(33), "{CD14}Installer Tome 15.vda");
  // Labels count from one while the index counts from zero.
  EXPECT_EQ(DiscLabel(0), "RynDisc1");
  EXPECT_EQ(DiscLabel(14), "RynDisc15");
}

// A sandbox prefix with the installer's folder and drives planted in its drive table.
class DataArchiveSearch : public ::testing::Test {
 protected:
  DataArchiveSearch() {
    fs::create_directories(sandbox_.Join("bin"));
    executable_ = sandbox_.Join("bin/installer");
    WriteFileText(executable_, "an installer without an archive");
    tomes_.Set("BootstrapEXE", executable_);
    // The templates put the file name straight after "{BootstrapPath}", so the value must end in a
    // backslash.
    tomes_.Set("BootstrapPath", EnsureTrailingChar(ToBackslashes(sandbox_.Join("bin")), '\\'));
  }

  // Drive `letter` (lower case) with a volume label and the files of the disc.
  void PlantDisc(char letter, const std::string& label, const std::map<std::string, std::string>& files) {
    // The drive is a link in the dosdevices folder to an ordinary folder, and the text file beside
    // the link carries the volume type and label. The link cannot be made twice, so a test plants
    // each letter once.
    const std::string disc = sandbox_.Join(std::string("disc-") + letter);
    fs::create_directories(disc);
    fs::create_directories(sandbox_.Prefix() + "/dosdevices");
    fs::create_directory_symlink(disc, sandbox_.Prefix() + "/dosdevices/" + letter + ":");
    WriteFileText(sandbox_.Prefix() + "/dosdevices/" + letter + ":.volume", "type = cdrom\nlabel = " + label + "\n");
    WriteSourceTree(disc, files);
  }
  // Call after PlantDisc with the same letter, since the archive goes into the folder made there.
  void PlantSignedArchiveOnDisc(char letter, const std::string& name) {
    MakeSignedArchive(sandbox_.Join(std::string("disc-") + letter + "/" + name), Files());
  }
  std::string Beside(const std::string& name) const { return sandbox_.Join("bin/" + name); }
  static std::map<std::string, std::string> Files() { return {{"InstallCD/ALL/Localization.xml", "<localization/>"}}; }

  // The candidate FindInstallerDataArchive settles on, with the archive closed again; "" when none opened.
  std::string Search(std::string* lastName = nullptr) {
    VDAArchive archive;
    std::string name;
    IgnoreStatus(FindInstallerDataArchive(archive, name, tomes_, productDefs_),
                 "the candidate opened tells the outcome");
    // Handed out even when nothing opened, so a test can see which name the search ended on.
    if (lastName != nullptr) *lastName = name;
    return archive.IsOpen() ? name : "";
  }

  // Declared first, so the prefix exists before the other members are built and outlives them.
  SandboxPrefix sandbox_;
  std::string executable_;
  InstallerTomeSymbolTable tomes_;
  SymbolTable productDefs_;  // no product: the shared root only
};

TEST_F(DataArchiveSearch, TheAppendedArchiveComesFirst) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  MakeSignedArchive(Beside("appended.vda"), Files());
  // A second valid archive, so the result shows that the appended one is preferred and not merely
  // the only one.
  MakeSignedArchive(Beside("Installer UI.vda"), Files());
  // 1000 filler bytes padded with zeros to 1024, which is 2 * 512, so the archive begins exactly
  // on a boundary.
  std::vector<std::uint8_t> program(1000, 0x90);
  program.resize(1024, 0);  // the archive starts at a 512-byte boundary
  const std::vector<std::uint8_t> archive = ReadFileBytes(Beside("appended.vda"));
  program.insert(program.end(), archive.begin(), archive.end());
  WriteFileBytes(executable_, program);
  EXPECT_EQ(Search(), executable_);
}

TEST_F(DataArchiveSearch, ArchivesBesideTheExecutableInTableOrder) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  MakeArchive(Beside("Installer UI.vda"), Files());  // unsigned: passed over
  // Tome 3 is index 5 of the table and Tome 7 is index 9, so Tome 3 must win although both would
  // open.
  MakeSignedArchive(Beside("Installer Tome 3.vda"), Files());
  MakeSignedArchive(Beside("Installer Tome 7.vda"), Files());
  EXPECT_EQ(ToBackslashes(Search()), ToBackslashes(Beside("Installer Tome 3.vda")));
  // "{Bundle}" is never defined.
  MakeSignedArchive(Beside("standalone.VDA"), Files());
  EXPECT_EQ(ToBackslashes(Search()), ToBackslashes(Beside("Installer Tome 3.vda")));
}

TEST_F(DataArchiveSearch, DiscsAreFoundByTheirLabels) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // The label matches but the file is absent, so this drive must not be taken for "{CD0}".
  PlantDisc('e', "RynDisc1", {{"readme.txt", "no archive here"}});
  PlantDisc('f', "rYNdISC1", {});
  PlantSignedArchiveOnDisc('f', "Installer UI.vda");
  PlantDisc('g', "RynDisc1", {});
  PlantSignedArchiveOnDisc('g', "Installer UI.vda");
  PlantDisc('h', "RynDisc3", {});
  PlantSignedArchiveOnDisc('h', "Installer Tome 3.vda");
  // Holds the file wanted for the second disc under a foreign label, so "CD1" must stay undefined:
  // the file alone is not enough.
  PlantDisc('i', "Other", {});
  PlantSignedArchiveOnDisc('i', "Installer Tome 2.vda");
  FindInstallationDiscs(tomes_);
  EXPECT_EQ(tomes_.Expand("{CD0}"), "F:\\");  // the first letter holding the file wins; labels ignore case
  EXPECT_EQ(tomes_.Expand("{CD2}"), "H:\\");
  EXPECT_FALSE(tomes_.Has("CD1"));
  EXPECT_EQ(Search(), "F:\\Installer UI.vda");  // after the 18 local candidates, none of which exists
}

TEST_F(DataArchiveSearch, NothingFoundLeavesTheLastTemplate) {
  std::string lastName;
  EXPECT_EQ(Search(&lastName), "");
  // The search ends at index 33, "{CD14}Installer Tome 15.vda". No disc was planted, so "{CD14}"
  // is undefined and "?" stands in its place.
  EXPECT_EQ(lastName, "?Installer Tome 15.vda");
}

TEST_F(DataArchiveSearch, OptionsNameTheArchive) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // Present in every case, and the plain search would open it. The cases that expect "" therefore
  // show that a named archive which fails is not replaced by the usual candidates.
  MakeSignedArchive(Beside("Installer UI.vda"), Files());
  MakeSignedArchive(Beside("with.vda"), Files());
  MakeSignedArchive(Beside("without.vda"), {{"InstallCD/ALL/Other.xml", "<x/>"}});
  MakeArchive(Beside("unsigned.vda"), Files());
  const std::string folder = tomes_.Expand("{BootstrapPath}");
  struct Case {
    std::vector<const char*> arguments;
    std::string opened;
  } cases[] = {
      {{"--optout=with.vda"}, folder + "with.vda"},
      {{"--optout=without.vda"}, ""},  // no Localization.xml: closed again
      {{"--optout=unsigned.vda"}, ""},
      {{"--patchlist=with.vda", "--patchlist=unsigned.vda"}, folder + "with.vda"},
      {{"--patchlist=unsigned.vda"}, ""},
      {{"--optout=with.vda", "--patchlist=unsigned.vda"}, folder + "with.vda"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    // Lives for one pass, so the options of one case do not reach the next.
    const ScopedCommandLine commandLine(c.arguments);
    EXPECT_EQ(Search(), c.opened);
  }
}

// Gives the same drive for every request, so an empty answer from PromptForDisc shows that this
// prompt was not what answered.
class RecordingDiscPrompt : public DiscPrompt {
 public:
  std::string RequestDisc(const std::string& label, const std::string& fileName,
                          const std::string& displayName) override {
    requests.push_back(label + "|" + fileName + "|" + displayName);
    return "F:\\";
  }
  std::vector<std::string> requests;
};

TEST(DataArchiveTest, UnattendedDiscRequestsNeverWait) {
  SandboxPrefix sandbox;
  RecordingDiscPrompt prompt;
  // Registered by address, so the prompt has to be unregistered before this function returns. The
  // checks below are EXPECT, which do not leave the test early on failure.
  SetDiscPrompt(&prompt);
  EXPECT_EQ(PromptForDisc("RynDisc2", "Installer Tome 2.vda", "Disc 2"), "F:\\");
  EXPECT_EQ(prompt.requests, std::vector<std::string>{"RynDisc2|Installer Tome 2.vda|Disc 2"});
  // Declared outside the block because the command line takes a pointer into this string.
  const std::string errors = sandbox.Join("errors.log");
  {
    const ScopedCommandLine unattended({"--errors", errors.c_str()});
    EXPECT_EQ(PromptForDisc("RynDisc2", "Installer Tome 2.vda", "Disc 2"), "");
  }
  // Still the one request from before: with "--errors" given, the prompt is not asked, and the
  // call returns empty at once.
  EXPECT_EQ(prompt.requests.size(), 1u);
  const std::string log = ReadFileText(errors);
  // The log shows the request as a warning ending in the display name "Disc 2", followed by the
  // cancel that answered it.
  EXPECT_NE(log.find("WARNING: <PleaseInsertCDDisc 2>\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CLICKED: <Cancel>\r\n"), std::string::npos) << log;
  SetDiscPrompt(nullptr);
  // With no prompt registered the answer is empty as well.
  EXPECT_EQ(PromptForDisc("RynDisc2", "Installer Tome 2.vda", "Disc 2"), "");
}

}  // namespace
