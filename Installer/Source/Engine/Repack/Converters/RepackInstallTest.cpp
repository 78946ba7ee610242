// File lists with every converter kind, parsed and run through the phases of an install in the order
// the install flow runs them, into a file target and an archive target. The outputs are checked
// against tools no one here wrote: cmp against the sources, bspatch for patches, oggdec for sounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/Test/ConflictTestSupport.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Engine/FileListParser/FileListParser.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/OggConverter/OggConverter.h"
#include "Source/Packages/util/Patch/PatchWriter.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Testing::RandomBytes;
using Testing::ReadFileBytes;
using Testing::WriteFileBytes;

// Serves two kinds of text: shell words, where single quotes keep backslashes and the space in
// "copy of noise.bin" literal, and attribute values in the XML lists. The quotes aren't escaped,
// so a path must not hold a single quote itself.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Repeats one 49-character sentence, so byte 49 is 'A' again; the "- 1" leaves out the literal's
// terminating null. The content depends on the size alone, which makes every shorter text a prefix
// of a longer one.
Bytes TextBytes(std::size_t size) {
  Bytes bytes(size);
  const char line[] = "A road of grey stones leads down to the harbour. ";
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(line[i % (sizeof line - 1)]);
  return bytes;
}

// The outputs of every converter kind the file lists below make, in one block per target.
std::string RepackBlock(const char* target, bool archive) {
  // The first operation gives no 'to', so its output takes the name of its source. The sound's
  // size is a rough figure: 0.6 seconds at 22050 Hz, two channels of two bytes each, come to about
  // 52920 bytes of PCM.
  std::string block = std::string("<repack_into ") + target +
                      ">\n"
                      "  <repack from='Maps\\level.txt' size='300000'/>\n"
                      "  <repack from='Data\\noise.bin' to='Data\\copy of noise.bin' size='200000'/>\n"
                      "  <repack type='ogg' from='Sounds\\theme.ogg' to='Sounds\\theme.wav' size='80000'/>\n"
                      "  <repack type='patch' from='Base\\Game.exe' input1_channel0='Patches\\Game.exe.patch' "
                      "to='Game.exe' size='120000'/>\n"
                      "  <repack type='copypatch' from='Patches\\New.dat.copy' to='New.dat' size='5000'/>\n"
                      "  <repack type='vdacopy' from='Maps\\level.txt' to='Maps\\vdacopy.txt' size='300000'/>\n"
                      "  <repack type='emptyfile' to='Saves\\empty.sav' size='0'/>\n";
  // A delete marker goes only into the archive block. The test then looks for its name in the
  // archive's list file and for no file of that name after extraction.
  if (archive) block += "  <repack type='deletemarker' to='Maps\\retired.map' size='0'/>\n";
  return block + "</repack_into>\n";
}

// Holds one complete set of install objects per case, so no state passes from one case to the
// next. A case calls MakeSourceArchive first, because that sets archive_, which the file lists
// name, then Install, and then compares what lies under the sandbox's drive C with the sources.
class RepackInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("cmp", "oggenc", "oggdec", "sox", "bsdiff", "bspatch");
    state_.Paths().SetInstallPath("C:\\Game\\");
    fs::create_directories(sandbox_.DriveC("Game"));
    tool_ = Testing::BuiltProgram("vdatool");
  }
  void TearDown() override {
    // A case that failed midway may leave jobs running. They are waited for before the state is
    // reset, since the reset closes archives those jobs may still be using.
    IgnoreStatus(engine_.WaitForJobs(false), "each case checks the jobs' outcome itself");
    state_.Reset();  // closes the archives the run left open
  }

  // Runs a command and expects exit code 0, so a call such as Shell("cmp ...") is a check in
  // itself. The code starts at -1, which makes a run that never sets it count as a failure. The
  // expectation doesn't stop the case, and stderr is merged into the output so the message shows
  // the tool's own words.
  std::string Shell(const std::string& commandLine) {
    int exitCode = -1;
    const std::string output = Testing::RunCommand(commandLine + " 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << commandLine << ": " << output;
    return output;
  }
  std::string Source(const std::string& name) const { return sandbox_.Join("data/" + name); }

  // The game's data: files of each kind in a folder, packed by vdatool into data.vda (".bin" stored as
  // it is, the rest zlib). Game.exe.patch turns Base\Game.exe into what newgame.exe holds.
  void MakeSourceArchive() {
    for (const char* folder : {"Maps", "Data", "Sounds", "Base", "Patches"}) fs::create_directories(Source(folder));
    WriteFileBytes(Source("Maps/level.txt"), TextBytes(300'000));
    WriteFileBytes(Source("Data/noise.bin"), RandomBytes(200'000, 7));
    // The wav lies beside the data folder, not in it, so only the ogg made from it gets packed.
    // The same holds for newgame.exe, game.bsdiff and new.dat below.
    const std::string wav = sandbox_.Join("theme.wav");
    Shell("sox -n -r 22050 -c 2 -b 16 " + Quoted(wav) + " synth 0.6 sine 440 sine 550 vol 0.7");
    Shell("oggenc -Q -o " + Quoted(Source("Sounds/theme.ogg")) + " " + Quoted(wav));

    // A program: its ELF header survives the patch, which changes bytes further on.
    Bytes game = RandomBytes(120'000, 8);
    // The literal is in two parts because 'E' is a hex digit: written as one, the escape would
    // read \x7fE and swallow the first letter of "ELF".
    std::copy_n(
        "\x7f"
        "ELF",
        4, game.begin());
    // The base is written before the buffer is changed; from here on the same buffer becomes the
    // patched program.
    WriteFileBytes(Source("Base/Game.exe"), game);
    // Flips bits in 14 bytes, at 1000, 10000 and so on up to 118000. The first lies well past the
    // four header bytes, and an XOR with a nonzero value changes each byte it touches.
    for (std::size_t at = 1000; at < game.size(); at += 9000) game[at] ^= 0x5A;
    // The insertion makes the result 123000 bytes long and shifts everything after offset 50000,
    // so the patch must handle moved data and a new length as well as changed bytes.
    game.insert(game.begin() + 50'000, 3000, 0x90);
    WriteFileBytes(sandbox_.Join("newgame.exe"), game);
    // The plain bsdiff file is kept after wrapping, because ExpectOutputs feeds it to bspatch to
    // get a reference made without the installer's code.
    const std::string bsdiffPatch = sandbox_.Join("game.bsdiff");
    Shell("bsdiff " + Quoted(Source("Base/Game.exe")) + " " + Quoted(sandbox_.Join("newgame.exe")) + " " +
          Quoted(bsdiffPatch));
    Shell(Quoted(tool_) + " patch wrap --bsdiff " + Quoted(bsdiffPatch) + " " + Quoted(Source("Base/Game.exe")) + " " +
          Quoted(sandbox_.Join("newgame.exe")) + " " + Quoted(Source("Patches/Game.exe.patch")));

    // A patch that needs no source: it carries the whole file.
    const Bytes copied = TextBytes(5000);
    WriteFileBytes(sandbox_.Join("new.dat"), copied);
    // Only the target size is filled in; the other header fields stay zero. The payload is the
    // finished file, so the installed New.dat can be compared with new.dat directly.
    Patch::NewStyleHeader header{};
    header.targetSize = static_cast<std::uint32_t>(copied.size());
    Bytes copyPatch;
    // An ASSERT returns from the function it stands in, which is why this helper returns void.
    ASSERT_TRUE(Patch::BuildNewStylePatch(header, Patch::TransformCopy, copied, &copyPatch));
    WriteFileBytes(Source("Patches/New.dat.copy"), copyPatch);

    // Packing comes last, since the archive holds just what is in the data folder at this moment.
    archive_ = sandbox_.Join("data.vda");
    Shell(Quoted(tool_) + " create " + Quoted(archive_) + " " + Quoted(sandbox_.Join("data")) +
          " --compress bin=none --default-compression zlib");
  }

  // Loads the file list and runs the phases; false at the first that stops.
  bool Install(const std::string& fileList, InstallerStatusList& statuses) {
    const std::string path = sandbox_.Join("InstallerFileList.xml");
    Testing::WriteFileText(path, fileList);
    // The context is built from the fixture's own objects, so the statuses, conflicts and repack
    // operations of the run can be examined through the members afterwards.
    InstallStateContext context(own_.Objects(), progress_, log_, conflicts_, engine_, repack_);
    FileOperationList& list = engine_.GetOperations();
    const InstallerStatus loaded = LoadFileListFromDisk(path.c_str(), list, context);
    // A warning from loading is kept and the run goes on, which is how the notices for old
    // elements reach the cases. An error is kept too, but ends the run on the next line.
    if (loaded.GetLevel() >= StatusWarning) statuses.push_back(loaded);
    if (loaded.IsError()) return false;
    // Small water marks, so the producer waits for its jobs while it builds.
    if (!list.Validate(statuses, context) || !list.CalculateDiskSpaceAndInstallDurations(statuses, context) ||
        !list.ConflictCheck(statuses, context) || !conflicts_.CreateAllObjects(statuses) ||
        !list.Preflight(statuses, context) || !state_.SetupQueues() || !state_.SetQueueLimits(1, 2) ||
        !list.Execute(statuses, context)) {
      // The conditions are joined by &&, so the first phase to fail keeps the later ones from
      // running. Leaving here also skips ResolveConflicts, so the outputs already produced don't
      // get to their final names.
      return false;
    }
    // The commit step runs only after Execute has succeeded, and Postflight only after the commit,
    // when the outputs are in place.
    ConflictTesting::TestCommitContext commit;
    return conflicts_.ResolveConflicts(statuses, commit) && list.Postflight(statuses, context);
  }
  static std::string Describe(const InstallerStatusList& statuses) {
    std::string text;
    for (const InstallerStatus& status : statuses) text += status.GetMessage() + "\n";
    return text;
  }

  // The outputs in `folder` equal what the tools make of the sources.
  void ExpectOutputs(const std::string& folder) {
    // Each comparison is an expectation of its own, so one wrong output doesn't hide the others,
    // and cmp's text names the first byte that differs.
    auto same = [&](const std::string& output, const std::string& reference) {
      int exitCode = -1;
      const std::string differences =
          Testing::RunCommand("cmp " + Quoted(folder + "/" + output) + " " + Quoted(reference) + " 2>&1", &exitCode);
      EXPECT_EQ(exitCode, 0) << output << ": " << differences;
    };
    same("Maps/level.txt", Source("Maps/level.txt"));
    same("Data/copy of noise.bin", Source("Data/noise.bin"));
    same("Maps/vdacopy.txt", Source("Maps/level.txt"));
    // Made afresh by bspatch on each call, so the file target and the extracted archive are each
    // held against the same independent result.
    const std::string patched = sandbox_.Join("bspatched.exe");
    Shell("bspatch " + Quoted(Source("Base/Game.exe")) + " " + Quoted(patched) + " " +
          Quoted(sandbox_.Join("game.bsdiff")));
    same("Game.exe", patched);
    same("New.dat", sandbox_.Join("new.dat"));
    // There is no reference file for this one. If the output is missing, file_size throws, and the
    // case fails on that as well.
    EXPECT_EQ(fs::file_size(folder + "/Saves/empty.sav"), 0u);

    // The archive keeps no mode bits: the patched program is executable, every other output is not.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so the old value is put back at once, before anything
    // can create a file with no mask.
    umask(mask);
    for (const char* output : {"Maps/level.txt", "Data/copy of noise.bin", "Maps/vdacopy.txt", "Game.exe", "New.dat",
                               "Saves/empty.sav", "Sounds/theme.wav"}) {
      const auto mode = static_cast<mode_t>(fs::status(folder + "/" + output).permissions());
      // The process's mask is taken off the expected mode: under a mask of 027 the program is
      // expected to have 0750 and the other files 0640.
      EXPECT_EQ(mode, (std::string(output) == "Game.exe" ? 0755 : 0644) & ~mask) << output;
    }

    const std::string pcm = sandbox_.Join("theme.raw");
    // These options give headerless, signed, little-endian 16-bit samples, the layout of the data
    // in the installed wav, so the two can be compared byte by byte.
    Shell("oggdec -Q -R -b 16 -e 0 -s 1 -o " + Quoted(pcm) + " " + Quoted(Source("Sounds/theme.ogg")));
    const Bytes wav = ReadFileBytes(folder + "/Sounds/theme.wav");
    // Must hold before the next line, which forms an iterator WavHeaderSize bytes into the buffer.
    ASSERT_GT(wav.size(), WavHeaderSize);
    // Only the samples are compared, as the raw file has no header. Comparing inside EXPECT_TRUE
    // keeps the buffers' contents out of a failure message.
    EXPECT_TRUE(Bytes(wav.begin() + WavHeaderSize, wav.end()) == ReadFileBytes(pcm)) << "the PCM differs from oggdec's";
  }

  // Declared first and so destroyed last: the folder outlives every object below that may have
  // files open in it.
  Testing::SandboxPrefix sandbox_;
  // The run's objects, the test's own.
  OperationTesting::OwnOperationObjects own_;
  // A short name for the state inside own_, not a second one. The members below are built from
  // own_ and from each other, so their order of declaration matters: repack_ needs the engine, log
  // and conflicts to exist already.
  InstallerState& state_ = own_.state;
  InstallerEngine engine_{own_.state, Kestrune::Process::GetHostProcessPlatform()};
  InstallerData data_{own_.productData, own_.productDefs, own_.symbols, own_.state.Counters()};
  InstallLog log_{own_.productData, own_.installerLocalization, data_};
  ConflictManager conflicts_{own_.productData};
  ProgressRangeStack progress_;
  const RepackObjects repack_{state_,     engine_,         log_,         own_.productData,
                              conflicts_, own_.conditions, own_.symbols, own_.installerLocalization};
  std::string tool_;
  std::string archive_;
};

// Both blocks read the same source archive in a single install, so this case also covers two
// targets following each other in one list.
TEST_F(RepackInstallTest, EveryConverterInstallsIntoFilesAndAnArchive) {
  MakeSourceArchive();
  const std::string fileList = "<install><source location='root'><archive path=" + Quoted(archive_) +
                               " channel='0'><target location='user'>\n" + RepackBlock("type='file'", false) +
                               RepackBlock("type='vda' container='Data.vda'", true) +
                               "</target></archive></source></install>\n";
  InstallerStatusList statuses;
  ASSERT_TRUE(Install(fileList, statuses)) << Describe(statuses);
  // The declared sizes are near enough to the real ones that no size warning may appear here.
  for (const InstallerStatus& status : statuses) EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();

  ExpectOutputs(sandbox_.DriveC("Game"));

  // The container is itself an output of the install and lies in the game folder beside the loose
  // files.
  const std::string archive = sandbox_.DriveC("Game/Data.vda");
  Shell(Quoted(tool_) + " verify " + Quoted(archive));
  const std::string extracted = sandbox_.Join("extracted");
  Shell(Quoted(tool_) + " extract " + Quoted(archive) + " " + Quoted(extracted));
  // The extracted copy has to pass the same checks as the loose files, modes included.
  ExpectOutputs(extracted);
  EXPECT_NE(Shell(Quoted(tool_) + " cat " + Quoted(archive) + " '(listfile)'").find("Maps\\retired.map"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(extracted + "/Maps/retired.map"));
}

// The old copy and extract elements become repack operations of their own file targets.
TEST_F(RepackInstallTest, OldCopyElementsInstallThroughTheirOwnTargets) {
  MakeSourceArchive();
  const std::string fileList = "<install><source location='root'><archive path=" + Quoted(archive_) +
                               " channel='0'><target location='user'>\n"
                               "<copy from='Maps\\level.txt' to='Old\\copied.txt' size='300000'/>\n"
                               "<extract from='Data\\noise.bin' to='Old\\extracted.bin' size='200000'/>\n"
                               "</target></archive></source></install>\n";
  InstallerStatusList statuses;
  ASSERT_TRUE(Install(fileList, statuses)) << Describe(statuses);
  // Warnings are allowed here, but only the notices that the elements are deprecated; any other
  // message fails the case.
  for (const InstallerStatus& status : statuses) {
    EXPECT_NE(status.GetMessage().find("deprecated"), std::string::npos) << status.GetMessage();
  }
  Shell("cmp " + Quoted(sandbox_.DriveC("Game/Old/copied.txt")) + " " + Quoted(Source("Maps/level.txt")));
  Shell("cmp " + Quoted(sandbox_.DriveC("Game/Old/extracted.bin")) + " " + Quoted(Source("Data/noise.bin")));
}

// An input no archive holds stops the install with its error, and nothing is left at the output's name.
TEST_F(RepackInstallTest, AMissingInputFailsTheInstallAndLeavesNoOutput) {
  MakeSourceArchive();
  // The good operation stands before the bad one, so the failure comes when there is already valid
  // work in the run, and the case can check that this isn't installed either.
  const std::string fileList = "<install><source location='root'><archive path=" + Quoted(archive_) +
                               " channel='0'><target location='user'><repack_into type='file'>\n"
                               "<repack from='Maps\\level.txt' size='300000'/>\n"
                               "<repack from='Maps\\missing.map' size='5'/>\n"
                               "</repack_into></target></archive></source></install>\n";
  InstallerStatusList statuses;
  EXPECT_FALSE(Install(fileList, statuses));
  ASSERT_FALSE(statuses.empty());
  // The run stops at the first failing phase, so the error is the last status added, and it must
  // name the input as the list wrote it.
  EXPECT_EQ(statuses.back().GetLevel(), StatusError);
  EXPECT_NE(statuses.back().GetMessage().find("Maps\\missing.map"), std::string::npos) << Describe(statuses);
  // The install did not commit: neither output is in the game's folder.
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/Maps/missing.map")));
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/Maps/level.txt")));
}

// A size far from what an operation installs is a warning with its line; a patch installs the file its
// last patch makes, which may be far from the file it patches.
TEST_F(RepackInstallTest, ASizeFarFromWhatTheOperationInstallsIsAWarning) {
  MakeSourceArchive();
  struct Row {
    const char* element;
    const char* about;  // the size the warning gives; null: no warning
  };
  // The figures follow from the sources: the patched program is 120000 + 3000 = 123000 bytes, and
  // New.dat is 5000. The warning names the operation by its 'from' path, even where the size comes
  // from a patch. The rows' order matters, because it sets the line each one is looked up by.
  const Row rows[] = {
      {"<repack from='Maps\\level.txt' size='300000'/>", nullptr},
      {"<repack from='Maps\\level.txt' to='Far.txt' size='9000000'/>",
       "Maps\\level.txt, 9000000 bytes, is far from the size it installs, about 300000 bytes"},
      {"<repack type='patch' from='Base\\Game.exe' input1_channel0='Patches\\Game.exe.patch' to='Game.exe' "
       "size='123000'/>",
       nullptr},
      // The patch makes 5000 bytes from a file of 120000.
      {"<repack type='patch' from='Base\\Game.exe' input1_channel0='Patches\\New.dat.copy' to='Small.dat' "
       "size='5000'/>",
       nullptr},
      {"<repack type='patch' from='Base\\Game.exe' input1_channel0='Patches\\New.dat.copy' to='Large.dat' "
       "size='400000'/>",
       "Base\\Game.exe, 400000 bytes, is far from the size it installs, about 5000 bytes"},
      {"<repack type='copypatch' from='Patches\\New.dat.copy' to='New.dat' size='300000'/>",
       "Patches\\New.dat.copy, 300000 bytes, is far from the size it installs, about 5000 bytes"},
  };
  std::string fileList = "<install><source location='root'><archive path=" + Quoted(archive_) +
                         " channel='0'><target location='user'><repack_into type='file'>\n";
  for (const Row& row : rows) fileList += std::string(row.element) + "\n";
  fileList += "</repack_into></target></archive></source></install>\n";
  InstallerStatusList statuses;
  ASSERT_TRUE(Install(fileList, statuses)) << Describe(statuses);
  int line = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.element);
    const std::string place = "(line " + std::to_string(++line) + " of the file list)";
    // Stays empty unless a size warning carries this row's line, so a warning that belongs to
    // another row can't satisfy or spoil this one.
    std::string warned;
    for (const InstallerStatus& status : statuses) {
      if (status.GetMessage().find("is far from") != std::string::npos &&
          status.GetMessage().find(place) != std::string::npos)
        warned = status.GetMessage();
    }
    if (row.about == nullptr) {
      EXPECT_EQ(warned, "");
    } else {
      EXPECT_NE(warned.find(std::string("The size given for ") + row.about), std::string::npos) << Describe(statuses);
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
