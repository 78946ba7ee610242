/*
 * Drives the unpacking of installer data through a sandbox of real folders: a test writes a small
 * archive, asks `data_` for entries, then judges the outcome by status, message text and what lies
 * on disk. The fixture supplies `data_` along with the product values and symbols it reads, so a
 * test changes the conditions by editing those between calls. Write errors, a power cut, drive
 * letters and the disc prompt are simulated. Status and disk are checked separately because
 * StatusOk can also mean that nothing was written.
 */
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using namespace Kestrune::Testing;

// googletest takes ownership of the environment and sets it up before the first test; registering
// it from a namespace-scope initialiser gets it in before the tests are started.
const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

// Every file below `folder` named `name`, at any depth.
std::vector<std::string> FilesNamed(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  // Throws when `folder` does not exist, which fails the calling test. Linked folders are not
  // entered, so the search stays in the real tree.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The whole last path component must match, case included: a file literally named
    // "..\escape.txt" on a host where '\' is no separator is not counted as "escape.txt".
    if (entry.path().filename() == name) found.push_back(entry.path().string());
  }
  return found;
}

using InstallerDataFiles = LocalInstallerDataSandbox;

TEST_F(InstallerDataFiles, HostileEntryNamesNeverLeaveTheTemporaryFolder) {
  // An unsigned archive is refused before its entries are read, so without signing the name checks
  // below would never be reached.
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // Names holding '\' in one file name: the archive tool stores them as they are.
  // What an escape would reach first: the folder above the temporary folders, and the root.
  const std::string above = fs::path(HostTemporaryFolder()).parent_path().parent_path().parent_path().string();
  // A file left here by something else would make the closing checks blame the unpacking, so the
  // test stops at once.
  ASSERT_FALSE(fs::exists("/escape.txt"));
  ASSERT_FALSE(fs::exists(above + "/escape.txt"));
  // The first three entries escape through what follows their folder: with the prefix
  // "InstallCD\ALL\Unpack\" removed, "..\..\..\..\..\escape.txt" remains. The fourth has no folder
  // and is asked for by its full name.
  MakeSignedArchive(Data(), {{"InstallCD/ALL/Unpack/..\\..\\..\\..\\..\\escape.txt", "outside"},
                             {"InstallCD/Drive/Unpack/C:\\escape.txt", "on drive C"},
                             {"InstallCD/Rooted/Unpack/\\escape.txt", "at the root"},
                             {"..\\..\\..\\escape.txt", "outside"}});
  for (const char* folder : {"InstallCD\\ALL\\Unpack\\", "InstallCD\\Drive\\Unpack\\", "InstallCD\\Rooted\\Unpack\\"}) {
    SCOPED_TRACE(folder);
    const InstallerStatus status = data_.ExtractInstallerDataFile(folder, true, DataArchiveKind::MainUI);
    EXPECT_EQ(status.GetLevel(), StatusError);
    // The text ties the error to the name refusal in ExtractFolder; a missing or unreadable
    // archive would also give StatusError and prove nothing about names.
    EXPECT_NE(status.GetMessage().find("IsCorrupt> <ContactTechSupport> (ExtractFolder)"), std::string::npos)
        << status.GetMessage();
  }
  // Three of these names have no entry in the archive, yet all four must give the same refusal:
  // the name decides, not whether an entry is found.
  for (const char* name : {"..\\..\\..\\escape.txt", "../../../escape.txt", "C:\\escape.txt", "/escape.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(data_.EnsureUIDataFileOnDisk(name).GetLevel(), StatusError);
    // The archive holds the first as it is: asked for by that name, it is still not unpacked.
    const InstallerStatus single = data_.ExtractInstallerDataFile(name, false, DataArchiveKind::InstallerData);
    EXPECT_EQ(single.GetLevel(), StatusError);
    EXPECT_NE(single.GetMessage().find("IsCorrupt> <ContactTechSupport> (ExtractSoundFile)"), std::string::npos)
        << single.GetMessage();
  }
  // A file outside is not taken for an unpacked one either.
  const std::string testTemporary = fs::path(HostTemporaryFolder()).parent_path().parent_path().string();
  // The file really exists two folders above the temporary one, so a plain "is it already there"
  // test on "..\..\planted.txt" would answer StatusOk.
  WriteFileText(testTemporary + "/planted.txt", "planted");
  EXPECT_EQ(data_.EnsureUIDataFileOnDisk("..\\..\\planted.txt").GetLevel(), StatusError);
  fs::remove(testTemporary + "/planted.txt");
  // These searches also catch an escape that climbed fewer levels than intended and stopped inside
  // the sandbox or the test's temporary folders.
  EXPECT_TRUE(FilesNamed(sandbox_.Path(), "escape.txt").empty());
  EXPECT_FALSE(fs::exists("/escape.txt"));
  EXPECT_FALSE(fs::exists(above + "/escape.txt"));
  EXPECT_TRUE(FilesNamed(fs::path(HostTemporaryFolder()).parent_path().parent_path().string(), "escape.txt").empty());
}

TEST_F(InstallerDataFiles, AFileIsNamedOnlyWhenWhole) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  const std::string contents(200000, 'x');
  MakeSignedArchive(Data(), {{"Pages/Big.txt", contents}});
  {
    // The fault layer lives as long as this block, so the existence check after it sees the disk
    // without faults.
    ScopedFileSystemStack stack;
    FaultFileLayer faults(stack);
    faults.FailNthCall(FileCallKind::Write, 1, 5);
    EXPECT_EQ(data_.ExtractInstallerDataFile("Pages/Big.txt", false, DataArchiveKind::MainUI).GetLevel(), StatusError);
  }
  EXPECT_FALSE(fs::exists(Temporary("Pages/Big.txt")));
  {
    ScopedFileSystemStack stack;
    FaultFileLayer faults(stack);
    // Here the contents get written and the failure comes at the move that gives the file its
    // final name; the previous block fails earlier, during the writing.
    faults.CutPowerAfter(FileCallKind::Move, 0, 5);
    EXPECT_EQ(data_.ExtractInstallerDataFile("Pages/Big.txt", false, DataArchiveKind::MainUI).GetLevel(), StatusError);
  }
  // A part left behind by the power cut never counts as the file.
  EXPECT_FALSE(fs::exists(Temporary("Pages/Big.txt")));
  // The same request succeeds once the faults are gone, so neither failed attempt is remembered as
  // done nor does its leftover block the new file.
  EXPECT_EQ(data_.ExtractInstallerDataFile("Pages/Big.txt", false, DataArchiveKind::MainUI).GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(Temporary("Pages/Big.txt")), contents);
}

TEST_F(InstallerDataFiles, InstallerDataIsUnpackedOncePerProcess) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  MakeSignedArchive(Data(), {{"Setup/Once.txt", "once"}});
  EXPECT_EQ(data_.ExtractInstallerDataFile("Setup/Once.txt", false, DataArchiveKind::InstallerData).GetLevel(),
            StatusOk);
  EXPECT_EQ(ReadFileText(Temporary("Setup/Once.txt")), "once");
  // With the file gone, a second unpack would show by bringing it back.
  fs::remove(Temporary("Setup/Once.txt"));
  // The name differs in case and still counts as already unpacked. The result is StatusOk although
  // no file is written, so for this kind StatusOk does not prove that the file is on disk.
  EXPECT_EQ(data_.ExtractInstallerDataFile("SETUP/once.txt", false, DataArchiveKind::InstallerData).GetLevel(),
            StatusOk);
  EXPECT_FALSE(fs::exists(Temporary("Setup/Once.txt")));
  // The memory of unpacked names does not apply to the main UI data: the same name is written
  // again.
  EXPECT_EQ(data_.ExtractInstallerDataFile("Setup/Once.txt", false, DataArchiveKind::MainUI).GetLevel(), StatusOk);
  EXPECT_TRUE(fs::exists(Temporary("Setup/Once.txt")));
}

TEST_F(InstallerDataFiles, AnExistingDestinationIsKept) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // The archive's text differs from the planted one, so the final read tells which of the two won.
  MakeSignedArchive(Data(), {{"Pages/Kept.txt", "from the archive"}});
  fs::create_directories(Temporary("Pages"));
  WriteFileText(Temporary("Pages/Kept.txt"), "already there");
  EXPECT_EQ(data_.EnsureUIDataFileOnDisk("Pages/Kept.txt").GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(Temporary("Pages/Kept.txt")), "already there");
}

TEST_F(InstallerDataFiles, UnsignedDataIsNotUnpacked) {
  // Needs no signing, so this test runs in builds that skip the others.
  MakeArchive(Data(), {{"Pages/Unsigned.txt", "x"}});
  const InstallerStatus status = data_.EnsureUIDataFileOnDisk("Pages/Unsigned.txt");
  EXPECT_EQ(status.GetLevel(), StatusError);
  // Separates the signature refusal from other errors, such as an entry that was not found.
  EXPECT_NE(status.GetMessage().find("is not signed"), std::string::npos) << status.GetMessage();
  EXPECT_FALSE(fs::exists(Temporary("Pages/Unsigned.txt")));
}

// While a run keeps its data archives, each stays out of the search order, a file written anew since is
// read as it is now (and checked again), and one taken over from a checked archive outlives that one.
TEST_F(InstallerDataFiles, KeptDataArchivesFollowTheirFiles) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // Written beside and renamed over it, as a replaced file would be.
  const auto replaceData = [this](const std::map<std::string, std::string>& files, bool signed_) {
    const std::string written = Data() + ".new";
    if (signed_) {
      MakeSignedArchive(written, files);
    } else {
      MakeArchive(written, files);
    }
    // The rename puts a new file at the path while an archive still open keeps reading the old
    // one. Writing in place would instead change the bytes under the open archive.
    fs::rename(written, Data());
  };
  replaceData({{"Pages/First.txt", "first"}}, true);
  data_.KeepDataArchivesOpen(true);
  EXPECT_EQ(data_.EnsureUIDataFileOnDisk("Pages/First.txt").GetLevel(), StatusOk);
  // Null means that no archive is in the search order, although one is being kept open at this
  // point.
  EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
  // Second.txt exists in the new archive alone, so unpacking it shows that the kept archive was
  // given up for the replaced file.
  replaceData({{"Pages/First.txt", "first"}, {"Pages/Second.txt", "second"}}, true);
  EXPECT_EQ(data_.EnsureUIDataFileOnDisk("Pages/Second.txt").GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(Temporary("Pages/Second.txt")), "second");
  // The check passed by the earlier file must not carry over to its unsigned replacement. A new
  // entry name is used because a file already on disk would give StatusOk without opening the
  // archive.
  replaceData({{"Pages/Third.txt", "third"}}, false);
  EXPECT_EQ(data_.EnsureUIDataFileOnDisk("Pages/Third.txt").GetLevel(), StatusError);
  EXPECT_FALSE(fs::exists(Temporary("Pages/Third.txt")));
  data_.KeepDataArchivesOpen(false);

  replaceData({{"Pages/Fourth.txt", "fourth"}}, true);
  // Keeping has to be on before the checked archive is handed over, since archives are kept only
  // while it is.
  data_.KeepDataArchivesOpen(true);
  {
    // The block ends `checked` before the unpack below, so a kept archive that still depended on
    // it would fail there.
    VDAArchive checked;
    ASSERT_EQ(checked.OpenEx(Data(), InstallerDataArchivePriority, 0).GetLevel(), StatusOk);
    data_.KeepCheckedDataArchive(Data(), checked.GetHandle());
  }
  EXPECT_EQ(data_.EnsureUIDataFileOnDisk("Pages/Fourth.txt").GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(Temporary("Pages/Fourth.txt")), "fourth");
  EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
  data_.KeepDataArchivesOpen(false);
}

TEST_F(InstallerDataFiles, ArchiveLocationsNameAPathOrADisc) {
  fs::create_directories(Bin() + "/Data");
  WriteFileText(Bin() + "/Data/Beside.vda", "x");
  const std::string disc = sandbox_.Join("disc");
  fs::create_directories(disc + "/Data");
  WriteFileText(disc + "/Data/OnDisc.vda", "x");
  fs::create_directories(sandbox_.Prefix() + "/dosdevices");
  // A drive letter is a link in "dosdevices", and the ".volume" file beside it gives the drive's
  // type and label: K: becomes a disc labelled RynDisc2.
  fs::create_directory_symlink(disc, sandbox_.Prefix() + "/dosdevices/k:");
  WriteFileText(sandbox_.Prefix() + "/dosdevices/k:.volume", "type = cdrom\nlabel = RynDisc2\n");
  symbols_.Define("Folder", "Data");

  // The second row turns "{Folder}" into "Data" and finds the file below the bootstrap path, so no
  // disc is needed. The third is missing there and is found on K:, its label matching despite the
  // different case. The fourth matches no label.
  struct Case {
    const char* location;
    StatusLevel level;
    std::string path;
  } cases[] = {
      {"", StatusOk, Data()},
      {"Disc 2:RynDisc2:{Folder}\\Beside.vda", StatusOk, std::string(GetBootstrapPath()) + "Data\\Beside.vda"},
      {"Disc 2:rynDISC2:Data\\OnDisc.vda", StatusOk, "K:\\Data\\OnDisc.vda"},
      {"Disc 3:RynDisc3:Data\\OnDisc.vda", StatusCancelled, ""},  // no such disc, and nobody to ask
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string path;
    const InstallerStatus status = data_.LocateDataArchive(c.location, path);
    EXPECT_EQ(status.GetLevel(), c.level);
    // A cancelled search is judged by its level alone; the empty path in that row is not compared.
    if (c.level == StatusOk) {
      EXPECT_EQ(path, c.path);
    }
  }

  class Prompt : public DiscPrompt {
   public:
    // The answer is a drive root, to which the path from the location is joined: "K:\" and
    // "Data\OnDisc.vda". K: is labelled RynDisc2 while RynDisc3 was asked for, and the answer is
    // still accepted.
    std::string RequestDisc(const std::string& label, const std::string& file, const std::string& media) override {
      asked = label + "|" + file + "|" + media;
      return "K:\\";
    }
    std::string asked;
  } prompt;
  SetDiscPrompt(&prompt);
  std::string path;
  EXPECT_EQ(data_.LocateDataArchive("Disc 3:RynDisc3:Data\\OnDisc.vda", path).GetLevel(), StatusOk);
  EXPECT_EQ(path, "K:\\Data\\OnDisc.vda");
  EXPECT_EQ(prompt.asked, "RynDisc3|Data\\OnDisc.vda|Disc 3");
  // A web install never asks for a disc.
  prompt.asked.clear();
  // The location is the one that led to a question just before, so this value alone makes the
  // difference. It stays set for the rest of the test, which makes the drive cases below web
  // installs too.
  productData_.Define("Web_Install", "1");
  const InstallerStatus web = data_.LocateDataArchive("Disc 3:RynDisc3:Data\\OnDisc.vda", path);
  EXPECT_EQ(web.GetLevel(), StatusCancelled);
  EXPECT_EQ(web.GetMessage(), "");
  EXPECT_EQ(prompt.asked, "");

  // An installer run from a removable drive or a disc that holds the archive uses it, whatever the
  // drive's label, without a search or a question: a web install too.
  const std::string stick = sandbox_.Join("stick");
  fs::create_directories(stick + "/Data");
  WriteFileText(stick + "/Data/Copied.vda", "x");
  fs::create_directory_symlink(stick, sandbox_.Prefix() + "/dosdevices/l:");
  for (const char* type : {"removable", "cdrom"}) {
    SCOPED_TRACE(type);
    WriteFileText(sandbox_.Prefix() + "/dosdevices/l:.volume", std::string("type = ") + type + "\nlabel = COPY\n");
    // The archive now lies below the bootstrap path, so the label RynDisc3 in the location is not
    // compared with the drive's COPY.
    SetBootstrapPath("L:\\");
    EXPECT_EQ(data_.LocateDataArchive("Disc 3:RynDisc3:Data\\Copied.vda", path).GetLevel(), StatusOk);
    EXPECT_EQ(path, "L:\\Data\\Copied.vda");
    EXPECT_EQ(prompt.asked, "");
  }
  // The registered prompt is a local object, so it is taken out before it goes out of scope.
  SetDiscPrompt(nullptr);
}

TEST_F(InstallerDataFiles, MissingProductValue) {
  productData_.Clear();
  VDAArchive archive;
  // Asking for the preload UI data reports the installer data's value as missing, because that is
  // the last one tried when the preload value is not named.
  const InstallerStatus status = data_.OpenDataArchive(archive, DataArchiveKind::PreloadUI);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage(), "Missing ProductData value: Win32_InstallerData");
}

}  // namespace
