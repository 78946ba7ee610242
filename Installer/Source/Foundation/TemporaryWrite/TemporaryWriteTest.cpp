/*
 * Runs the temporary-file writer against real folders and compares both the contents under the
 * final name and the full list of names left beside it. The failure test puts a fault-injecting
 * layer in the way, so that one chosen kind of file call fails, and expects the old contents to
 * survive. The clean-up test fills a folder with names that differ from the temporary form in one
 * respect each and expects them all to stay.
 */
#include "Installer/Source/Foundation/TemporaryWrite/TemporaryWrite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using Kestrune::Testing::FaultFileLayer;
using Kestrune::Testing::FileCallKind;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::ScopedFileSystemStack;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

// Gives the names directly in the folder, folders included, as a set, so that comparisons do not
// depend on the listing order.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(TemporaryWriteTest, TheFinishedFileTakesTheName) {
  TemporaryFolder folder;
  const std::string path = folder.Join("file.txt");
  // The empty piece in the middle must neither fail the write nor cut off what follows.
  EXPECT_EQ(WriteThroughTemporaryFile(path, {"one ", "", "two"}, FilePlacement::KeepExisting, "Test").GetLevel(),
            StatusOk);
  EXPECT_EQ(ReadFileText(path), "one two");
  // Kept: the first file stays.
  EXPECT_EQ(WriteThroughTemporaryFile(path, {"other"}, FilePlacement::KeepExisting, "Test").GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(path), "one two");
  EXPECT_EQ(WriteThroughTemporaryFile(path, {"new"}, FilePlacement::ReplaceDurably, "Test").GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(path), "new");
  // After three writes, one of which was dropped in favour of the existing file, no temporary may
  // remain.
  EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"file.txt"});

  // The writer does not create folders: the temporary file cannot be opened in a missing one,
  // which gives the file-not-opened code.
  const std::string nowhere = folder.Join("missing/file.txt");
  const InstallerStatus status = WriteThroughTemporaryFile(nowhere, {"x"}, FilePlacement::ReplaceDurably, "Test");
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
  // The angle brackets are how the localization table renders names it lacks, with "%s" replaced
  // by the shown path.
  EXPECT_EQ(status.GetMessage(), "<CouldntCreateFile" + ToShownPath(nowhere) + "> <ContactTechSupport> (Test)");
}

TEST(TemporaryWriteTest, AFailureLeavesTheOldFileAndNoPart) {
  struct Case {
    const char* what;
    FileCallKind kind;
    bool cutPower;
    // Failures up to the flush carry the code for a file not written, which shares its value with
    // StatusCodeFolderNotCreated; failures at the rename carry StatusCodeFileNotOpened.
    std::int32_t code;
  } cases[] = {
      {"write", FileCallKind::Write, false, StatusCodeFolderNotCreated},
      {"flush", FileCallKind::Flush, false, StatusCodeFolderNotCreated},
      {"rename", FileCallKind::Move, false, StatusCodeFileNotOpened},
      {"power cut at the write", FileCallKind::Write, true, StatusCodeFolderNotCreated},
      {"power cut at the rename", FileCallKind::Move, true, StatusCodeFileNotOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    const std::string path = folder.Join("log.html");
    WriteFileText(path, "the old contents");
    // Built anew for each case, so that a fault does not reach the next one. The layer is declared
    // after the stack it is given and is therefore destroyed before it.
    ScopedFileSystemStack stack;
    FaultFileLayer faults(stack);
    if (c.cutPower) {
      faults.CutPowerAfter(c.kind, 0, 5);
    } else {
      faults.FailNthCall(c.kind, 1, 5);
    }
    const InstallerStatus status =
        WriteThroughTemporaryFile(path, {"the new ", "contents"}, FilePlacement::ReplaceDurably, "Test");
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetCode(), c.code);
    // The old contents must still be there even when the failure comes at the rename, the last
    // step.
    EXPECT_EQ(ReadFileText(path), "the old contents");
    // Only a power cut keeps the temporary file from being deleted.
    if (!c.cutPower) {
      EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"log.html"});
    }
  }
}

TEST(TemporaryWriteTest, StaleTemporaryFilesOfThePathGoAndEverythingElseStays) {
  TemporaryFolder folder;
  // The upper-case name shows that the path's own name is matched ignoring case, while the digits
  // after it must be lower-case, as the kept names show.
  const std::set<std::string> stale = {"log.html.0123abcd.temp", "LOG.HTML.89abcdef.temp"};
  const std::set<std::string> kept = {
      "log.html",
      "log.html.temp",             // not our form
      "log.html.0123abc.temp",     // seven digits
      "log.html.0123abcde.temp",   // nine digits
      "log.html.0123ABCD.temp",    // we write lower-case digits
      "log.html.0123abcg.temp",    // not a hex digit
      "log.html.0123abcd.Trash",   // another kind of scratch object
      "log.html.0123abcd.temp.1",  // not at the end
      "xlog.html.0123abcd.temp",   // another file's
      "og.html.0123abcd.temp",
      "other.html.0123abcd.temp",
  };
  for (const std::string& name : stale) WriteFileText(folder.Join(name), "stale");
  for (const std::string& name : kept) WriteFileText(folder.Join(name), "kept");
  fs::create_directory(folder.Join("log.html.fedcba98.temp"));  // a folder is nothing we write

  RemoveStaleTemporaryFiles(folder.Join("log.html"));
  // The folder with a perfectly formed temporary name is expected to stay as well, since the
  // clean-up skips directories.
  std::set<std::string> expected = kept;
  expected.insert("log.html.fedcba98.temp");
  EXPECT_EQ(Names(folder.Path()), expected);
  // A missing folder or a path without a name is no failure and deletes nothing.
  RemoveStaleTemporaryFiles(folder.Join("missing/log.html"));
  // A path ending in a separator has an empty name, so the clean-up returns before it looks into
  // the folder.
  RemoveStaleTemporaryFiles(folder.Path() + "/");
  EXPECT_EQ(Names(folder.Path()), expected);
}

}  // namespace
