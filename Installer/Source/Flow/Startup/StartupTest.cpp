// Runs the built `installer` as a whole process, each case in its own sandbox prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Commit/CommitJournal.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Engine/InstallerData/Test/OwnInstallerData.h"
#include "Source/System/File/File.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/ChildPrograms.h"
#include "Source/System/Firewall/Firewall.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ProcessTestChild.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::WriteFileText;

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    fs::create_directories(Tomes());
    temporary_.Set("TMPDIR", sandbox_.Join("tmp"));
    fs::create_directories(sandbox_.Join("tmp"));
  }

  std::string Tomes() const { return sandbox_.Join("tomes"); }
  std::string ErrorsFile() const { return sandbox_.Join("errors.txt"); }

  // Runs the installer over the archives of Tomes(), unattended; its standard error goes to *errors.
  int RunInstaller(const std::string& arguments, std::string* errors) {
    return Kestrune::Testing::RunBuiltProgram(
        "installer", "--tomes='" + Tomes() + "' --errors='" + ErrorsFile() + "' " + arguments, errors);
  }

  Kestrune::Testing::SandboxPrefix sandbox_;
  Kestrune::Testing::ScopedEnvironment temporary_;
  InstallerProductData productData_;
  MessageTable messages_;
  Kestrune::Installer::DataTesting::OwnInstallerData data_;
  InstallLog log_{productData_, messages_, data_.data};
};

TEST_F(StartupTest, RefusedCommandLinesEndWithTheUsageText) {
  const char* const refused[] = {"--bogus", "--cancelAt=half", "--destination"};
  for (const char* arguments : refused) {
    SCOPED_TRACE(arguments);
    std::string errors;
    EXPECT_EQ(Kestrune::Testing::RunBuiltProgram("installer", arguments, &errors), CommandLineRefusedExitStatus);
    EXPECT_NE(errors.find("Usage:"), std::string::npos) << errors;
  }
}

TEST_F(StartupTest, HelpPrintsTheUsageTextAndEndsWithExitStatus0) {
  const Kestrune::Testing::Tree before = Kestrune::Testing::ReadTree(sandbox_.Prefix());
  int exitCode = -1;
  const std::string output = Kestrune::Testing::RunCommand(
      "'" + Kestrune::Testing::BuiltProgram("installer") + "' --errors=x.log --help 2>/dev/null", &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(output.find("Usage:"), std::string::npos) << output;
  EXPECT_NE(output.find("  --nondestructive=VALUE "), std::string::npos) << output;
  EXPECT_EQ(Kestrune::Testing::ReadTree(sandbox_.Prefix()), before);
}

TEST_F(StartupTest, MissingOrDamagedInstallerDataStopsWithAClearError) {
  struct Case {
    const char* name;
    const char* archive;  // null: no archive at all
    const char* said;
  };
  const Case cases[] = {
      {"missing", nullptr, "No installer data could be found"},
      {"not an archive", "this is not an archive", "No installer data could be found"},
      {"cut short", "VDA\x1a\x01\x02",
       "Installer Tome.vda is damaged: it is cut short at offset 6, too short for any archive. Please download"}};
  for (const Case& which : cases) {
    SCOPED_TRACE(which.name);
    fs::remove(ErrorsFile());
    fs::remove(Tomes() + "/Installer Tome.vda");
    if (which.archive != nullptr) WriteFileText(Tomes() + "/Installer Tome.vda", which.archive);
    std::string errors;
    EXPECT_EQ(RunInstaller("'--destination=C:\\Game'", &errors), 1);
    EXPECT_NE(errors.find(which.said), std::string::npos) << errors;
    EXPECT_NE(ReadFileText(ErrorsFile()).find(which.said), std::string::npos);
    EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game")));
  }
}

#ifdef KESTRUNE_TEST_WEAK_SIGNING_KEY
TEST_F(StartupTest, ASecondInstanceOfTheProductEndsAtOnce) {
  if (!Testing::CanSignArchives()) GTEST_SKIP() << "the build cannot sign archives";
  const std::map<std::string, std::string> files = {
      {"InstallCD/ALL/ProductDefs.xml", "<product_defs>\nLocCode en\n</product_defs>\n"},
      {"InstallCD/ALL/Localization.xml", "<localization>\nOK OK\n</localization>\n"},
      {"InstallCD/ALL/ProductData.xml", "<product_data>\nApplicationName Startup Check\n</product_data>\n"},
  };
  Testing::MakeSignedArchive(Tomes() + "/Installer Tome.vda", files);
  // This process holds the product's instance lock, as a running installer does.
  GetInstallerProductData().Define("ApplicationName", "Startup Check");
  ASSERT_FALSE(IsAnotherInstanceRunning(Process::GetHostProcessPlatform(),
                                        Kestrune::OperatingSystem::GetOperatingSystem(), GetInstallerProductData()));
  std::string errors;
  EXPECT_EQ(RunInstaller("'--destination=C:\\Game'", &errors), 1);
  EXPECT_NE(errors.find("another installer"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game")));
}
#endif

// A commit into C:\Game stopped after it had moved the old file aside and the new one into its place;
// returns its journal's path.
std::string PlantHalfDoneCommit(const Kestrune::Testing::SandboxPrefix& sandbox) {
  std::string common;
  EXPECT_TRUE(OperatingSystem::GetOperatingSystem().GetSpecialFolder(OperatingSystem::SpecialFolder::CommonAppData,
                                                                     false, &common));
  if (common.back() != '\\') common.push_back('\\');
  const std::string journal = CommitJournalPath(common + "Kestrune Entertainment\\Install Journals", "C:\\Game");
  fs::create_directories(sandbox.DriveC("Game"));
  WriteFileText(sandbox.DriveC("Game/game.dat"), "new version");
  WriteFileText(sandbox.DriveC("Game/game.dat.Trash"), "old version");
  CommitJournal record;
  EXPECT_FALSE(record.Create(journal, {{false, "C:\\Game\\game.dat.temp"}}).IsError());
  EXPECT_FALSE(record
                   .RecordMoves({{"C:\\Game\\game.dat", "C:\\Game\\game.dat.Trash"},
                                 {"C:\\Game\\game.dat.temp", "C:\\Game\\game.dat"}})
                   .IsError());
  return journal;
}

TEST_F(StartupTest, ACommitLeftByAKilledRunIsUndoneAtStartUp) {
  PlantHalfDoneCommit(sandbox_);
  std::string errors;
  EXPECT_EQ(RunInstaller("'--destination=C:\\Game'", &errors), 1) << errors;  // no installer data to go on with
  EXPECT_EQ(ReadFileText(sandbox_.DriveC("Game/game.dat")), "old version");
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/game.dat.Trash")));
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/game.dat.temp")));
  EXPECT_EQ(Kestrune::Testing::RunCommand("ls -A '" + sandbox_.DriveC("Game") + "'"), "game.dat\n");
}

TEST_F(StartupTest, ACommitWhoseRunStillGoesOnIsLeftToIt) {
  const std::string journal = PlantHalfDoneCommit(sandbox_);
  // This process holds the journal's claim, as the run making the commit does.
  JournalClaim owner;
  ASSERT_EQ(owner.Take(Process::GetHostProcessPlatform(),
                       GetLockFolder(Kestrune::OperatingSystem::GetOperatingSystem()), journal, 0),
            Process::OwnerLockResult::Taken);
  std::string errors;
  EXPECT_EQ(RunInstaller("'--destination=C:\\Game'", &errors), 1);
  EXPECT_NE(errors.find("still runs; the journal is left to it"), std::string::npos) << errors;
  EXPECT_EQ(ReadFileText(sandbox_.DriveC("Game/game.dat")), "new version");
  EXPECT_EQ(ReadFileText(sandbox_.DriveC("Game/game.dat.Trash")), "old version");
  EXPECT_FALSE(fs::is_empty(sandbox_.DriveC("ProgramData/Kestrune Entertainment/Install Journals")))
      << "the journal stays";

  owner.Release();
  EXPECT_EQ(RunInstaller("'--destination=C:\\Game'", &errors), 1);
  EXPECT_EQ(ReadFileText(sandbox_.DriveC("Game/game.dat")), "old version") << "its run has ended now";
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/game.dat.Trash")));
}

TEST_F(StartupTest, ABootstrapCopyHasTheFoldersOfEarlierCopiesDeletedAtTheNextStart) {
  const std::string parent = sandbox_.Join("downloads");
  const std::string marker = parent + "/Kestrune Installer Bootstrap - ";
  fs::create_directories(marker + "2");
  Kestrune::Testing::CopyProgram(Kestrune::Testing::BuiltProgram("installer"), marker + "2/installer");
  fs::create_directories(marker + "1/sub");
  WriteFileText(marker + "1/old.dat", "old");
  WriteFileText(marker + "1/sub/x", "x");
  WriteFileText(marker + "20", "a file of an earlier copy");
  fs::create_directories(parent + "/Other");
  WriteFileText(parent + "/Other/mine.txt", "not the installer's");
  fs::create_directory_symlink(parent + "/Other", marker + "link");

  int exitCode = -1;
  const std::string output = Kestrune::Testing::RunCommand(
      "'" + marker + "2/installer' '--tomes=" + Tomes() + "' '--errors=" + ErrorsFile() + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 1) << output;  // no installer data to go on with
  // Contents before their folder; its own folder, other names and what a link points to stay.
  EXPECT_EQ(ReadFileText(sandbox_.Prefix() + "/system-changes.log"),
            "delete-at-restart\t" + marker + "1/old.dat\n" + "delete-at-restart\t" + marker + "1/sub/x\n" +
                "delete-at-restart\t" + marker + "1/sub\n" + "delete-at-restart\t" + marker + "1\n" +
                "delete-at-restart\t" + marker + "20\n" + "delete-at-restart\t" + marker + "link\n");
}

// Separators at the end of the program folder, however many and of either kind, are all stripped
// before the folder beside it is searched: its own folder stays, the earlier copy's goes.
TEST_F(StartupTest, TheProgramFolderLosesEveryTrailingSeparatorBeforeItsParentIsSearched) {
  const std::string marker = sandbox_.Join("downloads") + "/Kestrune Installer Bootstrap - ";
  fs::create_directories(marker + "2");
  fs::create_directories(marker + "1");
  const std::string log = sandbox_.Prefix() + "/system-changes.log";
  for (const char* ending : {"\\", "\\\\\\", "/", "/\\/\\"}) {
    SCOPED_TRACE(ending);
    fs::remove(log);
    ScheduleLeftOverBootstrapFolders(log_, MakeProcessObjects().flowContext.Objects(), marker + "2" + ending);
    EXPECT_EQ(ReadFileText(log), "delete-at-restart\t" + marker + "1\n");
  }
}

// A left-over folder whose delete cannot be scheduled is told in the installation log; the next run
// tries again.
TEST_F(StartupTest, ALeftOverFolderWhoseDeleteCannotBeScheduledIsLogged) {
  const std::string marker = sandbox_.Join("downloads") + "/Kestrune Installer Bootstrap - ";
  fs::create_directories(marker + "2");
  fs::create_directories(marker + "1");
  fs::create_directories(sandbox_.Prefix() + "/system-changes.log");  // the stand-in cannot record
  ScheduleLeftOverBootstrapFolders(log_, MakeProcessObjects().flowContext.Objects(), marker + "2");
  const std::string written = sandbox_.Join("log.html");
  ASSERT_EQ(log_.WriteEntry(written).GetLevel(), StatusOk);
  EXPECT_NE(ReadFileText(written).find("ErrorDeletingFile"), std::string::npos) << ReadFileText(written);
}

// What the child prints of its process objects: its "name=value" facts, and its other lines in order.
struct ProcessObjectOutput {
  std::map<std::string, std::string> facts;
  std::vector<std::string> lines;
};

ProcessObjectOutput RunProcessObjectsChild() {
  int exitCode = -1;
  std::istringstream lines(
      Kestrune::Testing::RunCommand("'" + Kestrune::Testing::BuiltProgram("ProcessObjectsTestChild") + "'", &exitCode));
  EXPECT_EQ(exitCode, 0);
  ProcessObjectOutput output;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      output.facts[line.substr(0, equals)] = line.substr(equals + 1);
    } else {
      output.lines.push_back(line);
    }
  }
  return output;
}

std::map<std::string, std::string> ProcessObjectFacts() { return RunProcessObjectsChild().facts; }

// Made in the installer's order; at exit each goes before the objects made ahead of it, and the file
// module's use taken after the main window object is still held while the installer state goes and
// released before the main window object goes.
TEST(ProcessObjectsTest, AtExitTheObjectsGoInTheReverseOfTheirOrder) {
  const std::vector<std::string> order = {"InstallerWindow",      "FileModuleUse",   "InstallerLocalization",
                                          "InstallerState",       "InstallerEngine", "PageLocalization",
                                          "PageVisuals",          "Conditions",      "InstallerProductData",
                                          "InstallerProductDefs", "InstallLog",      "Symbols",
                                          "InstallerData",        "ConflictManager", "ProgressRangeStack"};
  const std::vector<std::string> lines = RunProcessObjectsChild().lines;
  std::vector<std::string> made;
  std::vector<std::string> gone;
  std::map<std::string, int> fileUsesBeforeGoing;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string what;
    std::string name;
    words >> what >> name;
    if (what == "made") made.push_back(name);
    if (what != "goes") continue;
    gone.push_back(name);
    words >> fileUsesBeforeGoing[name];
  }
  EXPECT_EQ(made, order);
  EXPECT_EQ(gone, std::vector<std::string>(order.rbegin(), order.rend()));
  ASSERT_EQ(fileUsesBeforeGoing.size(), order.size());
  // Printed after the state went and before the file module's use goes, then after that use went.
  EXPECT_GE(fileUsesBeforeGoing["FileModuleUse"], 1);
  EXPECT_EQ(fileUsesBeforeGoing["InstallerWindow"], fileUsesBeforeGoing["FileModuleUse"] - 1);
  EXPECT_GE(fileUsesBeforeGoing["InstallerState"], fileUsesBeforeGoing["FileModuleUse"]);
}

TEST(ProcessObjectsTest, EachProcessStartsItsRandomStateFromItsClockAndFindsEverythingEmpty) {
  const std::map<std::string, std::string> first = ProcessObjectFacts();
  std::map<std::string, std::string> second = ProcessObjectFacts();
  // Two runs seeded in the same millisecond would rightly agree; the clock moves on between tries.
  for (int attempt = 0; attempt < 20 && second["clock"] == first.at("clock"); ++attempt) second = ProcessObjectFacts();
  ASSERT_NE(second["clock"], first.at("clock"));
  EXPECT_NE(first.at("state"), second["state"]);
  EXPECT_NE(first.at("state"), "0");
  // Seeded once: a second call changes nothing.
  EXPECT_EQ(first.at("again"), first.at("state"));
  // The file module stays in use while the objects live.
  EXPECT_GE(std::stoi(first.at("fileUses")), 1);
  EXPECT_EQ(first.at("empty"), "1");
}

// The end of an install asks whether a launch follows (a partner is told, and the installer closes when
// none does): only a program set for launch at shutdown arms one.
TEST(ShutdownTest, ALaunchIsArmedOnlyWhileAProgramIsSetForIt) {
  InstallerState& state = GetInstallerState();
  state.Launch().SetLaunchOnShutdown(nullptr);
  EXPECT_FALSE(IsLaunchOnShutdownArmed(state));
  state.Launch().SetLaunchOnShutdown("C:\\Games\\Go.exe");
  EXPECT_TRUE(IsLaunchOnShutdownArmed(state));
  state.Launch().SetLaunchOnShutdown(nullptr);
  EXPECT_FALSE(IsLaunchOnShutdownArmed(state));
}

// Runs the child program as the ".patch" twin of C:\Games\Go.exe, armed for launch on shutdown; the twin
// runs until `release` exists. Go.exe itself is missing, so a launch of it fails and is told in the box
// the errors file records.
void StartTwinOfArmedProgram(const Kestrune::Testing::SandboxPrefix& sandbox, const std::string& release) {
  fs::create_directories(sandbox.DriveC("Games"));
  Kestrune::Testing::CopyProgram(Kestrune::Testing::ChildProgram(), sandbox.DriveC("Games/Go.patch.exe"));
  const std::string errors = "--errors=" + sandbox.Join("errors.txt");
  const char* arguments[] = {"installer", errors.c_str()};
  ASSERT_TRUE(ParseCommandLine(2, arguments).accepted);
  Kestrune::Testing::ScopedEnvironment wait("KESTRUNE_TEST_CHILD_WAIT", release);
  const std::string twinRecord = sandbox.Join("twin-started");
  {
    Kestrune::Testing::ScopedEnvironment record("KESTRUNE_TEST_CHILD_OUTPUT", twinRecord);
    ASSERT_TRUE(Kestrune::Process::LaunchProcess(Kestrune::Process::GetHostProcessPlatform(), "C:\\Games\\Go.patch.exe",
                                                 nullptr, nullptr, nullptr));
  }
  for (int tries = 0; tries < 3000 && !fs::exists(twinRecord); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(twinRecord));
  GetInstallerState().Launch().SetLaunchOnShutdown("C:\\Games\\Go.exe");
}

void ForgetCommandLine() {
  const char* none[] = {"installer"};
  ParseCommandLine(1, none);
}

// A patcher still replacing the armed program (its ".patch" twin runs): shutdown waits for it however
// long it takes, and only then tries the launch. A program that cannot be started is told in a box, and
// the rest of shutdown still runs: the temporary data folder goes and the usage report is sent.
TEST(ShutdownTest, ALaunchThatCannotStartStillCleansUpAndReports) {
  Kestrune::Testing::SandboxPrefix sandbox;
  Kestrune::Testing::ScopedEnvironment temporary("TMPDIR", sandbox.Path());
  const std::string release = sandbox.Join("release");
  ASSERT_NO_FATAL_FAILURE(StartTwinOfArmedProgram(sandbox, release));
  // The folder is made once a process, when first asked for: an earlier case of this process may have
  // made it in a sandbox that is gone by now.
  const std::string folder = GetInstallerTempFolder();
  ASSERT_FALSE(folder.empty());
  std::string hostFolder = folder;
  std::replace(hostFolder.begin(), hostFolder.end(), '\\', '/');
  fs::create_directories(hostFolder);
  ASSERT_TRUE(File::IsDirectory(folder.c_str())) << folder;
  GetUsageReport().SetInt("Pending", 1);

  // The patcher ends well after many polls of 10 ms.
  std::atomic<bool> released = false;
  std::thread patcher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    released = true;
    Kestrune::Testing::WriteFileText(release, "");
  });
  ::testing::internal::CaptureStderr();
  ShutdownInstaller(MakeProcessObjects(), {10});
  const std::string said = ::testing::internal::GetCapturedStderr();
  patcher.join();
  EXPECT_TRUE(released) << "shutdown ended while the twin still ran: " << said;
  EXPECT_NE(said.find("waiting for C:\\Games\\Go.patch.exe to end before starting C:\\Games\\Go.exe"),
            std::string::npos)
      << said;
  const std::string box = Kestrune::Testing::ReadFileText(sandbox.Join("errors.txt"));
  EXPECT_NE(box.find("C:\\Games\\Go.exe"), std::string::npos) << box;
  EXPECT_FALSE(File::IsDirectory(folder.c_str())) << "the temporary data folder stays: " << folder;
  EXPECT_EQ(GetUsageReport().StatsText().find("Pending"), std::string::npos) << "the usage report was not sent";
  ForgetCommandLine();
}

// A stop request while the twin still runs gives the launch up, so a twin that never ends cannot keep an
// unseen installer alive: shutdown says so and ends without starting the program.
TEST(ShutdownTest, AStopWhileTheTwinRunsGivesTheLaunchUp) {
  Kestrune::Testing::SandboxPrefix sandbox;
  Kestrune::Testing::ScopedEnvironment temporary("TMPDIR", sandbox.Path());
  const std::string release = sandbox.Join("release");
  ASSERT_NO_FATAL_FAILURE(StartTwinOfArmedProgram(sandbox, release));
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  kill(getpid(), SIGTERM);
  ::testing::internal::CaptureStderr();
  LaunchArmedProgram(Kestrune::Process::GetHostProcessPlatform(), Firewall::GetFirewall(), GetInstallerState(), {10});
  const std::string said = ::testing::internal::GetCapturedStderr();
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  Kestrune::Testing::WriteFileText(release, "");
  EXPECT_NE(said.find("stopped while C:\\Games\\Go.patch.exe still runs; C:\\Games\\Go.exe is not started"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(sandbox.Join("errors.txt"))) << "the launch was tried, and its failure told";
  // A later watch starts with no request: the other cases of this process run as they should.
  ASSERT_TRUE(Kestrune::Process::WatchStopRequests(Kestrune::Process::GetHostProcessPlatform(), [] {}));
  Kestrune::Process::EndStopRequestWatch(Kestrune::Process::GetHostProcessPlatform());
  ForgetCommandLine();
}

}  // namespace
}  // namespace Kestrune::Installer
