#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Tests/Support/TreeSnapshot.h"

namespace Kestrune::Installer {
namespace {

using Testing::FileObject;
using Testing::FolderObject;
using Testing::Tree;

// A whole run of the installer's flow in a sandbox of its own: the prefix, the home and temporary
// folders, the installer data folder (beside the installer) with its file list and archives, and the
// errors file that receives every box.
class InstallFlowRun : public ::testing::Test {
 protected:
  InstallFlowRun() {
    std::filesystem::create_directories(Data());
    // Every prefix has its Program Files and Windows Temp folders, as every system has.
    std::filesystem::create_directories(sandbox_.DriveC("Program Files"));
    std::filesystem::create_directories(sandbox_.DriveC("windows/Temp"));
    std::filesystem::create_directories(sandbox_.Join("home"));
    std::filesystem::create_directories(sandbox_.Join("tmp"));
    environment_.Set("INSTALL_FLOW_TEST_DATA", Data());
    environment_.Set("HOME", sandbox_.Join("home"));
    environment_.Set("XDG_DATA_HOME", sandbox_.Join("home/.local/share"));
    environment_.Set("XDG_CONFIG_HOME", sandbox_.Join("home/.config"));
    environment_.Set("TMPDIR", sandbox_.Join("tmp"));
  }

  std::string Data() const { return sandbox_.Join("bin"); }
  std::string Game(const std::string& relative = "") const { return sandbox_.DriveC("Games/Tower/" + relative); }
  std::string ErrorsFile() const { return sandbox_.Join("errors.txt"); }
  std::string Errors() const { return Testing::ReadFileText(ErrorsFile()); }

  void WriteFileList(const std::string& body) {
    Testing::WriteFileText(Data() + "/InstallerFileList.xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install>\n" + body + "</install>\n");
  }

  // The game archive, made by the archive tool.
  void MakeGameArchive() {
    const std::string sources = sandbox_.Join("sources");
    Testing::WriteTree(sources, {{"Maps/Harbour.map", FileObject("harbour")}, {"Tower.ini", FileObject("[video]\n")}});
    int exitCode = -1;
    const std::string output = Testing::RunCommand(
        "'" + Testing::BuiltProgram("vdatool") + "' create '" + Data() + "/Game Data.vda' '" + sources + "' 2>&1",
        &exitCode);
    ASSERT_EQ(exitCode, 0) << output;
  }

  // Runs the flow with the arguments (each one shell-quoted here), from `folder` when given; its exit status.
  int Run(const std::vector<std::string>& arguments, const std::string& folder = "") {
    std::string command = folder.empty() ? "" : "cd '" + folder + "' && ";
    command += "'" + Testing::BuiltProgram("InstallFlowTestChild") + "' '--errors=" + ErrorsFile() + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    int exitCode = -1;
    output_ = Testing::RunCommand(command + " 2>&1", &exitCode);
    return exitCode;
  }

  // Everything of the prefix, the game folder included, but the empty files that locks across processes
  // leave in place by design.
  Tree Prefix() const {
    Tree tree = Testing::ReadTree(sandbox_.Prefix());
    std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with(".lock") && entry.second.bytes.empty(); });
    return tree;
  }

  Testing::SandboxPrefix sandbox_;
  Testing::ScopedEnvironment environment_;
  std::string output_;
};

const char* const GameFolders =
    "  <archive origin=\"installer\" path=\"Game Data.vda\" channel=\"0\">\n"
    "    <target location=\"user\">\n"
    "      <create_folder path=\"Saves\"/>\n"
    "      <create_folder path=\"Maps\"/>\n"
    "      <delete path=\"old-tutorial.map\" optional=\"1\"/>\n"
    "    </target>\n"
    "  </archive>\n";

const char* const ShortcutAndProgramEntry =
    "  <target location=\"user\">\n"
    "    <create_shortcut origin=\"user\" path=\"Saves\" shortcut_name=\"Tower Saves\"/>\n"
    "  </target>\n"
    "  <add_remove_programs product=\"{DisplayProductName}\" icon_path=\"Tower.ico\" "
    "uninstaller_path=\"Uninstall.exe\"/>\n";

// The files below `root` that contain `text`.
std::vector<std::string> FilesContaining(const std::string& root, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && Testing::ReadFileText(entry.path().string()).find(text) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(InstallFlowRun, AnInstallCommitsTheFilesWritesItsLogAndReportsSuccess) {
  MakeGameArchive();
  WriteFileList(std::string(GameFolders) + ShortcutAndProgramEntry);
  // Objects of the game's own that merely carry scratch names stay.
  Testing::WriteTree(
      Game(),
      {{"old-tutorial.map", FileObject("old")}, {"temp/notes.txt", FileObject("mine")}, {"Trash", FolderObject()}});
  ASSERT_EQ(Run({"--destination=C:\\Games\\Tower"}), 0) << output_ << Errors();

  const Tree game = Testing::ReadTree(Game());
  for (const char* kept : {"Saves", "Maps", "temp/notes.txt", "Trash", "Tower Saves.lnk", "Tower Install Log.html"})
    EXPECT_EQ(game.count(kept), 1u) << kept << "\n" << Testing::DescribeTree(game);
  EXPECT_EQ(game.count("old-tutorial.map"), 0u);
  EXPECT_EQ(Testing::FindNamesEndingWith(Prefix(), {".temp", ".Trash", ".journal"}), "");
  EXPECT_NE(Errors().find("InstallSuccessful"), std::string::npos) << Errors();
  EXPECT_FALSE(FilesContaining(sandbox_.Prefix(), "UninstallString").empty());
  // The runtime's installer was started through the shell before the install.
  EXPECT_NE(Testing::ReadFileText(sandbox_.Prefix() + "/shell-notices.log")
                .find("vcredist_x86.exe [/q:a /c:\"msiexec /i vcredist.msi /qnx22]\n"),
            std::string::npos);

  if (Testing::HaveTools({"xmllint"})) {
    int exitCode = -1;
    const std::string lint =
        Testing::RunCommand("xmllint --html --noout '" + Game("Tower Install Log.html") + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << lint;
    EXPECT_EQ(lint, "");
  }
  if (Testing::HaveTools({"lnkinfo"})) {
    int exitCode = -1;
    const std::string link = Testing::RunCommand("lnkinfo '" + Game("Tower Saves.lnk") + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << link;
    EXPECT_NE(link.find("Saves"), std::string::npos) << link;
  }
}

// One line of the progress as the child shows it on standard error: "NN% [done/all] status".
struct ProgressLine {
  int percent = -1;  // -1: none shown yet
  int items = -1;
  std::string status;
};

std::vector<ProgressLine> ProgressLines(const std::string& output) {
  std::vector<ProgressLine> lines;
  std::istringstream stream(output);
  for (std::string text; std::getline(stream, text);) {
    ProgressLine line;
    int consumed = 0;
    if (std::sscanf(text.c_str(), " %d%% %n", &line.percent, &consumed) != 1) continue;
    int done = 0, all = 0, more = 0;
    if (std::sscanf(text.c_str() + consumed, "[%d/%d] %n", &done, &all, &more) == 2) {
      line.items = done;
      consumed += more;
    }
    line.status = text.substr(static_cast<std::size_t>(consumed));
    lines.push_back(line);
  }
  return lines;
}

// The progress of an install of a signed archive's files tells what happens: the archive's signature
// check is a step of its own, named on the status line before any file is, and it moves the bar through
// its share (its bytes against the files') before any file is written (the check runs ahead, beside the
// install's preparation, so a small archive is checked by the time its element takes it; the bar moving
// while a check still runs is ArchivesTest's); the item counter counts a file's operation only once its
// file is written, so when a file is named it has not counted that file yet; and the commit moves the
// bar through a share of its own after the last file.
TEST_F(InstallFlowRun, TheProgressFollowsTheCheckTheFilesAndTheCommit) {
  const std::string keys = std::string(KESTRUNE_BINARY_DIR) + "/SigningKeys";
  if (!std::filesystem::exists(keys + "/weak-private.pem")) GTEST_SKIP() << "the build has no development keys";
  constexpr int Files = 6;
  Testing::Tree sources;
  std::string repacks;
  for (int index = 0; index < Files; ++index) {
    const std::string name = "Data/part" + std::to_string(index) + ".bin";
    std::string bytes(3u << 20, '\0');
    for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 2654435761u + index) >> 13);
    sources[name] = FileObject(bytes);
    repacks += "        <repack from=\"Data\\part" + std::to_string(index) + ".bin\" size=\"" +
               std::to_string(bytes.size()) + "\"/>\n";
  }
  Testing::WriteTree(sandbox_.Join("sources"), sources);
  const std::string tool = "'" + Testing::BuiltProgram("vdatool") + "'";
  const std::string archive = "'" + Data() + "/Game Data.vda'";
  int exitCode = -1;
  std::string made =
      Testing::RunCommand(tool + " create " + archive + " '" + sandbox_.Join("sources") +
                              "' --compress bin=none --signature-slot 2>&1 && " + tool + " sign " + archive +
                              " --weak '" + keys + "/weak-private.pem' --strong '" + keys + "/strong-private.pem' 2>&1",
                          &exitCode);
  ASSERT_EQ(exitCode, 0) << made;
  WriteFileList(
      "  <archive origin=\"installer\" path=\"Game Data.vda\" channel=\"0\" signature=\"\">\n"
      "    <target location=\"user\">\n      <repack_into type=\"file\">\n" +
      repacks + "      </repack_into>\n    </target>\n  </archive>\n");
  ASSERT_EQ(Run({"--destination=C:\\Games\\Tower"}), 0) << output_ << Errors();

  const std::vector<ProgressLine> lines = ProgressLines(output_);
  ASSERT_FALSE(lines.empty()) << output_;
  EXPECT_EQ(lines.back().percent, 100) << output_;
  // Where each file is first named, and the last line that names a file anew.
  std::vector<std::size_t> named(Files, lines.size());
  std::size_t lastNamed = 0;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    for (int index = 0; index < Files; ++index) {
      if (named[index] != lines.size() ||
          lines[at].status.find("part" + std::to_string(index) + ".bin") == std::string::npos)
        continue;
      named[index] = at;
      lastNamed = at;
    }
  }
  const std::size_t firstNamed = *std::min_element(named.begin(), named.end());
  ASSERT_LT(*std::max_element(named.begin(), named.end()), lines.size()) << "a file is never named: " << output_;
  // The check weighs three quarters of its archive's bytes, the files their bytes: some 43 % of the
  // execute phase's 82 %, after the preflight's 2 %.
  const auto checkStep = std::find_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(firstNamed),
                                      [](const ProgressLine& line) {
                                        return line.status.find("CheckingSignatureOf") != std::string::npos &&
                                               line.status.find("Game Data.vda") != std::string::npos;
                                      });
  EXPECT_NE(checkStep, lines.begin() + static_cast<std::ptrdiff_t>(firstNamed))
      << "the check is not named before the files: " << output_;
  EXPECT_GE(lines[firstNamed].percent, 30) << "the check did not move the bar through its share: " << output_;
  // When a file is named, it and every file named after it are not written yet: the counter leaves out
  // their operations.
  const int total = lines.back().items;
  for (int index = 0; index < Files; ++index) {
    const auto later = std::count_if(named.begin(), named.end(), [&](std::size_t at) { return at > named[index]; });
    EXPECT_LE(lines[named[index]].items, total - 1 - static_cast<int>(later))
        << "part" << index << " counted before it was written: " << output_;
  }
  bool commitMoves = false;
  for (std::size_t at = lastNamed; at < lines.size(); ++at)
    commitMoves = commitMoves || (lines[at].percent > 84 && lines[at].percent < 99);
  EXPECT_TRUE(commitMoves) << "the commit has no share of the bar: " << output_;
}

TEST_F(InstallFlowRun, ARelativeDestinationIsTakenFromTheCurrentFolder) {
  WriteFileList(GameFolders);
  MakeGameArchive();
  std::filesystem::create_directories(sandbox_.Join("work"));
  ASSERT_EQ(Run({"--destination=Games/Tower"}, sandbox_.Join("work")), 0) << output_ << Errors();
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_.Join("work/Games/Tower/Saves")));
  EXPECT_FALSE(std::filesystem::exists(Data() + "/Games"));
}

// Runs that must leave the prefix (and the game folder in it) exactly as they found it.
struct UnchangedCase {
  const char* name;
  const char* extraFileList;  // after the game folders
  std::vector<std::string> arguments;
  const char* reported;  // in the errors file
};

class InstallFlowNothingChanged : public InstallFlowRun, public ::testing::WithParamInterface<UnchangedCase> {};

TEST_P(InstallFlowNothingChanged, TheRunFailsAndLeavesNothingBehind) {
  const UnchangedCase& which = GetParam();
  MakeGameArchive();
  WriteFileList(std::string(GameFolders) + which.extraFileList + ShortcutAndProgramEntry);
  Testing::WriteTree(Game(), {{"old-tutorial.map", FileObject("old")}});
  // A damaged archive: the archive tool's output with its header overwritten.
  Testing::WriteFileText(Data() + "/Damaged.vda", std::string(512, 'x'));
  const Tree before = Prefix();

  EXPECT_EQ(Run(which.arguments), 1) << output_ << Errors();
  // The runtime's installer is no part of the game's install: its start through the shell stays, and is
  // all the shell was asked; a non-destructive run starts nothing.
  const std::string notices = sandbox_.Prefix() + "/shell-notices.log";
  const bool nonDestructive =
      std::find(which.arguments.begin(), which.arguments.end(), "--nondestructive=1") != which.arguments.end();
  ASSERT_NE(std::filesystem::exists(notices), nonDestructive);
  if (!nonDestructive) {
    const std::regex runtimeStarts("(shell-open [^\n]*vcredist_x86\\.exe \\[[^\n]*\\]\n)+");
    EXPECT_TRUE(std::regex_match(Testing::ReadFileText(notices), runtimeStarts)) << Testing::ReadFileText(notices);
  }
  std::filesystem::remove(notices);
  EXPECT_EQ(Testing::DescribeTree(Prefix()), Testing::DescribeTree(before));
  const std::string errors = Errors();
  EXPECT_NE(errors.find(which.reported), std::string::npos) << errors;
  EXPECT_EQ(errors.find("InstallSuccessful"), std::string::npos) << errors;
}

const char* const DamagedArchive = "  <archive origin=\"installer\" path=\"Damaged.vda\"/>\n";
// Enough operations after the folders that the execute phase passes its middle between two of them.
const char* const ManySteps =
    "  <progress message=\"1\"/><progress message=\"2\"/><progress message=\"3\"/><progress message=\"4\"/>\n"
    "  <progress message=\"5\"/><progress message=\"6\"/><progress message=\"7\"/><progress message=\"8\"/>\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, InstallFlowNothingChanged,
    ::testing::Values(
        UnchangedCase{"FailingOperation", DamagedArchive, {"--destination=C:\\Games\\Tower"}, "Damaged.vda"},
        UnchangedCase{"CancelPoint", ManySteps, {"--destination=C:\\Games\\Tower", "--cancelAt=50"}, "InstallStopped"},
        UnchangedCase{
            "NonDestructive", "", {"--destination=C:\\Games\\Tower", "--nondestructive=1"}, "non-destructive mode"},
        UnchangedCase{"SystemFolder", "", {"--destination=C:\\Windows\\Tower"}, "CannotInstallInSystemDirectory"},
        UnchangedCase{
            "SystemFolderWithSlashes", "", {"--destination=C:/Windows/Tower"}, "CannotInstallInSystemDirectory"},
        UnchangedCase{
            "SystemFolderThroughDots", "", {"--destination=C:\\Games\\..\\Windows"}, "CannotInstallInSystemDirectory"}),
    [](const ::testing::TestParamInfo<UnchangedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Kestrune::Installer
