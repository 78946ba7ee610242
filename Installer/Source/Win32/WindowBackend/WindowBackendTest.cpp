/*
 * Drives the headless backend through whole loop runs and checks what is delivered, in which order
 * and with which exit code. The first two tests end through a close request that the recording
 * window answers with Quit(7); the last has no window and quits directly.
 */
#include "Installer/Source/Win32/WindowBackend/WindowBackend.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Kestrune::Installer;

namespace {

class RecordingEvents : public WindowEvents {
 public:
  explicit RecordingEvents(WindowBackend& backend) : backend_(backend) {}
  void OnClose() override {
    seen.push_back("close");
    backend_.Quit(7);
  }
  void OnTimer(std::uint32_t id) override {
    seen.push_back("timer " + std::to_string(id));
    // The third tick ends the run: the close is queued here and delivered on a later pass, after
    // this handler returns.
    if (++ticks == 3) {
      backend_.StopTimer(id);
      backend_.RequestClose();
    }
  }

  std::vector<std::string> seen;
  int ticks = 0;

 private:
  WindowBackend& backend_;
};

TEST(HeadlessWindowBackend, CallsFromOtherThreadsRunInOrderOnTheLoopThread) {
  auto backend = MakeHeadlessWindowBackend();
  RecordingEvents events(*backend);
  ASSERT_TRUE(backend->CreateWindow("Installer", 640, 480, &events));
  EXPECT_FALSE(backend->CreateWindow("Second", 1, 1, &events));  // one window at a time

  const std::thread::id loopThread = std::this_thread::get_id();
  // Needs no lock, since the calls that fill it run on the loop thread, which is also the one that
  // reads it.
  std::vector<int> order;
  bool allOnLoopThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      backend->Post([&, i] {
        order.push_back(i);
        allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
      });
    }
    // Posted after the 100 calls, so the quit it leads to cannot overtake them.
    backend->RequestClose();
  });
  EXPECT_EQ(backend->RunMessageLoop(), 7);
  poster.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnLoopThread);
  EXPECT_EQ(events.seen, std::vector<std::string>{"close"});
}

TEST(HeadlessWindowBackend, TimersFireUntilStopped) {
  auto backend = MakeHeadlessWindowBackend();
  RecordingEvents events(*backend);
  ASSERT_TRUE(backend->CreateWindow("Installer", 640, 480, &events));
  backend->StartTimer(1, 1);
  backend->StartTimer(2, 60000);  // never due during the test
  EXPECT_EQ(backend->RunMessageLoop(), 7);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"timer 1", "timer 1", "timer 1", "close"}));
}

TEST(HeadlessWindowBackend, CallsPostedBeforeQuitStillRunAndCloseWithoutWindowIsDropped) {
  auto backend = MakeHeadlessWindowBackend();
  int runs = 0;
  backend->Post([&] { ++runs; });
  backend->RequestClose();  // no window: nobody to tell
  backend->Post([&] { ++runs; });
  // Set before the loop starts: the request is held until the three queued entries have been
  // taken, then 3 is returned.
  backend->Quit(3);
  EXPECT_EQ(backend->RunMessageLoop(), 3);
  EXPECT_EQ(runs, 2);
  // The next loop starts without the old quit.
  backend->Post([&] { backend->Quit(4); });
  // Here the quit comes from inside a posted call, and the loop returns on its next pass.
  EXPECT_EQ(backend->RunMessageLoop(), 4);
}

}  // namespace
