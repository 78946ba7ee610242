// The fault layer's power cut: what a disk keeps and what it forgets when the power goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "Source/System/File/File.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::File;
using Kestrune::Testing::FaultFileLayer;
using Kestrune::Testing::FileCallKind;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::ScopedFileSystemStack;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

// What one case does before the cut, in a folder that holds "old" (content "old data") made before the
// fault layer existed. Handles it leaves open are closed after the cut.
struct Steps {
  const TemporaryFolder& folder;
  // In the order opened, so back() is the latest. A case that closes a handle itself must take it
  // out, or the test closes it a second time.
  std::vector<FileHandle> open;

  std::string Path(const char* name) const { return folder.Join(name); }
  FileHandle Open(const char* name, std::uint32_t mode) {
    FileHandle file = nullptr;
    EXPECT_TRUE(OpenPath(Path(name).c_str(), mode, &file)) << name;
    open.push_back(file);
    return file;
  }
  void Write(FileHandle file, const std::string& text, std::uint64_t offset) {
    std::uint32_t length = static_cast<std::uint32_t>(text.size());
    EXPECT_TRUE(WriteAt(file, text.data(), &length, offset));
  }
  void SyncFolder() { EXPECT_TRUE(Kestrune::File::SyncFolder(folder.Path().c_str())); }
};

// Names that `after` leaves out are not checked.
struct Case {
  const char* what;
  std::function<void(Steps&)> run;
  std::map<std::string, std::optional<std::string>> after;  // name: content, or nullopt for missing
};

const Case Cases[] = {
    {"an unflushed write is lost",
     [](Steps& s) { s.Write(s.Open("old", OpenWrite), "new", 0); },
     {{"old", "old data"}}},
    {"a flushed write stays, a later unflushed one is lost",
     [](Steps& s) {
       // The flush makes "new data" durable, and the next write takes a snapshot of it. The twelve
       // z's grow the file to 12 bytes; putting it back cuts it to 8 again.
       FileHandle file = s.Open("old", OpenWrite);
       s.Write(file, "new", 0);
       EXPECT_TRUE(Flush(file));
       s.Write(file, "zzzzzzzzzzzz", 0);
     },
     {{"old", "new data"}}},
    {"a write-through handle's writes stay",
     [](Steps& s) {
       // Two handles on one file: the first write keeps "old data" as durable, and the second, at
       // offset 4, goes into that copy. So "dirty" is lost while "new" stays.
       s.Write(s.Open("old", OpenWrite), "dirty", 0);
       s.Write(s.Open("old", OpenWrite | OpenWriteThrough), "new", 4);
     },
     {{"old", "old newa"}}},
    {"an unflushed size change and a truncating open are lost",
     [](Steps& s) {
       // The size change takes the snapshot; the truncating open finds one kept and leaves it, so
       // all 8 bytes come back.
       EXPECT_TRUE(SetSize(s.Open("old", OpenWrite), 2));
       s.Open("old", OpenWrite | OpenTruncate);
     },
     {{"old", "old data"}}},
    {"a new file is gone unless its folder was synced",
     [](Steps& s) {
       FileHandle file = s.Open("new", OpenWrite | OpenCreateNew);
       s.Write(file, "flushed", 0);
       // The flush settles the contents but not the name, so the cut deletes the file.
       EXPECT_TRUE(Flush(file));
     },
     {{"new", std::nullopt}, {"old", "old data"}}},
    {"a new file of a synced folder stays, with what was flushed",
     [](Steps& s) {
       FileHandle flushed = s.Open("flushed", OpenWrite | OpenCreateNew);
       s.Open("empty", OpenWrite | OpenCreateNew);
       s.SyncFolder();
       s.Write(flushed, "flushed", 0);
       EXPECT_TRUE(Flush(flushed));
       // back() is the handle of "empty", the last one opened. Its name was synced but its
       // contents never flushed, so the file stays with nothing in it.
       s.Write(s.open.back(), "never flushed", 0);
     },
     {{"flushed", "flushed"}, {"empty", ""}}},
    {"a rename stays once its folder is synced, a later one is undone",
     [](Steps& s) {
       EXPECT_TRUE(Move(s.Path("old").c_str(), s.Path("renamed").c_str()));
       FileHandle file = s.Open("kept", OpenWrite | OpenCreateNew);
       EXPECT_TRUE(Flush(file));
       s.SyncFolder();
       // This comes after the folder sync, so the cut moves "moved" back to "kept"; the rename to
       // "renamed" was settled by the sync.
       EXPECT_TRUE(Move(s.Path("kept").c_str(), s.Path("moved").c_str()));
     },
     {{"old", std::nullopt}, {"renamed", "old data"}, {"kept", ""}, {"moved", std::nullopt}}},
    {"a file made, written, flushed and renamed into a synced folder stays",
     [](Steps& s) {
       FileHandle file = s.Open("temporary", OpenWrite | OpenCreateNew);
       s.Write(file, "final", 0);
       EXPECT_TRUE(Flush(file));
       EXPECT_TRUE(Close(file));
       // Closed here already, so it must leave the list.
       s.open.pop_back();
       EXPECT_TRUE(Move(s.Path("temporary").c_str(), s.Path("final").c_str()));
       // One sync settles both the creation of "temporary" and its rename, as both names lie in
       // this folder.
       s.SyncFolder();
     },
     {{"temporary", std::nullopt}, {"final", "final"}}},
    {"deletions are kept", [](Steps& s) { EXPECT_TRUE(Delete(s.Path("old").c_str())); }, {{"old", std::nullopt}}},
    {"a volume sync keeps every write, new file and rename before it, and nothing after it",
     [](Steps& s) {
       s.Write(s.Open("old", OpenWrite), "new", 0);
       s.Write(s.Open("made", OpenWrite | OpenCreateNew), "made", 0);
       FileHandle moved = s.Open("before", OpenWrite | OpenCreateNew);
       EXPECT_TRUE(Move(s.Path("before").c_str(), s.Path("after").c_str()));
       // The path of one file is enough: the layer drops its records for every file, "old" and
       // "after" included.
       EXPECT_TRUE(SyncVolume(s.Path("made").c_str()));
       // The handle was opened as "before", but its record followed the rename, so the late write
       // is undone in "after", which ends up empty.
       s.Write(moved, "late", 0);
       s.Write(s.Open("later", OpenWrite | OpenCreateNew), "later", 0);
     },
     {{"old", "new data"}, {"made", "made"}, {"before", std::nullopt}, {"after", ""}, {"later", std::nullopt}}},
};

TEST(FaultLayerPowerCut, KeepsOnlyWhatWasFlushedAndSynced) {
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    // Written before the stack exists, so the layer has no record of it and takes it as already on
    // disk.
    WriteFileText(folder.Join("old"), "old data");
    {
      ScopedFileSystemStack stack;
      FaultFileLayer faults(stack);
      Steps steps{folder, {}};
      c.run(steps);
      // With 0 calls to pass, the next call of whatever kind, the IsFile below, meets the cut and
      // sets off the restoring.
      faults.CutPowerAfter(FileCallKind::Any, 0, Kestrune::Debug::ErrorWriteFailed);
      EXPECT_FALSE(IsFile(folder.Join("old").c_str()));  // refused: the power is out
      // The handles stay open across the cut, as after a real power loss, and closing must still
      // work then.
      for (FileHandle file : steps.open) EXPECT_TRUE(Close(file));
    }
    // The layers are gone by now, so these checks see the files as the cut left them.
    for (const auto& [name, content] : c.after) {
      const std::string path = folder.Join(name);
      EXPECT_EQ(std::filesystem::exists(path), content.has_value()) << name;
      // A missing file was reported just above; this keeps the test from reading it as well.
      if (content.has_value() && std::filesystem::exists(path)) {
        EXPECT_EQ(ReadFileText(path), *content) << name;
      }
    }
  }
}

// Neither the file nor its folder is synced here: unsynced changes are undone by a cut, not by
// taking the layer down.
TEST(FaultLayerPowerCut, WithoutACutEverythingStays) {
  TemporaryFolder folder;
  {
    ScopedFileSystemStack stack;
    FaultFileLayer faults(stack);
    FileHandle file = nullptr;
    ASSERT_TRUE(OpenPath(folder.Join("new").c_str(), OpenWrite | OpenCreateNew, &file));
    std::uint32_t length = 3;
    EXPECT_TRUE(Write(file, "new", &length));
    EXPECT_TRUE(Close(file));
  }
  EXPECT_EQ(ReadFileText(folder.Join("new")), "new");
}

// An action happens at its call for every thread: a call another thread makes while it runs goes on
// only once it is done, while the acting thread's own calls go through.
TEST(FaultLayerAction, OtherThreadsCallsWaitForTheAction) {
  TemporaryFolder folder;
  ScopedFileSystemStack stack;
  FaultFileLayer faults(stack);
  std::mutex lock;
  std::condition_variable changed;
  bool acting = false, otherCalling = false, otherDone = false, otherDoneDuringAction = false;
  // The rule fires on this thread's call for "first", because the other thread holds its own call
  // back until `acting` is set.
  faults.RunAtNthCall(FileCallKind::Any, 1, [&] {
    // Goes through because this thread is listed as acting. It does not start the action again, as
    // the rule was removed when it fired.
    EXPECT_EQ(GetTypeOfPath(folder.Join("missing").c_str()), FileTypeMissing);  // the actor's own call
    std::unique_lock hold(lock);
    acting = true;
    changed.notify_all();
    // Waiting lets go of `lock`, so the other thread can announce its call. The limit of ten
    // seconds ends the wait should that never happen.
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return otherCalling; });
    // Long enough for the other call to end, were it not held.
    otherDoneDuringAction = changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return otherDone; });
  });
  std::thread other([&] {
    {
      std::unique_lock hold(lock);
      changed.wait_for(hold, std::chrono::seconds(10), [&] { return acting; });
      // Set before the call, since the call itself is expected to block; the action's 300 ms wait
      // then gives it time to come through if nothing holds it.
      otherCalling = true;
    }
    changed.notify_all();
    (void)GetTypeOfPath(folder.Join("other").c_str());
    {
      std::lock_guard hold(lock);
      otherDone = true;
    }
    changed.notify_all();
  });
  (void)GetTypeOfPath(folder.Join("first").c_str());
  // After the join no other thread touches the flags, so they are read without the lock.
  other.join();
  EXPECT_TRUE(otherDone);
  // Together with the check above: the call was held while the action ran, and went on after it.
  EXPECT_FALSE(otherDoneDuringAction);
}

}  // namespace
