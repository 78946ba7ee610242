/*
 * Checks the language folder names, the life of the temporary folder and the order of the archive
 * lookups against real folders, locks and archives. Locale and TMPDIR are set through scoped
 * environment changes, and files go into temporary folders. The temporary folder exists once per
 * process, so its whole life is followed in a single case, which must be the first code in the
 * process to ask for it. The lookup cases build small archives with the archive tool and compare
 * the names found.
 */
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::MakeArchive;
using Kestrune::Testing::ScopedEnvironment;
using Kestrune::Testing::TemporaryFolder;

TEST(DataFoldersTest, LanguageFolders) {
  // Covers main languages, their variants and the fallback: 0x0807 is still "German", while 0x0809
  // is "UK" and 0x0C09 is plain "English". 0x0416 and 0x0419 have no folder of their own and give
  // "English".
  struct Case {
    Kestrune::Locale::LanguageId language;
    const char* folder;
  } cases[] = {
      {0x0404, "TraditionalChinese"},
      {0x0804, "SimplifiedChinese"},
      {0x0C04, "English"},
      {0x1004, "English"},
      {0x0407, "German"},
      {0x0807, "German"},
      {0x0409, "English"},
      {0x0809, "UK"},
      {0x0C09, "English"},
      {0x0C0A, "Spanish"},
      {0x080A, "Spanish"},
      {0x040C, "French"},
      {0x0410, "Italian"},
      {0x0411, "Japanese"},
      {0x0412, "Korean"},
      {0x0416, "English"},
      {0x0816, "English"},
      {0x0419, "English"},
      {0x0400, "English"},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageFolderName(c.language), c.folder) << std::hex << c.language;

  // Goes through the host's locale setting instead of a language number, so the step from LC_ALL
  // to the language is tested too.
  struct LocaleCase {
    const char* setting;
    const char* folder;
  } settings[] = {{"pt_PT.UTF-8", "English"},
                  {"en_GB.UTF-8", "UK"},
                  {"en_US.UTF-8", "English"},
                  {"de_AT", "German"},
                  {"zh_TW.UTF-8", "TraditionalChinese"}};
  for (const LocaleCase& c : settings) {
    ScopedEnvironment locale("LC_ALL", c.setting);
    EXPECT_EQ(GetLanguageFolderName(), c.folder) << c.setting;
  }
}

// The folder lives once in a process, as in a run: made when first asked for, new and private, kept while
// the folders of ended runs beside it go, and never made again once removed. One case follows that life.
TEST(DataFoldersTest, TheTemporaryFolderIsNewAndPrivateAndStaysWhileTheFoldersOfEndedRunsGo) {
  namespace fs = std::filesystem;
  using Kestrune::Process::OwnerLock;
  using Kestrune::Process::OwnerLockFile;
  using Kestrune::Process::OwnerLockResult;
  TemporaryFolder sandbox;
  // Must come before the first request: the folder is made once, at the place TMPDIR names at that
  // moment.
  ScopedEnvironment temporary("TMPDIR", sandbox.Path());
  const std::string& folder = GetInstallerTempFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '\\');
  EXPECT_EQ(folder.find('/'), std::string::npos);
  // The installer's form ends in '\' and uses backslashes; the system calls below need '/' and no
  // trailing separator.
  std::string host = folder.substr(0, folder.size() - 1);
  for (char& c : host) c = c == '\\' ? '/' : c;
  const std::string expectedStart = sandbox.Path() + "/Kestrune/Kestrune Installer Temporary Data_";
  EXPECT_EQ(host.rfind(expectedStart, 0), 0u) << host;
  // Eight hex digits follow the fixed start of the name.
  EXPECT_EQ(host.size(), expectedStart.size() + 8);
  struct stat status;
  // lstat rather than stat, so a symbolic link to a folder would not pass as a folder.
  ASSERT_EQ(lstat(host.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask takes in the set-id and sticky bits, so those must be clear as well.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, geteuid());
  // Made once per process.
  EXPECT_EQ(&GetInstallerTempFolder(), &folder);
  EXPECT_EQ(GetInstallerTempFolder(), folder);

  // A copy, because `folder` refers to the live string, which removal empties.
  const std::string own = folder;
  OwnerLock probe;
  // Held, although the probe runs in the very process that owns the lock.
  EXPECT_EQ(
      probe.Take(Kestrune::Process::GetHostProcessPlatform(), (own + "Owner.lock").c_str(), OwnerLockFile::Existing, 0),
      OwnerLockResult::Held)
      << "the run holds its folder's owner lock";

  const std::string shared = sandbox.Path() + "/Kestrune/";
  const std::string ended = shared + "Kestrune Installer Temporary Data_0000000E";
  const std::string running = shared + "Kestrune Installer Temporary Data_0000000B";
  const std::string unowned = shared + "Kestrune Installer Temporary Data_0000000C";
  // Gets an Owner.lock nobody holds, just like the ended folder, so only its name keeps it from
  // being removed.
  const std::string other = shared + "Installer_0000000D";
  for (const std::string& folder : {ended, running, unowned, other}) {
    fs::create_directories(folder + "/Pages");
    Kestrune::Testing::WriteFileText(folder + "/Pages/Page.xml", "<page/>");
    if (folder != unowned) Kestrune::Testing::WriteFileText(folder + "/Owner.lock", "");
  }
  OwnerLock runningOwner;
  // Plays a second installer still at work; the lock stays held up to the end of the test. The
  // file must exist already, as this mode does not make it.
  ASSERT_EQ(runningOwner.Take(Kestrune::Process::GetHostProcessPlatform(), (running + "/Owner.lock").c_str(),
                              OwnerLockFile::Existing, 0),
            OwnerLockResult::Taken);

  RemoveEndedInstallerTempFolders(Kestrune::Process::GetHostProcessPlatform());
  EXPECT_FALSE(fs::exists(ended)) << "its owner lock is free: the run has ended";
  EXPECT_TRUE(fs::exists(running + "/Pages/Page.xml")) << "its run still goes on";
  EXPECT_TRUE(fs::exists(unowned + "/Pages/Page.xml")) << "without an owner lock nothing tells that its run ended";
  EXPECT_TRUE(fs::exists(other + "/Pages/Page.xml")) << "not a temporary data folder";
  std::string ownHost = own.substr(0, own.size() - 1);
  for (char& c : ownHost) c = c == '\\' ? '/' : c;
  EXPECT_TRUE(fs::exists(ownHost + "/Owner.lock")) << "the run's own folder stays";

  // What a run unpacked goes with it: many files (deleted on several threads), nested folders, a
  // read-only file, and a link, whose target outside the folder stays.
  for (int index = 0; index < 70; ++index) {
    // Of the 70 files, 24 go to Images/Deep, 23 to Audio and 23 to the folder itself. 70 / 8 = 8
    // already reaches the largest number of deletion threads.
    const std::string below = index % 3 == 0 ? "/Images/Deep/" : index % 3 == 1 ? "/Audio/" : "/";
    fs::create_directories(ownHost + below);
    Kestrune::Testing::WriteFileText(ownHost + below + "File" + std::to_string(index) + ".dat", "bytes");
  }
  // Index 1 leaves a remainder of 1, so this file lies in Audio.
  fs::permissions(ownHost + "/Audio/File1.dat", fs::perms::owner_read);
  const std::string outside = sandbox.Path() + "/outside.txt";
  Kestrune::Testing::WriteFileText(outside, "not the run's");
  fs::create_symlink(outside, ownHost + "/Images/Link.txt");
  // This link leads back to the sandbox, which contains the folder being deleted. Following it
  // would delete outside.txt and the other runs' folders.
  fs::create_directory_symlink(sandbox.Path(), ownHost + "/Images/Deep/Sandbox");
  RemoveInstallerTempFolder();
  EXPECT_FALSE(fs::exists(ownHost));
  EXPECT_EQ(Kestrune::Testing::ReadFileText(outside), "not the run's");
  // Still empty on a new request: the folder is not made again.
  EXPECT_EQ(GetInstallerTempFolder(), "");
  fs::remove(outside);
  // The ended folder and the run's own are gone, and nothing else was left beside the three that
  // had to stay. -A lists hidden names too.
  EXPECT_EQ(
      Kestrune::Testing::RunCommand("ls -A '" + shared + "'"),
      "Installer_0000000D\nKestrune Installer Temporary Data_0000000B\nKestrune Installer Temporary Data_0000000C\n");
}

// The product definitions of one case.
class ProductDefinitions : public SymbolTable {
 public:
  // A null argument leaves the symbol undefined, which the lookups treat differently from a
  // defined one.
  ProductDefinitions(const char* productCode, const char* locCode) {
    if (productCode != nullptr) Define("ProductCode", productCode);
    if (locCode != nullptr) Define("LocCode", locCode);
  }
};

TEST(DataFoldersTest, FindInRootTakesTheFirstVariantTheArchiveHolds) {
  // Makes "German" the language folder that the candidates below expect.
  ScopedEnvironment locale("LC_ALL", "de_DE.UTF-8");
  const ProductDefinitions definitions("RYN", "de-DE");
  const std::string candidates[] = {
      "InstallCD/RYN/de-DE/Unpack/German/",
      "InstallCD/RYN/de-DE/Unpack/",
      "InstallCD/RYN/Global/Unpack/German/",
      "InstallCD/RYN/Global/Unpack/",
      "InstallCD/RYN/",
  };
  // File k lies in candidates k to the last one, so candidate k must win.
  std::map<std::string, std::string> files;
  for (std::size_t k = 0; k < std::size(candidates); ++k) {
    // File 0 lies in all five places and file 4 only in the last, so each lookup has exactly one
    // right answer, and a wrong order shows up as a wrong path.
    for (std::size_t at = k; at < std::size(candidates); ++at) {
      files[candidates[at] + "Pages/file" + std::to_string(k) + ".xml"] = "x";
    }
  }
  // Lies in a language folder that is not the user's, so it must not be found.
  files["InstallCD/RYN/de-DE/Unpack/Other/Elsewhere.xml"] = "x";
  TemporaryFolder folder;
  const std::string path = folder.Join("data.vda");
  MakeArchive(path, files);
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
  for (std::size_t k = 0; k < std::size(candidates); ++k) {
    std::string expected = candidates[k] + "Pages/file" + std::to_string(k) + ".xml";
    // The archive was built from '/' names, while lookups return '\' names.
    for (char& c : expected) c = c == '/' ? '\\' : c;
    EXPECT_EQ(FindInRoot(definitions, archive, "Pages/file" + std::to_string(k) + ".xml", "InstallCD\\RYN"), expected);
    // Asks with other letter case and '\'. The result keeps the caller's spelling, so only its
    // length is compared. Nothing lies under "InstallCD\ALL" here, so the product's root answers.
    EXPECT_EQ(LocateInstallCDFile(definitions, archive, "pages\\FILE" + std::to_string(k) + ".xml").size(),
              expected.size());
  }
  EXPECT_EQ(FindInRoot(definitions, archive, "Elsewhere.xml", "InstallCD\\RYN"), "");
  EXPECT_EQ(LocateInstallCDFile(definitions, archive, "Pages/missing.xml"), "");
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST(DataFoldersTest, LocateInstallCDFileTriesTheSharedRootFirst) {
  ScopedEnvironment locale("LC_ALL", "C");
  TemporaryFolder folder;
  const std::string path = folder.Join("data.vda");
  // Both.xml lies in both roots, with different contents. No LocCode is defined below, so Unpack
  // directly under a root is searched.
  MakeArchive(path, {{"InstallCD/ALL/Unpack/Both.xml", "shared"},
                     {"InstallCD/RYN/Unpack/Both.xml", "product"},
                     {"InstallCD/RYN/Only.xml", "product"},
                     {"InstallCD/Plain.xml", "no product"}});
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
  {
    const ProductDefinitions definitions("RYN", nullptr);
    EXPECT_EQ(LocateInstallCDFile(definitions, archive, "Both.xml"), "InstallCD\\ALL\\Unpack\\Both.xml");
    EXPECT_EQ(LocateInstallCDFile(definitions, archive, "Only.xml"), "InstallCD\\RYN\\Only.xml");
    // With a ProductCode, the bare "InstallCD" folder is not a root.
    EXPECT_EQ(LocateInstallCDFile(definitions, archive, "Plain.xml"), "");
  }
  // Without a ProductCode the second root is "InstallCD" itself: Plain.xml is now found, and
  // Only.xml, one folder deeper, is not.
  const ProductDefinitions none(nullptr, nullptr);
  EXPECT_EQ(LocateInstallCDFile(none, archive, "Plain.xml"), "InstallCD\\Plain.xml");
  EXPECT_EQ(LocateInstallCDFile(none, archive, "Only.xml"), "");
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
