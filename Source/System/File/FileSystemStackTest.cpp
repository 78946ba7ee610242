/*
 * These tests exercise the file-system stack from both ends: requests dispatched straight to a
 * single layer, and the path and handle functions whose requests run down the whole stack to real
 * files in a temporary folder. Tests that add a layer first make a scoped stack, which takes the
 * place of the process's own while it lives, so plain calls such as OpenPath pass through the
 * added layer. The fault tests arm a failure, make ordinary calls and then compare results, last
 * error codes and what is on the disk.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::File;
using Kestrune::Debug::GetLastErrorCode;
using Kestrune::Debug::SetLastErrorCode;
using Kestrune::Testing::FaultFileLayer;
using Kestrune::Testing::FileCallKind;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RecordingFileLayer;
using Kestrune::Testing::ScopedFileSystemStack;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

TEST(FileSystemStack, NullLayerFailsEverythingButShutdownAndTouchesNothing) {
  FileSystemLayer* null = const_cast<FileSystemLayer*>(&NullFileSystemLayer);
  // The walk goes in steps of four and ends at Shutdown, the one request here that is expected to
  // succeed.
  for (std::uint32_t code = OperationSetWorkingDirectory; code <= OperationShutdown; code += 4) {
    FileRequest request{};
    request.operation = code;
    // The length and the preset error code are markers: a handler that wrote to either would be
    // noticed below, even where the result is right.
    request.length = 77;
    SetLastErrorCode(Kestrune::Debug::ErrorAlreadyExists);
    EXPECT_EQ(Kestrune::Layer::Dispatch(null, &request), code == OperationShutdown) << OperationName(code);
    EXPECT_EQ(request.length, 77u);
    EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorAlreadyExists);
  }
}

TEST(FileSystemStack, FirstRequestBuildsHostLayerOverNullLayer) {
  // Any request would do here; it has to come before Top() so that the stack is built by then.
  EXPECT_EQ(GetType("/"), FileTypeDirectory);
  FileSystemLayer* top = GetFileSystemStack().Top();
  ASSERT_NE(top, nullptr);
  // Layers are told apart by identity, the address of the template they were made from, not by
  // their own address on the stack.
  EXPECT_EQ(top->identity, &Kestrune::HostFile::HostFileSystemLayer);
  ASSERT_NE(top->next, nullptr);
  EXPECT_EQ(top->next->identity, &NullFileSystemLayer);
  EXPECT_EQ(top->next->next, nullptr);
}

TEST(FileSystemStack, HostLayerFillsEverySlot) {
  // An empty slot would hand its operation on to the layer below, which here is the null layer,
  // and that fails everything but Shutdown.
  for (FileSystemHandler handler : Kestrune::HostFile::HostFileSystemLayer.slots) EXPECT_NE(handler, nullptr);
}

TEST(FileSystemStack, OperationNamesFollowTheCodes) {
  EXPECT_STREQ(OperationName(OperationSetWorkingDirectory), "SetWorkingDirectory");
  EXPECT_STREQ(OperationName(OperationCopy), "Copy");
  EXPECT_STREQ(OperationName(OperationWriteAt), "WriteAt");
  EXPECT_STREQ(OperationName(OperationShutdown), "Shutdown");
  EXPECT_STREQ(OperationName(OperationSyncFolder), "SyncFolder");
  EXPECT_STREQ(OperationName(OperationSyncVolume), "SyncVolume");
  // Unnamed codes give a printable string rather than null, both below the first operation and
  // between or beyond the named ones.
  for (std::uint32_t code : {0u, 4u, 9u, 132u}) EXPECT_STREQ(OperationName(code), "?") << code;
}

// A layer that only handles Open: after packing every other request goes straight to the host layer.
int opensSeen = 0;
// Counts and then forwards, so the open still reaches the host layer and gives a usable handle.
bool CountOpen(FileSystemLayer* through, FileRequest* request) {
  ++opensSeen;
  return Kestrune::Layer::Forward(through, request);
}
// The template is given its own address as identity, which is what Top()->identity is compared
// with in the test below.
constinit const FileSystemLayer OpenCounterLayer =
    Kestrune::Layer::MakeTemplate(&OpenCounterLayer, {{OperationOpen, &CountOpen}});

TEST(FileSystemStack, PartialLayerSeesOnlyItsOperations) {
  TemporaryFolder folder;
  WriteFileText(folder.Join("a"), "abc");
  ScopedFileSystemStack stack;
  ASSERT_TRUE(stack.Push(OpenCounterLayer));
  // The counter is global, so it is cleared after the push and just before the calls that are to
  // be counted.
  opensSeen = 0;
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(folder.Join("a").c_str(), OpenRead | OpenExisting, &file));
  char buffer[3];
  EXPECT_TRUE(ReadExact(file, buffer, 3));
  EXPECT_TRUE(Close(file));
  // The read and the close went through the same stack without reaching CountOpen.
  EXPECT_EQ(opensSeen, 1);
  EXPECT_EQ(stack.Top()->identity, &OpenCounterLayer);
}

TEST(FileSystemStack, ScopedStackIsUsedOnlyWhileItLives) {
  FileSystemLayer* before = GetFileSystemStack().Top();
  {
    // Takes over at construction; the closing brace destroys it, and the previous top must then be
    // back.
    ScopedFileSystemStack stack;
    EXPECT_EQ(GetFileSystemStack().Top(), stack.Top());
  }
  EXPECT_EQ(GetFileSystemStack().Top(), before);
}

TEST(FileApi, NullPathTypeSendsNoRequest) {
  ScopedFileSystemStack stack;
  // The recorder sits on the scoped stack, so an empty call list shows that null was answered
  // before any request was made.
  RecordingFileLayer recorder(stack);
  EXPECT_EQ(GetType(nullptr), FileTypeMissing);
  EXPECT_FALSE(IsFile(nullptr));
  EXPECT_TRUE(recorder.Calls().empty());
}

TEST(FileApi, ZeroLengthReadSucceedsWithNothing) {
  TemporaryFolder folder;
  WriteFileText(folder.Join("a"), "abc");
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(folder.Join("a").c_str(), OpenRead | OpenExisting, &file));
  std::uint32_t length = 0;
  // A null buffer is accepted because no bytes are asked for. The length is the count wanted on
  // the way in and the count read on the way out.
  EXPECT_TRUE(Read(file, nullptr, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(Close(file));
}

TEST(FileApi, CachedInfoOfFailedQueryIsTheStaticNotAvailableRecord) {
  TemporaryFolder folder;
  WriteFileText(folder.Join("a"), "abc");
  ScopedFileSystemStack stack;
  FaultFileLayer faults(stack);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(folder.Join("a").c_str(), OpenRead | OpenExisting, &file));
  EXPECT_EQ(GetCachedFileInfo(file).size, 3u);
  // Counting starts when the fault is armed: the open and the query above do not count, so the
  // next call of any kind fails. That the second query fails shows that it sends a request again
  // rather than answering from the first result.
  faults.FailNthCall(FileCallKind::Any, 1, Kestrune::Debug::ErrorFailed);
  const FileInfo& info = GetCachedFileInfo(file);
  // A failed query still returns a usable reference, so callers have to recognise failure by these
  // values; the name is null and must not be read unchecked.
  EXPECT_EQ(info.size, ~std::uint64_t{0});
  EXPECT_EQ(info.type, 0u);
  EXPECT_EQ(info.name, nullptr);
  EXPECT_TRUE(Close(file));
}

TEST(FileApi, ReadFileToBufferTerminatesAndRefusesEmptyOrMissingFiles) {
  TemporaryFolder folder;
  WriteFileText(folder.Join("text"), "hello");
  WriteFileText(folder.Join("empty"), "");
  void* block = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(ReadFileToBuffer(folder.Join("text").c_str(), &block, &size));
  // The size leaves out the terminator: five bytes are reported, and the string comparison needs a
  // sixth that is zero.
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(static_cast<char*>(block), "hello");
  // The caller owns the block after a success. The pointer is then cleared so that the last check
  // can show that neither failure stored a block.
  Kestrune::Memory::FreeBlock(block);
  block = nullptr;
  EXPECT_FALSE(ReadFileToBuffer(folder.Join("empty").c_str(), &block, &size));
  EXPECT_FALSE(ReadFileToBuffer(folder.Join("missing").c_str(), &block, &size));
  EXPECT_EQ(block, nullptr);
}

TEST(FileApi, ReopenKeepsTheDataOfAFileCreatedWithTruncation) {
  TemporaryFolder folder;
  std::string path = folder.Join("data");
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenRead | OpenWrite | OpenTruncate, &file));
  std::uint32_t length = 4;
  ASSERT_TRUE(Write(file, "keep", &length));
  // Repeating the truncating mode as it was given would empty the file here, so the size of 4
  // below shows that the reopen leaves truncation out. The handle goes in by address, since the
  // call may change it.
  ASSERT_TRUE(ReopenFile(&file));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(GetCachedFileInfo(file).size, 4u);
  char buffer[4];
  EXPECT_TRUE(ReadAtCompat(buffer, file, 0, 4));
  EXPECT_EQ(std::string(buffer, 4), "keep");
  EXPECT_TRUE(Close(file));
}

TEST(FileApi, CreateParentDirectoriesMakesOnlyTheFolderPart) {
  TemporaryFolder folder;
  WriteFileText(folder.Join("file"), "x");
  // The last separator decides what counts as the folder part: "a/b/c.txt" makes a/b, while
  // "a\b\d\" ends in a separator and makes d as well. "file/x.txt" fails because an ordinary file
  // stands where the folder would go, and a bare name has nothing to make and succeeds.
  struct Case {
    std::string path;
    bool expected;
    std::string mustBeFolder;
  } cases[] = {
      {folder.Join("a/b/c.txt"), true, folder.Join("a/b")},
      {folder.Join("a\\b\\d\\"), true, folder.Join("a/b/d")},
      {folder.Join("file/x.txt"), false, ""},
      {"name-without-folder", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateParentDirectories(c.path.c_str()), c.expected) << c.path;
    if (!c.mustBeFolder.empty()) {
      EXPECT_TRUE(IsDirectory(c.mustBeFolder.c_str())) << c.path;
    }
  }
  EXPECT_FALSE(IsFile(folder.Join("a/b/c.txt").c_str()));
  EXPECT_TRUE(CreateParentDirectories(nullptr));
}

TEST(FileApi, DeleteDirectoryContentsClearsReadOnlyFilesOnlyWhenAsked) {
  for (bool clearAttributes : {false, true}) {
    TemporaryFolder folder;
    std::string root = folder.Join("tree/");
    ASSERT_TRUE(CreateDirectory(folder.Join("tree/sub/deeper").c_str(), true, false));
    WriteFileText(folder.Join("tree/plain"), "1");
    WriteFileText(folder.Join("tree/sub/deeper/plain"), "2");
    WriteFileText(folder.Join("tree/sub/locked"), "3");
    std::string locked = folder.Join("tree/sub/locked");
    // Clearing all bits and then adding the owner's read bit leaves mode 0400, which counts as
    // read-only because the owner's write bit is off.
    std::filesystem::permissions(locked, std::filesystem::perms::all, std::filesystem::perm_options::remove);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read, std::filesystem::perm_options::add);
    ASSERT_TRUE(IsReadOnly(locked.c_str()));

    // One refused file makes the result false but does not stop the walk: without clearing,
    // tree/plain and tree/sub/deeper still go and only tree/sub/locked stays. The root folder
    // itself is kept in both passes.
    EXPECT_EQ(DeleteDirectoryContents(clearAttributes, root.c_str()), clearAttributes);
    EXPECT_FALSE(IsFile(folder.Join("tree/plain").c_str()));
    EXPECT_FALSE(IsDirectory(folder.Join("tree/sub/deeper").c_str()));
    EXPECT_EQ(IsFile(locked.c_str()), !clearAttributes);
    EXPECT_TRUE(IsDirectory(folder.Join("tree").c_str()));
  }
}

struct EntryTrace {
  std::vector<std::string> names;
  std::size_t stopAfter;
};

// Records the entry before deciding, so the entry that reaches stopAfter is still in the list:
// with 3, the first two calls return true and the third returns false.
bool TraceEntry(const FileEnumerateEntry& entry) {
  auto* trace = static_cast<EntryTrace*>(entry.userValue);
  trace->names.push_back(std::string(entry.isDirectory ? "dir:" : "file:") + entry.name);
  return trace->names.size() < trace->stopAfter;
}

TEST(FileApi, EnumerateDirectoryFilesFirstReportsFilesBeforeFolders) {
  TemporaryFolder folder;
  // By name alone "0-first-folder" would come before "a", so the expected order can only come from
  // listing files ahead of folders.
  for (const char* name : {"c", "0-first-folder"})
    ASSERT_TRUE(CreateDirectory(folder.Join(name).c_str(), false, false));
  for (const char* name : {"b", "a"}) WriteFileText(folder.Join(name), name);
  std::string path = folder.Path() + "/";

  EntryTrace all{{}, 100};
  EXPECT_TRUE(EnumerateDirectoryFilesFirst(path.c_str(), &all, &TraceEntry, false));
  EXPECT_EQ(all.names, (std::vector<std::string>{"file:a", "file:b", "dir:0-first-folder", "dir:c"}));

  EntryTrace stopped{{}, 3};
  // A walk stopped by its callback returns false, just as a missing folder does, so the result
  // alone does not tell the two apart.
  EXPECT_FALSE(EnumerateDirectoryFilesFirst(path.c_str(), &stopped, &TraceEntry, false));
  EXPECT_EQ(stopped.names.size(), 3u);
  EXPECT_FALSE(EnumerateDirectoryFilesFirst(folder.Join("missing").c_str(), &all, &TraceEntry, false));
}

TEST(FaultLayer, FailsTheNthCallOfAKindOnce) {
  TemporaryFolder folder;
  ScopedFileSystemStack stack;
  FaultFileLayer faults(stack);
  faults.FailNthCall(FileCallKind::Write, 2, Kestrune::Debug::ErrorDiskFull);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(folder.Join("f").c_str(), OpenWrite, &file));
  std::vector<bool> results;
  for (int write = 0; write < 3; ++write) {
    std::uint32_t length = 1;
    // Each write goes to its own offset, 0, 1 and 2, so the refused one leaves a gap at offset 1
    // that reads back as a zero byte.
    results.push_back(WriteAt(file, "x", &length, static_cast<std::uint64_t>(write)));
    if (!results.back()) {
      EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorDiskFull);
    }
  }
  EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
  // The refused write is counted too.
  EXPECT_EQ(faults.Count(FileCallKind::Write), 3);
  EXPECT_EQ(faults.Count(FileCallKind::Open), 1);
  EXPECT_EQ(faults.InjectedFailures(), 1);
  EXPECT_TRUE(Close(file));
  // The length is given because the string would otherwise end at the embedded zero.
  EXPECT_EQ(ReadFileText(folder.Join("f")), std::string("x\0x", 3));
}

TEST(FaultLayer, PowerCutFailsEveryLaterCallButClose) {
  TemporaryFolder folder;
  ScopedFileSystemStack stack;
  FaultFileLayer faults(stack);
  // One flush is let through; the second is the call at which the power goes.
  faults.CutPowerAfter(FileCallKind::Flush, 1, Kestrune::Debug::ErrorWriteFailed);
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(folder.Join("f").c_str(), OpenWrite, &file));
  EXPECT_TRUE(SyncFolder(folder.Path().c_str()));  // else the cut forgets the new file
  std::uint32_t length = 5;
  ASSERT_TRUE(Write(file, "first", &length));
  EXPECT_TRUE(Flush(file));
  EXPECT_FALSE(faults.PowerIsCut());
  EXPECT_FALSE(Flush(file));
  EXPECT_TRUE(faults.PowerIsCut());
  length = 6;
  EXPECT_FALSE(Write(file, "second", &length));
  EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorWriteFailed);
  // The folder still exists, but a query that fails is reported as a missing path.
  EXPECT_EQ(GetType(folder.Path().c_str()), FileTypeMissing);
  FileHandle other = nullptr;
  EXPECT_FALSE(OpenPath(folder.Join("g").c_str(), OpenWrite, &other));
  EXPECT_TRUE(Close(file));
  EXPECT_FALSE(Kestrune::Debug::GetErrorChain() == nullptr);
  // The newest record heads the chain, here that of the refused open of "g"; the close after it
  // added none.
  EXPECT_NE(std::strstr(Kestrune::Debug::GetErrorChain()->message, "Injected fault - Open"), nullptr);
  // "first" was flushed before the cut and survives; "second" never reached the file.
  EXPECT_EQ(ReadFileText(folder.Join("f")), "first");
  EXPECT_FALSE(std::filesystem::exists(folder.Join("g")));
}

TEST(FaultLayer, GoneFaultLayerPassesEverythingOn) {
  TemporaryFolder folder;
  ScopedFileSystemStack stack;
  {
    FaultFileLayer faults(stack);
    // With a count of 0 the very next call already fails.
    faults.CutPowerAfter(FileCallKind::Any, 0, Kestrune::Debug::ErrorFailed);
    EXPECT_FALSE(IsDirectory(folder.Path().c_str()));
  }
  // The stack outlives the fault object, so calls made after the brace must reach the host layer
  // again.
  EXPECT_TRUE(IsDirectory(folder.Path().c_str()));
}

}  // namespace
