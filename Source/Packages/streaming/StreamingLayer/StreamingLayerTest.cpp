// Streamed files read through the file-system stack from nginx on loopback: the bytes equal the
// server's, reads ask for exactly the blocks they lack, prefetches, a full block pool, failing servers,
// repair of damaged blocks, the layer's answers for streamed handles and paths, and start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Source/Packages/streaming/BlockPool/BlockPool.h"
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/streaming/StorageService/StorageRegistry.h"
#include "Source/Packages/streaming/StorageService/StreamedPartialFile.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingFileLayer.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"
#include "Source/System/Layer/LayerStack.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Streaming {
namespace {

using Testing::NginxTestServer;

constexpr std::uint64_t Block = 16384;
constexpr std::size_t GameSize = 200000;  // 12 whole blocks and a short last one
constexpr std::uint32_t OpenReadMode = File::OpenRead | File::OpenShareRead | File::OpenExisting;

// An open file of the process stack, closed with the object.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path, std::uint32_t mode = OpenReadMode) {
    if (!File::OpenPath(path.c_str(), mode, &file_)) file_ = nullptr;
  }
  ~OpenFile() {
    if (file_ != nullptr) {
      EXPECT_TRUE(File::Close(file_));
    }
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  File::FileHandle Get() const { return file_; }

  // The bytes at `offset`; empty when the read failed or came short.
  std::vector<std::uint8_t> ReadAt(std::uint64_t offset, std::uint32_t count) const {
    std::vector<std::uint8_t> bytes(count);
    return File::ReadAtCompat(bytes.data(), file_, offset, count) ? bytes : std::vector<std::uint8_t>{};
  }

 private:
  File::FileHandle file_ = nullptr;
};

class StreamingLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(PushStreamingFileLayer()); }

  void SetUp() override {
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    server_.PutFile("game.vda", std::string(game_.begin(), game_.end()));
    server_.PutFile("other.vda", std::string(other_.begin(), other_.end()));
  }
  void TearDown() override {
    ShutdownStreaming();
    URL::ShutdownWebClient();
  }

  // A manifest in the data folder: game.vda and other.vda from /files/ (or `location`), the folder
  // entry "levels", and `extra` lines.
  std::string WriteManifest(const std::string& location = "/files/", const std::string& extra = "") {
    std::string text = "version=2\r\nserver=main\r\n\tlocation=" + server_.Url(location) +
                       "\r\n\tmaxretry=2\r\nfile=game.vda\r\n\tname=game.vda\r\n\tsize=" + std::to_string(GameSize) +
                       "\r\nfile=other.vda\r\n\tname=other.vda\r\n\tsize=" + std::to_string(other_.size()) +
                       "\r\nfile=levels\r\n\tsize=0\r\n" + extra;
    const std::string path = data_.Join("streaming.mfil");
    Testing::WriteFileText(path, text);
    return path;
  }
  bool Start(const std::string& location = "/files/", const std::string& extra = "") {
    return InitializeStreaming(WriteManifest(location, extra).c_str(), data_.Path().c_str());
  }

  std::string Local(const std::string& name) const { return data_.Join(name); }
  std::vector<std::uint8_t> Game(std::uint64_t offset, std::size_t count) const {
    return {game_.begin() + offset, game_.begin() + offset + count};
  }

  // Requests for the file in the access log with the Range header `range` (all of them for ""). nginx
  // writes a line once its answer is out, so an expected line is waited for a few seconds.
  std::size_t Requests(const std::string& name, const std::string& range = "", std::size_t expected = 0) const {
    const auto count = [&](const std::string& log) {
      std::size_t matching = 0;
      for (std::size_t lineStart = 0; lineStart < log.size();) {
        std::size_t lineEnd = log.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = log.size();
        const std::string line = log.substr(lineStart, lineEnd - lineStart);
        if (line.find("/" + name + " ") != std::string::npos && line.find("range=\"" + range) != std::string::npos)
          ++matching;
        lineStart = lineEnd + 1;
      }
      return matching;
    };
    return count(NginxTestServer::WaitForLog(server_.AccessLog(),
                                             [&](const std::string& log) { return count(log) >= expected; }));
  }

  // How many connections the file's requests came on.
  std::size_t Connections(const std::string& name) const {
    const std::string log = NginxTestServer::ReadWrittenLog(server_.AccessLog());
    std::set<std::string> connections;
    for (std::size_t lineStart = 0; lineStart < log.size();) {
      std::size_t lineEnd = log.find('\n', lineStart);
      if (lineEnd == std::string::npos) lineEnd = log.size();
      const std::string line = log.substr(lineStart, lineEnd - lineStart);
      const std::size_t at = line.rfind(" connection=");
      if (line.find("/" + name + " ") != std::string::npos && at != std::string::npos)
        connections.insert(line.substr(at));
      lineStart = lineEnd + 1;
    }
    return connections.size();
  }

  NginxTestServer server_;
  Testing::TemporaryFolder data_;
  Testing::TemporaryFolder out_;
  const std::vector<std::uint8_t> game_ = Testing::RandomBytes(GameSize, 7);
  const std::vector<std::uint8_t> other_ = Testing::RandomBytes(70000, 8);
};

TEST_F(StreamingLayerTest, ACopyThroughTheLayerEqualsTheServersFile) {
  ASSERT_TRUE(Start());
  const std::string copy = out_.Join("game.vda");
  ASSERT_TRUE(File::Copy(Local("game.vda").c_str(), copy.c_str(), false));
  int exitCode = -1;
  const std::string output = Testing::RunCommand("cmp " + server_.FilesFolder() + "/game.vda " + copy, &exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  // On disk the file is a partial file: its data, a bitmap of 13 bits and the trailer.
  EXPECT_EQ(Testing::ReadFileBytes(Local("game.vda")).size(), GameSize + 2 + 24);
}

TEST_F(StreamingLayerTest, ReadsAskForTheBlocksTheyLackAndNothingElse) {
  ASSERT_TRUE(Start());
  {
    OpenFile file(Local("game.vda"));
    ASSERT_NE(file.Get(), nullptr);
    EXPECT_EQ(file.ReadAt(20000, 10), Game(20000, 10));
    EXPECT_EQ(Requests("game.vda", "bytes=16384-32767", 1), 1u);
    EXPECT_EQ(file.ReadAt(20005, 100), Game(20005, 100));
    // Blocks 0, 2 and 3 are missing: the two neighbours come as one range.
    EXPECT_EQ(file.ReadAt(0, 4 * Block), Game(0, 4 * Block));
    EXPECT_EQ(Requests("game.vda", "bytes=0-16383", 1), 1u);
    EXPECT_EQ(Requests("game.vda", "bytes=32768-65535", 1), 1u);
    // The short last block ends at the file's size.
    EXPECT_EQ(file.ReadAt(GameSize - 3, 3), Game(GameSize - 3, 3));
    EXPECT_EQ(Requests("game.vda", "bytes=196608-199999", 1), 1u);
  }
  // What was fetched stays present for the next open.
  OpenFile again(Local("game.vda"));
  EXPECT_EQ(again.ReadAt(0, 4 * Block), Game(0, 4 * Block));
  EXPECT_EQ(Requests("game.vda"), 4u);
}

// A layer that holds every flush while it is closed, as a slow disk does.
class FlushGate {
 public:
  static FlushGate& Instance() {
    static FlushGate gate;
    return gate;
  }
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = false;
    changed_.notify_all();
  }
  // Bounded: a test that forgets to open the gate fails instead of hanging.
  void WaitWhileClosed() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(120), [this] { return !closed_; });
  }
  static bool Handle(File::FileSystemLayer* through, File::FileRequest* request) {
    if (request->operation == File::OperationFlush) Instance().WaitWhileClosed();
    return Layer::Forward(through, request);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool closed_ = false;
};
constinit const File::FileSystemLayer FlushGateTemplate =
    Layer::MakeUniformTemplate(&FlushGateTemplate, &FlushGate::Handle);

// The last user's close hands the file to the storage thread: it returns while the file's save still
// waits for the disk, and an open of the same path waits until the save is done, then finds what the
// closed file fetched.
TEST_F(StreamingLayerTest, TheLastCloseDoesNotWaitForTheDiskAndAReopenWaitsForTheSave) {
  ASSERT_TRUE(Start());
  StorageRegistry& registry = StorageRegistry::Instance();
  const std::string path = CanonicalStoragePath(Local("game.vda").c_str());
  Testing::ScopedFileSystemStack stack;
  ASSERT_TRUE(stack.Push(FlushGateTemplate));
  bool listed = false;
  StorageFile* file = registry.AcquireForOpen(path, stack.Top(), &listed);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->partialFile->PrepareRead(0, Block));  // a fetched block: the bitmap must be saved
  FlushGate& gate = FlushGate::Instance();
  gate.Close();
  auto closing = std::async(std::launch::async, [&] { registry.Release(path, file); });
  const bool closedAtOnce = closing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(closedAtOnce) << "the close waited for the flush";
  auto reopening = std::async(std::launch::async, [&] { return registry.AcquireForOpen(path, stack.Top(), &listed); });
  EXPECT_EQ(reopening.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the open did not wait for the save";
  gate.Open();
  closing.get();
  StorageFile* again = reopening.get();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->partialFile->IsRangePresent(0, Block));
  registry.Release(path, again);
  ShutdownStreaming();  // every close done before the stack goes
}

// The storage thread closes a file its last user let go of; an open of it right after waits for that
// close, so it finds every block the closed file fetched.
TEST_F(StreamingLayerTest, AFileOpenedRightAfterItsCloseFindsWhatWasFetched) {
  ASSERT_TRUE(Start());
  for (std::uint64_t block = 0; block * Block < GameSize; ++block) {
    SCOPED_TRACE(block);
    OpenFile file(Local("game.vda"));
    ASSERT_NE(file.Get(), nullptr);
    for (std::uint64_t before = 0; before < block; ++before)
      EXPECT_TRUE(IsRangeAvailable(file.Get(), before * Block, Block));
    const std::uint64_t count = std::min<std::uint64_t>(Block, GameSize - block * Block);
    EXPECT_EQ(file.ReadAt(block * Block, static_cast<std::uint32_t>(count)), Game(block * Block, count));
  }
  EXPECT_EQ(Requests("game.vda", "", 13), 13u);
}

TEST_F(StreamingLayerTest, APrefetchFetchesTheRangeAheadOfTheRead) {
  ASSERT_TRUE(Start());
  OpenFile file(Local("game.vda"));
  ASSERT_NE(file.Get(), nullptr);
  EXPECT_FALSE(IsRangeAvailable(file.Get(), 100000, 50000));
  EXPECT_TRUE(FetchRange(file.Get(), 100000, 50000));
  EXPECT_TRUE(FetchRangeAndWait(file.Get(), 100000, 50000));
  EXPECT_TRUE(IsRangeAvailable(file.Get(), 100000, 50000));
  const std::size_t asked = Requests("game.vda", "", 1);
  EXPECT_EQ(file.ReadAt(100000, 50000), Game(100000, 50000));
  EXPECT_EQ(Requests("game.vda"), asked);
  // A range already present is not queued again.
  EXPECT_TRUE(FetchRangeAndWait(file.Get(), 100000, 50000));
  EXPECT_EQ(Requests("game.vda"), asked);
}

TEST_F(StreamingLayerTest, AFullBlockPoolNeverFailsARead) {
  ASSERT_TRUE(Start());
  Storage::BlockPool& pool = Storage::BlockPool::Instance();
  std::vector<Storage::PoolRun> taken;
  for (Storage::PoolRun run; (run = pool.AcquireBest(Storage::BlockPool::MaxRunBlocks)) != 0;) taken.push_back(run);
  ASSERT_EQ(pool.BlocksInUse(), Storage::BlockPool::BlockCount);
  OpenFile file(Local("game.vda"));
  EXPECT_EQ(file.ReadAt(50000, 40000), Game(50000, 40000));
  EXPECT_TRUE(FetchRangeAndWait(file.Get(), 150000, 20000));
  EXPECT_EQ(file.ReadAt(150000, 20000), Game(150000, 20000));
  for (Storage::PoolRun run : taken) pool.Release(run);
}

TEST_F(StreamingLayerTest, AFailingServerFailsItsFilesReadsAndPrefetchesOnly) {
  const std::string broken = "server=down\r\n\tlocation=" + server_.Url("/unavailable/") +
                             "\r\n\tmaxretry=1\r\nfile=broken.vda\r\n\tname=broken.vda\r\n\tsize=50000\r\n"
                             "\tvalidserver=down\r\n";
  ASSERT_TRUE(Start("/files/", broken));
  OpenFile bad(Local("broken.vda"));
  OpenFile good(Local("game.vda"));
  ASSERT_NE(bad.Get(), nullptr);
  ASSERT_NE(good.Get(), nullptr);
  EXPECT_TRUE(bad.ReadAt(0, 100).empty());
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorReadFailed);
  // The failed prefetch ends and leaves the queue: the one behind it is served.
  EXPECT_TRUE(FetchRange(bad.Get(), 0, 50000));
  EXPECT_TRUE(FetchRange(good.Get(), 0, 50000));
  EXPECT_TRUE(FetchRangeAndWait(good.Get(), 0, 50000));
  EXPECT_FALSE(FetchRangeAndWait(bad.Get(), 0, 50000));
  EXPECT_EQ(good.ReadAt(0, 50000), Game(0, 50000));
}

TEST_F(StreamingLayerTest, ADamagedBlockMarkedMissingIsFetchedAgain) {
  ASSERT_TRUE(Start());
  {
    OpenFile file(Local("game.vda"));
    ASSERT_EQ(file.ReadAt(0, 2 * Block), Game(0, 2 * Block));
  }
  {
    std::fstream raw(Local("game.vda"), std::ios::in | std::ios::out | std::ios::binary);
    raw.seekp(20005);
    raw.put(static_cast<char>(game_[20005] ^ 0x5A));
  }
  OpenFile file(Local("game.vda"));
  EXPECT_NE(file.ReadAt(20000, 10), Game(20000, 10));
  ASSERT_TRUE(IsWritableStorageFile(file.Get()));
  ASSERT_TRUE(MarkRangeMissing(file.Get(), 20005, 1));
  EXPECT_EQ(file.ReadAt(20000, 10), Game(20000, 10));
  EXPECT_EQ(Requests("game.vda", "bytes=16384-32767", 1), 1u);
  EXPECT_EQ(Requests("game.vda"), 2u);
}

TEST_F(StreamingLayerTest, EightReadersAtOnceGetTheServersBytes) {
  ASSERT_TRUE(Start());
  std::vector<std::thread> readers;
  std::vector<int> wrong(8, 0);
  for (int reader = 0; reader < 8; ++reader) {
    readers.emplace_back([this, reader, &wrong] {
      OpenFile file(Local(reader % 2 == 0 ? "game.vda" : "other.vda"));
      const std::vector<std::uint8_t>& expected = reader % 2 == 0 ? game_ : other_;
      std::mt19937 random(reader);
      for (int read = 0; read < 40; ++read) {
        const std::uint64_t offset = random() % expected.size();
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(1 + random() % 30000, expected.size() - offset));
        if (file.ReadAt(offset, count) !=
            std::vector<std::uint8_t>(expected.begin() + offset, expected.begin() + offset + count)) {
          ++wrong[reader];
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// "bytes=FIRST-LAST" of the Range header asking for [first, end).
std::string RangeText(std::uint64_t first, std::uint64_t end) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
}

TEST_F(StreamingLayerTest, ReadsInOrderFetchTheWindowsAheadUpToTheFilesEnd) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t Window = Storage::ReadAheadWindow;
  // Windows of the read-ahead and a short one at the end, which is not a multiple of the block size.
  const std::uint64_t size = 10 * Window + 5000;
  const std::vector<std::uint8_t> big = Testing::RandomBytes(size, 9);
  server_.PutFile("big.vda", std::string(big.begin(), big.end()));
  ASSERT_TRUE(Start("/files/", "file=big.vda\r\n\tname=big.vda\r\n\tsize=" + std::to_string(size) + "\r\n"));
  OpenFile file(Local("big.vda"));
  ASSERT_NE(file.Get(), nullptr);
  const auto slice = [&big](std::uint64_t offset, std::uint64_t count) {
    return std::vector<std::uint8_t>(big.begin() + offset, big.begin() + offset + count);
  };
  // The first read may be anywhere: it asks for its own range only. The second goes on in order: it
  // fetches its own range and the windows after it are asked for ahead, each in one request.
  EXPECT_EQ(file.ReadAt(0, MiB), slice(0, MiB));
  EXPECT_EQ(file.ReadAt(MiB, MiB), slice(MiB, MiB));
  EXPECT_EQ(Requests("big.vda", RangeText(0, MiB) + "\"", 1), 1u);
  EXPECT_EQ(Requests("big.vda", RangeText(MiB, 2 * MiB) + "\"", 1), 1u);
  for (std::uint64_t window = 2 * MiB; window < 2 * MiB + Storage::ReadAheadDistance; window += Window) {
    EXPECT_EQ(Requests("big.vda", RangeText(window, window + Window) + "\"", 1), 1u) << window;
  }
  // The rest read in order (the last read short): every byte once, the last window ending at the
  // file's end and none past it; the connections are kept and reused rather than opened per request.
  for (std::uint64_t offset = 2 * MiB; offset < size; offset += MiB) {
    const std::uint64_t count = std::min(MiB, size - offset);
    EXPECT_EQ(file.ReadAt(offset, static_cast<std::uint32_t>(count)), slice(offset, count)) << offset;
  }
  const std::uint64_t lastWindow = 2 * MiB + (size - 2 * MiB) / Window * Window;
  EXPECT_EQ(Requests("big.vda", RangeText(lastWindow, size) + "\"", 1), 1u);
  const std::size_t requests = 2 + (lastWindow - 2 * MiB) / Window + 1;
  EXPECT_EQ(Requests("big.vda", "", requests), requests);
  EXPECT_LE(Connections("big.vda"), Storage::ReadAheadDistance / Window + 1);
}

// Reads at random places fetch their own blocks and nothing ahead: each asks for at most the two blocks
// its bytes touch, however many reads came before.
TEST_F(StreamingLayerTest, RandomReadsFetchOnlyTheBlocksTheyTouch) {
  const std::uint64_t size = 4 * Storage::ReadAheadDistance;
  const std::vector<std::uint8_t> big = Testing::RandomBytes(size, 12);
  server_.PutFile("big.vda", std::string(big.begin(), big.end()));
  ASSERT_TRUE(Start("/files/", "file=big.vda\r\n\tname=big.vda\r\n\tsize=" + std::to_string(size) + "\r\n"));
  OpenFile file(Local("big.vda"));
  ASSERT_NE(file.Get(), nullptr);
  std::mt19937_64 random(5);
  std::set<std::uint64_t> touched;
  constexpr std::uint32_t Count = 16384;
  for (int read = 0; read < 64; ++read) {
    const std::uint64_t offset = random() % (size - Count);
    ASSERT_EQ(file.ReadAt(offset, Count),
              std::vector<std::uint8_t>(big.begin() + offset, big.begin() + offset + Count));
    touched.insert(offset / Block);
    touched.insert((offset + Count - 1) / Block);
  }
  // The bytes the log's ranges asked for, each range at most two blocks.
  const auto fetched = [](const std::string& log) {
    std::uint64_t bytes = 0;
    for (std::size_t at = log.find("range=\"bytes="); at != std::string::npos;
         at = log.find("range=\"bytes=", at + 1)) {
      const std::uint64_t first = std::stoull(log.substr(at + 13));
      const std::uint64_t last = std::stoull(log.substr(log.find('-', at + 13) + 1));
      EXPECT_LE(last - first + 1, 2 * Block) << log.substr(at, 40);
      bytes += last - first + 1;
    }
    return bytes;
  };
  const std::uint64_t expected = touched.size() * Block;
  EXPECT_EQ(fetched(NginxTestServer::WaitForLog(server_.AccessLog(),
                                                [&](const std::string& log) { return fetched(log) >= expected; })),
            expected);
}

// A server that cuts its connections mid-range (after 16 KiB of a window) gives no byte that counts:
// the reads in order, their own fetches and the windows ahead, get every byte right from the next server.
TEST_F(StreamingLayerTest, AConnectionCutMidRangeStoresNothingAndTheNextServerServes) {
  const std::uint64_t size = 3 * Storage::ReadAheadWindow + 5000;
  const std::vector<std::uint8_t> big = Testing::RandomBytes(size, 13);
  server_.PutFile("big.vda", std::string(big.begin(), big.end()));
  // The cutting server is all but always picked first; the other one comes after it.
  ASSERT_TRUE(Start("/files/", "server=cutting\r\n\tlocation=" + server_.Url("/drop/") +
                                   "\r\n\tmaxretry=1\r\n\ttimeslotid=always\r\n"
                                   "timeslot=always\r\n\tstarttime=0:00\r\n\tendtime=23:59\r\n\tusage=1000000\r\n"
                                   "file=big.vda\r\n\tname=big.vda\r\n\tsize=" +
                                   std::to_string(size) + "\r\n\tvalidserver=cutting\r\n\tvalidserver=main\r\n"));
  {
    OpenFile file(Local("big.vda"));
    ASSERT_NE(file.Get(), nullptr);
    constexpr std::uint64_t MiB = 1 << 20;
    for (std::uint64_t offset = 0; offset < size; offset += MiB) {
      const std::uint64_t count = std::min(MiB, size - offset);
      EXPECT_EQ(file.ReadAt(offset, static_cast<std::uint32_t>(count)),
                std::vector<std::uint8_t>(big.begin() + offset, big.begin() + offset + count))
          << offset;
    }
  }
  EXPECT_GE(NginxTestServer::CountInLog(server_.AccessLog(), "/drop/big.vda ", 1), 1u);
  // What the partial file kept is what the next open reads, without asking again.
  const std::size_t asked = Requests("big.vda");
  OpenFile again(Local("big.vda"));
  EXPECT_EQ(again.ReadAt(0, static_cast<std::uint32_t>(size)), big);
  EXPECT_EQ(Requests("big.vda"), asked);
}

TEST_F(StreamingLayerTest, AFailedReadAheadFailsNoReaderThatDidNotAsk) {
  constexpr std::uint64_t KiB = 1 << 10;
  // The manifest promises 3 MiB; the server has the first 1.5: the windows ahead past it fail.
  const std::vector<std::uint8_t> shortFile = Testing::RandomBytes(1536 * KiB, 10);
  server_.PutFile("short.vda", std::string(shortFile.begin(), shortFile.end()));
  ASSERT_TRUE(Start("/files/", "file=short.vda\r\n\tname=short.vda\r\n\tsize=" + std::to_string(3072 * KiB) + "\r\n"));
  OpenFile file(Local("short.vda"));
  ASSERT_NE(file.Get(), nullptr);
  Debug::SetErrorChain(nullptr);
  for (std::uint64_t offset = 0; offset < 1024 * KiB; offset += 64 * KiB) {
    EXPECT_EQ(file.ReadAt(offset, 64 * KiB),
              std::vector<std::uint8_t>(shortFile.begin() + offset, shortFile.begin() + offset + 64 * KiB))
        << offset;
  }
  EXPECT_EQ(Debug::GetErrorChain(), nullptr) << Debug::GetErrorChain()->fullText;
  // The read that needs a window that failed asks itself, and fails.
  EXPECT_TRUE(file.ReadAt(2048 * KiB, 10).empty());
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorReadFailed);
  // The failed requests left the queue: a prefetch behind them is served.
  OpenFile game(Local("game.vda"));
  EXPECT_TRUE(FetchRangeAndWait(game.Get(), 0, GameSize));
}

TEST_F(StreamingLayerTest, ShutdownDuringAFetchEndsItAndFailsItsReaders) {
  // Past its first 16 KiB the server sends a byte a second: every fetch of two blocks hangs.
  ASSERT_TRUE(Start("/trickle/"));
  std::vector<std::uint8_t> read = Game(0, 1);
  std::int32_t readError = 0;
  bool prefetched = true;
  std::thread reader([&] {
    OpenFile file(Local("game.vda"));
    read = file.ReadAt(0, 2 * Block);
    readError = Debug::GetLastErrorCode();
  });
  std::thread waiter([&] {
    OpenFile file(Local("other.vda"));
    prefetched = FetchRangeAndWait(file.Get(), 0, 3 * Block);
  });
  // The reader is in the layer (a few seconds at most), and most likely in its fetch.
  for (int wait = 0; wait < 30000 && WaitForStreamedTransfers(0); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  ShutdownStreaming();
  reader.join();
  waiter.join();
  // Well under the transport's deadline (120 s): the fetches were cancelled, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(readError, Debug::ErrorReadFailed);
  EXPECT_FALSE(prefetched);
}

TEST_F(StreamingLayerTest, StreamedHandlesAreAnsweredByTheLayer) {
  ASSERT_TRUE(Start());
  OpenFile file(Local("game.vda"));
  ASSERT_NE(file.Get(), nullptr);
  File::FileInfo info{};
  ASSERT_TRUE(File::GetFileInfo(file.Get(), &info));
  EXPECT_EQ(info.size, GameSize);
  // A sequential read runs to the end of the data, never into the bitmap behind it.
  std::vector<std::uint8_t> whole;
  std::vector<std::uint8_t> chunk(70000);
  for (std::uint32_t length = 1; length != 0;) {
    length = static_cast<std::uint32_t>(chunk.size());
    ASSERT_TRUE(File::Read(file.Get(), chunk.data(), &length));
    whole.insert(whole.end(), chunk.begin(), chunk.begin() + length);
  }
  EXPECT_EQ(whole, game_);
  std::uint32_t length = 10;
  EXPECT_TRUE(File::ReadAt(file.Get(), chunk.data(), &length, GameSize));
  EXPECT_EQ(length, 0u);
  length = 10;
  EXPECT_FALSE(File::ReadAt(file.Get(), chunk.data(), &length, GameSize + 1));
  // Changes other than streamed writes are refused; streamed writes only while they are enabled.
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  length = 4;
  EXPECT_FALSE(File::Write(file.Get(), bytes, &length));
  EXPECT_FALSE(File::SetSize(file.Get(), 10));
  length = 4;
  EXPECT_FALSE(File::WriteAt(file.Get(), bytes, &length, 8));
  SetStreamedWritesEnabled(true);
  length = 4;
  EXPECT_TRUE(File::WriteAt(file.Get(), bytes, &length, 8));
  SetStreamedWritesEnabled(false);
  EXPECT_EQ(file.ReadAt(8, 4), std::vector<std::uint8_t>(bytes, bytes + 4));
  EXPECT_EQ(Testing::ReadFileBytes(Local("game.vda")).size(), GameSize + 2 + 24);
  // A streamed file in use keeps its name.
  EXPECT_FALSE(File::Delete(Local("game.vda").c_str()));
  EXPECT_FALSE(File::Move(Local("game.vda").c_str(), out_.Join("moved.vda").c_str()));
  EXPECT_TRUE(File::IsFile(Local("game.vda").c_str()));
  // The same file under another spelling shares the storage file.
  std::string spelled = Local("GAME.vda");
  std::replace(spelled.begin(), spelled.end(), '/', '\\');
  OpenFile other(spelled);
  ASSERT_NE(other.Get(), nullptr);
  EXPECT_EQ(other.Get()->storageFile, file.Get()->storageFile);
}

TEST_F(StreamingLayerTest, AnArchiveHeldOnlyOnTheServerReadsLikeALocalOne) {
  using System_Vardo::Testing::TestFile;
  const std::vector<TestFile> files = {{"maps/first.bin", Testing::RandomBytes(90000, 1)},
                                       {"maps/second.bin", Testing::RandomBytes(40000, 2)},
                                       {"readme.txt", Testing::RandomBytes(300, 3)}};
  const std::vector<std::uint8_t> archive = System_Vardo::Testing::BuildTestArchive(files, {});
  server_.PutFile("pack.vda", std::string(archive.begin(), archive.end()));
  ASSERT_TRUE(
      Start("/files/", "file=pack.vda\r\n\tname=pack.vda\r\n\tsize=" + std::to_string(archive.size()) + "\r\n"));
  HTARCHIVE opened = nullptr;
  ASSERT_TRUE(TFileOpenArchive(Local("pack.vda").c_str(), 0, 0, &opened));
  for (const TestFile& file : files) {
    SCOPED_TRACE(file.name);
    HTFILE* entry = nullptr;
    ASSERT_EQ(TFileOpenFile(opened, file.name.c_str(), 0, &entry), 1);
    std::vector<std::uint8_t> bytes(file.data.size());
    std::uint32_t read = 0;
    EXPECT_TRUE(TFileReadFile(entry, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read));
    EXPECT_EQ(read, bytes.size());
    EXPECT_EQ(bytes, file.data);
    EXPECT_TRUE(TFileCloseFile(entry));
  }
  EXPECT_TRUE(TFileCloseArchive(opened));
  EXPECT_GE(Requests("pack.vda", "bytes=", 1), 1u);
}

struct ListedEntry {
  std::string name;
  bool isDirectory;
  bool operator==(const ListedEntry&) const = default;
};

bool CollectListed(const File::FileEnumerateEntry& entry) {
  static_cast<std::vector<ListedEntry>*>(entry.userValue)->push_back({entry.name, entry.isDirectory});
  return true;
}

TEST_F(StreamingLayerTest, PathsTheManifestListsAreFilesAndFoldersBeforeTheyExist) {
  ASSERT_TRUE(Start());
  std::filesystem::create_directory(Local("other.vda"));  // a name on disk keeps the disk's kind
  Testing::WriteFileText(Local("notes.txt"), "only on disk");
  EXPECT_EQ(File::GetType(Local("game.vda").c_str()), File::FileTypeFile);
  EXPECT_EQ(File::GetType(Local("levels").c_str()), File::FileTypeDirectory);
  File::FileInfo info{};
  ASSERT_TRUE(File::GetPathInfo(Local("game.vda").c_str(), &info));
  EXPECT_EQ(info.size, GameSize);
  std::vector<ListedEntry> listed;
  ASSERT_TRUE(File::Enumerate(data_.Path().c_str(), &listed, &CollectListed, false));
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<ListedEntry> expected = {
      {"game.vda", false}, {"levels", true}, {"notes.txt", false}, {"other.vda", true}, {"streaming.mfil", false}};
  EXPECT_EQ(listed, expected);
}

TEST_F(StreamingLayerTest, StartUpResolvesKeysAgainstTheDataFolderAndLeavesTheWorkingFolder) {
  char before[1024] = {};
  ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof before));
  ASSERT_NE(File::MakeAbsolutePathString(data_.Path().c_str()), File::MakeAbsolutePathString(before));
  ASSERT_TRUE(Start());
  EXPECT_TRUE(IsStreamingEnabled());
  EXPECT_TRUE(InitializeStreaming(nullptr, nullptr));  // on already: nothing to do
  char after[1024] = {};
  ASSERT_TRUE(File::GetWorkingDirectory(after, sizeof after));
  EXPECT_STREQ(before, after);
  EXPECT_TRUE(ManifestInfo::Instance().FindFileItem(File::GetCanonicalPath(Local("game.vda").c_str())).has_value());
  EXPECT_FALSE(ManifestInfo::Instance().FindFileItem(File::GetCanonicalPath("game.vda")).has_value());
  ShutdownStreaming();
  EXPECT_FALSE(IsStreamingEnabled());
  ShutdownStreaming();
}

TEST_F(StreamingLayerTest, AManifestsOwnFolderServesWhenTheDataFolderIsMissing) {
  const std::string manifest = WriteManifest();
  ASSERT_TRUE(InitializeStreaming(manifest.c_str(), data_.Join("missing").c_str()));
  OpenFile file(Local("game.vda"));
  EXPECT_EQ(file.ReadAt(0, 10), Game(0, 10));
}

TEST_F(StreamingLayerTest, AFailedStartLeavesNothingBehind) {
  // The second file names a transport that does not exist: the manifest loads but cannot be linked.
  const std::string manifest = WriteManifest("/files/", "file=late.vda\r\n\tsize=5\r\n\ttransportitem=none\r\n");
  EXPECT_FALSE(InitializeStreaming(manifest.c_str(), data_.Path().c_str()));
  EXPECT_FALSE(IsStreamingEnabled());
  EXPECT_TRUE(ManifestInfo::Instance().ListFiles().empty());
  // Nothing is streamed: the listed paths are what the disk says.
  EXPECT_EQ(File::GetType(Local("game.vda").c_str()), File::FileTypeMissing);
  EXPECT_FALSE(InitializeStreaming(data_.Join("absent.mfil").c_str(), data_.Path().c_str()));
  EXPECT_FALSE(IsStreamingEnabled());
  EXPECT_TRUE(Start());
}

}  // namespace
}  // namespace Kestrune::Streaming
