#include "Source/Platform/PrefixFiles/PrefixFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Platform::AppendLine;
using Kestrune::Platform::FileLock;
using Kestrune::Platform::ParseSettings;
using Kestrune::Platform::ReadResult;
using Kestrune::Platform::ReadWholeFile;
using Kestrune::Platform::ReplaceFile;
using Kestrune::Platform::Settings;
using Kestrune::Platform::WriteSetting;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

TEST(PrefixFilesTest, SettingsLinesAndComments) {
  const Settings settings = ParseSettings(
      "# comment = no\n"
      "  windows_version =  5.1  \r\n"
      "; another = no\n"
      "no equals sign\n"
      "Empty =\n"
      "WINDOWS_VERSION = 6.0\n"
      "label = a = b\n");
  const Settings expected = {{"windows_version", "6.0"}, {"Empty", ""}, {"label", "a = b"}};
  EXPECT_EQ(settings, expected);
  EXPECT_EQ(settings.count("Windows_Version"), 1u);
}

TEST(PrefixFilesTest, WriteSettingKeepsEveryOtherLine) {
  TemporaryFolder folder;
  const std::string path = folder.Join("sub/machine.ini");
  ASSERT_TRUE(WriteSetting(path, "defender_protection", "off"));  // makes the folder and the file
  EXPECT_EQ(ReadFileText(path), "defender_protection = off\n");
  WriteFileText(path, "# kept\nadministrator = no\nDefender_Protection=off\ndefender_protection = again\n");
  ASSERT_TRUE(WriteSetting(path, "defender_protection", "on"));
  EXPECT_EQ(ReadFileText(path), "# kept\nadministrator = no\ndefender_protection = on\ndefender_protection = again\n");
  ASSERT_TRUE(WriteSetting(path, "user_name", "player"));
  EXPECT_EQ(ReadFileText(path),
            "# kept\nadministrator = no\ndefender_protection = on\ndefender_protection = again\nuser_name = player\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
}

TEST(PrefixFilesTest, ReadTellsMissingFromEmpty) {
  TemporaryFolder folder;
  std::string text = "stale";
  EXPECT_EQ(ReadWholeFile(folder.Join("none"), &text), ReadResult::Missing);
  EXPECT_EQ(text, "");
  FileLock lock(folder.Join("file"));
  ASSERT_TRUE(lock.IsHeld());
  ASSERT_TRUE(ReplaceFile(folder.Join("file"), ""));
  EXPECT_EQ(ReadWholeFile(folder.Join("file"), &text), ReadResult::Ok);
  EXPECT_EQ(ReadWholeFile(folder.Path(), &text), ReadResult::Failed);  // a folder cannot be read
}

TEST(PrefixFilesTest, LinesAppendedFromManyThreadsAllArriveWhole) {
  TemporaryFolder folder;
  const std::string path = folder.Join("records.log");
  constexpr int Threads = 4;
  constexpr int LinesEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < LinesEach; ++i) EXPECT_TRUE(AppendLine(path, "thread " + std::to_string(t) + " line " + std::to_string(i)));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> lines;
  std::string text = ReadFileText(path);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(Threads * LinesEach));
  EXPECT_EQ(lines.count("thread 3 line 49"), 1u);
}

TEST(PrefixFilesTest, ALineACrashCutShortDoesNotSwallowTheNextOne) {
  TemporaryFolder folder;
  const std::string path = folder.Join("records.log");
  WriteFileText(path, "grant-users-full-control\t/kept\ndelete-at-restart\t/cut sh");
  EXPECT_TRUE(AppendLine(path, "rename-at-restart\t/a\t/b"));
  EXPECT_EQ(ReadFileText(path),
            "grant-users-full-control\t/kept\ndelete-at-restart\t/cut sh\nrename-at-restart\t/a\t/b\n");
  EXPECT_TRUE(AppendLine(path, "next"));  // after a whole line: nothing between them
  EXPECT_EQ(ReadFileText(path), "grant-users-full-control\t/kept\ndelete-at-restart\t/cut sh\n"
                                "rename-at-restart\t/a\t/b\nnext\n");
}

}  // namespace
