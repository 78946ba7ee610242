/*
 * Runs the library through GetGamesExplorer, as a caller would, and checks both the returned
 * values and the exact text of the file left behind. The fixture gives each test its own sandbox
 * prefix, so although the explorer object is shared by the whole process, records of one test do
 * not reach the next.
 */
#include "Source/Platform/GamesExplorer/internal/HostGamesExplorer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/StandInTest.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::GamesExplorer::GameTask;
using Kestrune::GamesExplorer::GetGamesExplorer;
using Kestrune::GamesExplorer::TaskKind;
using Kestrune::Testing::PrefixFileText;
using Kestrune::Testing::SandboxPrefix;

// Holds letters on purpose: the identifier test needs a spelling that differs from this one only
// in case.
constexpr char Game[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
constexpr char Other[] = "{11111111-2222-3333-4444-555555555555}";

class HostGamesExplorerTest : public ::testing::Test {
 protected:
  // The whole text is compared, so a stray, missing or reordered record fails a test as well as a
  // wrong field.
  std::string Library() { return PrefixFileText(sandbox_, "game-library.txt"); }

  SandboxPrefix sandbox_;
};

TEST_F(HostGamesExplorerTest, AGameIsAddedOnceAndThenUpdated) {
  // Asked before anything was added, so a library without the game must refuse the update.
  EXPECT_FALSE(GetGamesExplorer().UpdateGame(Game));
  ASSERT_TRUE(GetGamesExplorer().AddGame(Game, "C:\\Games\\Ryn\\Ryn.exe", "C:\\Games\\Ryn\\"));
  // The refused second add must also leave the file alone, which the single line expected below
  // shows.
  EXPECT_FALSE(GetGamesExplorer().AddGame(Game, "C:\\Games\\Ryn\\Ryn.exe", "C:\\Games\\Ryn\\"));
  EXPECT_TRUE(GetGamesExplorer().UpdateGame(Game));
  EXPECT_EQ(Library(), std::string("game\t") + Game + "\tC:\\Games\\Ryn\\Ryn.exe\tC:\\Games\\Ryn\\\n");
}

TEST_F(HostGamesExplorerTest, IdentifiersMustBeCanonical) {
  EXPECT_FALSE(GetGamesExplorer().AddGame("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", "C:\\Ryn.exe", "C:\\"));
  EXPECT_FALSE(GetGamesExplorer().AddGame("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "C:\\Ryn.exe", "C:\\"));
  EXPECT_FALSE(GetGamesExplorer().AddGame(nullptr, "C:\\Ryn.exe", "C:\\"));
  // A starting value no first task would get, so a refused call that wrote the index would show.
  std::uint32_t index = 7;
  EXPECT_FALSE(GetGamesExplorer().AddTask("{not-a-guid}", GameTask{}, &index));
  EXPECT_EQ(index, 7u);
  // Refusals come before any change, so not even an empty library file may appear.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Prefix() + "/game-library.txt"));
}

TEST_F(HostGamesExplorerTest, TasksAreNumberedPerKindAndRemovedPerGame) {
  const GameTask play{TaskKind::Play, true, "Play", "C:\\Games\\Ryn\\Ryn.exe", "-window", "C:\\Games\\Ryn\\"};
  // Same kind as the task above but for one user, with an empty working folder; it shows that both
  // share one numbering.
  const GameTask safe{TaskKind::Play, false, "Safe mode", "C:\\Games\\Ryn\\Ryn.exe", "-safe", ""};
  // Ampersands and quotes must reach the file unchanged, and the two empty texts must still take
  // up their fields.
  const GameTask help{TaskKind::Support, true, "Help & \"FAQ\"", "https://example.invalid/ryn?a=1&b=2", "", ""};
  std::uint32_t index = 9;
  ASSERT_TRUE(GetGamesExplorer().AddTask(Game, play, &index));
  EXPECT_EQ(index, 0u);
  ASSERT_TRUE(GetGamesExplorer().AddTask(Game, safe, &index));  // the user's and every user's count together
  EXPECT_EQ(index, 1u);
  ASSERT_TRUE(GetGamesExplorer().AddTask(Game, help, &index));
  EXPECT_EQ(index, 0u);
  // No AddGame came before: tasks are accepted for a game the library does not list, and each game
  // counts from 0.
  ASSERT_TRUE(GetGamesExplorer().AddTask(Other, play, &index));
  EXPECT_EQ(index, 0u);
  const GameTask split{TaskKind::Play, true, "Two\tfields", "C:\\Ryn.exe", "", ""};
  EXPECT_FALSE(GetGamesExplorer().AddTask(Game, split, &index));

  const std::string game(Game);
  // Records stand in the order they were added. Empty last fields leave their tabs, one after
  // "-safe" and two after the help address, and the refused task with a tab in its name is absent.
  EXPECT_EQ(Library(),
            "task\t" + game + "\tplay\t0\tall-users\tPlay\tC:\\Games\\Ryn\\Ryn.exe\t-window\tC:\\Games\\Ryn\\\n" +
                "task\t" + game + "\tplay\t1\tuser\tSafe mode\tC:\\Games\\Ryn\\Ryn.exe\t-safe\t\n" + "task\t" + game +
                "\tsupport\t0\tall-users\tHelp & \"FAQ\"\thttps://example.invalid/ryn?a=1&b=2\t\t\n" + "task\t" +
                std::string(Other) +
                "\tplay\t0\tall-users\tPlay\tC:\\Games\\Ryn\\Ryn.exe\t-window\tC:\\Games\\Ryn\\\n");

  ASSERT_TRUE(GetGamesExplorer().RemoveTasks(Game));
  // The other game's task survives with its index unchanged.
  EXPECT_EQ(Library(), "task\t" + std::string(Other) +
                           "\tplay\t0\tall-users\tPlay\tC:\\Games\\Ryn\\Ryn.exe\t-window\tC:\\Games\\Ryn\\\n");
  ASSERT_TRUE(GetGamesExplorer().AddTask(Game, safe, &index));  // numbering starts again
  EXPECT_EQ(index, 0u);
}

}  // namespace
