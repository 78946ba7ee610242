/*
 * Runs the streaming target against real archives built by the archive tool. The fixture makes a
 * complete server archive and a local container with the same tables but zeroed entry data, and
 * the tests write the missing bytes back through the target. They then check the file on disk, the
 * ranges marked for a new download, the conflict manager's paths and the manifest. Targets are raw
 * pointers that free themselves in ReleaseTarget, so a test must not use one after that call.
 */
#include "Installer/Source/Engine/Repack/Target/StreamingVDATarget.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackTargetTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/Test/StreamedContainerTestSupport.h"
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/storage/Test/TestStorage.h"
#include "Source/System/File/CanonicalPath.h"
#include "Tests/Support/FaultFileLayer.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;
using TargetTesting::StoredEntry;
using TargetTesting::StoredName;
using Testing::ReadFileBytes;
using Testing::RunCommand;

constexpr char ContainerPath[] = "C:\\Game\\data.vda";
// What follows the archive's bytes in a prepared container (the partial file's bitmap and trailer).
const std::vector<std::uint8_t> ContainerTail(40, 0xA5);

// Holds the source files, the stored bytes read back from the server archive and the install
// conditions. MakeContainer must run before WriteEntry or any lookup in `stored_`, which is empty
// until then.
class StreamingVDATargetTest : public TargetTesting::TargetTest {
 protected:
  // The servers' archive, made with `options`, and the local container: the same bytes with the
  // stored bytes of every entry zeroed, followed by ContainerTail.
  void MakeContainer(const std::string& options = "") {
    // A test may build several containers with different options, so the results of the previous
    // build are removed first.
    fs::remove_all(sandbox_.Join("source"));
    fs::remove(sandbox_.Join("server.vda"));
    TargetTesting::MakeToolArchive(sandbox_.Join("source"), sandbox_.Join("server.vda"), sources_, options);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : sources_) names.push_back(StoredName(name));
    stored_ = TargetTesting::ReadStoredEntries(sandbox_.Join("server.vda"), names);
    // A lower count would mean that an entry was not read back, and the tests would then leave it
    // zeroed without noticing.
    ASSERT_EQ(stored_.size(), sources_.size());
    std::vector<std::uint8_t> container = ReadFileBytes(sandbox_.Join("server.vda"));
    container.insert(container.end(), ContainerTail.begin(), ContainerTail.end());
    Testing::WriteFileBytes(Container(), container);
    // Only the entry data is zeroed. The tables stay intact, so the target can still find each
    // entry's range while verification of the container fails.
    TargetTesting::ZeroRanges(Container(), stored_);
  }
  std::string Container() const { return sandbox_.DriveC("Game/data.vda"); }
  StreamingVDATarget* MakeTarget() {
    return StreamingVDATarget::Create(context_, ContainerPath, ReplaceResolution, DefaultUninstallInfo, conditions_);
  }
  int Verify() {
    int exitCode = -1;
    RunCommand("'" + Testing::BuiltProgram("vdatool") + "' verify '" + Container() + "' 2>&1", &exitCode);
    return exitCode;
  }
  // Writes the entry's stored bytes through the target in pieces of `piece` bytes, each at its offset
  // (or at -1, for the target to place).
  InstallerStatus WriteEntry(StreamingVDATarget& target, const std::string& name, std::size_t piece,
                             HTFILE** handle = nullptr, bool placedByTarget = false) {
    // `name` must be a stored name as produced by StoredName; at() throws for any other.
    const StoredEntry& entry = stored_.at(name);
    RepackTargetOpenResult opened = target.Open(name, name, entry.bytes.size(), "", 1024);
    EXPECT_EQ(opened.status.GetLevel(), StatusOk) << opened.status.GetMessage();
    if (handle != nullptr) *handle = opened.handle;
    // The last piece may be shorter: an entry of 10000 bytes with pieces of 7001 is written as
    // 7001 bytes at its start and 2999 bytes at start + 7001.
    for (std::size_t at = 0; at < entry.bytes.size(); at += piece) {
      const auto size = static_cast<std::uint32_t>(std::min(piece, entry.bytes.size() - at));
      const std::int64_t offset = placedByTarget ? -1 : static_cast<std::int64_t>(entry.range.offset + at);
      EXPECT_EQ(target.Write(opened.handle, entry.bytes.data() + at, size, offset).GetLevel(), StatusOk);
    }
    return target.Close(opened.handle);
  }

  const std::map<std::string, std::vector<std::uint8_t>> sources_ = TargetTesting::ContainerSources();
  // Keyed by the name inside the archive, whereas `sources_` is keyed by the source file's
  // relative path.
  std::map<std::string, StoredEntry> stored_;
  Conditions conditions_;
};

TEST_F(StreamingVDATargetTest, StoredBytesWrittenAtTheirOffsetsMakeTheContainerWhole) {
  // The second case uses MD5 chunks, so the stored bytes to be written include digests. The third
  // leaves every offset to the target and must give the same file.
  const struct {
    const char* options;
    bool placedByTarget;  // written without offsets (-1)
  } cases[] = {{"", false}, {"--md5-chunk-size 4096", false}, {"", true}};
  for (const auto& [options, placedByTarget] : cases) {
    SCOPED_TRACE(std::string(options) + (placedByTarget ? " placed by the target" : ""));
    MakeContainer(options);
    ASSERT_NE(Verify(), 0);  // the zeroed entries do not check out
    StreamingVDATarget* target = MakeTarget();
    EXPECT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
    HTFILE* first = nullptr;
    for (const auto& [name, entry] : stored_) {
      HTFILE* handle = nullptr;
      // Pieces of a size that is no divisor of a sector, as the copy job writes them.
      EXPECT_EQ(WriteEntry(*target, name, 7001, &handle, placedByTarget).GetLevel(), StatusOk) << name;
      if (first == nullptr) first = handle;
      EXPECT_EQ(handle, first);  // one handle for every output
    }
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    EXPECT_EQ(state_.Counters().GetBytesCounter(), 0u);  // the opening operation counts the file

    // Verification reads the file after the release, when the target has closed its archive.
    EXPECT_EQ(Verify(), 0);
    const std::vector<std::uint8_t> container = ReadFileBytes(Container());
    // Closing the archive must neither cut off nor overwrite what follows its bytes, so both the
    // total size and the tail are compared.
    ASSERT_EQ(container.size(), fs::file_size(sandbox_.Join("server.vda")) + ContainerTail.size());
    EXPECT_TRUE(std::equal(ContainerTail.begin(), ContainerTail.end(), container.end() - ContainerTail.size()));
    // Extracting and comparing with the sources shows that the right bytes landed in the right
    // entries, beyond the archive's own checks.
    const std::string extracted = sandbox_.Join("extracted");
    fs::remove_all(extracted);
    int exitCode = -1;
    RunCommand("'" + Testing::BuiltProgram("vdatool") + "' extract '" + Container() + "' '" + extracted + "'",
               &exitCode);
    ASSERT_EQ(exitCode, 0);
    for (const auto& [name, bytes] : sources_) {
      RunCommand("cmp '" + sandbox_.Join("source/" + name) + "' '" + extracted + "/" + name + "'", &exitCode);
      EXPECT_EQ(exitCode, 0) << name;
    }
  }
}

// Makes one bad write per case and follows it to the end: the write is refused, Close fails, the
// entry's whole range is marked missing and the file on disk keeps only what was accepted earlier.
TEST_F(StreamingVDATargetTest, WritesOutsideTheEntryAreRefusedAndTheEntryIsFetchedAgain) {
  MakeContainer();
  const std::string name = StoredName("maps/level.txt");
  const StoredEntry entry = stored_.at(name);  // the same in every container made below
  const auto start = static_cast<std::int64_t>(entry.range.offset);
  const auto size = static_cast<std::uint32_t>(entry.range.size);
  // The limits are tested one step off. For an entry at 1000 of size 300, the cases include a
  // start at 999, a length of 301 and a start at 1300, the first byte past the end. With 100 bytes
  // already written only 1100 is right, so 1000 repeats a piece and 1200 leaves a gap.
  const struct {
    const char* what;
    std::int64_t offset;
    std::uint32_t size;
    bool firstPieceBefore;  // a correct first piece of 100 bytes is written first
  } cases[] = {
      {"starts before the entry", start - 1, 100, false},
      {"ends after the entry", start, size + 1, false},
      {"starts after the entry", start + size, 1, false},
      {"no offset, over the entry's end", -1, size + 1, false},
      {"a second piece at the first piece's offset", start, 100, true},
      {"a piece that skips bytes", start + 200, 100, true},
      {"a second piece over the entry's end", start + 100, size, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeContainer();
    // Taken before any write, this copy is the base for the expected content.
    const std::vector<std::uint8_t> before = ReadFileBytes(Container());
    // The container is a streamed file: the refused output's range must be fetched again.
    Testing::ScopedFileSystemStack stack;
    Storage::Testing::TestStreamingStorage storage;
    Storage::Testing::TestPartialFile* partial =
        storage.AddFile(ContainerPath, ReadFileBytes(sandbox_.Join("server.vda")), 4096);
    stack.Push(Storage::Testing::TestStreamingLayer);
    StreamingVDATarget* target = MakeTarget();
    RepackTargetOpenResult opened = target->Open(name, name, entry.bytes.size(), "", 1024);
    ASSERT_EQ(opened.status.GetLevel(), StatusOk);
    // A correct first piece stays on disk although its output fails later, so it is added to the
    // expected bytes.
    std::vector<std::uint8_t> expected = before;
    if (c.firstPieceBefore) {
      EXPECT_EQ(target->Write(opened.handle, entry.bytes.data(), 100, start).GetLevel(), StatusOk);
      std::copy(entry.bytes.begin(), entry.bytes.begin() + 100, expected.begin() + start);
    }
    // The filler differs from the zeroed entry data, so a refused piece that reached the file
    // would show up in the final comparison.
    const std::vector<std::uint8_t> piece(c.size, 0x5A);
    InstallerStatus written = target->Write(opened.handle, piece.data(), c.size, c.offset);
    EXPECT_EQ(written.GetLevel(), StatusError);
    EXPECT_EQ(written.GetDetail().code, StatusCodeFileNotOpened);
    EXPECT_EQ(target->Close(opened.handle).GetLevel(), StatusError);
    // Exactly one range is expected, and it covers the full entry even where the first 100 bytes
    // were written correctly.
    EXPECT_EQ(partial->MarkedRanges(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{entry.range.offset, entry.range.size}}));
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    EXPECT_TRUE(ReadFileBytes(Container()) == expected);  // nothing of the refused piece arrived
  }
}

// Covers both ways to write without a valid output: Open fails for an unknown name and gives no
// handle, and a handle taken from the archive itself does not help either.
TEST_F(StreamingVDATargetTest, OutputsTheContainerLacksAreRefusedAtOpen) {
  MakeContainer();
  StreamingVDATarget* target = MakeTarget();
  RepackTargetOpenResult opened = target->Open("maps\\other.txt", "maps\\other.txt", 10, "", 1024);
  EXPECT_EQ(opened.status.GetLevel(), StatusError);
  EXPECT_EQ(opened.handle, nullptr);
  // Without an open output every write is refused, also through the archive's own handle.
  HTARCHIVE archive = nullptr;
  ASSERT_EQ(target->GetVDAArchive(&archive).GetLevel(), StatusOk);
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileGetArchiveIOUnit(archive, &file));
  const std::uint8_t byte = 1;
  // The offset is the start of a real entry, so the refusal comes from the missing Open and not
  // from the position.
  EXPECT_EQ(target->Write(file, &byte, 1, static_cast<std::int64_t>(stored_.begin()->second.range.offset)).GetLevel(),
            StatusError);
  // This handle was obtained by the test, so the test closes it; the target closes its own on
  // release.
  EXPECT_TRUE(TFileCloseFile(file));
  EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
}

TEST_F(StreamingVDATargetTest, CompressionFollowsTheContainersEntries) {
  MakeContainer();
  StreamingVDATarget* target = MakeTarget();
  for (const auto& [name, bytes] : sources_) {
    HTARCHIVE archive = nullptr;
    ASSERT_EQ(target->GetVDAArchive(&archive).GetLevel(), StatusOk);
    HTFILE* entry = nullptr;
    ASSERT_EQ(TFileOpenFileEx(archive, StoredName(name).c_str(), nullptr, TFILE_FILE_RAW, &entry), 1);
    const bool compressed = TFileIsCompressed(entry);
    EXPECT_TRUE(TFileCloseFile(entry));
    // Each entry is tried with the compression flag both absent and present, so the flag must be
    // added in some cases and removed in others. The result may depend only on the entry.
    for (const std::uint32_t given : {std::uint32_t{TFILE_CREATE_FILE_REPLACE},
                                      std::uint32_t{TFILE_ENTRY_COMPRESSED} | TFILE_CREATE_FILE_REPLACE}) {
      EXPECT_EQ((target->AdjustFileFlags(StoredName(name), given) & TFILE_ENTRY_COMPRESSED) != 0, compressed) << name;
    }
  }
  // A name that the archive lacks gives nothing to follow, so the flags return unchanged.
  EXPECT_EQ(target->AdjustFileFlags("not\\there.txt", 0x201), 0x201u);
  EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
}

TEST_F(StreamingVDATargetTest, AnExistingContainerIsUsedInPlaceUnlessUpgrading) {
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade);
    // A registration left from the previous round would change the path and hide the difference
    // between the two modes.
    context_.manager.Clear();
    MakeContainer();
    conditions_.Set("UpgradeInstall", upgrade);
    StreamingVDATarget* target = MakeTarget();
    EXPECT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
    // Registration shows in the path for the pass: it differs from the container's path once the
    // file is registered. The comparison must therefore be true for an upgrade and false
    // otherwise.
    EXPECT_EQ(context_.manager.GetPathInPass(context_.pass, ContainerPath) != ContainerPath, upgrade);
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
  }
  // A missing container is registered.
  context_.manager.Clear();
  fs::remove(Container());
  StreamingVDATarget* target = MakeTarget();
  EXPECT_EQ(target->ConflictCheckTarget().GetLevel(), StatusOk);
  EXPECT_NE(context_.manager.GetPathInPass(context_.pass, ContainerPath), ContainerPath);
  EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
}

TEST_F(StreamingVDATargetTest, TheManifestEntryLivesUntilTheRelease) {
  MakeContainer();
  // The manifest is searched by canonical path, the same form under which RegisterWithStreaming
  // stores the entry.
  const std::string key = File::GetCanonicalPath(ContainerPath);
  Streaming::Manifests::FileItem item;
  item.key = "data.vda";
  item.name = "data-remote.vda";
  item.size = 1234;
  // Released without the archive ever opened, and released after writing: both unregister.
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write);
    StreamingVDATarget* target = MakeTarget();
    target->RegisterWithStreaming(ContainerPath, item);
    const auto registered = Streaming::ManifestInfo::Instance().FindFileItem(key);
    ASSERT_TRUE(registered.has_value());
    // The key and the local path are replaced with the container's own, while the name and the
    // size are taken over from `item`.
    EXPECT_EQ(registered->key, ContainerPath);
    EXPECT_EQ(registered->localPath, File::MakeAbsolutePathString(ContainerPath));
    EXPECT_EQ(registered->name, "data-remote.vda");  // the servers' name stays
    EXPECT_EQ(registered->size, 1234);
    if (write) {
      // Pieces of up to 1 MiB (1 << 20 bytes) are used here, so an entry no larger than that goes
      // in with a single write.
      EXPECT_EQ(WriteEntry(*target, stored_.begin()->first, 1 << 20).GetLevel(), StatusOk);
    }
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), StatusOk);
    // The manifest is a shared instance, so an entry left behind would outlast the target and
    // still be found by the next round.
    EXPECT_FALSE(Streaming::ManifestInfo::Instance().FindFileItem(key).has_value());
  }
}

}  // namespace
}  // namespace Kestrune::Installer
