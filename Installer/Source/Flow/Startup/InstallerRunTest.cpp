// Whole runs of the built `installer` over signed installer data of its own (the product tables, the
// first page and the file list in one archive), unattended, each case in its own sandbox prefix: what a
// run ends with (exit status, errors file, standard error), the progress it shows, and the front-end
// decisions start-up and the flow take. Under the sanitizer build every run is also checked to end
// without a sanitizer report, teardown at exit included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Product/ExecutableVersion/Test/PeImageTestBuilder.h"
#include "Installer/Source/Product/ExistingInstall/ExistingInstall.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

#ifdef KESTRUNE_TEST_WEAK_SIGNING_KEY

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Kestrune::Testing::ReadFileText;

// Folders the file list makes, one per condition it tests, so a run shows which conditions held.
const char* const FolderPerCondition =
    "  <target location=\"user\"><create_folder path=\"Saves\"/></target>\n"
    "  <if true_condition=\"Win32\"><target location=\"user\"><create_folder path=\"Win32\"/></target></if>\n"
    "  <if true_condition=\"CleanInstall\"><target location=\"user\"><create_folder "
    "path=\"CleanInstall\"/></target></if>\n"
    "  <if true_condition=\"UpgradeInstall\"><target location=\"user\"><create_folder "
    "path=\"UpgradeInstall\"/></target></if>\n"
    "  <progress message=\"1\"/><progress message=\"2\"/><progress message=\"3\"/><progress message=\"4\"/>\n";

class InstallerRunTest : public ::testing::Test {
 protected:
  InstallerRunTest() {
    fs::create_directories(Tomes());
    fs::create_directories(sandbox_.DriveC("Program Files"));
    for (const char* folder : {"tmp", "home"}) fs::create_directories(sandbox_.Join(folder));
    environment_.Set("TMPDIR", sandbox_.Join("tmp"));
    environment_.Set("HOME", sandbox_.Join("home"));
    environment_.Set("XDG_DATA_HOME", sandbox_.Join("home/.local/share"));
    environment_.Set("XDG_CONFIG_HOME", sandbox_.Join("home/.config"));
  }

  void SetUp() override {
    if (!Testing::CanSignArchives()) GTEST_SKIP() << "the build cannot sign archives";
  }

  std::string Tomes() const { return sandbox_.Join("tomes"); }
  std::string ErrorsFile() const { return sandbox_.Join("errors.txt"); }
  std::string Errors() const { return fs::exists(ErrorsFile()) ? ReadFileText(ErrorsFile()) : std::string(); }
  std::string Game(const std::string& relative = "") const { return sandbox_.DriveC("Games/Tower/" + relative); }

  // The installer data: the product tables with `productData` lines added (null: no ProductData.xml at
  // all), the first page and, unless `fileList` is null, the file list around that body.
  void MakeInstallerData(const char* productData, const char* fileList) {
    std::map<std::string, std::string> files = {
        {"InstallCD/ALL/ProductDefs.xml", "<product_defs>\nLocCode en\nProductCode TWR\n</product_defs>\n"},
        {"InstallCD/ALL/Localization.xml", "<localization>\nOK OK\nCancel Cancel\n</localization>\n"},
        {"InstallCD/ALL/InstallerChecking.xml", "<page/>\n"},
    };
    if (productData != nullptr) {
      files["InstallCD/ALL/ProductData.xml"] =
          std::string(
              "<product_data>\nApplicationName Tower Run Check\nProductName Tower\nDisplayProductName Tower Demo\n"
              "LogFileName Tower Install Log\nWin32_InstallerData\n") +
          productData + "</product_data>\n";
    }
    if (fileList != nullptr) {
      files["InstallCD/ALL/InstallerFileList.xml"] =
          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install>\n") + fileList + "</install>\n";
    }
    Testing::MakeSignedArchive(Tomes() + "/Installer Tome.vda", files);
  }

  // The data and errors options, then the arguments of `extra` but empty ones, shell-quoted.
  std::string Arguments(const std::vector<std::string>& extra) const {
    std::string text = "'--tomes=" + Tomes() + "' '--errors=" + ErrorsFile() + "'";
    for (const std::string& argument : extra) {
      if (!argument.empty()) text += " '" + argument + "'";
    }
    return text;
  }

  // Runs the installer; its standard error goes to *errors. With `temporaryDisk` (tmpfs mount options)
  // the temporary data folder lies on a small file system of the run's own: a tmpfs over TMPDIR in a
  // private mount namespace, which nothing outside the run sees.
  int Run(const std::vector<std::string>& extra, std::string* errors, const char* temporaryDisk = nullptr) {
    int status = -1;
    if (temporaryDisk == nullptr) {
      status = Kestrune::Testing::RunBuiltProgram("installer", Arguments(extra), errors);
    } else {
      *errors = Kestrune::Testing::RunCommand(std::string("unshare -rm sh -c 'mount -t tmpfs -o ") + temporaryDisk +
                                                  " tmpfs \"$TMPDIR\" && exec \"$0\" \"$@\"' '" +
                                                  Kestrune::Testing::BuiltProgram("installer") + "' " +
                                                  Arguments(extra) + " 2>&1 >/dev/null",
                                              &status);
    }
    ExpectNoSanitizerReport(*errors);
    return status;
  }

  // True where a private mount namespace with a small file system of its own can be made.
  static bool CanMountPrivately() {
    int status = -1;
    Kestrune::Testing::RunCommand("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /mnt' 2>/dev/null", &status);
    return status == 0;
  }

  static void ExpectNoSanitizerReport(const std::string& errors) {
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  }

  // A game installed at C:\Game\ with an executable of that version, registered where the product
  // data's "BaseInstallRegistryKey" looks.
  void InstallGame(const Version::VersionNumber& version) {
    using namespace Version::Testing;
    fs::create_directories(sandbox_.DriveC("Game"));
    Kestrune::Testing::WriteFileBytes(sandbox_.DriveC("Game/Ryn.exe"),
                                      BuildPeImage({{Version::PeResourceId::Number(Version::PeVersionResourceType),
                                                     Version::PeResourceId::Number(Version::PeVersionResourceName),
                                                     0x0409, BuildVersionInfoBlock(version)}}));
    ASSERT_TRUE(RecordGameInstallPath(InstallerProductData(), "C:\\Game\\"));
  }

  Kestrune::Testing::SandboxPrefix sandbox_;
  Kestrune::Testing::ScopedEnvironment environment_;
};

TEST_F(InstallerRunTest, AnUnattendedInstallSetsTheStartUpConditionsAndEndsWithStatusZero) {
  MakeInstallerData("", FolderPerCondition);
  std::string errors;
  ASSERT_EQ(Run({"--destination=C:\\Games\\Tower"}, &errors), 0) << errors << Errors();
  // The system conditions and the front end's (no game on the machine: a clean install).
  for (const char* made : {"Saves", "Win32", "CleanInstall"}) EXPECT_TRUE(fs::is_directory(Game(made))) << made;
  EXPECT_FALSE(fs::exists(Game("UpgradeInstall")));
  // The data's message table is empty: the success is told in the installer's own words.
  EXPECT_NE(Errors().find("MESSAGE: The game is installed."), std::string::npos) << Errors();
  EXPECT_EQ(errors.find("installer:"), std::string::npos) << errors;
}

TEST_F(InstallerRunTest, ProgressIsOneLineRedrawnOnATerminalAndPlainLinesOnAPipe) {
  MakeInstallerData("", FolderPerCondition);
  std::string piped;
  ASSERT_EQ(Run({"--destination=C:\\Games\\Tower"}, &piped), 0) << piped << Errors();
  EXPECT_NE(piped.find("100%"), std::string::npos) << piped;
  EXPECT_EQ(piped.find_first_of("\r\x1b"), std::string::npos) << piped;
  EXPECT_EQ(piped.back(), '\n');

  if (!Kestrune::Testing::HaveTools({"python3"})) return;
  fs::remove_all(Game());
  // Standard error on a pseudo-terminal of 60 columns; what the terminal received goes to a file.
  const std::string script = sandbox_.Join("on-terminal.py");
  const std::string received = sandbox_.Join("terminal.txt");
  Kestrune::Testing::WriteFileText(
      script,
      "import fcntl, os, pty, struct, subprocess, sys, termios\n"
      "master, terminal = pty.openpty()\n"
      "fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 60, 0, 0))\n"
      "child = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal)\n"
      "os.close(terminal)\n"
      "shown = b''\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(master, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk:\n"
      "        break\n"
      "    shown += chunk\n"
      "open(sys.argv[1], 'wb').write(shown)\n"
      "sys.exit(child.wait())\n");
  int exitCode = -1;
  const std::string output = Kestrune::Testing::RunCommand("python3 '" + script + "' '" + received + "' '" +
                                                               Kestrune::Testing::BuiltProgram("installer") + "' " +
                                                               Arguments({"--destination=C:\\Games\\Tower"}) + " 2>&1",
                                                           &exitCode);
  EXPECT_EQ(exitCode, 0) << output << Errors();
  const std::string shown = ReadFileText(received);
  ExpectNoSanitizerReport(shown);
  EXPECT_NE(shown.find("\r100%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\x1b[K"), std::string::npos) << shown;
  // Every redraw fits the width (59 characters and the clearing sequence), and the line is ended.
  std::size_t start = 0;
  for (std::size_t at; (at = shown.find('\r', start)) != std::string::npos; start = at + 1) {
    const std::size_t end = shown.find_first_of("\r\x1b\n", at + 1);
    EXPECT_LE((end == std::string::npos ? shown.size() : end) - at - 1, 59u) << shown;
  }
  EXPECT_EQ(shown.substr(shown.size() - 1), "\n") << shown;
}

TEST_F(InstallerRunTest, AGameFoundWhereThePagesLookForItIsRecordedForTheGame) {
  fs::create_directories(Game());
  Kestrune::Testing::WriteFileText(Game("Ryn.exe"), "the game");
  MakeInstallerData("", FolderPerCondition);
  std::string errors;
  ASSERT_EQ(Run({"--destination=C:\\Games\\Tower", "--conditions=FindInstall"}, &errors), 0) << errors << Errors();
  std::string recorded;
  ASSERT_TRUE(ReadProductRegistryString("Dunmarrowhollow", "InstallPath", ProductRegistryLocalMachineOnly, &recorded));
  EXPECT_EQ(recorded, "C:\\Games\\Tower\\");
  ASSERT_TRUE(ReadProductRegistryString("Dunmarrowhollow", "GamePath", ProductRegistryLocalMachineOnly, &recorded));
  EXPECT_EQ(recorded, "C:\\Games\\Tower\\Launcher.exe");
}

TEST_F(InstallerRunTest, TheProgramArmedForLaunchStartsAtShutdownWithTheFirewallLettingItThrough) {
  // The game's launcher, already in the game folder: it records the arguments it was given.
  fs::create_directories(Game());
  Kestrune::Testing::WriteFileText(Game("launch.sh"), "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.ran\"\n");
  fs::permissions(Game("launch.sh"), fs::perms::owner_all);
  MakeInstallerData("", "  <target location=\"user\"><launch_on_shutdown path=\"launch.sh\"/></target>\n");
  std::string errors;
  ASSERT_EQ(Run({"--destination=C:\\Games\\Tower", "--passthroughparams=--from \"the\" installer"}, &errors), 0)
      << errors << Errors();
  // Started without waiting for it: its record appears once it ran.
  for (int wait = 0; wait < 600 && !fs::exists(Game("launch.sh.ran")); ++wait) {
    Kestrune::Testing::RunCommand("sleep 0.05");
  }
  // One argument, as given without its double quotes, never split by a shell.
  EXPECT_EQ(ReadFileText(Game("launch.sh.ran")), "--from the installer|");
  EXPECT_NE(
      ReadFileText(sandbox_.Prefix() + "/firewall-applications.txt").find("launch.sh\tKestrune Launcher\tenabled"),
      std::string::npos);
}

// Runs that install (status 0), each showing a start-up rule by the folders its file list made.
struct InstalledRun {
  const char* name;
  const char* productData;
  const char* fileList;
  std::vector<std::string> arguments;
  std::vector<std::string> made;     // folders below C:\ that the run made
  std::vector<std::string> notMade;  // folders below C:\ that it must not make
  const char* logged;                // in the errors file ("{tomes}": the tomes folder as given, with backslashes)
  bool gameRecorded;                 // a game folder C:\Game\ recorded in the product registry store
  const char* temporaryDisk;         // tmpfs options for the temporary data folder; null: the sandbox's own
};

void PrintTo(const InstalledRun& run, std::ostream* out) { *out << run.name; }

class InstallerInstalledRunTest : public InstallerRunTest, public ::testing::WithParamInterface<InstalledRun> {};

TEST_P(InstallerInstalledRunTest, EndsWithStatusZeroHavingMadeItsFolders) {
  const InstalledRun& run = GetParam();
  if (run.temporaryDisk != nullptr && !CanMountPrivately()) GTEST_SKIP() << "no private mount namespace here";
  if (run.gameRecorded) {
    fs::create_directories(sandbox_.DriveC("Game"));
    ASSERT_TRUE(RecordGameInstallPath(InstallerProductData(), "C:\\Game\\"));
  }
  MakeInstallerData(run.productData, run.fileList);
  std::string errors;
  ASSERT_EQ(Run(run.arguments, &errors, run.temporaryDisk), 0) << errors << Errors();
  for (const std::string& folder : run.made) {
    EXPECT_TRUE(fs::is_directory(sandbox_.DriveC(folder)))
        << folder << "\n"
        << Kestrune::Testing::RunCommand("find '" + sandbox_.DriveC("") + "'");
  }
  for (const std::string& folder : run.notMade) EXPECT_FALSE(fs::exists(sandbox_.DriveC(folder))) << folder;
  std::string logged = run.logged;
  const std::size_t tomes = logged.find("{tomes}");
  if (tomes != std::string::npos) {
    std::string folder = Tomes();
    std::replace(folder.begin(), folder.end(), '/', '\\');
    logged.replace(tomes, 7, folder);
  }
  EXPECT_NE(Errors().find(logged), std::string::npos) << logged << "\n" << Errors();
}

const char* const MakeSaves = "  <target location=\"user\"><create_folder path=\"Saves\"/></target>\n";
// One folder per language condition start-up sets: the page texts' "LanguageCode" (rendered as missing
// when no table names it) and the product data's "ProductLocaleCode".
const char* const FolderPerLanguage =
    "  <if true_condition=\"&lt;LanguageCode&gt;\"><target location=\"user\"><create_folder "
    "path=\"NoLanguage\"/></target></if>\n"
    "  <if true_condition=\"deDE\"><target location=\"user\"><create_folder path=\"deDE\"/></target></if>\n"
    "  <if true_condition=\"frFR\"><target location=\"user\"><create_folder path=\"frFR\"/></target></if>\n";
const char* const Tower = "--destination=C:\\Games\\Tower";

INSTANTIATE_TEST_SUITE_P(
    Runs, InstallerInstalledRunTest,
    ::testing::Values(
        // A --path that names no file is passed over: the installer that runs is the bootstrap executable.
        InstalledRun{"PathNamingAMissingFile",
                     "",
                     "  <target location=\"user\"><create_folder path=\"ran {BootstrapEXE}\"/></target>\n",
                     {Tower, "--path=C:\\Missing\\Other.exe"},
                     {"Games/Tower/ran installer"},
                     {},
                     "",
                     false,
                     nullptr},
        // The tomes folder, given with '/' and no trailing separator, is where the data archive is named.
        InstalledRun{"TomesWrittenWithSlashes",
                     "",
                     "  <warn message=\"archive {InternalArchive}\"/>\n",
                     {Tower},
                     {},
                     {},
                     "archive {tomes}\\Installer Tome.vda",
                     false,
                     nullptr},
        // The recorded game folder is set after the destination and wins.
        InstalledRun{"OriginalInstallPathWinsOverTheDestination",
                     "AutostartInstall 1\nOriginalInstallPathRegistryKey Dunmarrowhollow\\InstallPath\n",
                     MakeSaves,
                     {Tower},
                     {"Game/Saves"},
                     {"Games/Tower"},
                     "",
                     true,
                     nullptr},
        InstalledRun{"NoLanguageCodes",
                     "",
                     FolderPerLanguage,
                     {Tower},
                     {"Games/Tower/NoLanguage"},
                     {"Games/Tower/deDE", "Games/Tower/frFR"},
                     "",
                     false,
                     nullptr},
        InstalledRun{"LanguageCodes",
                     "LanguageCode deDE\nProductLocaleCode frFR\n",
                     FolderPerLanguage,
                     {Tower},
                     {"Games/Tower/deDE", "Games/Tower/frFR"},
                     {"Games/Tower/NoLanguage"},
                     "",
                     false,
                     nullptr},
        // The UI data needs less than the free space of the temporary data folder's 1 MiB file system.
        InstalledRun{"UIRequiredSpaceJustBelowTheFreeSpace",
                     "UIRequiredSpace 1048575\n",
                     MakeSaves,
                     {Tower},
                     {"Games/Tower/Saves"},
                     {},
                     "",
                     false,
                     "size=1m"}),
    [](const ::testing::TestParamInfo<InstalledRun>& info) { return std::string(info.param.name); });

// Without a display a run that is not unattended cannot show its window: it says why and ends at once
// instead of waiting for ever. SDL is held to X11, so no other video system of the machine answers.
TEST_F(InstallerRunTest, WithoutADisplayOrAnErrorsFileTheRunEndsAtOnce) {
  MakeInstallerData("", FolderPerCondition);
  Kestrune::Testing::ScopedEnvironment display("DISPLAY", std::nullopt);
  Kestrune::Testing::ScopedEnvironment wayland("WAYLAND_DISPLAY", std::nullopt);
  Kestrune::Testing::ScopedEnvironment video("SDL_VIDEODRIVER", "x11");
  std::string errors;
  EXPECT_EQ(Kestrune::Testing::RunBuiltProgram("installer",
                                               "'--tomes=" + Tomes() + "' '--destination=C:\\Games\\Tower'", &errors),
            1)
      << errors;
  ExpectNoSanitizerReport(errors);
  EXPECT_NE(errors.find("installer: the installer needs a display"), std::string::npos) << errors;
  EXPECT_NE(errors.find("--errors=FILE"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(Game()));
}

// A start-up box whose texts the message table lacks takes built-in English ones: a box without words
// on its button is no box. (The table here has no "OK"; the product data is missing, so a box stops.)
TEST_F(InstallerRunTest, AStartUpBoxTakesBuiltInTextsTheMessageTableLacks) {
  MakeInstallerData(nullptr, FolderPerCondition);
  const std::string table = sandbox_.Join("Bare Localization.xml");
  Kestrune::Testing::WriteFileText(table, "<localization>\nCancel Cancel\n</localization>\n");
  std::string errors;
  EXPECT_EQ(Run({"--destination=C:\\Games\\Tower", "--externallocalizationxml=" + table}, &errors), 1) << errors;
  EXPECT_NE(Errors().find("CLICKED: &OK\r\n"), std::string::npos) << Errors();
}

// Without a temporary folder to make the temporary data folder in, the box names the folder that could
// not be made, as it is on the machine.
TEST_F(InstallerRunTest, NoTemporaryDataFolderNamesTheFolderThatCouldNotBeMade) {
  MakeInstallerData("", FolderPerCondition);
  const std::string nowhere = sandbox_.Join("no-such-folder");
  Kestrune::Testing::ScopedEnvironment temporary("TMPDIR", nowhere);
  std::string errors;
  EXPECT_EQ(Run({"--destination=C:\\Games\\Tower"}, &errors), 1) << errors;
  const std::string named = "The folder " + nowhere + "/Kestrune could not be made.";
  EXPECT_NE(Errors().find(named), std::string::npos) << Errors();
  EXPECT_NE(errors.find(nowhere + "/Kestrune"), std::string::npos) << errors;
  EXPECT_EQ(Errors().find("<temporary data>"), std::string::npos) << Errors();
}

// Runs that end with status 1, the reason in the errors file and on standard error, and nothing made.
struct FailedRun {
  const char* name;
  const char* productData;  // null: no ProductData.xml
  const char* fileList;     // null: none in the data
  const char* arguments;
  const char* reason;
  const char* temporaryDisk = nullptr;  // tmpfs options for the temporary data folder; null: the sandbox's own
};

void PrintTo(const FailedRun& run, std::ostream* out) { *out << run.name; }

class InstallerFailedRunTest : public InstallerRunTest, public ::testing::WithParamInterface<FailedRun> {};

TEST_P(InstallerFailedRunTest, EndsWithStatusOneAndItsReason) {
  const FailedRun& run = GetParam();
  if (run.temporaryDisk != nullptr && !CanMountPrivately()) GTEST_SKIP() << "no private mount namespace here";
  MakeInstallerData(run.productData, run.fileList);
  std::string errors;
  EXPECT_EQ(Run({run.arguments}, &errors, run.temporaryDisk), 1) << errors << Errors();
  EXPECT_NE(Errors().find(run.reason), std::string::npos) << Errors();
  EXPECT_NE(errors.find(run.reason), std::string::npos) << errors;
  EXPECT_NE(errors.find("installer: "), std::string::npos) << errors;
  EXPECT_EQ(Errors().find("InstallSuccessful"), std::string::npos) << Errors();
  EXPECT_FALSE(fs::exists(Game())) << Kestrune::Testing::RunCommand("find '" + Game() + "'");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, InstallerFailedRunTest,
    ::testing::Values(
        FailedRun{"UnknownElement", "", "  <bogus/>\n", "--destination=C:\\Games\\Tower", "Unrecognized element"},
        FailedRun{"BrokenXml", "", "  <target location=\"user\">\n", "--destination=C:\\Games\\Tower",
                  "InstallerFileList.xml"},
        FailedRun{"NoFileList", "", nullptr, "--destination=C:\\Games\\Tower", "InstallerFileList.xml"},
        // Nobody can go on from the completion page of an unattended automatic install: it must end.
        FailedRun{"AutomaticWithoutDestination", "AutostartInstall 1\n", "  <bogus/>\n", "", "Unrecognized element"},
        // Data named by --optout starts no install; an unattended run must not wait for pages nobody drives.
        FailedRun{"OptOut", "", FolderPerCondition, "--optout=Installer Tome.vda", "--optout starts no install"},
        // Nor does the product data's automatic install: start-up ends before it looks at it.
        FailedRun{"OptOutWithAutostartInstall", "AutostartInstall 1\n", FolderPerCondition,
                  "--optout=Installer Tome.vda", "--optout starts no install"},
        FailedRun{"SystemFolder", "", FolderPerCondition, "--destination=C:\\Windows\\Tower",
                  "CannotInstallInSystemDirectory"},
        // An autopilot install updates the game in place: without an installed game there is nothing to do.
        // Product variants are optional (none of these runs has one); the product data is not.
        FailedRun{"NoProductData", nullptr, FolderPerCondition, "--destination=C:\\Games\\Tower", "ProductData.xml"},
        // The product's table lacks the text: the installer's own words stand in.
        FailedRun{"AutopilotWithoutAGame", "AutopilotInstall 1\n", FolderPerCondition, "--destination=C:\\Games\\Tower",
                  "The game is not installed on this computer."},
        // Free space equal to the UI data's need is too little (written in hexadecimal: 1 MiB, the whole
        // of the temporary data folder's file system); nothing is missing but the strictly greater rule.
        FailedRun{"UIRequiredSpaceEqualToTheFreeSpace", "UIRequiredSpace 0x100000\n", FolderPerCondition,
                  "--destination=C:\\Games\\Tower", "The disk is too full for Tower.", "size=1m"}),
    [](const ::testing::TestParamInfo<FailedRun>& info) { return std::string(info.param.name); });

// Start-up's checks of the game already on the machine, answered unattended.
struct InstalledGameCase {
  const char* name;
  const char* productData;
  Version::VersionNumber installed;  // invalid: no game
  const char* logged;                // in the errors file
  const char* reason;                // why the run failed, in the errors file and on standard error; null: it installs
};

void PrintTo(const InstalledGameCase& game, std::ostream* out) { *out << game.name; }

class InstalledGameTest : public InstallerRunTest, public ::testing::WithParamInterface<InstalledGameCase> {};

TEST_P(InstalledGameTest, StartUpDecidesFromTheInstalledVersion) {
  const InstalledGameCase& game = GetParam();
  if (game.installed.IsValid()) InstallGame(game.installed);
  MakeInstallerData(game.productData, FolderPerCondition);
  std::string errors;
  EXPECT_EQ(Run({"--destination=C:\\Games\\Tower"}, &errors), game.reason == nullptr ? 0 : 1) << errors << Errors();
  EXPECT_NE(Errors().find(game.logged), std::string::npos) << Errors();
  if (game.reason == nullptr) {
    // An older game at the registered folder: the flow saw an upgrade.
    EXPECT_TRUE(fs::is_directory(Game("UpgradeInstall")));
    EXPECT_FALSE(fs::exists(Game("CleanInstall")));
  } else {
    EXPECT_NE(Errors().find(game.reason), std::string::npos) << Errors();
    EXPECT_NE(errors.find("installer: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(game.reason), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(Game()));
  }
}

const char* const Registered = "BaseInstallRegistryKey Dunmarrowhollow\\InstallPath\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, InstalledGameTest,
    ::testing::Values(
        InstalledGameCase{"TooNew",
                          Registered,
                          {6, 0, 0, 0},
                          "OrOlderButYouHave6.0.0.0",
                          "ExpectedVersion5.0.0.0OrOlderButYouHave6.0.0.0"},
        InstalledGameCase{"NewerBuildThanTheTarget",
                          "BaseInstallRegistryKey Dunmarrowhollow\\InstallPath\nTargetVersion 3.3.5.12340\n",
                          {3, 3, 5, 12345},
                          "",
                          "ExpectedVersion3.3.5.12340OrOlderButYouHave3.3.5.12345"},
        InstalledGameCase{"OlderThanTheTarget",
                          "BaseInstallRegistryKey Dunmarrowhollow\\InstallPath\nTargetVersion 3.3.5.12340\n",
                          {2, 4, 3, 12000},
                          "MESSAGE: The game is installed.",
                          nullptr},
        // A patch without a game to patch: the game-folder question is logged with its answer.
        InstalledGameCase{
            "PatchWithoutAGame",
            "VersionGreaterThanOrEqual 3.0.0.0\n",
            {-1, -1, -1, -1},
            "MESSAGE: The game was not found in this folder. Please choose the folder it is installed in.\r\n",
            "DunmarrowhollowNotInstalled"}),
    [](const ::testing::TestParamInfo<InstalledGameCase>& info) { return std::string(info.param.name); });

TEST_F(InstallerRunTest, ARelativePrefixSettingIsTakenFromTheWorkingDirectoryAtStartUp) {
  MakeInstallerData("", FolderPerCondition);
  const fs::path prefix(sandbox_.Prefix());
  int exitCode = -1;
  const std::string output = Kestrune::Testing::RunCommand(
      "cd '" + prefix.parent_path().string() + "' && INSTALLER_PREFIX='./" + prefix.filename().string() + "' '" +
          Kestrune::Testing::BuiltProgram("installer") + "' " + Arguments({"--destination=C:\\Games\\Tower"}) + " 2>&1",
      &exitCode);
  ExpectNoSanitizerReport(output);
  EXPECT_EQ(exitCode, 0) << output << Errors();
  EXPECT_TRUE(fs::is_directory(Game("Saves"))) << output;
}

TEST_F(InstallerRunTest, ADestinationTheFolderDialogRefusesOrAnOptionGivenTwiceIsRefusedBeforeAnythingIsMade) {
  MakeInstallerData("", FolderPerCondition);
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"--destination=Games\\Rel Keep"}, "--destination=Games\\Rel Keep: not a folder to install into"},
      {{"--destination=Tower"}, "--destination=Tower: not a folder to install into"},
      {{"--destination=C:Games\\Tower"}, "--destination=C:Games\\Tower: not a folder to install into"},
      {{"--destination=C:\\"}, "--destination=C:\\: not a folder to install into"},
      {{"--destination=C:"}, "--destination=C:: not a folder to install into"},
      {{"--destination=/"}, "--destination=/: not a folder to install into"},
      // Rooted without a drive: it would land at the host's root, outside the prefix.
      {{"--destination=\\Games\\R"}, "--destination=\\Games\\R: not a folder to install into"},
      {{"--destination=\\\\server\\share\\R"}, "--destination=\\\\server\\share\\R: not a folder to install into"},
      {{"--destination=C:\\Games\\Tower", "--destination=C:\\Games\\Other"}, "--destination is given more than once"},
      {{"--conditions=FindInstall", "--destination=C:\\Games\\Tower", "--conditions=FindInstall"},
       "--conditions is given more than once"},
  };
  // Run from a folder of its own, where a relative destination would land.
  const std::string started = sandbox_.Join("started");
  fs::create_directories(started);
  const Kestrune::Testing::Tree before = Kestrune::Testing::ReadTree(sandbox_.Prefix());
  for (const Case& c : cases) {
    int exitCode = -1;
    const std::string errors =
        Kestrune::Testing::RunCommand("cd '" + started + "' && '" + Kestrune::Testing::BuiltProgram("installer") +
                                          "' " + Arguments(c.arguments) + " 2>&1 >/dev/null",
                                      &exitCode);
    ExpectNoSanitizerReport(errors);
    EXPECT_EQ(exitCode, 2) << c.message << "\n" << errors;
    EXPECT_EQ(errors.rfind(c.message, 0), 0u) << errors;
    EXPECT_NE(errors.find("Usage: "), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(ErrorsFile())) << c.message;
    EXPECT_TRUE(fs::is_empty(started)) << c.message;
    EXPECT_EQ(Kestrune::Testing::ReadTree(sandbox_.Prefix()), before) << c.message;
  }
  // The folder dialog's rule takes a host path and a full one, with or without the trailing separator.
  std::string errors;
  EXPECT_EQ(Run({"--destination=C:\\Games\\Tower\\"}, &errors), 0) << errors << Errors();
  EXPECT_TRUE(fs::is_directory(Game("Saves"))) << errors;
  EXPECT_EQ(Run({"--destination=" + sandbox_.DriveC("Games/Host")}, &errors), 0) << errors << Errors();
  EXPECT_TRUE(fs::is_directory(sandbox_.DriveC("Games/Host/Saves"))) << errors;
}

// A prefix that is a file (or lies below one) is told as that, before anything is made, not as some
// folder of the prefix that cannot be written.
TEST_F(InstallerRunTest, APrefixThatIsAFileIsToldAsOne) {
  MakeInstallerData("", FolderPerCondition);
  const std::string file = sandbox_.Join("prefix-file");
  Kestrune::Testing::WriteFileText(file, "not a folder");
  struct Case {
    std::string prefix;
    std::string message;
  } cases[] = {
      {file, "installer: the installer's prefix " + file +
                 " is a file, not a folder; move the file away or set INSTALLER_PREFIX to a folder\n"},
      {file + "/inner", "installer: the installer's prefix " + file + "/inner cannot be made: " + file +
                            " is a file; move the file away or set INSTALLER_PREFIX to a folder\n"},
  };
  for (const Case& c : cases) {
    int exitCode = -1;
    const std::string errors = Kestrune::Testing::RunCommand(
        "INSTALLER_PREFIX='" + c.prefix + "' '" + Kestrune::Testing::BuiltProgram("installer") + "' " +
            Arguments({"--destination=C:\\Games\\Tower"}) + " 2>&1 >/dev/null",
        &exitCode);
    ExpectNoSanitizerReport(errors);
    EXPECT_EQ(exitCode, 1) << errors;
    EXPECT_EQ(errors, c.message);
    EXPECT_EQ(ReadFileText(file), "not a folder");
  }
}

TEST_F(InstallerRunTest, ANonDestructiveRunThatFindsNothingWrongEndsWithStatusZeroAndChangesNothing) {
  // The shared folder of the maker's games is there: an install grants users access to it.
  fs::create_directories(sandbox_.DriveC("Program Files/Common Files/Kestrune Entertainment"));
  MakeInstallerData("", FolderPerCondition);
  std::string errors;
  ASSERT_EQ(Run({"--destination=C:\\Games\\Tower"}, &errors), 0) << errors << Errors();
  fs::remove(ErrorsFile());
  fs::remove(sandbox_.Prefix() + "/system-changes.log");
  const Kestrune::Testing::Tree before = Kestrune::Testing::ReadTree(sandbox_.Prefix());
  EXPECT_EQ(Run({"--destination=C:\\Games\\Tower", "--nondestructive=1"}, &errors), 0) << errors << Errors();
  EXPECT_NE(Errors().find("non-destructive mode"), std::string::npos) << Errors();
  EXPECT_EQ(errors.find("installer:"), std::string::npos) << errors;
  EXPECT_EQ(Kestrune::Testing::ReadTree(sandbox_.Prefix()), before);
}

TEST_F(InstallerRunTest, ANonDestructiveRunOnAFreshPrefixLeavesItAsItWas) {
  MakeInstallerData("", FolderPerCondition);
  const Kestrune::Testing::Tree before = Kestrune::Testing::ReadTree(sandbox_.Prefix());
  std::string errors;
  Run({"--destination=C:\\Games\\Tower", "--nondestructive=1"}, &errors);
  EXPECT_NE(Errors().find("non-destructive mode"), std::string::npos) << Errors();
  fs::remove(ErrorsFile());
  EXPECT_EQ(Kestrune::Testing::ReadTree(sandbox_.Prefix()), before);
}

TEST_F(InstallerRunTest, AFileOf4GiBOrMoreIsRefusedBeforeAnythingIsWritten) {
  // A sparse file: 4 GiB and one byte that take no room on the disk.
  fs::create_directories(Game());
  fs::resize_file((Kestrune::Testing::WriteFileText(Game("Huge.dat"), "x"), Game("Huge.dat")),
                  (std::uint64_t{1} << 32) + 1);
  MakeInstallerData(
      "",
      "  <source location=\"user\"><target location=\"user\">\n"
      "    <create_folder path=\"Saves\"/>\n"
      "    <repack_into type=\"file\"><repack from=\"Huge.dat\" to=\"Copy.dat\" size=\"4294967297\"/></repack_into>\n"
      "  </target></source>\n");
  std::string errors;
  EXPECT_EQ(Run({"--destination=C:\\Games\\Tower"}, &errors), 1) << errors << Errors();
  // The message names the file and the size given, and the check of the file list refused it, before
  // the install began to write.
  EXPECT_NE(Errors().find("The size given for Huge.dat, 4294967297 bytes, is too large"), std::string::npos)
      << Errors();
  EXPECT_NE(Errors().find("(Repack::Validate)"), std::string::npos) << Errors();
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(Game()))
    left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{Game("Huge.dat")});
}

}  // namespace
}  // namespace Kestrune::Installer

#endif
