// What a successful install clears away: the scratch folders it made and the stale files of the system's
// virtual store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/Test/InstallFlowSteps.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Installer {
namespace {

using FlowTesting::InstallFlowSteps;
using FlowTesting::ScriptedOperation;

// Writes the file, making its folders first.
void WriteFileAndFolders(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  Testing::WriteFileText(path, text);
}

// Scratch folders that appear while the game installs, in the game folder and in the folder of an earlier
// installation, are gone after a successful install; those that were there before it stay, and so does
// all of them after a failed one.
struct ScratchCase {
  const char* name;
  InstallerStatus postflight;
  bool removed;
};

class InstallFlowScratch : public InstallFlowSteps, public ::testing::WithParamInterface<ScratchCase> {};

TEST_P(InstallFlowScratch, OnlyTheScratchFoldersOfTheInstallGo) {
  const std::string earlier = sandbox_.DriveC("Games/Old Tower/");
  const std::vector<std::string> before = {Game("Trash/old.dat"), Game("Maps/temp/mine.txt"), earlier + "TEMP/old.dat"};
  const std::vector<std::string> made = {Game("temp/a.dat"), Game("Levels/Temporary/b.dat"),
                                         Game("Levels/1/2/3/4/Trash/c.dat"), earlier + "Trash/d.dat"};
  for (const std::string& file : before) WriteFileAndFolders(file, "there before");
  auto step = std::make_unique<ScriptedOperation>();
  step->execute = [&] {
    for (const std::string& file : made) WriteFileAndFolders(file, "made by the install");
    WriteFileAndFolders(Game("Trash/new.dat"), "in a folder that was there before");
    return InstallerStatus();
  };
  step->postflight = [&] { return GetParam().postflight; };
  LoadGameFolders(std::move(step));
  Objects().own.symbols.Define("OriginalInstallPath", "C:\\Games\\OLD TOWER");
  MakePlaceholders();
  RunInstallProcedure();

  EXPECT_EQ(Engine().GetRunOutcome() == RunOutcome::Installed, GetParam().removed) << Errors();
  for (const std::string& file : before) EXPECT_TRUE(std::filesystem::exists(file)) << file;
  EXPECT_TRUE(std::filesystem::exists(Game("Trash/new.dat")));
  for (const std::string& file : made) {
    const std::string folder = std::filesystem::path(file).parent_path().string();
    EXPECT_NE(std::filesystem::exists(folder), GetParam().removed) << folder;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Game("Levels/1/2/3/4")));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallFlowScratch,
    ::testing::Values(ScratchCase{"Installed", InstallerStatus(), true},
                      ScratchCase{"Failed", ErrorStatus("The game's settings could not be written."), false}),
    [](const ::testing::TestParamInfo<ScratchCase>& info) { return std::string(info.param.name); });

// Under Program Files the system keeps the game's own writes in its virtual store, where stale "kvf"
// files would hide the installed ones: a successful install deletes those, and nothing else there.
TEST_F(InstallFlowSteps, AnInstallUnderProgramFilesDeletesTheStaleVirtualStoreFiles) {
  LoadGameFolders(std::make_unique<ScriptedOperation>());
  State().Paths().SetInstallPath("C:\\Program Files\\Tower\\");
  const std::string store = GetVirtualStorePath(Objects().operations.operatingSystem, State().Paths().GetInstallPath());
  ASSERT_EQ(store.rfind("C:\\", 0), 0u) << store;
  std::string relative = store.substr(3);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const std::string host = sandbox_.DriveC(relative + "KVF/");
  for (const char* file : {"kvf", "other.dat", "deeper/kvf"}) WriteFileAndFolders(host + file, file);
  MakePlaceholders();
  RunInstallProcedure();

  ASSERT_EQ(Engine().GetRunOutcome(), RunOutcome::Installed) << Errors();
  EXPECT_FALSE(std::filesystem::exists(host + "kvf"));
  EXPECT_TRUE(std::filesystem::exists(host + "other.dat"));
  EXPECT_TRUE(std::filesystem::exists(host + "deeper/kvf"));
}

}  // namespace
}  // namespace Kestrune::Installer
