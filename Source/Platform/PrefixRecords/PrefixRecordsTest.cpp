#include "Source/Platform/PrefixRecords/PrefixRecords.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Platform::ChangeRecordFile;
using Kestrune::Platform::ReadRecordFile;
using Kestrune::Platform::Record;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::SandboxPrefix;

TEST(PrefixRecordsTest, ChangesReplaceTheFileOrLeaveItAsItWas) {
  SandboxPrefix sandbox;
  std::vector<Record> records;
  ASSERT_TRUE(ReadRecordFile("list.txt", &records));  // a missing file holds no records
  EXPECT_TRUE(records.empty());
  // A change that leaves nothing to list makes no empty file.
  ASSERT_TRUE(ChangeRecordFile("list.txt", [](std::vector<Record>&) { return true; }));
  EXPECT_FALSE(std::filesystem::exists(sandbox.Prefix() + "/list.txt"));

  ASSERT_TRUE(ChangeRecordFile("list.txt", [](std::vector<Record>& list) {
    list.push_back({"one", "", "a & \"b\""});
    list.push_back({"two"});
    return true;
  }));
  EXPECT_EQ(ReadFileText(sandbox.Prefix() + "/list.txt"), "one\t\ta & \"b\"\ntwo\n");
  ASSERT_TRUE(ReadRecordFile("list.txt", &records));
  EXPECT_EQ(records, (std::vector<Record>{{"one", "", "a & \"b\""}, {"two"}}));

  // A change that gives up, and one whose field would split its line, keep the old file.
  EXPECT_FALSE(ChangeRecordFile("list.txt", [](std::vector<Record>& list) {
    list.clear();
    return false;
  }));
  EXPECT_FALSE(ChangeRecordFile("list.txt", [](std::vector<Record>& list) {
    list.push_back({"three\nfour"});
    return true;
  }));
  EXPECT_EQ(ReadFileText(sandbox.Prefix() + "/list.txt"), "one\t\ta & \"b\"\ntwo\n");
}

}  // namespace
