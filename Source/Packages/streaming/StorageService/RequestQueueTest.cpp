// The request queue with fetches the test controls: a failed fetch ends its request and leaves the
// queue, each thread runs one fetch at a time, and Stop ends and wakes every request still queued.
#include "Source/Packages/streaming/StorageService/internal/RequestQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Kestrune::Streaming {
namespace {

using Storage::RangeState;

constexpr std::uint32_t Hour = 3600000;

// A fetch that reports when it started and returns only once it is let go.
class HeldFetch {
 public:
  explicit HeldFetch(RangeState result) : result_(result) {}
  StreamRequest::Fetch Function() {
    return [this] {
      std::unique_lock<std::mutex> guard(lock_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return released_; });
      return result_;
    };
  }
  void WaitStarted() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return started_; });
  }
  // False when the fetch has not started within `milliseconds`.
  bool WaitStarted(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return started_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const RangeState result_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

std::shared_ptr<StreamRequest> Request(std::uint64_t offset, StreamRequest::Fetch fetch) {
  return std::make_shared<StreamRequest>(offset, 1, std::move(fetch));
}

TEST(RequestQueueTest, EveryFetchResultEndsItsRequestAndTheNextOneRuns) {
  RequestQueue queue;
  ASSERT_TRUE(queue.Start());
  std::vector<std::shared_ptr<StreamRequest>> requests;
  for (RangeState result : {RangeState::Refused, RangeState::WriteFailed, RangeState::Queued, RangeState::Present}) {
    requests.push_back(Request(requests.size(), [result] { return result; }));
    EXPECT_TRUE(queue.Push(requests.back()));
  }
  // A fetch that claims to be still queued has ended all the same: nothing retries it behind the waiter.
  const RangeState expected[] = {RangeState::Refused, RangeState::WriteFailed, RangeState::Refused,
                                 RangeState::Present};
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]->Wait(Hour), expected[i]) << i;
  queue.Stop();
}

// A started queue whose thread is held in the fetch of its first request.
class HeldQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queue.Start());
    ASSERT_TRUE(queue.Push(running));
    held.WaitStarted();
  }
  void TearDown() override {
    held.Release();
    queue.Stop();
  }

  RequestQueue queue;
  HeldFetch held{RangeState::Present};
  std::shared_ptr<StreamRequest> running = Request(0, held.Function());
};

TEST_F(HeldQueueTest, StopEndsAndWakesTheQueuedRequests) {
  int laterFetches = 0;
  std::vector<std::shared_ptr<StreamRequest>> queued;
  std::vector<std::future<RangeState>> waiters;
  for (int i = 1; i <= 3; ++i) {
    queued.push_back(Request(i, [&laterFetches] {
      ++laterFetches;
      return RangeState::Present;
    }));
    ASSERT_TRUE(queue.Push(queued.back()));
    waiters.push_back(std::async(std::launch::async, [request = queued.back()] { return request->Wait(Hour); }));
  }
  std::thread stopper([this] { queue.Stop(); });
  // Stop waits for the fetch in progress; once it returns, nothing else is fetched.
  while (queue.IsRunning()) std::this_thread::yield();
  held.Release();
  stopper.join();
  EXPECT_EQ(running->State(), RangeState::Present);
  for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), RangeState::Refused);
  EXPECT_EQ(laterFetches, 0);
  auto late = Request(9, [] { return RangeState::Present; });
  EXPECT_FALSE(queue.Push(late));
  EXPECT_EQ(late->State(), RangeState::Refused);
}

TEST_F(HeldQueueTest, AnAbandonedRequestIsNotFetched) {
  bool fetched = false;
  auto abandoned = Request(1, [&fetched] {
    fetched = true;
    return RangeState::Present;
  });
  ASSERT_TRUE(queue.Push(abandoned));
  abandoned->Abandon();
  held.Release();
  EXPECT_EQ(abandoned->Wait(Hour), RangeState::Refused);
  EXPECT_FALSE(fetched);
}

TEST_F(HeldQueueTest, OnlyAReadAheadNotStartedCanBeWithdrawn) {
  bool readAheadFetched = false;
  auto readAhead = std::make_shared<StreamRequest>(
      1, 1,
      [&readAheadFetched] {
        readAheadFetched = true;
        return RangeState::Present;
      },
      StreamRequest::Purpose::ReadAhead);
  auto askedFor = std::make_shared<StreamRequest>(2, 1, [] { return RangeState::Present; });
  ASSERT_TRUE(queue.Push(readAhead));
  ASSERT_TRUE(queue.Push(askedFor));
  EXPECT_TRUE(running->IsFetching());
  EXPECT_FALSE(running->Withdraw()) << "asked for, and fetching";
  EXPECT_FALSE(askedFor->Withdraw()) << "someone waits for it";
  EXPECT_TRUE(readAhead->Withdraw());
  EXPECT_EQ(readAhead->State(), RangeState::Refused);
  EXPECT_FALSE(readAhead->Withdraw()) << "ended already";
  held.Release();
  EXPECT_EQ(askedFor->Wait(Hour), RangeState::Present);
  EXPECT_EQ(readAhead->State(), RangeState::Refused);
  EXPECT_FALSE(readAheadFetched);
  EXPECT_FALSE(askedFor->IsFetching());

  // A read-ahead whose fetch has started is waited for, not withdrawn.
  HeldFetch second(RangeState::Present);
  auto started = std::make_shared<StreamRequest>(3, 1, second.Function(), StreamRequest::Purpose::ReadAhead);
  ASSERT_TRUE(queue.Push(started));
  second.WaitStarted();
  EXPECT_FALSE(started->Withdraw());
  second.Release();
  EXPECT_EQ(started->Wait(Hour), RangeState::Present);
}

// With three threads three fetches run at once, and the fourth request waits for one of them.
TEST(RequestQueueTest, EachThreadRunsAFetchAtOnce) {
  RequestQueue queue(3);
  ASSERT_TRUE(queue.Start());
  std::vector<std::unique_ptr<HeldFetch>> fetches;
  std::vector<std::shared_ptr<StreamRequest>> requests;
  for (int i = 0; i < 4; ++i) {
    fetches.push_back(std::make_unique<HeldFetch>(RangeState::Present));
    requests.push_back(Request(i, fetches.back()->Function()));
    ASSERT_TRUE(queue.Push(requests.back()));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fetches[i]->WaitStarted(Hour)) << i;
  EXPECT_FALSE(requests[3]->IsFetching());
  fetches[1]->Release();
  EXPECT_EQ(requests[1]->Wait(Hour), RangeState::Present);
  EXPECT_TRUE(fetches[3]->WaitStarted(Hour));
  for (auto& fetch : fetches) fetch->Release();
  for (auto& request : requests) EXPECT_EQ(request->Wait(Hour), RangeState::Present);
  queue.Stop();
}

TEST(RequestQueueTest, AWaitEndsAtItsBoundWhileTheRequestIsQueued) {
  RequestQueue queue;  // never started: the request stays with its creator
  auto request = Request(0, [] { return RangeState::Present; });
  EXPECT_EQ(request->Wait(1), RangeState::Queued);
  EXPECT_FALSE(queue.Push(request));
  EXPECT_EQ(request->Wait(Hour), RangeState::Refused);
}

}  // namespace
}  // namespace Kestrune::Streaming
