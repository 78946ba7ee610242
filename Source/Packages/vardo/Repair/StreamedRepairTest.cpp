// Repair on demand with the real partial file and transport: the damaged local copy of a streamed
// archive is repaired from a web server, and a server copy that is damaged as well is never stored.
#include <gtest/gtest.h>

#include <optional>

#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/storage/Test/TestStorage.h"
#include "Source/Packages/streaming/Transport/HttpSource.h"
#include "Source/Packages/streaming/Transport/Test/PieceFiles.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/Repair/Test/RepairTestArchives.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo::Testing {
namespace {

using Kestrune::Storage::DiskPartialFile;
using Kestrune::Streaming::Transport::TransportLayout;
using namespace Kestrune;

constexpr std::uint32_t ChunkSize = 4096;

// The storage of one partial file, installed while it lives.
class OneFileStorage final : public Streaming::StreamingStorage {
 public:
  OneFileStorage(const std::string& path, std::unique_ptr<DiskPartialFile> partial)
      : path_(Streaming::CanonicalStoragePath(path.c_str())), record_(new Streaming::StorageFile(partial.release())) {
    Streaming::SetStreamingStorage(this);
  }
  ~OneFileStorage() override {
    Streaming::SetStreamingStorage(nullptr);
    Streaming::ReleaseStorageFile(record_);
  }
  Streaming::StorageFile* FindStorageFile(const char* canonicalPath) override {
    if (path_ != canonicalPath) return nullptr;
    Streaming::AddStorageFileReference(record_);
    return record_;
  }
  DiskPartialFile* Partial() const { return static_cast<DiskPartialFile*>(record_->partialFile); }

 private:
  std::string path_;
  Streaming::StorageFile* record_;
};

// The byte 10 bytes into chunk 1 of s.bin, as the archive is built.
constexpr std::size_t DamagedOffset = ArchiveHeaderImageSize + ChunkSize + 10;

// The archive's bytes as a server that answers a range with the bytes 4 KiB further on gives them.
std::vector<std::uint8_t> Shifted(const std::vector<std::uint8_t>& archive) {
  constexpr std::size_t Shift = 4096;
  std::vector<std::uint8_t> shifted(archive.size(), 0);
  std::copy(archive.begin() + Shift, archive.end(), shifted.begin());
  return shifted;
}

// The local partial file of a streamed archive: a complete copy (by default the archive with one byte
// of s.bin damaged), opened through the storage, whose blocks come from `remotePath` on the server.
// `archive` stays null when the archive cannot be opened.
struct LocalCopy {
  Kestrune::Testing::TemporaryFolder folder;
  RepairLog log{folder.Path()};
  std::string path = folder.Join("streamed.vda");
  Kestrune::Testing::ScopedFileSystemStack stack;
  std::unique_ptr<Storage::HttpSource> source;
  std::unique_ptr<OneFileStorage> storage;
  HTARCHIVE archive = nullptr;

  LocalCopy(const Kestrune::Testing::NginxTestServer& server, const std::vector<std::uint8_t>& good,
            const std::string& remotePath, std::optional<TransportLayout> layout,
            std::optional<std::vector<std::uint8_t>> localBytes = std::nullopt) {
    std::vector<std::uint8_t> local = localBytes.value_or(good);
    if (!localBytes) local[DamagedOffset] ^= 0x5A;
    Kestrune::Testing::WriteFileBytes(path, local);
    Storage::StreamedFileInfo info{
        remotePath, static_cast<std::int64_t>(good.size()), layout, {{server.Url("/files"), 2}}, {}};
    source = Storage::HttpSource::Create(info);
    EXPECT_NE(source, nullptr);
    Storage::PartialFileOptions options;
    options.blockSize = 1024;
    options.source = source.get();
    auto partial = DiskPartialFile::Open(path, good.size(), 1, options);
    EXPECT_NE(partial, nullptr);
    if (partial == nullptr) return;
    EXPECT_TRUE(partial->IsWhole());
    storage = std::make_unique<OneFileStorage>(path, std::move(partial));
    EXPECT_TRUE(stack.Push(Storage::Testing::TestStreamingLayer));
    if (!TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_LOAD_TABLES, &archive)) archive = nullptr;
  }
  ~LocalCopy() {
    if (archive != nullptr) {
      EXPECT_TRUE(TFileCloseArchive(archive));
    }
  }
  std::vector<std::uint8_t> ReadFile(std::size_t size) {
    HTFILE* file = nullptr;
    if (archive == nullptr || TFileOpenFile(archive, "s.bin", 0, &file) != 1) return {};
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t read = 0;
    bool ok = TFileReadFile(file, bytes.data(), static_cast<std::uint32_t>(size), &read) && read == size;
    EXPECT_TRUE(TFileCloseFile(file));
    return ok ? bytes : std::vector<std::uint8_t>{};
  }
  std::uint8_t LocalByte(std::size_t offset) const { return Kestrune::Testing::ReadFileBytes(path).at(offset); }
};

// A version 3 archive with MD5 chunks holding "s.bin", served by nginx as "streamed.vda", whole and as
// piece files "pieces.vda.N".
class StreamedRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    TestArchiveOptions options;
    options.version = 3;
    options.md5ChunkSize = ChunkSize;
    options.listfile = false;
    good_ = BuildFixtureArchive({{"s.bin", plain_, 0, 0, {}}}, options);
    server_.PutFile("streamed.vda", std::string(good_.begin(), good_.end()));
    std::string files = server_.FilesFolder();
    ASSERT_TRUE(
        Streaming::Transport::Testing::WritePieceFiles(files + "/streamed.vda", 1000, 4000, files + "/pieces.vda"));
  }
  void TearDown() override { URL::ShutdownWebClient(); }

  Kestrune::Testing::NginxTestServer server_;
  std::vector<std::uint8_t> plain_ = Kestrune::Testing::RandomBytes(10000, 9);
  std::vector<std::uint8_t> good_;
};

TEST_F(StreamedRepairTest, TheDamagedChunkIsFetchedFromTheServer) {
  struct Case {
    const char* what;
    const char* remotePath;
    std::optional<TransportLayout> layout;
  } cases[] = {{"the whole file", "/streamed.vda", std::nullopt},
               {"piece files", "/pieces.vda", TransportLayout{1000, 4000}}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    LocalCopy copy(server_, good_, test.remotePath, test.layout);
    ASSERT_NE(copy.archive, nullptr);
    ASSERT_EQ(GetArchivePtr(copy.archive, false)->blocks.at(0).offset, ArchiveHeaderImageSize);
    EXPECT_EQ(copy.ReadFile(plain_.size()), plain_);
    EXPECT_EQ(copy.LocalByte(DamagedOffset), good_[DamagedOffset]);
    EXPECT_TRUE(copy.log.Holds("Succeeded to re-read data (offset = " + std::to_string(ChunkSize))) << copy.log.Text();
  }
  std::string access = Kestrune::Testing::NginxTestServer::ReadLog(server_.AccessLog());
  EXPECT_NE(access.find("GET /files/streamed.vda HTTP/1.1\" 206"), std::string::npos) << access;
  EXPECT_NE(access.find("GET /files/pieces.vda.1 HTTP/1.1\" 206"), std::string::npos) << access;
}

TEST_F(StreamedRepairTest, AServerCopyDamagedAsWellIsNeverStored) {
  // pieces.vda.1 holds bytes 4000 to 7999; its fourth record (bytes 7000 to 7999 of the archive) gets a
  // changed byte, and so does the local copy's chunk 1 (4096 to 8191).
  std::string files = server_.FilesFolder();
  std::vector<std::uint8_t> piece = Kestrune::Testing::ReadFileBytes(files + "/pieces.vda.1");
  piece[3 * 1032 + 500] ^= 0x01;
  server_.PutFile("pieces.vda.1", std::string(piece.begin(), piece.end()));
  LocalCopy copy(server_, good_, "/pieces.vda", TransportLayout{1000, 4000});
  ASSERT_NE(copy.archive, nullptr);
  EXPECT_TRUE(copy.ReadFile(plain_.size()).empty());
  EXPECT_FALSE(copy.storage->Partial()->IsRangePresent(DamagedOffset, 1));
  // The local byte is still the one damaged here: nothing of the bad piece was written.
  EXPECT_EQ(copy.LocalByte(DamagedOffset), good_[DamagedOffset] ^ 0x5A);
}

// What fails a check of the whole (a file's checksums, the archive's signature) is marked missing as a
// whole, so the next read fetches it again and nothing of it is kept.
TEST_F(StreamedRepairTest, WhatFailsACheckOfTheWholeIsFetchedAgain) {
  LocalCopy copy(server_, good_, "/streamed.vda", std::nullopt);
  ASSERT_NE(copy.archive, nullptr);
  DiskPartialFile* partial = copy.storage->Partial();
  const BlockEntry& entry = GetArchivePtr(copy.archive, false)->blocks.at(0);
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(copy.archive, "s.bin", 0, &file), 1);
  EXPECT_TRUE(TFileMarkFileRemote(file));
  EXPECT_FALSE(partial->IsRangePresent(entry.offset, 1));
  EXPECT_FALSE(partial->IsRangePresent(entry.offset + entry.storedSize - 1, 1));
  EXPECT_TRUE(copy.log.Holds("Made remote s.bin, which failed its check")) << copy.log.Text();
  EXPECT_TRUE(TFileCloseFile(file));
  EXPECT_EQ(copy.ReadFile(plain_.size()), plain_);
  EXPECT_EQ(copy.LocalByte(DamagedOffset), good_[DamagedOffset]) << "fetched again";

  EXPECT_TRUE(TFileMarkArchiveRemote(copy.archive));
  EXPECT_FALSE(partial->IsRangePresent(0, 1));
  EXPECT_FALSE(partial->IsRangePresent(GetArchivePtr(copy.archive, false)->archiveEnd - 1, 1));
  EXPECT_EQ(copy.ReadFile(plain_.size()), plain_);
}

// Bytes in which no archive can be found are not the archive the manifest names: they are fetched again
// once, and when the server's bytes are no archive either, none of them is kept and the fetch problem
// names the server and the file.
TEST_F(StreamedRepairTest, BytesThatHoldNoArchiveAreFetchedAgainOrNotKept) {
  {
    LocalCopy copy(server_, good_, "/streamed.vda", std::nullopt, Shifted(good_));
    ASSERT_NE(copy.archive, nullptr) << "fetched again from the server";
    EXPECT_EQ(copy.ReadFile(plain_.size()), plain_);
    EXPECT_TRUE(copy.log.Holds("in which no archive was found")) << copy.log.Text();
  }
  const std::vector<std::uint8_t> shifted = Shifted(good_);
  server_.PutFile("shifted.vda", std::string(shifted.begin(), shifted.end()));
  Streaming::NoteFetchProblem("");
  LocalCopy copy(server_, good_, "/shifted.vda", std::nullopt, shifted);
  EXPECT_EQ(copy.archive, nullptr);
  ASSERT_NE(copy.storage, nullptr);
  EXPECT_EQ(copy.storage->Partial()->CountAvailable(0, good_.size()), 0u) << "nothing of the server's bytes is kept";
  EXPECT_EQ(Streaming::GetFetchProblem(), "the bytes " + server_.Url("/files/shifted.vda") + " sent for " + copy.path +
                                              " hold no archive; none of them were kept");
}

// An archive the streaming storage does not serve has nothing to fetch again: nothing is marked.
TEST(StreamedRepair, ArchivesThatAreNotStreamedAreNotMarked) {
  Kestrune::Testing::TemporaryFolder folder;
  const std::string path = folder.Join("local.vda");
  Kestrune::Testing::WriteFileBytes(path, BuildFixtureArchive({{"s.bin", {1, 2, 3}, 0, 0, {}}}, TestArchiveOptions{}));
  HTARCHIVE archive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_LOAD_TABLES, &archive));
  HTFILE* file = nullptr;
  ASSERT_EQ(TFileOpenFile(archive, "s.bin", 0, &file), 1);
  EXPECT_FALSE(TFileMarkFileRemote(file));
  EXPECT_FALSE(TFileMarkArchiveRemote(archive));
  EXPECT_TRUE(TFileCloseFile(file));
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
}  // namespace System_Vardo::Testing
