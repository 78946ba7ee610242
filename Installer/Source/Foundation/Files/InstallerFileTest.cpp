/*
 * Checks InstallerFile, LineWriter and LoadDiskFile against real files below a temporary folder.
 * The files word their errors through a table without texts, so an expected message is the key
 * with its arguments filled in, between angle brackets, followed by the name of the reporting
 * method. Most checks read the file back by its path while the object is still open, which shows
 * what has reached the disk and what is still pending. Disk-full and failed-write cases cannot be
 * had from a healthy disk, so they put extra layers on the file system stack and inject the error
 * there.
 */
#include "Installer/Source/Foundation/Files/InstallerFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;

namespace {

using Kestrune::Installer::InstallerFile;
using Kestrune::Installer::LineWriter;
using Kestrune::Installer::LoadDiskFile;
using Kestrune::String::DynamicBuffer;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::WriteFileText;

// googletest builds a new fixture for each test, so no test sees another's files or message texts.
// The table is a member because the files keep only a pointer to it: it has to outlive the file
// objects, which are locals of the test bodies.
class InstallerFileTest : public ::testing::Test {
 protected:
  // Only forms the name; nothing is created, so a test can use it for a file that must be missing.
  std::string Path(const std::string& name) const { return sandbox_.Join(name); }

  Kestrune::Testing::SandboxPrefix sandbox_;
  // What the files word their errors with: no texts, so each message shows its keys.
  LocalizationTable messages_;
};

// Compares the whole message, so a changed key, argument order or method name fails here. The
// level must be exactly StatusError; a warning with the right code does not pass. The expectations
// are not fatal, so the calling test runs on after a mismatch.
void ExpectFailure(const InstallerStatus& status, std::int32_t code, const std::string& message) {
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), code);
  EXPECT_EQ(status.GetMessage(), message);
}

// Whether an object is taken is decided by its path and not by its handle: after the failed Open
// the handle is null, yet the next Open is refused until Close has emptied the path.
TEST_F(InstallerFileTest, OpenAfterAFailedOpenIsRefusedAndCloseEmptiesThePath) {
  std::string missing = Path("missing.txt");
  InstallerFile file(&messages_);
  ExpectFailure(file.Open(missing), StatusCodeFileNotOpened,
                "<CouldntOpenFile" + ToShownPath(missing) + "> <ContactTechSupport> (InstallerFile::Open)");
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetPath(), ToBackslashes(missing));
  EXPECT_EQ(file.GetHandle(), nullptr);

  std::string existing = Path("existing.txt");
  WriteFileText(existing, "text");
  // The file exists and could be opened, so the refusal can only come from the path still held.
  // The message names the requested path first and the held one second.
  ExpectFailure(file.Open(existing), StatusCodeGeneralError,
                "<File" + ToShownPath(existing) + "AlreadyOpenedAs" + ToShownPath(missing) +
                    "> <ContactTechSupport> (InstallerFile::Open)");
  EXPECT_EQ(file.Close().GetLevel(), StatusOk);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Open(existing).GetLevel(), StatusOk);
}

// Runs the four opening calls through one table, each on a fresh object that already holds
// held.txt. The refusal has to come before anything touches the disk: a Create that checked later
// would already have emptied other.txt.
TEST_F(InstallerFileTest, EveryOpeningCallIsRefusedOnAnObjectThatHoldsAFile) {
  std::string held = Path("held.txt");
  std::string other = Path("other.txt");
  WriteFileText(held, "held");
  WriteFileText(other, "other");
  struct Case {
    const char* method;
    std::function<InstallerStatus(InstallerFile&, const std::string&)> call;
  } cases[] = {
      {"InstallerFile::Open", [](InstallerFile& f, const std::string& p) { return f.Open(p); }},
      {"InstallerFile::OpenForAppend", [](InstallerFile& f, const std::string& p) { return f.OpenForAppend(p); }},
      {"InstallerFile::OpenRF", [](InstallerFile& f, const std::string& p) { return f.OpenRF(p); }},
      {"InstallerFile::Create", [](InstallerFile& f, const std::string& p) { return f.Create(p); }},
  };
  for (const Case& c : cases) {
    InstallerFile file(&messages_);
    ASSERT_EQ(file.Open(held).GetLevel(), StatusOk);
    // The append open reports as Open does: it is one.
    const std::string method =
        std::string(c.method) == "InstallerFile::OpenForAppend" ? "InstallerFile::Open" : c.method;
    ExpectFailure(c.call(file, other), StatusCodeGeneralError,
                  "<File" + ToShownPath(other) + "AlreadyOpenedAs" + ToShownPath(held) + "> <ContactTechSupport> (" +
                      method + ")");
    // A refused call must leave the object as it was, still holding the first path.
    EXPECT_EQ(file.GetPath(), ToBackslashes(held)) << c.method;
  }
  EXPECT_EQ(ReadFileText(other), "other");  // Create did not replace it
}

// A translation may use its arguments in another order through numbered placeholders. Create
// passes the new path as argument 1 and the held path as argument 2, so this text prints the held
// one first. The method name must still come last, whatever the translated text does with its own
// arguments.
TEST_F(InstallerFileTest, TranslationsThatReorderTheirArgumentsKeepTheMethod) {
  messages_.Define("File%sAlreadyOpenedAs%s", "%2$s is open, so %1$s is not");
  messages_.Define("ContactTechSupport", "Ask for help.");
  std::string held = Path("held.txt");
  WriteFileText(held, "held");
  InstallerFile file(&messages_);
  ASSERT_EQ(file.Open(held).GetLevel(), StatusOk);
  EXPECT_EQ(file.Create("C:\\other.txt").GetMessage(),
            ToShownPath(held) + " is open, so C:\\other.txt is not Ask for help. (InstallerFile::Create)");
}

// Without a file, six calls fail with a message that has no path in it, because a closed object
// holds none. The code is 108 for all but SetTypeAndCreator, which reports 104.
TEST_F(InstallerFileTest, ClosedObjectsRefuseWithTheirCodes) {
  // A value no call here would produce: it must still be 7 at the end, which shows that the
  // refused GetFileSize left its output alone.
  std::uint32_t size = 7;
  char byte = 0;
  struct Case {
    const char* method;
    std::int32_t code;
    std::function<InstallerStatus(InstallerFile&)> call;
  } cases[] = {
      {"InstallerFile::Resize", 108, [](InstallerFile& f) { return f.Resize(1); }},
      {"InstallerFile::GetFileSize", 108, [&size](InstallerFile& f) { return f.GetFileSize(&size); }},
      {"InstallerFile::Read", 108, [&byte](InstallerFile& f) { return f.Read(1, &byte); }},
      {"InstallerFile::Overwrite", 108, [&byte](InstallerFile& f) { return f.Overwrite(1, &byte); }},
      {"InstallerFile::SetTypeAndCreator", 104, [](InstallerFile& f) { return f.SetTypeAndCreator(1, 2); }},
      {"InstallerFile::SetFinderFlags", 108, [](InstallerFile& f) { return f.SetFinderFlags(3); }},
  };
  std::string path = Path("open.txt");
  WriteFileText(path, "x");
  for (const Case& c : cases) {
    InstallerFile closed(&messages_);
    ExpectFailure(c.call(closed), c.code, std::string("<CouldntOpenFile> <ContactTechSupport> (") + c.method + ")");
  }
  // The counterpart on an open file: the two calls that have no effect on this platform succeed
  // there, so callers need no platform check.
  InstallerFile open(&messages_);
  ASSERT_EQ(open.Open(path).GetLevel(), StatusOk);
  EXPECT_EQ(open.SetTypeAndCreator(1, 2).GetLevel(), StatusOk);
  EXPECT_EQ(open.SetFinderFlags(3).GetLevel(), StatusOk);
  EXPECT_EQ(size, 7u);
}

// The first sentence is fixed text and not a key, so it appears without angle brackets even with
// an empty table. Unlike a failed Open, OpenRF does not keep the path.
TEST_F(InstallerFileTest, ResourceForksAreNotSupported) {
  InstallerFile file(&messages_);
  ExpectFailure(file.OpenRF(Path("fork")), 110,
                "Resource forks are not supported on this platform. <ContactTechSupport> (InstallerFile::OpenRF)");
  EXPECT_FALSE(file.IsOpen());
}

// Traces the position through a resize: "abc" over "0123456789" gives "abc3456789" with the
// position at 3, the cut to 3 bytes leaves "abc", and "de" then lands at 3.
TEST_F(InstallerFileTest, OpenWritesInPlaceAndResizeCutsToWhatWasWritten) {
  std::string path = Path("target.bin");
  WriteFileText(path, "0123456789");
  InstallerFile file(&messages_);
  ASSERT_EQ(file.Open(path).GetLevel(), StatusOk);
  ASSERT_EQ(file.Overwrite(3, "abc").GetLevel(), StatusOk);
  ASSERT_EQ(file.Resize(3).GetLevel(), StatusOk);
  std::uint32_t size = 0;
  ASSERT_EQ(file.GetFileSize(&size).GetLevel(), StatusOk);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(file.Overwrite(2, "de").GetLevel(), StatusOk);  // the position stayed behind "abc"
  EXPECT_EQ(file.Close().GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(path), "abcde");
}

// CommitAndClose gives up the handle but keeps the path, so IsOpen stays true until Close. The old
// contents are longer than the new ones, so a Create that did not empty the file would leave "new
// contents".
TEST_F(InstallerFileTest, CreateReplacesAndCommitAndCloseKeepsThePath) {
  std::string path = Path("new.txt");
  WriteFileText(path, "old contents");
  InstallerFile file(&messages_);
  ASSERT_EQ(file.Create(path).GetLevel(), StatusOk);
  ASSERT_EQ(file.Overwrite(3, "new").GetLevel(), StatusOk);
  EXPECT_EQ(file.CommitAndClose().GetLevel(), StatusOk);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.GetHandle(), nullptr);
  EXPECT_EQ(ReadFileText(path), "new");
  EXPECT_EQ(file.Close().GetLevel(), StatusOk);
  EXPECT_FALSE(file.IsOpen());

  InstallerFile nowhere(&messages_);
  // The parent folders do not exist, so the file cannot be made. A failed Create holds nothing,
  // where a failed Open keeps its path.
  std::string unmakeable = Path("no/such/folder/file.txt");
  ExpectFailure(nowhere.Create(unmakeable), StatusCodeFileNotOpened,
                "<CouldntCreateFile" + ToShownPath(unmakeable) + "> <ContactTechSupport> (InstallerFile::Create)");
  EXPECT_FALSE(nowhere.IsOpen());
}

// Both writers open the file at its 6 bytes. With a position of its own, the second would write
// "b." at 6, over the "a." of the first; appending puts it at 8, and "c." at 10.
TEST_F(InstallerFileTest, AppendingWritersNeverOverwriteEachOther) {
  std::string path = Path("log.txt");
  WriteFileText(path, "start.");
  InstallerFile first(&messages_);
  InstallerFile second(&messages_);
  ASSERT_EQ(first.OpenForAppend(path).GetLevel(), StatusOk);
  ASSERT_EQ(second.OpenForAppend(path).GetLevel(), StatusOk);
  EXPECT_EQ(first.Overwrite(2, "a.").GetLevel(), StatusOk);
  EXPECT_EQ(second.Overwrite(2, "b.").GetLevel(), StatusOk);
  EXPECT_EQ(first.Overwrite(2, "c.").GetLevel(), StatusOk);
  EXPECT_EQ(first.Close().GetLevel(), StatusOk);
  EXPECT_EQ(second.Close().GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(path), "start.a.b.c.");
}

// After 3 of the 5 bytes, a request for 4 must fail rather than deliver the 2 that remain. The
// detail carries the path in the stored backslash form, while the message shows it in the form
// meant for people.
TEST_F(InstallerFileTest, ReadsAreWholeOrFail) {
  std::string path = Path("short.txt");
  WriteFileText(path, "12345");
  InstallerFile file(&messages_);
  ASSERT_EQ(file.Open(path).GetLevel(), StatusOk);
  char bytes[8] = {};
  ASSERT_EQ(file.Read(3, bytes).GetLevel(), StatusOk);
  EXPECT_EQ(std::string(bytes, 3), "123");
  InstallerStatus status = file.Read(4, bytes);  // only 2 are left
  ExpectFailure(status, StatusCodeMediaReadError,
                "<MediaError38Reading" + ToShownPath(path) + "onDisk\\> <ContactTechSupport> (InstallerFile::Read)");
  EXPECT_EQ(status.GetDetail().text, ToBackslashes(path).c_str());
}

// Open falls back to reading only and reports plain success, so a caller learns that the file
// cannot be written only from the first write.
TEST_F(InstallerFileTest, WritesToAReadOnlyFileFail) {
  std::string path = Path("locked.txt");
  WriteFileText(path, "locked");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  InstallerFile file(&messages_);
  ASSERT_EQ(file.Open(path).GetLevel(), StatusOk);  // for reading only
  ExpectFailure(file.Overwrite(1, "x"), 104,
                "<ErrorWriting" + ToShownPath(path) + "> <ContactTechSupport> (InstallerFile::Overwrite)");
  EXPECT_EQ(ReadFileText(path), "locked");
}

// The same oversized file gives two outcomes: GetFileSize warns and lets the caller go on,
// LoadDiskFile fails because no buffer can hold it.
TEST_F(InstallerFileTest, FilesOver4GBAreAWarningForTheSizeAndAnErrorForLoading) {
  std::string path = Path("huge.bin");
  // resize_file works on an existing file only, so an empty one is made first.
  WriteFileText(path, "");
  std::filesystem::resize_file(path, 5'000'000'000ULL);  // sparse: no space is taken
  InstallerFile file(&messages_);
  ASSERT_EQ(file.Open(path).GetLevel(), StatusOk);
  std::uint32_t size = 0;
  InstallerStatus status = file.GetFileSize(&size);
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_EQ(status.GetMessage(),
            "<File" + ToShownPath(path) + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)");
  // All ones marks the size as out of range. Plain truncation would give 705032704, the low 32
  // bits of 5000000000, which looks like a real size.
  EXPECT_EQ(size, 0xFFFFFFFFu);

  DynamicBuffer buffer;
  ExpectFailure(LoadDiskFile(path, buffer, &messages_), StatusCodeFileNotOpened,
                "<File" + ToShownPath(path) + "IsOver4GB> <ContactTechSupport> (LoadDiskFile)");
  EXPECT_EQ(buffer.Capacity(), 0u);
}

// One buffer goes through all three loads, so each result has to replace the one before: 10 bytes,
// then nothing after the error, then nothing for an empty file.
TEST_F(InstallerFileTest, LoadDiskFileReadsTheWholeFileOrEmptiesTheBuffer) {
  std::string path = Path("data.bin");
  WriteFileText(path, "whole file");
  DynamicBuffer buffer;
  ASSERT_EQ(LoadDiskFile(path, buffer, &messages_).GetLevel(), StatusOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Capacity()), "whole file");

  ASSERT_EQ(LoadDiskFile(Path("missing"), buffer, &messages_).GetCode(), StatusCodeFileNotOpened);
  EXPECT_EQ(buffer.Capacity(), 0u);

  WriteFileText(path, "");
  // Gives the buffer a capacity first, so that the 0 below must come from loading the empty file,
  // which is a success and not an error.
  ASSERT_EQ(buffer.SetCapacity(4), true);
  EXPECT_EQ(LoadDiskFile(path, buffer, &messages_).GetLevel(), StatusOk);
  EXPECT_EQ(buffer.Capacity(), 0u);
}

// Answers every free-space query with a fixed number of bytes.
constexpr std::uint64_t FreeBytes = 1000;
// Puts the number in the request and returns true without asking a layer below, so the free space
// of the real disk never matters.
bool ReportFreeSpace(Kestrune::File::FileSystemLayer*, Kestrune::File::FileRequest* request) {
  request->value = FreeBytes;
  return true;
}
// constinit demands initialization at compile time. The layer can still pass its own address,
// because the address of a static object is a constant.
constinit const Kestrune::File::FileSystemLayer FreeSpaceLayer =
    Kestrune::Layer::MakeTemplate(&FreeSpaceLayer, {{Kestrune::File::OperationGetFreeSpace, &ReportFreeSpace}});

// The detail is the requested size minus the 1000 bytes reported free: 5000 gives 4000 and 1000
// gives 0. For 10 the difference would be negative, so it must stop at 0 and not wrap around to a
// huge unsigned number.
TEST_F(InstallerFileTest, ResizeOnAFullDiskTellsTheBytesMissing) {
  struct Case {
    std::uint32_t size;
    const char* missing;
  } cases[] = {{5000, "4000"}, {1000, "0"}, {10, "0"}};
  // The stack is declared before the fault layer that refers to it and is therefore destroyed
  // after it.
  Kestrune::Testing::ScopedFileSystemStack stack;
  ASSERT_TRUE(stack.Push(FreeSpaceLayer));
  Kestrune::Testing::FaultFileLayer faults(stack);
  for (const Case& c : cases) {
    std::string path = Path("full.bin");
    WriteFileText(path, "");
    InstallerFile file(&messages_);
    ASSERT_EQ(file.Open(path).GetLevel(), StatusOk);
    // Armed anew in each turn and only after Open, so that it is the SetSize of this turn's Resize
    // that fails.
    faults.FailNthCall(Kestrune::Testing::FileCallKind::SetSize, 1, Kestrune::Debug::ErrorDiskFull);
    InstallerStatus status = file.Resize(c.size);
    ExpectFailure(status, StatusCodeDiskFull,
                  "<Error11Creating" + ToShownPath(path) + "With" + std::to_string(c.size) +
                      "Bytes> <ContactTechSupport> (InstallerFile::Resize)");
    EXPECT_EQ(status.GetDetail().text, c.missing) << c.size;
  }
}

// Forty lines of 100 bytes stay pending at 4000; the next makes 4100, which passes 4096 and goes
// out whole, leaving no remainder.
TEST_F(InstallerFileTest, LineWriterWritesInPiecesOf4096Bytes) {
  std::string path = Path("lines.txt");
  LineWriter writer(&messages_);
  ASSERT_EQ(writer.Create(path).GetLevel(), StatusOk);
  const std::string line(98, 'x');  // 100 bytes with the line end
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(writer.WriteLine(line).GetLevel(), StatusOk);
    expected += line + "\r\n";
  }
  EXPECT_EQ(ReadFileText(path), "");  // 4000 bytes pending
  ASSERT_EQ(writer.WriteLine(line).GetLevel(), StatusOk);
  expected += line + "\r\n";
  EXPECT_EQ(ReadFileText(path), expected);  // 4100 reached the threshold
  EXPECT_EQ(writer.PendingBytes(), 0u);

  // With its line end this is 5002 bytes, over the threshold on its own, so it does not wait for
  // more text.
  const std::string longLine(5000, 'y');
  ASSERT_EQ(writer.WriteLine(longLine).GetLevel(), StatusOk);
  expected += longLine + "\r\n";
  EXPECT_EQ(ReadFileText(path), expected);  // at once

  // Four bytes stay pending; only the Flush inside Close brings them to the file.
  ASSERT_EQ(writer.Write("tail").GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(path), expected);
  ASSERT_EQ(writer.Close().GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(path), expected + "tail");
}

// The 7 bytes of "first\r\n" must survive a failed Flush and appear exactly once after the retry.
TEST_F(InstallerFileTest, LineWriterKeepsTextAFailedWriteCouldNotWrite) {
  std::string path = Path("retry.txt");
  Kestrune::Testing::ScopedFileSystemStack stack;
  Kestrune::Testing::FaultFileLayer faults(stack);
  LineWriter writer(&messages_);
  ASSERT_EQ(writer.Create(path).GetLevel(), StatusOk);
  ASSERT_EQ(writer.WriteLine("first").GetLevel(), StatusOk);
  // Armed after WriteLine, which only collected the text, so the failing write is the one made by
  // the first Flush. Only that call fails; the second Flush goes through.
  faults.FailNthCall(Kestrune::Testing::FileCallKind::Write, 1, Kestrune::Debug::ErrorWriteFailed);
  InstallerStatus failed = writer.Flush();
  EXPECT_EQ(failed.GetCode(), 104);
  EXPECT_EQ(writer.PendingBytes(), 7u);
  EXPECT_EQ(ReadFileText(path), "");
  EXPECT_EQ(writer.Flush().GetLevel(), StatusOk);
  EXPECT_EQ(writer.PendingBytes(), 0u);
  EXPECT_EQ(writer.Close().GetLevel(), StatusOk);
  EXPECT_EQ(ReadFileText(path), "first\r\n");
}

// 5000 bytes are over the threshold, but without a file there is nothing to write to, so they stay
// pending and Write still succeeds.
TEST_F(InstallerFileTest, LineWriterCollectsWhileNoFileIsOpen) {
  LineWriter writer(&messages_);
  const std::string text(5000, 'z');
  EXPECT_EQ(writer.Write(text).GetLevel(), StatusOk);
  EXPECT_EQ(writer.PendingBytes(), 5000u);
  EXPECT_EQ(writer.Close().GetLevel(), StatusOk);
}

}  // namespace
