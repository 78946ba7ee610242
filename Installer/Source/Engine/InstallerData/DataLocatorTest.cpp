/*
 * Tests the lookup and unpacking of data files against small signed archives built for each test,
 * and skips where such archives cannot be signed. The first test checks the index alone: its
 * roots, their order and how names resolve. The others go through FindDataFile and UnpackDataItem
 * and check what ends up on disk, covering precedence, sound conversion and the choice of product
 * and locale folders.
 */
#include "Installer/Source/Engine/InstallerData/DataLocator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using namespace Kestrune::Testing;

using DataLocator = LocalInstallerDataSandbox;

TEST_F(DataLocator, TheIndexKnowsWhereEachFileLies) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // The index is built by the first Index() call, so the locale and the archive have to be in
  // place before it.
  productDefs_.Define("LocCode", "en-US");
  MakeSignedArchive(Data(), {{"InstallCD/ALL/Global/Unpack/Shared.xml", "x"},
                             {"InstallCD/ALL/en-US/Unpack/English/Pages/Welcome.xml", "x"},
                             {"InstallCD/RYN/Global/Unpack/English/Pages/Welcome.xml", "x"},
                             {"InstallCD/RYN/en-US/Unpack/Audio/Click.ogg", "x"},
                             {"InstallCD/RYN/en-US/EULA/Licence.txt", "x"}});
  const InstallerDataIndex& index = data_.Index();
  // ALL has no Global\Unpack\English, so its plain Global\Unpack is taken. Its en-US folder does
  // have English, which rules out the plain Unpack and EULA there. For RYN it is the other way
  // round: English is found under Global, while en-US falls back to both Unpack and EULA.
  EXPECT_EQ(index.GetRoots(), (std::vector<std::string>{
                                  "InstallCD\\ALL\\Global\\Unpack\\",
                                  "InstallCD\\ALL\\en-US\\Unpack\\English\\",
                                  "InstallCD\\RYN\\Global\\Unpack\\English\\",
                                  "InstallCD\\RYN\\en-US\\Unpack\\",
                                  "InstallCD\\RYN\\en-US\\EULA\\",
                              }));
  const std::string temporary = GetInstallerTempFolder();
  // The rows cover a name held by two roots, the change from wav to ogg in either case, a match
  // that ignores case but keeps the spelling asked for, a name the index does not know, and full
  // paths cut back to the part below the temporary folder or a root.
  struct Case {
    std::string name;
    bool resolve;
    std::string path;
  } cases[] = {
      {"Pages/Welcome.xml", false, "Pages\\Welcome.xml"},
      {"Pages/Welcome.xml", true, "InstallCD\\RYN\\Global\\Unpack\\English\\Pages\\Welcome.xml"},  // the later root
      {"Audio/Click.WAV", true, "InstallCD\\RYN\\en-US\\Unpack\\Audio\\Click.ogg"},
      {"Audio/Click.wav", false, "Audio\\Click.ogg"},
      {"shared.XML", true, "InstallCD\\ALL\\Global\\Unpack\\shared.XML"},
      {"Licence.txt", true, "InstallCD\\RYN\\en-US\\EULA\\Licence.txt"},
      {"Unknown/File.txt", true, "Unknown\\File.txt"},
      {temporary + "Pages\\Welcome.xml", false, "Pages\\Welcome.xml"},
      {"installcd\\ryn\\en-us\\unpack\\Audio\\Click.wav", false, "Audio\\Click.ogg"},
  };
  for (const Case& c : cases) EXPECT_EQ(index.GetExtractedPath(c.name, c.resolve), c.path) << c.name;
}

TEST_F(DataLocator, FilesOnDiskComeBeforeTheArchive) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  MakeSignedArchive(Data(), {{"InstallCD/ALL/Unpack/Pages/Welcome.xml", "from the archive"}});
  fs::create_directories(Bin() + "/English/Pages");
  fs::create_directories(Bin() + "/Pages");
  WriteFileText(Bin() + "/English/Pages/Welcome.xml", "in the language folder");
  WriteFileText(Bin() + "/Pages/Welcome.xml", "beside the installer");
  struct Step {
    std::string remove;  // before the lookup
    std::string found;
  } steps[] = {
      {"", Bin() + "/English/Pages/Welcome.xml"},
      {Bin() + "/English/Pages/Welcome.xml", Bin() + "/Pages/Welcome.xml"},
      {Bin() + "/Pages/Welcome.xml", Temporary("Pages/Welcome.xml")},
  };
  // Each step removes the file found before, so the next place in the search order has to answer.
  // The archive's copy is unpacked by the first lookup already, because the check before unpacking
  // looks only in the temporary folder, yet the files beside the installer still win.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.found);
    if (!step.remove.empty()) fs::remove(step.remove);
    InstallerStatus status;
    EXPECT_EQ(data_.FindDataFile("Pages/Welcome.xml", status, true), ToBackslashes(step.found));
    EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  }
  EXPECT_EQ(ReadFileText(Temporary("Pages/Welcome.xml")), "from the archive");

  InstallerStatus status;
  // Without unpacking, a name that is not found comes back exactly as given, forward slash
  // included. This call has to come first: an error left in the status by the other one would make
  // it return an empty string too.
  EXPECT_EQ(data_.FindDataFile("Pages/Nowhere.xml", status, false), "Pages/Nowhere.xml");
  EXPECT_EQ(data_.FindDataFile("Pages/Nowhere.xml", status, true), "");
  EXPECT_EQ(status.GetLevel(), StatusError);
}

TEST_F(DataLocator, SoundsAreUnpackedAsWav) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // A second of silence, as oggenc makes it and oggdec reads it back.
  const std::string raw = sandbox_.Join("click.raw");
  // One second at 22050 samples of two bytes each is 44100 zero bytes. Raw data has no header, so
  // the encoder is told the same format: 16 bits, one channel, 22050 Hz.
  WriteFileText(raw, std::string(22050 * 2, '\0'));
  int exitCode = 0;
  RunCommand("oggenc -Q -r -B 16 -C 1 -R 22050 -o '" + sandbox_.Join("Click.ogg") + "' '" + raw + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  // The decoder's output is the reference that the unpacked sound is compared with byte for byte.
  RunCommand("oggdec -Q -o '" + sandbox_.Join("Click.wav") + "' '" + sandbox_.Join("Click.ogg") + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  const std::string click = ReadFileText(sandbox_.Join("Click.ogg"));
  // Broken.ogg is the first third of the good sound, so it begins like a real one and then breaks
  // off.
  MakeSignedArchive(Data(), {{"InstallCD/ALL/Unpack/Audio/Click.ogg", click},
                             {"InstallCD/ALL/Unpack/Audio/Broken.ogg", click.substr(0, click.size() / 3)}});
  InstallerStatus status;
  // The archive holds only Click.ogg: the index turns the requested wav into ogg to find the
  // entry, and unpacking turns the destination back into wav.
  EXPECT_EQ(data_.FindDataFile("Audio/Click.wav", status, true), ToBackslashes(Temporary("Audio/Click.wav")));
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  EXPECT_EQ(ReadFileBytes(Temporary("Audio/Click.wav")), ReadFileBytes(sandbox_.Join("Click.wav")));
  EXPECT_FALSE(fs::exists(Temporary("Audio/Click.ogg")));

  // A sound that does not decode leaves nothing behind, not even a part of its file.
  EXPECT_EQ(data_.FindDataFile("Audio/Broken.wav", status, true), "");
  EXPECT_EQ(status.GetLevel(), StatusError);
  // The message names the entry by its full path in the archive, not by the wav name that was
  // asked for.
  EXPECT_NE(status.GetMessage().find("The sound InstallCD\\ALL\\Unpack\\Audio\\Broken.ogg cannot be read: its data "
                                     "is damaged (ov_open_callbacks=-132). Please download the installer again."),
            std::string::npos)
      << status.GetMessage();
  // Listing the whole folder also catches a leftover temporary file under some other name, which a
  // check for Broken.wav would miss.
  std::vector<std::string> unpacked;
  for (const auto& entry : fs::directory_iterator(Temporary("Audio"))) unpacked.push_back(entry.path().filename());
  EXPECT_EQ(unpacked, std::vector<std::string>{"Click.wav"});
}

TEST_F(DataLocator, UnpackDataItemTakesTheProductAndLocaleFolders) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build cannot sign test archives";
  // Each folder that UnpackDataItem can choose holds one file of its own name, so the files on
  // disk tell which folders were taken.
  MakeSignedArchive(Data(), {{"InstallCD/RYN/de-DE/Unpack/Product-Locale.txt", "1"},
                             {"InstallCD/RYN/Global/Unpack/Product-Global.txt", "2"},
                             {"InstallCD/ALL/de-DE/Unpack/All-Locale.txt", "3"},
                             {"InstallCD/ALL/Global/Unpack/Sub/All-Global.txt", "4"},
                             {"InstallCD/Unpack/Plain.txt", "5"}});
  struct Case {
    bool locCode;
    DataArchiveKind kind;
    std::vector<std::string> unpacked;
  } cases[] = {
      {true, DataArchiveKind::PreloadUI, {"Product-Locale.txt", "Product-Global.txt"}},
      {true,
       DataArchiveKind::MainUI,
       {"Product-Locale.txt", "Product-Global.txt", "All-Locale.txt", "Sub/All-Global.txt"}},
      {false, DataArchiveKind::PreloadUI, {"Plain.txt"}},
  };
  for (const Case& c : cases) {
    // The sizes 2, 4 and 1 differ, so the count is enough to tell which case failed.
    SCOPED_TRACE(c.unpacked.size());
    // Files of the previous case would be counted again, and unpacking would leave them as they
    // are.
    for (const auto& entry : fs::directory_iterator(HostTemporaryFolder())) fs::remove_all(entry.path());
    SymbolTable definitions;
    definitions.Define("ProductCode", "RYN");
    if (c.locCode) definitions.Define("LocCode", "de-DE");
    InstallerData data(productData_, definitions, symbols_, own_.counters);
    EXPECT_EQ(data.UnpackDataItem(Kestrune::Process::GetHostProcessPlatform(), "Unpack", c.kind).GetLevel(), StatusOk);
    std::vector<std::string> found;
    // The walk is recursive because Sub/All-Global.txt must keep its sub-folder, while the
    // InstallCD part of its path must not appear on disk.
    for (const auto& entry : fs::recursive_directory_iterator(HostTemporaryFolder())) {
      if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(HostTemporaryFolder()).string());
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = c.unpacked;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
