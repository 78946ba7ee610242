// A streamed file's reads with a queue whose one thread the test holds busy: the windows read ahead stay
// queued for as long as the test wants, so what a reader fetches when it meets one is seen exactly,
// without timing.
#include "Source/Packages/streaming/StorageService/StreamedPartialFile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Storage {
namespace {

using Streaming::RequestQueue;
using Streaming::StreamRequest;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint32_t Patience = 60000;  // ms: the longest any wait here may take

std::uint8_t ByteAt(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 7 + offset / 251); }

// The servers' side of the file: its bytes made from their offsets, and every range read, in order.
class RecordingSource : public StorageSource {
 public:
  explicit RecordingSource(std::uint64_t size) : size_(size) {}
  bool Read(void* buffer, std::int64_t offset, std::int64_t size) override {
    if (offset < 0 || size < 0 || static_cast<std::uint64_t>(offset + size) > size_) return false;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::int64_t i = 0; i < size; ++i) bytes[i] = ByteAt(static_cast<std::uint64_t>(offset + i));
    const std::lock_guard<std::mutex> hold(lock_);
    reads_.emplace_back(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size));
    return true;
  }
  // The ranges read since the last call.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> TakeReads() {
    const std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(reads_, {});
  }

 private:
  const std::uint64_t size_;
  std::mutex lock_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads_;
};

// A request that keeps the queue's only thread busy until it is let go.
class BusyThread {
 public:
  explicit BusyThread(RequestQueue& queue) {
    request_ = std::make_shared<StreamRequest>(0, 1, [this] {
      std::unique_lock<std::mutex> guard(lock_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return released_; });
      return RangeState::Present;
    });
    pushed_ = queue.Push(request_);
  }
  ~BusyThread() { Release(); }
  BusyThread(const BusyThread&) = delete;
  BusyThread& operator=(const BusyThread&) = delete;

  bool WaitStarted() {
    std::unique_lock<std::mutex> guard(lock_);
    return pushed_ && changed_.wait_for(guard, std::chrono::milliseconds(Patience), [this] { return started_; });
  }
  void Release() {
    const std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<StreamRequest> request_;
  bool pushed_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

class StreamedPartialFileTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t Size = 3 * ReadAheadWindow;

  void SetUp() override {
    PartialFileOptions options;
    options.source = &source_;
    auto parts = std::make_shared<StreamedFileParts>();
    parts->disk = DiskPartialFile::Open(folder_.Join("Data.vda"), Size, 1, options);
    ASSERT_NE(parts->disk, nullptr);
    // The servers a streamed file has; its disk file reads through the recording source instead.
    StreamedFileInfo info;
    info.remotePath = "/Data.vda";
    info.size = static_cast<std::int64_t>(Size);
    info.servers.push_back({"http://127.0.0.1:9/files", 1});
    parts->source = HttpSource::Create(info);
    ASSERT_NE(parts->source, nullptr);
    ASSERT_TRUE(queue_.Start());
    file_ = std::make_unique<StreamedPartialFile>(std::move(parts), queue_);
  }
  void TearDown() override {
    file_.reset();
    queue_.Stop();
  }

  // Reads [offset, offset + size) and checks its bytes.
  void Read(std::uint64_t offset, std::uint32_t size) {
    std::vector<std::uint8_t> bytes(size);
    ASSERT_TRUE(file_->ReadInto(bytes.data(), offset, size)) << offset;
    for (std::uint32_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], ByteAt(offset + i)) << offset + i;
  }

  RecordingSource source_{Size};
  Testing::TemporaryFolder folder_;
  RequestQueue queue_{1};
  std::unique_ptr<StreamedPartialFile> file_;
};

// A reader that reaches a window still queued ahead of it takes it over and fetches only the blocks it
// reads; the rest of the window goes back to the queue and is fetched there once the thread is free.
TEST_F(StreamedPartialFileTest, AReaderThatTakesOverAQueuedWindowFetchesOnlyItsOwnBlocks) {
  BusyThread busy(queue_);
  ASSERT_TRUE(busy.WaitStarted());
  constexpr std::uint32_t Piece = 64 * KiB;
  Read(0, Piece);
  Read(Piece, Piece);  // in order: the windows after it are queued, and stay so
  using Reads = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(source_.TakeReads(), (Reads{{0, Piece}, {Piece, Piece}}));
  EXPECT_EQ(file_->RequestRange(2 * Piece, ReadAheadWindow - 2 * Piece), RangeState::Queued) << "the first window";

  Read(2 * Piece, Piece);  // the first window's start
  EXPECT_EQ(source_.TakeReads(), (Reads{{2 * Piece, Piece}}));
  EXPECT_FALSE(file_->IsRangePresent(3 * Piece, Piece));

  busy.Release();
  EXPECT_EQ(file_->WaitForRange(3 * Piece, ReadAheadWindow - 3 * Piece, Patience), RangeState::Present);
  EXPECT_TRUE(file_->IsRangePresent(0, ReadAheadWindow));
}

}  // namespace
}  // namespace Kestrune::Storage
