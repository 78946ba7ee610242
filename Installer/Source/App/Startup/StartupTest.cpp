// Runs the built `installer` as a whole process, each case in its own sandbox prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Installer/Source/App/DataFolders/DataArchiveTestSupport.h"
#include "Installer/Source/FileList/Journal/CommitJournal.h"
#include "Installer/Source/FileList/Shortcuts/Shortcuts.h"
#include "Installer/Source/Symbols/SymbolTable.h"
#include "Installer/Source/Win32/MainWindow/InstallerWindow.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::WriteFileText;

// A run is judged from outside: by its exit status, its output, the errors file and what it leaves
// on disk. Tomes() starts out empty, so a run that gets as far as looking for installer data ends
// with status 1 unless the test puts a usable archive there.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    fs::create_directories(Tomes());
    // Child processes inherit TMPDIR, so temporary files placed by it land inside the sandbox.
    temporary_.Set("TMPDIR", sandbox_.Join("tmp"));
    fs::create_directories(sandbox_.Join("tmp"));
  }

  std::string Tomes() const { return sandbox_.Join("tomes"); }
  std::string ErrorsFile() const { return sandbox_.Join("errors.txt"); }

  // Runs the installer over the archives of Tomes(), unattended; its standard error goes to *errors.
  int RunInstaller(const std::string& arguments, std::string* errors) {
    // The quotes keep each path one word even with spaces in it; the caller's arguments go in
    // unquoted, so they may hold several options.
    return Kestrune::Testing::RunBuiltProgram(
        "installer", "--tomes='" + Tomes() + "' --errors='" + ErrorsFile() + "' " + arguments, errors);
  }

  // Declared before temporary_ and so destroyed after it: the TMPDIR setting goes before the
  // folder it points into.
  Kestrune::Testing::SandboxPrefix sandbox_;
  Kestrune::Testing::ScopedEnvironment temporary_;
};

TEST_F(StartupTest, RefusedCommandLinesEndWithTheUsageText) {
  // An unknown option, a value the option does not take, and an option without its value. Each is
  // the whole command line, so neither --tomes nor --errors plays a part.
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
  // Standard error is discarded, so the usage text found below must have come on standard output;
  // for a refused command line it is expected on standard error instead.
  const std::string output = Kestrune::Testing::RunCommand(
      "'" + Kestrune::Testing::BuiltProgram("installer") + "' --errors=x.log --help 2>/dev/null", &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(output.find("Usage:"), std::string::npos) << output;
  EXPECT_NE(output.find("  --nondestructive=VALUE "), std::string::npos) << output;
  // Asking for help must leave the sandbox as it was, even with --errors given ahead of it.
  EXPECT_EQ(Kestrune::Testing::ReadTree(sandbox_.Prefix()), before);
}

TEST_F(StartupTest, MissingOrDamagedInstallerDataStopsWithAClearError) {
  struct Case {
    const char* name;
    const char* archive;  // null: no archive at all
  };
  const Case cases[] = {{"missing", nullptr},
                        {"not an archive", "this is not an archive"},
                        {"cut short", "VDA\x1a\x01\x02"}};
  for (const Case& which : cases) {
    SCOPED_TRACE(which.name);
    // The cases share one sandbox. An errors file left by the case before would satisfy the check
    // of its text below even if this run wrote none, and a leftover archive would spoil a case
    // that wants none. Removing a file that does not exist is no error.
    fs::remove(ErrorsFile());
    fs::remove(Tomes() + "/Installer Tome.vda");
    if (which.archive != nullptr) WriteFileText(Tomes() + "/Installer Tome.vda", which.archive);
    std::string errors;
    EXPECT_EQ(RunInstaller("--destination=Game", &errors), 1);
    EXPECT_NE(errors.find("No installer data could be found"), std::string::npos) << errors;
    EXPECT_NE(ReadFileText(ErrorsFile()).find("No installer data could be found"), std::string::npos);
    // The run has to stop before it creates the destination folder.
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
  // The name defined above equals ApplicationName in the archive's product data, so this process
  // and the child compete for the same lock. The call has to come before the child starts: false
  // means that no other process had the lock.
  ASSERT_FALSE(IsAnotherInstanceRunning());
  std::string errors;
  EXPECT_EQ(RunInstaller("--destination=Game", &errors), 1);
  // Status 1 also ends a run without installer data, so only this text shows that the lock was the
  // reason.
  EXPECT_NE(errors.find("another installer"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game")));
}
#endif

TEST_F(StartupTest, ACommitLeftByAKilledRunIsUndoneAtStartUp) {
  std::string common;
  ASSERT_TRUE(GetNamedShellFolder(NamedLocation::AppDataCommon, &common));
  // The shell folder may come with or without its final separator; the journal path needs exactly
  // one.
  if (common.back() != '\\') common.push_back('\\');
  const std::string journal =
      CommitJournalPath(common + "Kestrune Entertainment\\Install Journals", "C:\\Game");
  // The killed commit had moved the old file aside and the new one into its place.
  fs::create_directories(sandbox_.DriveC("Game"));
  // With these two files the disk looks as it does after both moves recorded below: game.dat holds
  // the new content, game.dat.Trash the old, and game.dat.temp is gone.
  WriteFileText(sandbox_.DriveC("Game/game.dat"), "new version");
  WriteFileText(sandbox_.DriveC("Game/game.dat.Trash"), "old version");
  {
    // The block ends the record's life before the installer starts, so this process no longer has
    // the journal object when the child looks for it.
    CommitJournal record;
    ASSERT_FALSE(record.Create(journal, {{false, "C:\\Game\\game.dat.temp"}}).IsError());
    // Listed in the order they were made. Undoing has to run backwards: game.dat returns to
    // game.dat.temp first, which frees the name for game.dat.Trash to return to.
    ASSERT_FALSE(record.RecordMoves({{"C:\\Game\\game.dat", "C:\\Game\\game.dat.Trash"},
                                     {"C:\\Game\\game.dat.temp", "C:\\Game\\game.dat"}})
                     .IsError());
  }
  std::string errors;
  EXPECT_EQ(RunInstaller("--destination=C:\\Game", &errors), 1);  // no installer data to go on with
  EXPECT_EQ(ReadFileText(sandbox_.DriveC("Game/game.dat")), "old version");
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/game.dat.Trash")));
  // Undoing the second move brings this file back, so it must also have been deleted afterwards.
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/game.dat.temp")));
  // The -A option lists hidden names too, so a leftover of any name fails the test.
  EXPECT_EQ(Kestrune::Testing::RunCommand("ls -A '" + sandbox_.DriveC("Game") + "'"), "game.dat\n");
}

TEST_F(StartupTest, ABootstrapCopyHasTheFoldersOfEarlierCopiesDeletedAtTheNextStart) {
  const std::string parent = sandbox_.Join("downloads");
  const std::string marker = parent + "/Kestrune Installer Bootstrap - ";
  fs::create_directories(marker + "2");
  // The program is run from a copy inside folder 2, which makes that folder its own and the other
  // entries with the same prefix those of earlier copies.
  fs::copy_file(Kestrune::Testing::BuiltProgram("installer"), marker + "2/installer");
  fs::create_directories(marker + "1/sub");
  WriteFileText(marker + "1/old.dat", "old");
  WriteFileText(marker + "1/sub/x", "x");
  // A plain file whose name begins with the running copy's folder name: comparing only the
  // beginning of the path would take 20 for 2 and spare it.
  WriteFileText(marker + "20", "a file of an earlier copy");
  fs::create_directories(parent + "/Other");
  WriteFileText(parent + "/Other/mine.txt", "not the installer's");
  // The link itself is to be deleted, but following it would reach mine.txt, which has to stay.
  fs::create_directory_symlink(parent + "/Other", marker + "link");

  int exitCode = -1;
  // Runs the copy by its path, since RunInstaller would start the built program from its own
  // place. Standard error is merged in so that a failure shows everything the run printed.
  const std::string output = Kestrune::Testing::RunCommand(
      "'" + marker + "2/installer' '--tomes=" + Tomes() + "' '--errors=" + ErrorsFile() + "' 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 1) << output;  // no installer data to go on with
  // Contents before their folder; its own folder, other names and what a link points to stay.
  EXPECT_EQ(ReadFileText(sandbox_.Prefix() + "/system-changes.log"),
            "delete-at-restart\t" + marker + "1/old.dat\n" + "delete-at-restart\t" + marker + "1/sub/x\n" +
                "delete-at-restart\t" + marker + "1/sub\n" + "delete-at-restart\t" + marker + "1\n" +
                "delete-at-restart\t" + marker + "20\n" + "delete-at-restart\t" + marker + "link\n");
}

}  // namespace
}  // namespace Kestrune::Installer
