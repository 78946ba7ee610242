/*
 * Checks that a file stored as binary patches over several archives reads back as its newest
 * version, and that the writer can store such a patch. The fixture builds successive versions of
 * one file, the patches between them and an archive per level, then opens the archives with the
 * level as priority so that a lookup by name finds the highest one. Most tests then open the file
 * and compare what they read with the expected version. Archives stay open until the fixture
 * closes them, so a leftover one could answer the next lookup of the same name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "Source/Packages/storage/Test/TestStorage.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/Repair/internal/DeltaFiles.h"
#include "Source/Packages/vardo/Repair/DeltaWrite.h"
#include "Source/Packages/vardo/Repair/Test/RepairTestArchives.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo::Testing {
namespace {

using namespace Kestrune::Testing;

// The same name is used at every level, so the archive priorities alone decide which version an
// open by name returns.
constexpr const char* FileName = "data\\f.bin";

// Searches the recorded errors for a substring. The whole chain is walked because the detailed
// message may lie beneath more general ones, such as the "error and close" record that a failed
// delta open adds. Records without a message are skipped.
bool ChainMentions(const char* text) {
  for (auto* record = Kestrune::Debug::GetErrorChain(); record != nullptr; record = record->next) {
    if (record->message != nullptr && std::strstr(record->message, text) != nullptr) return true;
  }
  return false;
}

// Version i + 1 of the file is version i with some bytes changed, some cut out and some added.
std::vector<std::vector<std::uint8_t>> MakeVersions(int count) {
  // Version 0 is in the list from the start, so a count of 1 returns it alone and n patches need a
  // count of n + 1.
  std::vector<std::vector<std::uint8_t>> versions{RandomBytes(30000, 11)};
  for (int i = 1; i < count; ++i) {
    std::vector<std::uint8_t> next = versions.back();
    // The XOR value is never zero, so each visited byte really changes. For i = 1 these are the
    // ten bytes at 1000, 4001 and so on up to 28009, each XORed with 0x41.
    for (std::size_t at = 1000 * i; at < next.size(); at += 3001) next[at] ^= static_cast<std::uint8_t>(0x40 + i);
    // Cutting and adding different amounts gives each version its own size, so a size check can
    // tell levels apart: 30000 bytes, then 30000 - 200 + 800 = 30600, then 30600 - 400 + 900 =
    // 31100.
    next.erase(next.begin() + 5000, next.begin() + 5000 + 200 * i);
    std::vector<std::uint8_t> added = RandomBytes(700 + 100 * i, 20 + i);
    next.insert(next.begin() + 12000, added.begin(), added.end());
    versions.push_back(next);
  }
  return versions;
}

// A chain: "base.vda" holds version 0, "patch<i>.vda" (priority i) a delta from version i - 1 to i.
struct DeltaChain {
  // Declared first and so destroyed last: the destructor body closes the archives before the
  // folder that holds their files goes away.
  TemporaryFolder folder;
  std::vector<std::vector<std::uint8_t>> versions;
  std::vector<std::vector<std::uint8_t>> patches;  // patches[i]: version i to i + 1
  std::vector<HTARCHIVE> archives;

  // A chain of n levels needs n + 1 versions, which keeps versions[i + 1] valid for the last
  // patch.
  explicit DeltaChain(int levels) : versions(MakeVersions(levels + 1)) {
    for (int i = 0; i < levels; ++i) patches.push_back(MakeBsdiffPatch(folder.Path(), versions[i], versions[i + 1]));
  }
  ~DeltaChain() {
    for (HTARCHIVE archive : archives) {
      EXPECT_TRUE(TFileCloseArchive(archive));
    }
  }

  static std::vector<std::uint8_t> ArchiveOf(const FixtureFile& file) {
    TestArchiveOptions options;
    options.attributes = true;
    return BuildFixtureArchive({file}, options);
  }
  std::string BasePath() const { return folder.Join("base.vda"); }
  std::string LevelPath(int level) const { return folder.Join("patch" + std::to_string(level) + ".vda"); }
  // The entry describes the result, not the patch: its size and MD5 are those of the patched
  // version, while `stored` holds the metadata block and the patch. Opening a delta takes its
  // target size from this entry.
  FixtureFile DeltaEntry(int level, std::vector<std::uint8_t> stored) const {
    return {FileName, std::move(stored), versions[level].size(), BlockFlagDelta, MD5Of(versions[level])};
  }
  // Writes the archives of levels `first` to `last` (level 0 is the base).
  void WriteArchives(int first, int last) {
    // Both ends are included, so (0, 0) writes just the base. Level 2 stores patches[1], which
    // leads from version 1 to version 2.
    for (int level = first; level <= last; ++level) {
      if (level == 0) {
        WriteFileBytes(BasePath(), ArchiveOf({FileName, versions[0], 0, 0, MD5Of(versions[0])}));
      } else {
        WriteFileBytes(LevelPath(level), ArchiveOf(DeltaEntry(level, DeltaStoredData(patches[level - 1]))));
      }
    }
  }
  // The handle is kept only after a successful open, so the destructor never closes a null one. A
  // failed ASSERT leaves this function but not the test that called it.
  void Open(const std::string& path, std::int32_t priority, std::uint32_t flags = 0) {
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), priority, flags, &archive)) << path;
    archives.push_back(archive);
  }
  void OpenLevels(int first, int last) {
    for (int level = first; level <= last; ++level) Open(level == 0 ? BasePath() : LevelPath(level), level);
  }
};

// Returns the bytes actually delivered, which may be fewer than `count`, and an empty vector when
// the read fails. Callers use the empty result as the sign of failure.
std::vector<std::uint8_t> ReadAt(HTFILE* file, std::int32_t offset, std::uint32_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t read = 0;
  TFileSetFilePointer(file, offset, nullptr, 0);
  if (!TFileReadFile(file, bytes.data(), count, &read)) return {};
  bytes.resize(read);
  return bytes;
}

// Only the end is clamped to the size; `offset` itself must not lie past the end.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t count) {
  return {bytes.begin() + offset, bytes.begin() + std::min(bytes.size(), offset + count)};
}

TEST(DeltaFiles, ChainsReadAsThePatchedFile) {
  for (int levels : {1, 2, 3}) {
    SCOPED_TRACE(levels);
    DeltaChain chain(levels);
    chain.WriteArchives(0, levels);
    chain.OpenLevels(0, levels);
    const std::vector<std::uint8_t>& expected = chain.versions[levels];

    HTFILE* file = nullptr;
    ASSERT_EQ(TFileOpenFile(nullptr, FileName, 0, &file), 1);
    // Asked before any read, while the metadata is still unread, so the size comes from the
    // archive entry and is already that of the patched file.
    EXPECT_EQ(TFileGetFileSize(file), expected.size());
    EXPECT_EQ(ReadAt(file, 0, static_cast<std::uint32_t>(expected.size())), expected);
    EXPECT_TRUE(TFileCloseFile(file));

    // Partial reads build the whole result once and serve every later read from it.
    ASSERT_EQ(TFileOpenFile(nullptr, FileName, 0, &file), 1);
    // This first read swaps the unit from the metadata stack to the delta stack, which creates the
    // `delta` object checked next. Closing the file above deleted the earlier one, so nothing is
    // left over from the first read.
    EXPECT_EQ(ReadAt(file, 15000, 10), Slice(expected, 15000, 10));
    ASSERT_NE(file->Unit()->delta, nullptr);
    const std::uint8_t* applied = file->Unit()->delta->applied.get();
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(ReadAt(file, 100, 5000), Slice(expected, 100, 5000));
    // An unchanged pointer shows that the second read used the same buffer instead of patching
    // again.
    EXPECT_EQ(file->Unit()->delta->applied.get(), applied);
    // A read reaching past the end delivers up to the end.
    EXPECT_EQ(ReadAt(file, static_cast<std::int32_t>(expected.size()) - 10, 100),
              Slice(expected, expected.size() - 10, 10));
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_SHORT_READ);
    EXPECT_TRUE(TFileCloseFile(file));
  }
}

TEST(DeltaFiles, RawDeltaArchiveReadsThePatch) {
  DeltaChain chain(1);
  chain.WriteArchives(0, 1);
  chain.Open(chain.BasePath(), 0);
  // With this flag the metadata is read during the open itself, so the size asked for below is
  // already the patch's. The source file is not opened and no patching takes place.
  chain.Open(chain.LevelPath(1), 1, TFILE_OPEN_RAW_DELTAS);
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(nullptr, FileName, 0, &file), 1);
  EXPECT_EQ(TFileGetFileSize(file), chain.patches[0].size());
  EXPECT_EQ(ReadAt(file, 0, static_cast<std::uint32_t>(chain.patches[0].size())), chain.patches[0]);
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(DeltaFiles, BrokenDeltasFailTheirRead) {
  // `error` is compared only when it is not 0; otherwise the message text alone identifies the
  // failure.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>& stored)> damage;
    bool withBase;
    const char* text;
    std::int32_t error;
  };
  // The damage hits the stored bytes while the entry keeps its correct size and MD5. Setting byte
  // 4 turns the metadata flags into 0x80000001, which the message prints as the signed number
  // -2147483647. Bytes 8 to 11 hold the patch size. The flipped bit lies 60 bytes into the patch,
  // so the metadata still passes and the failure comes later, while patching.
  const Case cases[] = {
      {"source in no lower archive", [](std::vector<std::uint8_t>&) {}, false,
       "System_Vardo::DeltaData::OpenSrcFile - fail to open", 0},
      {"metadata flags", [](std::vector<std::uint8_t>& stored) { stored[4] = 1; }, true,
       "System_Vardo::ReadAndInitializeMetadata - meta corrupted 0 -2147483647", TFILE_ERROR_DELTA_CHAIN},
      {"patch bytes", [](std::vector<std::uint8_t>& stored) { stored[DeltaMetadataSize + 60] ^= 1; }, true,
       "System_Vardo::DeltaData::PatchLevel - Read delta error", 0},
      {"zero delta size", [](std::vector<std::uint8_t>& stored) { std::memset(stored.data() + 8, 0, 4); }, true,
       "m_deltaSize is 0", 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    DeltaChain chain(1);
    std::vector<std::uint8_t> stored = DeltaStoredData(chain.patches[0]);
    test.damage(stored);
    WriteFileBytes(chain.LevelPath(1), DeltaChain::ArchiveOf(chain.DeltaEntry(1, stored)));
    if (test.withBase) {
      chain.WriteArchives(0, 0);
      chain.Open(chain.BasePath(), 0);
    }
    chain.Open(chain.LevelPath(1), 1);
    // Cleared for each case, so a message left by an earlier one cannot satisfy the check below.
    Kestrune::Debug::SetErrorChain(nullptr);
    HTFILE* file = nullptr;
    // The open succeeds even for a broken delta, because its metadata is read only on the first
    // read.
    ASSERT_EQ(TFileOpenFile(nullptr, FileName, 0, &file), 1);
    EXPECT_TRUE(ReadAt(file, 0, 100).empty());
    EXPECT_TRUE(ChainMentions(test.text));
    if (test.error != 0) {
      EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), test.error);
    }
    // The outcome depends on where the delta broke: bad metadata flags leave the unit on its
    // metadata stack, while a failed delta open moves it to the stack that fails everything.
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "a broken delta may fail its close too");
  }
}

// A new archive holding a delta of version 0 to 1, made with the archive writer.
struct WrittenDelta {
  DeltaChain chain{1};
  std::string path = chain.folder.Join("written.vda");
  // Not part of chain.archives, so the fixture's destructor does not close it. A test must do so
  // itself or call CloseAndOpenAboveBase.
  HTARCHIVE archive = nullptr;

  WrittenDelta() {
    HTFILE* unit = nullptr;
    EXPECT_TRUE(TFileCreateDiskFile(path.c_str(), TFILE_CREATE_REPLACE, 0, 0, &unit));
    EXPECT_TRUE(TFileCreateArchiveOnIOUnit(*unit, path.c_str(), 5, 0, &archive, nullptr));
    // Only this handle is closed; the archive stays usable, and the tests go on to create files in
    // it.
    EXPECT_TRUE(TFileCloseFile(unit));
  }
  const std::vector<std::uint8_t>& Patch() const { return chain.patches[0]; }
  // Closes the new archive (writing it), then opens it above the base.
  void CloseAndOpenAboveBase() {
    ASSERT_TRUE(TFileCloseArchive(archive));
    chain.WriteArchives(0, 0);
    chain.OpenLevels(0, 0);
    // Priority 1 puts the written delta above the base at 0, so a lookup by name finds the delta
    // and the base serves as its source.
    chain.Open(path, 1);
  }
};

TEST(DeltaFiles, StoredPatchReadsAsThePatchedFile) {
  WrittenDelta written;
  HTFILE* file = nullptr;
  // The size announced here is the patch's, not the result's, since the first write reserves room
  // from it. Closing the delta replaces it in the entry with the target size from the patch
  // header.
  ASSERT_TRUE(TFileCreateFile(written.archive, FileName, written.Patch().size(), DeltaCreationFlags, &file));
  std::string error;
  ASSERT_TRUE(StoreDeltaPatch(file, written.Patch().data(), static_cast<std::uint32_t>(written.Patch().size()), &error))
      << error;
  written.CloseAndOpenAboveBase();
  ASSERT_EQ(TFileOpenFile(nullptr, FileName, 0, &file), 1);
  const std::vector<std::uint8_t>& expected = written.chain.versions[1];
  EXPECT_EQ(ReadAt(file, 0, static_cast<std::uint32_t>(expected.size())), expected);
  std::uint8_t md5[MD5Size];
  EXPECT_TRUE(TFileGetFileMD5(file, md5));
  // Closing the written delta copies the result's MD5 from the patch header into the entry, so
  // this must match the patched file and not the stored patch.
  EXPECT_EQ(std::vector<std::uint8_t>(md5, md5 + MD5Size), MD5Of(expected));
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(DeltaFiles, DeltaReservesItsWholePatchBeforeOtherFilesArePlaced) {
  WrittenDelta written;
  const std::vector<std::uint8_t>& patch = written.Patch();
  HTFILE* delta = nullptr;
  ASSERT_TRUE(TFileCreateFile(written.archive, FileName, patch.size(), DeltaCreationFlags, &delta));
  const std::uint32_t head = 200;  // the chunks, and a little of the transform
  // The first write reserves the metadata block plus the whole announced patch, although only 200
  // bytes arrive. It has to contain both header chunks, or the delta refuses this write and those
  // after it.
  ASSERT_TRUE(TFileWriteFile(delta, patch.data(), head));
  // Another file placed while the delta is half written must land behind all of the delta's room.
  std::vector<std::uint8_t> other = RandomBytes(3000, 5);
  HTFILE* plain = nullptr;
  ASSERT_TRUE(TFileCreateFile(written.archive, "other.bin", other.size(), 0, &plain));
  ASSERT_TRUE(TFileWriteFile(plain, other.data(), static_cast<std::uint32_t>(other.size())));
  EXPECT_GE(plain->GetArchiveOffset(), delta->Unit()->delta->metadataOffset + DeltaMetadataSize + patch.size());
  EXPECT_TRUE(TFileCloseFile(plain));
  // Delta writes must follow one another without a gap: this one starts at offset 200, exactly
  // where the first ended. Any other offset would fail the delta for good.
  ASSERT_TRUE(TFileWriteFile(delta, patch.data() + head, static_cast<std::uint32_t>(patch.size() - head)));
  EXPECT_TRUE(TFileCloseFile(delta));

  written.CloseAndOpenAboveBase();
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(nullptr, FileName, 0, &file), 1);
  EXPECT_EQ(ReadAt(file, 0, static_cast<std::uint32_t>(written.chain.versions[1].size())), written.chain.versions[1]);
  EXPECT_TRUE(TFileCloseFile(file));
  ASSERT_EQ(TFileOpenFile(nullptr, "other.bin", 0, &file), 1);
  EXPECT_EQ(ReadAt(file, 0, static_cast<std::uint32_t>(other.size())), other);
  EXPECT_TRUE(TFileCloseFile(file));
}

TEST(DeltaFiles, StoringRefusesWhatIsNoNewStylePatch) {
  WrittenDelta written;
  std::vector<std::uint8_t> notPatch = RandomBytes(500, 3);
  HTFILE* file = nullptr;
  ASSERT_TRUE(TFileCreateFile(written.archive, FileName, notPatch.size(), DeltaCreationFlags, &file));
  std::string error;
  EXPECT_FALSE(StoreDeltaPatch(file, notPatch.data(), static_cast<std::uint32_t>(notPatch.size()), &error));
  EXPECT_NE(error.find("new-style"), std::string::npos);
  // Closed directly, because this archive was never reopened through the chain. A refused patch
  // must not keep the archive from closing.
  EXPECT_TRUE(TFileCloseArchive(written.archive));
}

TEST(DeltaFiles, StreamFileDataFetchesTheWholeChainAndIsDataAvailableTellsWhatIsThere) {
  DeltaChain chain(2);
  chain.WriteArchives(0, 2);
  Kestrune::Testing::ScopedFileSystemStack stack;
  Kestrune::Storage::Testing::TestStreamingStorage storage;
  std::vector<Kestrune::Storage::Testing::TestPartialFile*> partials;
  for (int level = 0; level <= 2; ++level) {
    std::string path = level == 0 ? chain.BasePath() : chain.LevelPath(level);
    partials.push_back(storage.AddFile(path, Kestrune::Testing::ReadFileBytes(path), 512));
  }
  // The layer is pushed before the archives are opened, so that their reads go through the partial
  // files registered above.
  ASSERT_TRUE(stack.Push(Kestrune::Storage::Testing::TestStreamingLayer));
  chain.OpenLevels(0, 2);
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(nullptr, FileName, 0, &file), 1);
  // Every level's stored bytes are missing at first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // Opening the name in each archive by itself gives that level's place and stored size. Archives,
  // ranges and partial files all use the level as index.
  for (HTARCHIVE archive : chain.archives) {
    HTFILE* level = nullptr;
    ASSERT_EQ(TFileOpenFile(archive, FileName, 0, &level), 1);
    ranges.emplace_back(level->GetArchiveOffset(), level->GetFileCompressedSize());
    EXPECT_TRUE(TFileCloseFile(level));
  }
  for (std::size_t i = 0; i < partials.size(); ++i)
    ASSERT_TRUE(partials[i]->MarkRangeMissing(ranges[i].first, ranges[i].second));
  partials[2]->SetFetchOnWait(true);

  // Nothing is there yet: neither the top level nor the base; the delta is refused at once unless allowed.
  HTFILE* base = nullptr;
  ASSERT_EQ(TFileOpenFile(chain.archives[0], FileName, 0, &base), 1);
  EXPECT_FALSE(TFileIsDataAvailable(base, false));
  EXPECT_FALSE(TFileIsDataAvailable(file, true));
  // Even with the top archive completely present, the delta counts as available only when the
  // second argument is true, as the next two checks show.
  ASSERT_TRUE(partials[2]->MarkRangeAvailable(0, std::filesystem::file_size(chain.LevelPath(2))));
  EXPECT_TRUE(TFileIsDataAvailable(file, true));
  EXPECT_FALSE(TFileIsDataAvailable(file, false));
  // Takes the top level's bytes away again, so that the streaming calls below start with every
  // level missing.
  ASSERT_TRUE(partials[2]->MarkRangeMissing(ranges[2].first, ranges[2].second));
  EXPECT_FALSE(TFileIsDataAvailable(nullptr, true));

  EXPECT_TRUE(TFileStreamFileData(file, false, nullptr));  // queues the top level only
  EXPECT_FALSE(partials[2]->IsRangePresent(ranges[2].first, ranges[2].second));
  // Unlike the call above, this one returns only after the stored bytes of every level, down to
  // the base, are present.
  EXPECT_TRUE(TFileStreamFileData(file, true, nullptr));
  for (std::size_t i = 0; i < partials.size(); ++i) {
    EXPECT_TRUE(partials[i]->IsRangePresent(ranges[i].first, ranges[i].second)) << i;
  }
  EXPECT_TRUE(TFileIsDataAvailable(base, false));
  EXPECT_TRUE(TFileIsDataAvailable(file, true));
  EXPECT_EQ(ReadAt(file, 0, static_cast<std::uint32_t>(chain.versions[2].size())), chain.versions[2]);
  EXPECT_TRUE(TFileCloseFile(base));
  EXPECT_TRUE(TFileCloseFile(file));
  // The storage and the layer stack were declared after `chain` and are destroyed before it, so
  // the archives must be closed here while both still exist.
  for (HTARCHIVE archive : chain.archives) {
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
  // Emptied so that the fixture's destructor does not close the same handles a second time.
  chain.archives.clear();
}

}  // namespace
}  // namespace System_Vardo::Testing
