/*
 * Drives the archive target through its public calls and judges the result from outside: a test
 * opens, writes and closes entries, releases the target, then has the separately built vdatool
 * list, extract or verify the archive. A registered target writes to the pass's placeholder, which
 * reaches the real path only at Commit; an unregistered one works on the file already at that
 * path. Release must come before the tool reads, because it flushes and closes the archive, and it
 * destroys the target too. Loops that register a fresh archive for each case first clear the
 * conflict manager and the Game folder, which outlive a single round.
 */
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Tests/Support/FaultFileLayer.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using Testing::RandomBytes;
using Testing::RunCommand;
using Testing::WriteFileBytes;

// The path as the installer sees it. On the host, DriveC("Game/data.vda") is the committed file
// and HostPathInPass(ArchivePath) the one the pass is still writing.
constexpr char ArchivePath[] = "C:\\Game\\data.vda";
// The write job's flags.
constexpr std::uint32_t WriteJobFlags = 1024;

// One row of `vdatool list --long`.
struct ListedEntry {
  // The size before compression; stored is what the entry takes up in the archive, so stored below
  // size shows that compression took effect.
  std::uint64_t size = 0;
  std::uint64_t stored = 0;
  // Printed in hexadecimal by the tool, unlike the two sizes.
  std::uint32_t flags = 0;
  // The text "-" stands for a checksum the entry does not have; md5 follows the same rule.
  std::string crc;
  std::string md5;
};

// The helpers hand out raw pointers that stay valid until ReleaseTarget, so a test takes what it
// needs from the target before that call and afterwards looks only at files, counters and recorded
// status lines.
class VDATargetTest : public TargetTesting::TargetTest {
 protected:
  void SetUp() override {
    TargetTest::SetUp();
    tool_ = Testing::BuiltProgram("vdatool");
  }

  // Leaves the archive unregistered, so the pass has no placeholder for it and the target opens
  // whatever lies at the real path.
  VDATarget* MakeTarget(std::int32_t version = 0) {
    return VDATarget::Create(context_, ArchivePath, version, ReplaceResolution, DefaultUninstallInfo, "");
  }
  // A target whose archive the pass creates (its placeholder made).
  VDATarget* MakeRegisteredTarget(std::int32_t version = 0) {
    VDATarget* target = MakeTarget(version);
    // Registration has to come first, since it tells the pass which placeholder to create. These
    // are EXPECT checks because gtest's ASSERT macros return without a value and so cannot be used
    // in a function that returns one.
    EXPECT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
    EXPECT_TRUE(CreatePlaceholders());
    return target;
  }
  // Opens, writes in pieces and closes one entry; the close's status.
  InstallerStatus WriteEntry(VDATarget& target, const std::string& name, const std::vector<std::uint8_t>& bytes,
                             std::size_t piece, const std::string& attributes = "") {
    // The full size is announced here, before any data; writing more than this makes Write fail,
    // as the failed-write test relies on.
    RepackTargetOpenResult opened = target.Open(name, name, bytes.size(), attributes, WriteJobFlags);
    EXPECT_EQ(opened.status.GetLevel(), StatusOk) << opened.status.GetMessage();
    // The last piece is cut to what remains: 208,890 bytes in pieces of 50,000 make four full
    // writes and one of 8,890. Empty content makes no Write call at all, so the entry is just
    // opened and closed.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto size = static_cast<std::uint32_t>(std::min(piece, bytes.size() - at));
      // With offset -1 in each call the pieces follow one another in order, which is why the entry
      // reads back as the whole of the bytes.
      EXPECT_EQ(target.Write(opened.handle, bytes.data() + at, size, -1).GetLevel(), StatusOk);
    }
    return target.Close(opened.handle);
  }
  std::map<std::string, ListedEntry> List(const std::string& archive, int* exitCode = nullptr) {
    std::istringstream rows(RunCommand("'" + tool_ + "' list '" + archive + "' --long", exitCode));
    std::map<std::string, ListedEntry> entries;
    ListedEntry entry;
    std::string name;
    // The stream is switched to hexadecimal for the flags alone and back to decimal, or the next
    // row's sizes would be misread. Extraction stops at white space, so entry names in these tests
    // contain no spaces.
    while (rows >> entry.size >> entry.stored >> std::hex >> entry.flags >> std::dec >> entry.crc >> entry.md5 >>
           name) {
      // Keyed by name: two rows of the same name would leave one element, so comparing the map's
      // size with the number of entries also notices a name written twice.
      entries[name] = entry;
    }
    return entries;
  }
  // md5sum of each file `vdatool extract` writes.
  std::string ExtractedMd5(const std::string& archive, const std::string& name) {
    const std::string folder = sandbox_.Join("extracted");
    // Clears what an earlier call extracted; otherwise a file left from then could be hashed in
    // place of one the tool failed to write.
    fs::remove_all(folder);
    int exitCode = -1;
    RunCommand("'" + tool_ + "' extract '" + archive + "' '" + folder + "' '" + name + "'", &exitCode);
    EXPECT_EQ(exitCode, 0) << name;
    std::string path = name;
    // Entry names use backslashes, while the extracted file lies in real folders on the host:
    // Maps\level.txt is found at Maps/level.txt.
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return Md5(folder + "/" + path);
  }
  // An archive made by the tool at C:\Game\data.vda holding "old.txt".
  void MakeExistingArchive() {
    // The tool writes straight to the sandbox drive, past the pass, so a target made afterwards
    // meets an archive it did not create.
    fs::create_directories(sandbox_.Join("old"));
    Testing::WriteFileText(sandbox_.Join("old/old.txt"), "what the archive held before");
    int exitCode = -1;
    RunCommand("'" + tool_ + "' create '" + sandbox_.DriveC("Game/data.vda") + "' '" + sandbox_.Join("old") + "'",
               &exitCode);
    ASSERT_EQ(exitCode, 0);
  }

  std::string tool_;
};

TEST_F(VDATargetTest, EntriesReadBackWithTheToolEqualTheirSources) {
  TargetTesting::StatusLineRecorder lines;
  struct Output {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t piece;
    bool compressed;
  };
  std::vector<std::uint8_t> text;
  // Twenty thousand short, similar lines give 208,890 bytes that compress well, so a missing
  // compression flag cannot be blamed on the data.
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  // Each row pairs a name with the compression expected from its extension alone. The same text
  // appears as level.txt, compressed, and as town.kmap, stored as is, which shows that the content
  // does not decide.
  const Output outputs[] = {
      {"Maps\\level.txt", text, 50'000, true},
      {"Sounds\\theme.OGG", RandomBytes(70'000, 2), 1 << 20, false},  // the extension matches in any case
      {"readme", text, 1 << 20, true},                                // no extension
      {"Movies\\intro.bik", RandomBytes(10, 3), 1 << 20, false},
      {"Maps\\town.kmap", text, 1 << 20, false},
      {"empty.dat", {}, 1 << 20, true},
  };
  VDATarget* target = MakeRegisteredTarget();
  for (const Output& output : outputs) {
    EXPECT_EQ(WriteEntry(*target, output.name, output.bytes, output.piece).GetLevel(), StatusOk) << output.name;
  }
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("Game/data.vda")));  // only the pass's name until the commit
  ASSERT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  ASSERT_FALSE(lines.Lines().empty());
  // The status line carries only the file name, with the localized format still unexpanded.
  EXPECT_EQ(lines.Lines().back(), (std::pair<std::string, std::string>("data.vda", "{Installing%s}")));
  ASSERT_TRUE(Commit());

  const std::string archive = sandbox_.DriveC("Game/data.vda");
  // The placeholder was empty when the target opened it, so the growth counted at release is the
  // entire file.
  EXPECT_EQ(state_.Counters().GetBytesCounter(), fs::file_size(archive));  // it grew from nothing
  const auto listed = List(archive);
  for (const Output& output : outputs) {
    const std::string source = sandbox_.Join("source");
    WriteFileBytes(source, output.bytes);
    ASSERT_EQ(listed.count(output.name), 1u) << output.name;
    // The empty entry is not extracted; its listed size of 0 and its flag are still checked below.
    if (!output.bytes.empty()) {
      EXPECT_EQ(ExtractedMd5(archive, output.name), Md5(source)) << output.name;
    }
    EXPECT_EQ(listed.at(output.name).size, output.bytes.size());
    // empty.dat is expected to carry the flag although it has no bytes to shrink: the flag follows
    // from the name, not from a gain in size.
    EXPECT_EQ((listed.at(output.name).flags & TFILE_ENTRY_COMPRESSED) != 0, output.compressed) << output.name;
  }
}

// Write threads take turns at the archive's output lock. What they make together is, byte for byte, the
// archive one writer makes from the same entries in the order they got the lock.
TEST_F(VDATargetTest, WritersOnSeveralThreadsMakeTheArchiveOneWriterMakes) {
  constexpr int Writers = 4;
  constexpr int Entries = 32;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
  for (int i = 0; i < Entries; ++i) {
    // Sizes run from 1,000 bytes for entry 0 to 78,500 for entry 31, and the seed differs for
    // each, so swapped contents would show in the checksums.
    std::vector<std::uint8_t> bytes = RandomBytes(1'000 + 2'500 * i, i + 1);
    // Together with the extension chosen below, this mixes the four cases: entry 0 is compressible
    // but .ogg, 1 is random .txt, 2 is compressible .txt and 3 is random .ogg.
    if (i % 2 == 0) std::fill(bytes.begin() + bytes.size() / 2, bytes.end(), std::uint8_t{'k'});  // compresses
    entries.emplace_back((i % 3 == 0 ? "Sounds\\s" : "Maps\\m") + std::to_string(i) + (i % 3 == 0 ? ".ogg" : ".txt"),
                         std::move(bytes));
  }
  VDATarget* together = MakeRegisteredTarget();
  std::mutex orderLock;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w) {
    writers.emplace_back([&, w] {
      // Writer w takes every fourth entry from w on, so writer 1 has 1, 5, 9 and so on to 29. No
      // entry is shared and each writer has eight.
      for (int i = w; i < Entries; i += Writers) {
        // Held until the end of the loop body, across open, writes, close and the push to order.
        // Letting go earlier would let another writer's entry come between, and order would no
        // longer match the archive.
        const std::unique_lock<std::mutex> output = together->LockForOutput();
        EXPECT_TRUE(output.owns_lock());
        EXPECT_EQ(WriteEntry(*together, entries[i].first, entries[i].second, 3'000).GetLevel(), StatusOk);
        std::lock_guard<std::mutex> held(orderLock);
        order.push_back(i);
      }
    });
  }
  // The writers must be finished before the release, which destroys the target they use.
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(together->ReleaseTarget().GetLevel(), StatusOk);

  constexpr char AlonePath[] = "C:\\Game\\alone.vda";
  VDATarget* alone = VDATarget::Create(context_, AlonePath, 0, ReplaceResolution, DefaultUninstallInfo, "");
  ASSERT_EQ(alone->ConflictCheckTarget().GetLevel(), StatusOk);
  ASSERT_TRUE(CreatePlaceholders());
  // Replays the order the threads really got, not 0 to 31; the position of each entry's data
  // depends on it, and a byte comparison would fail on any other order.
  for (const int i : order) {
    EXPECT_EQ(WriteEntry(*alone, entries[i].first, entries[i].second, 3'000).GetLevel(), StatusOk);
  }
  ASSERT_EQ(alone->ReleaseTarget().GetLevel(), StatusOk);

  int exitCode = -1;
  // Nothing is committed in this test, so both archives are compared under the names the pass gave
  // them. cmp exits with 0 only when the files are identical.
  RunCommand("cmp '" + HostPathInPass(ArchivePath) + "' '" + HostPathInPass(AlonePath) + "'", &exitCode);
  EXPECT_EQ(exitCode, 0) << "the archives differ";
  const auto listed = List(HostPathInPass(ArchivePath), &exitCode);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(listed.size(), entries.size());
  const std::string expected = sandbox_.Join("expected.bin");
  for (const auto& [name, bytes] : entries) {
    WriteFileBytes(expected, bytes);
    EXPECT_EQ(ExtractedMd5(HostPathInPass(ArchivePath), name), Md5(expected)) << name;
  }
}

TEST_F(VDATargetTest, NondestructiveRunsStoreUncompressedWithCrc32Only) {
  // The noverify row expects the same entry as a run without options: it gives up reading writes
  // back, not compression or checksums.
  const struct {
    const char* option;
    bool compressed;
    bool md5;
  } cases[] = {{nullptr, true, true}, {"--nondestructive=1", false, false}, {"--noverify=1", true, true}};
  for (const auto& c : cases) {
    // Forgets the registration of the round before, so that the same path can be registered again
    // and gets a new placeholder.
    context_.manager.Clear();
    fs::remove_all(sandbox_.DriveC("Game"));
    fs::create_directories(sandbox_.DriveC("Game"));
    std::vector<const char*> options;
    if (c.option != nullptr) options.push_back(c.option);
    // Declared before the target is made and alive until the end of the round, so the option holds
    // from creation to release.
    TargetTesting::ScopedCommandLine commandLine(options);
    VDATarget* target = MakeRegisteredTarget();
    // A run of 100,000 zeros shrinks under practically any compressor, which makes stored below
    // size a reliable sign in both directions.
    const std::vector<std::uint8_t> zeros(100'000, 0);
    // Flags 0 (not the write job's): the entry gets the archive's checksums.
    RepackTargetOpenResult opened = target->Open("zeros.txt", "zeros.txt", zeros.size(), "", 0);
    ASSERT_EQ(opened.status.GetLevel(), StatusOk);
    EXPECT_EQ(target->Write(opened.handle, zeros.data(), 100'000, -1).GetLevel(), StatusOk);
    EXPECT_EQ(target->Close(opened.handle).GetLevel(), StatusOk);
    ASSERT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    const auto listed = List(HostPathInPass(ArchivePath));
    ASSERT_EQ(listed.count("zeros.txt"), 1u);
    const ListedEntry& entry = listed.at("zeros.txt");
    const char* what = c.option != nullptr ? c.option : "no option";
    EXPECT_EQ(entry.stored < zeros.size(), c.compressed) << what;
    EXPECT_NE(entry.crc, "-") << what;
    EXPECT_EQ(entry.md5 != "-", c.md5) << what;
  }
}

TEST_F(VDATargetTest, ArchiveVersionThreeGetsMd5Chunks) {
  for (const std::int32_t version : {0, 3}) {
    context_.manager.Clear();
    fs::remove_all(sandbox_.DriveC("Game"));
    fs::create_directories(sandbox_.DriveC("Game"));
    VDATarget* target = MakeRegisteredTarget(version);
    HTARCHIVE archive = nullptr;
    // Asking for the archive creates it at once, so its chunk size can be read before any entry
    // exists. The handle belongs to the target and ends with the release below.
    ASSERT_EQ(target->GetVDAArchive(&archive).GetLevel(), StatusOk);
    EXPECT_EQ(TFileGetArchiveMD5ChunkSize(archive), version == 3 ? 0x4000u : 0u);
    // 40,000 random bytes reach over more than two chunks of 16,384 bytes, so the tool's verify
    // has several chunk checksums to go through for version 3.
    EXPECT_EQ(WriteEntry(*target, "a.txt", RandomBytes(40'000, 5), 1 << 20).GetLevel(), StatusOk);
    ASSERT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    int exitCode = -1;
    RunCommand("'" + tool_ + "' verify '" + HostPathInPass(ArchivePath) + "'", &exitCode);
    EXPECT_EQ(exitCode, 0) << version;
  }
}

TEST_F(VDATargetTest, DeleteMarkersComeBeforeTheEntryOfTheirName) {
  VDATarget* target = MakeRegisteredTarget();
  const std::vector<std::uint8_t> bytes = RandomBytes(1000, 9);
  // The marker and the entry share a name, so order matters: the entry must be the one that
  // remains, and its content is compared at the end.
  EXPECT_EQ(WriteEntry(*target, "patched.txt", bytes, 1 << 20, "delete_marker/1").GetLevel(), StatusOk);
  // A marker alone: the entry opened after it is given up.
  RepackTargetOpenResult opened = target->Open("gone.txt", "gone.txt", 0, "DELETE_MARKER/yes", WriteJobFlags);
  ASSERT_EQ(opened.status.GetLevel(), StatusOk);
  // Deletes the entry just opened, which is why gone.txt must be missing from the listing.
  EXPECT_EQ(target->AbortWrite(opened.handle).GetLevel(), StatusOk);
  ASSERT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  const std::string archive = HostPathInPass(ArchivePath);
  const auto listed = List(archive);
  EXPECT_EQ(listed.count("patched.txt"), 1u);
  EXPECT_EQ(listed.count("gone.txt"), 0u);
  const std::string source = sandbox_.Join("source");
  WriteFileBytes(source, bytes);
  EXPECT_EQ(ExtractedMd5(archive, "patched.txt"), Md5(source));
}

TEST_F(VDATargetTest, AFailedWriteLeavesNoEntry) {
  VDATarget* target = MakeRegisteredTarget();
  EXPECT_EQ(WriteEntry(*target, "kept.txt", RandomBytes(100, 1), 1 << 20).GetLevel(), StatusOk);
  RepackTargetOpenResult opened = target->Open("broken.txt", "broken.txt", 10, "", WriteJobFlags);
  ASSERT_EQ(opened.status.GetLevel(), StatusOk);
  const std::vector<std::uint8_t> tooMany = RandomBytes(20, 2);  // more than announced
  // Twenty bytes go to an entry announced as ten. The target remembers this failure under the
  // handle for the Close that follows.
  const InstallerStatus failed = target->Write(opened.handle, tooMany.data(), 20, -1);
  ASSERT_EQ(failed.GetLevel(), StatusError);
  // Close aborts the entry and returns the remembered failure, not one of its own, so a caller
  // that looks only at the close still learns the cause.
  const InstallerStatus closed = target->Close(opened.handle);
  EXPECT_EQ(closed.GetMessage(), failed.GetMessage());
  EXPECT_EQ(closed.GetCode(), StatusCodeFileNotOpened);
  // A null handle closes with success, so nothing needs closing after an open that gave none.
  EXPECT_EQ(target->Close(nullptr).GetLevel(), StatusOk);
  // One broken entry does not spoil the archive: the release succeeds and kept.txt, written before
  // it, survives.
  ASSERT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  const auto listed = List(HostPathInPass(ArchivePath));
  EXPECT_EQ(listed.count("kept.txt"), 1u);
  EXPECT_EQ(listed.count("broken.txt"), 0u);
}

TEST_F(VDATargetTest, AFailedOrCancelledRunLeavesAnExistingArchiveAsItWas) {
  for (const bool cancel : {false, true}) {
    MakeExistingArchive();
    const std::string archive = sandbox_.DriveC("Game/data.vda");
    const auto before = List(archive);
    const std::string contentBefore = ExtractedMd5(archive, "old.txt");
    // The checksum of the whole file is stricter than the listing: it would also change if data of
    // the new entries stayed behind the old tables.
    const std::string fileBefore = Md5(archive);
    // Not registered: the pass writes the archive where it is.
    VDATarget* target = MakeTarget();
    EXPECT_EQ(WriteEntry(*target, "new.txt", RandomBytes(50'000, 4), 1 << 20).GetLevel(), StatusOk);
    // Replaces the entry the archive already had, so the test covers lost old content as well as
    // added entries.
    EXPECT_EQ(WriteEntry(*target, "old.txt", RandomBytes(5, 4), 1 << 20).GetLevel(), StatusOk);
    context_.run.cancelRequested = cancel;
    // The failed round gets its error from the wait for queued jobs, while both entries themselves
    // were written successfully.
    context_.run.waitStatus = cancel ? InstallerStatus() : ErrorStatus("a job failed");
    const InstallerStatus released = target->ReleaseTarget();
    // A cancel is not an error of the release, yet the archive is left alone just as after a
    // failure.
    EXPECT_EQ(released.GetLevel(), cancel ? StatusOk : StatusError);
    // The context serves both rounds and its count is never reset: 1 after the failed round, 2
    // after the cancelled one.
    EXPECT_EQ(context_.run.waitCount, cancel ? 2 : 1);  // the release waited for the jobs first
    int exitCode = -1;
    const auto after = List(archive, &exitCode);
    EXPECT_EQ(exitCode, 0) << cancel;
    EXPECT_EQ(after.size(), before.size()) << cancel;
    EXPECT_EQ(after.count("new.txt"), 0u);
    EXPECT_EQ(ExtractedMd5(archive, "old.txt"), contentBefore) << cancel;
    EXPECT_EQ(Md5(archive), fileBefore) << cancel;
    EXPECT_FALSE(fs::exists(archive + ".writeCacheBackup")) << cancel;
    // Growth is counted only for an archive that was finished, so neither round adds anything.
    EXPECT_EQ(state_.Counters().GetBytesCounter(), 0u);
    fs::remove(archive);
  }
}

TEST_F(VDATargetTest, OpenFailuresSayWhyTheArchiveCouldNotBeHad) {
  struct Case {
    const char* what;
    bool placeholder;
    const char* contents;  // of the placeholder
    // The tail of the message names the layer that failed: TFile when the file exists but is no
    // archive, IOUnit when there is no file to open.
    const char* method;
  } cases[] = {
      {"not an archive", true, "these bytes are no archive of ours", "(VDATarget::Open/TFile)"},
      {"no placeholder", false, nullptr, "(VDATarget::Open/IOUnit)"},
  };
  for (const Case& c : cases) {
    context_.manager.Clear();
    fs::remove_all(sandbox_.DriveC("Game"));
    fs::create_directories(sandbox_.DriveC("Game"));
    VDATarget* target = c.placeholder ? MakeRegisteredTarget() : MakeTarget();
    // Overwrites the empty placeholder after the pass has made it; an empty file would be taken as
    // an archive still to be created.
    if (c.contents != nullptr) Testing::WriteFileText(HostPathInPass(ArchivePath), c.contents);
    const RepackTargetOpenResult opened = target->Open("a.txt", "a.txt", 1, "", WriteJobFlags);
    EXPECT_EQ(opened.status.GetLevel(), StatusError) << c.what;
    EXPECT_EQ(opened.handle, nullptr);
    // The archive's own failure, not a failed entry creation on no archive.
    EXPECT_NE(opened.status.GetMessage().find(c.method), std::string::npos) << opened.status.GetMessage();
    EXPECT_EQ(opened.status.GetCode(), StatusCodeFileNotOpened);
    // rfind with start 0 can match only at the very beginning, so this checks that the detail
    // starts with "error ".
    EXPECT_EQ(std::string(opened.status.GetDetail().text.c_str()).rfind("error ", 0), 0u) << c.what;
    // Releasing a target that never got its archive open succeeds, since there is nothing to flush
    // or close.
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    EXPECT_EQ(fs::exists(sandbox_.DriveC("Game/data.vda")), false) << c.what;  // nothing made in its place
  }
}

TEST_F(VDATargetTest, EntriesTheFormatCannotHoldAndHostileNamesAreRefusedBeforeAnythingIsWritten) {
  VDATarget* target = MakeRegisteredTarget();
  struct Case {
    const char* name;
    std::uint64_t size;
  } cases[] = {{"big.dat", std::uint64_t{1} << 32},
               {"..\\evil.txt", 1},
               {"C:\\evil.txt", 1},
               {"/evil.txt", 1},
               {"Data/../../evil.txt", 1}};
  for (const Case& c : cases) {
    const RepackTargetOpenResult opened = target->Open(c.name, c.name, c.size, "", WriteJobFlags);
    EXPECT_EQ(opened.status.GetLevel(), StatusError) << c.name;
    EXPECT_EQ(opened.handle, nullptr);
  }
  HTFILE* compressor = nullptr;
  EXPECT_EQ(target->DoVDACopy(*std::make_unique<VDAFile>(), "..\\evil.txt").GetLevel(), StatusError);
  ASSERT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  EXPECT_EQ(compressor, nullptr);
  // The placeholder still has 0 bytes: the refusals come before the archive is opened, so not even
  // an empty archive's header was written.
  EXPECT_EQ(fs::file_size(HostPathInPass(ArchivePath)), 0u);  // the archive was not even made
}

TEST_F(VDATargetTest, StoredEntriesAreCopiedFromASourceArchive) {
  MakeExistingArchive();
  // Moves the tool's archive out of the way, leaving data.vda free for the archive the pass
  // creates.
  fs::rename(sandbox_.DriveC("Game/data.vda"), sandbox_.DriveC("source.vda"));
  HTARCHIVE sourceArchive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(sandbox_.DriveC("source.vda").c_str(), 0, 0, &sourceArchive));
  VDAFile source;
  ASSERT_FALSE(source.OpenByName("old.txt", sourceArchive).IsError());
  VDATarget* target = MakeRegisteredTarget();
  EXPECT_EQ(target->DoVDACopy(source, "Copies\\old.txt").GetLevel(), StatusOk);
  // The source entry must stay open through the copy, and is closed before the archive that holds
  // it.
  EXPECT_FALSE(source.Close().IsError());
  ASSERT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  EXPECT_TRUE(TFileCloseArchive(sourceArchive));
  const std::string archive = HostPathInPass(ArchivePath);
  Testing::WriteFileText(sandbox_.Join("expected"), "what the archive held before");
  EXPECT_EQ(ExtractedMd5(archive, "Copies\\old.txt"), Md5(sandbox_.Join("expected")));
}

// Writes are read back and compared unless noverify or nondestructive is given: a disk that returns
// other bytes than it was given fails the release, which then leaves the archive's tables unwritten.
TEST_F(VDATargetTest, VerifiedWritesCatchADiskThatReturnsOtherBytes) {
  for (const char* option : {"", "--noverify=1"}) {
    context_.manager.Clear();
    fs::remove_all(sandbox_.DriveC("Game"));
    fs::create_directories(sandbox_.DriveC("Game"));
    std::vector<const char*> options;
    if (*option != '\0') options.push_back(option);
    TargetTesting::ScopedCommandLine commandLine(options);
    Testing::ScopedFileSystemStack stack;
    // The layer is in place before the target exists, so the archive's reads and writes pass
    // through it; it leaves the stack only after the release.
    Testing::FaultFileLayer faults(stack);
    VDATarget* target = MakeRegisteredTarget();
    EXPECT_EQ(WriteEntry(*target, "a.bin", RandomBytes(300'000, 6), 1 << 20).GetLevel(), StatusOk);
    // Set only after the entry was written and closed with success, so the fault is met by the
    // release and must show in its status.
    faults.CorruptNthRead(1, 100);
    const InstallerStatus released = target->ReleaseTarget();
    if (*option == '\0') {
      EXPECT_EQ(released.GetLevel(), StatusError);
      // The message holds unexpanded localized keys around the archive path and its drive.
      EXPECT_EQ(released.GetMessage(), "<ErrorVerifyingC:\\Game\\data.vdaonDiskC:\\> <ContactTechSupport>");
    } else {
      // With noverify the same fault is set but nothing compares the data, so the release reports
      // success.
      EXPECT_EQ(released.GetLevel(), StatusOk) << released.GetMessage();
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
