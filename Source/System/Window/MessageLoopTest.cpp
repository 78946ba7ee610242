// The message loop through the headless backend: posted calls, timers on the virtual clock, injected
// input, presents and cursors.
#include "Source/System/Window/WindowBackend.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Window/MessageLoop.h"
#include "Source/System/Window/Test/BoundedModalLoop.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Window;

namespace {

class RecordingEvents : public WindowEvents {
 public:
  explicit RecordingEvents(HeadlessWindowBackend& backend) : backend_(backend) {}
  void OnClose() override {
    seen.push_back("close");
    backend_.Quit(7);
  }
  void OnTimer(std::uint32_t id) override {
    seen.push_back("timer " + std::to_string(id) + " at " + std::to_string(backend_.GetMilliseconds()));
    if (++ticks == 3) {
      backend_.StopTimer(id);
      backend_.RequestClose();
    }
  }
  void OnInput(const InputEvent& event) override {
    seen.push_back("input " + std::to_string(static_cast<int>(event.kind)) + " " + std::to_string(event.x) + "," +
                   std::to_string(event.y) + " " + event.text);
  }

  std::vector<std::string> seen;
  int ticks = 0;

 private:
  HeadlessWindowBackend& backend_;
};

WindowOptions Options(int width, int height) {
  WindowOptions options;
  options.title = "Installer";
  options.width = width;
  options.height = height;
  return options;
}

TEST(HeadlessWindowBackend, CallsFromOtherThreadsRunInOrderOnTheLoopThread) {
  auto backend = MakeHeadlessWindowBackend();
  RecordingEvents events(*backend);
  ASSERT_TRUE(backend->CreateWindow(Options(640, 480), &events));
  EXPECT_FALSE(backend->CreateWindow(Options(1, 1), &events));  // one window at a time

  const std::thread::id loopThread = std::this_thread::get_id();
  std::vector<int> order;
  bool allOnLoopThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      backend->Post([&, i] {
        order.push_back(i);
        allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
      });
    }
    backend->InjectInput({InputEvent::Kind::TextInput, 0, 0, 0, 0, 0, "ä"});
    backend->RequestClose();
  });
  EXPECT_EQ(backend->RunMessageLoop(), 7);
  poster.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnLoopThread);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"input 5 0,0 ä", "close"}));
}

// On the virtual clock a timer fires only when the clock has moved past its due time, once per move
// however far it moved.
TEST(HeadlessWindowBackend, TimersFollowTheVirtualClock) {
  auto backend = MakeHeadlessWindowBackend();
  backend->UseVirtualClock(1000);
  RecordingEvents events(*backend);
  ASSERT_TRUE(backend->CreateWindow(Options(640, 480), &events));
  backend->StartTimer(1, 30);
  backend->StartTimer(2, 60000);  // never due during the test
  std::thread clock([&] {
    for (std::uint64_t step : {10, 20, 100, 30}) {
      backend->Post([&backend, step] { backend->AdvanceClock(step); });
    }
  });
  EXPECT_EQ(backend->RunMessageLoop(), 7);
  clock.join();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"timer 1 at 1030", "timer 1 at 1130", "timer 1 at 1160", "close"}));
}

TEST(HeadlessWindowBackend, RealClockTimersFireUntilStopped) {
  auto backend = MakeHeadlessWindowBackend();
  RecordingEvents events(*backend);
  ASSERT_TRUE(backend->CreateWindow(Options(640, 480), &events));
  backend->StartTimer(1, 1);
  EXPECT_EQ(backend->RunMessageLoop(), 7);
  EXPECT_EQ(events.ticks, 3);
  EXPECT_EQ(events.seen.back(), "close");
}

TEST(HeadlessWindowBackend, CallsPostedBeforeQuitStillRunAndCloseWithoutWindowIsDropped) {
  auto backend = MakeHeadlessWindowBackend();
  int runs = 0;
  backend->Post([&] { ++runs; });
  backend->RequestClose();  // no window: nobody to tell
  backend->Post([&] { ++runs; });
  backend->Quit(3);
  EXPECT_EQ(backend->RunMessageLoop(), 3);
  EXPECT_EQ(runs, 2);
  // The next loop starts without the old quit.
  backend->Post([&] { backend->Quit(4); });
  EXPECT_EQ(backend->RunMessageLoop(), 4);
}

TEST(HeadlessWindowBackend, ResizingKeepsTheCentre) {
  auto backend = MakeHeadlessWindowBackend();
  RecordingEvents events(*backend);
  ASSERT_TRUE(backend->CreateWindow(Options(600, 400), &events));
  int x = 0, y = 0;
  backend->GetPosition(&x, &y);
  EXPECT_EQ(x, (1920 - 600) / 2);
  EXPECT_EQ(y, (1080 - 400) / 2);
  backend->SetClientSize(800, 300);
  backend->GetPosition(&x, &y);
  EXPECT_EQ(x, (1920 - 600) / 2 - 100);
  EXPECT_EQ(y, (1080 - 400) / 2 + 50);
}

// Presents with dirty rectangles change only those parts of the shown frame; the dump is a PNG of it.
TEST(HeadlessWindowBackend, PresentKeepsWhatIsNotDirty) {
  auto backend = MakeHeadlessWindowBackend();
  RecordingEvents events(*backend);
  ASSERT_TRUE(backend->CreateWindow(Options(4, 2), &events));
  Surface back(4, 2);
  back.Fill(back.Bounds(), 0xFF111111);
  backend->Present(back, {});
  back.Fill(back.Bounds(), 0xFF222222);
  backend->Present(back, {{1, 0, 3, 1}});
  EXPECT_EQ(backend->GetPresentCount(), 2u);
  const Surface& frame = backend->GetFrame();
  EXPECT_EQ(frame.Pixel(0, 0), 0xFF111111u);
  EXPECT_EQ(frame.Pixel(1, 0), 0xFF222222u);
  EXPECT_EQ(frame.Pixel(2, 0), 0xFF222222u);
  EXPECT_EQ(frame.Pixel(1, 1), 0xFF111111u);
  Kestrune::Testing::TemporaryFolder folder;
  ASSERT_TRUE(backend->DumpFrame(folder.Join("frame.png")));
  const std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(folder.Join("frame.png"));
  Surface dumped;
  ASSERT_TRUE(DecodePng(bytes.data(), bytes.size(), &dumped));
  EXPECT_EQ(dumped.Pixel(2, 0), 0xFF222222u);
}

TEST(HeadlessWindowBackend, CursorsAndProcessorCount) {
  auto backend = MakeHeadlessWindowBackend();
  EXPECT_EQ(backend->GetCurrentCursor(), ArrowCursor);
  backend->SetCursor(WaitCursor);
  EXPECT_EQ(backend->GetCurrentCursor(), WaitCursor);
  EXPECT_EQ(backend->CreateCursor(Surface(), 0, 0), 0u);
  const CursorId made = backend->CreateCursor(Surface(2, 2), 1, 1);
  EXPECT_NE(made, 0u);
  EXPECT_NE(made, ArrowCursor);
  EXPECT_NE(made, WaitCursor);

  EXPECT_GE(backend->GetProcessorCount(), 1u);
  backend->SetProcessorCountOverride(1);
  EXPECT_EQ(backend->GetProcessorCount(), 1u);
}

}  // namespace

namespace {

// A dialog whose timer closes it after two ticks: its events are its own, the main window sees none.
class ClosingDialogEvents : public WindowEvents {
 public:
  explicit ClosingDialogEvents(HeadlessWindowBackend& backend) : backend_(backend) {}
  void OnClose() override {}
  void OnTimer(std::uint32_t id) override {
    ticks.push_back(backend_.GetMilliseconds());
    if (ticks.size() == 2) {
      backend_.DestroyDialog(dialog);  // inside its own timer
      (void)id;
    }
  }
  std::vector<std::uint64_t> ticks;
  DialogId dialog = 0;

 private:
  HeadlessWindowBackend& backend_;
};

TEST(HeadlessWindowBackend, DialogsHaveTheirOwnTimersAndModalLoopsNest) {
  auto backend = MakeHeadlessWindowBackend();
  backend->UseVirtualClock(0);
  RecordingEvents main(*backend);
  ASSERT_TRUE(backend->CreateWindow(Options(640, 480), &main));
  ClosingDialogEvents events(*backend);
  events.dialog = backend->CreateDialog({"Dialog", 100, 50, 0}, &events);
  ASSERT_NE(events.dialog, 0u);
  EXPECT_EQ(backend->GetDialogs(), std::vector<DialogId>{events.dialog});
  backend->StartDialogTimer(events.dialog, 1, 1000);
  for (int i = 0; i < 3; ++i) backend->Post([&] { backend->AdvanceClock(1000); });
  int rounds = 0;
  backend->RunModalLoop([&] { return ++rounds > 0 && backend->GetDialogs().empty(); });
  EXPECT_EQ(events.ticks, (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_TRUE(main.seen.empty());

  // EndModalDialog ends the inner loop only; a quit ends both and stays for the message loop.
  std::vector<std::string> order;
  backend->Post([&] {
    backend->Post([&] { backend->EndModalDialog(); });
    backend->RunModalLoop([] { return false; });
    order.push_back("inner ended");
    backend->Quit(3);
  });
  backend->RunModalLoop([] { return false; });
  order.push_back("outer ended");
  EXPECT_EQ(order, (std::vector<std::string>{"inner ended", "outer ended"}));
  EXPECT_EQ(backend->RunMessageLoop(), 3);
}

// Only the part of a backend the shared loop makes, and its clock.
class LoopOnly {
 public:
  virtual ~LoopOnly() = default;
  virtual void Post(std::function<void()> call) = 0;
  virtual void RequestClose() = 0;
  virtual void StartTimer(std::uint32_t id, std::uint32_t milliseconds) = 0;
  virtual void StopTimer(std::uint32_t id) = 0;
  virtual int RunMessageLoop() = 0;
  virtual void Quit(int exitCode) = 0;
  virtual void StartDialogTimer(DialogId dialog, std::uint32_t id, std::uint32_t milliseconds) = 0;
  virtual void StopDialogTimer(DialogId dialog, std::uint32_t id) = 0;
  virtual void RunModalLoop(const std::function<bool()>& done) = 0;
  virtual void EndModalDialog() = 0;
  virtual void StopModalLoops() = 0;
  virtual bool IsInModalLoop() const = 0;
  virtual std::uint64_t GetMilliseconds() const = 0;
};

// A system whose events reach the window only when the loop waits for or takes them, as a display's
// do; its clock moves only by what the window's work costs and by the waits.
class QueuedSystem : public LoopingBackend<LoopOnly> {
 public:
  std::uint64_t GetMilliseconds() const override { return now; }
  void Attach(WindowEvents* events) { events_ = events; }

  std::uint64_t now = 0;
  std::deque<InputEvent> held;  // what the system has for the window, oldest first

 protected:
  void WaitForWork(std::int64_t milliseconds) override {
    if (held.empty() && milliseconds > 0) now += static_cast<std::uint64_t>(milliseconds);
    TakeSystemInput();
  }
  void TakeSystemInput() override {
    for (; !held.empty(); held.pop_front()) events_->OnInput(held.front());
  }
};

// A window whose tick takes longer than the tick's period (a busy machine); it notes the ticks it had
// when each input came, and asks to stop after `lastTick` ticks.
class SlowTicks : public WindowEvents {
 public:
  SlowTicks(QueuedSystem& system, int lastTick) : system_(system), lastTick_(lastTick) {}
  void OnClose() override {}
  void OnTimer(std::uint32_t) override {
    system_.now += 150;
    if (++ticks == lastTick_) system_.Quit(0);
  }
  void OnInput(const InputEvent&) override {
    inputAtTick.push_back(ticks);
    system_.Quit(0);
  }

  int ticks = 0;
  std::vector<int> inputAtTick;

 private:
  QueuedSystem& system_;
  const int lastTick_;
};

// A resize the system holds reaches the window after the first slow tick, in the message loop and in a
// modal one, rather than once the ticks stop; a tick that ends a modal loop is the last thing its window
// is told, the system's input staying for the loop that follows.
TEST(LoopingBackend, TheSystemsInputIsTakenBetweenTimersSlowerThanTheirPeriod) {
  struct Case {
    const char* what;
    bool modal;
    int lastTick;
    std::vector<int> inputAtTick;
    std::size_t heldAfter;
  };
  const std::vector<Case> cases = {
      {"message loop", false, 50, {1}, 0},
      {"modal loop", true, 50, {1}, 0},
      {"modal loop ended by the first tick", true, 1, {}, 1},
  };
  for (const Case& c : cases) {
    QueuedSystem system;
    SlowTicks window(system, c.lastTick);
    system.Attach(&window);
    system.StartTimer(1, 100);
    system.now = 100;  // the first tick is due as the loop starts
    InputEvent resized;
    resized.kind = InputEvent::Kind::Resized;
    system.held.push_back(resized);
    if (c.modal) {
      system.RunModalLoop([&] { return window.ticks >= c.lastTick || !window.inputAtTick.empty(); });
    } else {
      system.RunMessageLoop();
    }
    EXPECT_EQ(window.inputAtTick, c.inputAtTick) << c.what;
    EXPECT_EQ(system.held.size(), c.heldAfter) << c.what;
  }
}

// A stop from another thread ends the modal loops that wait on real time with nothing to do (as a
// dialog waits for its answer), and every later one at once; the message loop still runs until a quit.
TEST(HeadlessWindowBackend, StoppedModalLoopsEndNowAndFromThenOn) {
  auto backend = MakeHeadlessWindowBackend();
  std::vector<std::string> order;
  backend->Post([&] {
    std::thread stopper([&] { backend->StopModalLoops(); });
    backend->RunModalLoop([] { return false; });
    stopper.join();
    order.push_back("inner ended");
  });
  backend->RunModalLoop([] { return false; });
  order.push_back("outer ended");
  backend->RunModalLoop([] { return false; });
  order.push_back("later ended");
  backend->Post([&] { backend->Quit(5); });
  EXPECT_EQ(backend->RunMessageLoop(), 5);
  EXPECT_EQ(order, (std::vector<std::string>{"inner ended", "outer ended", "later ended"}));
}

}  // namespace

// A test's modal wait for something that never comes fails the case, naming it, once its bound is
// passed, even when no work arrives meanwhile; one that is met, or ended otherwise, passes.
TEST(BoundedModalLoop, AWaitInVainFailsNamingWhatItWaitedFor) {
  auto backend = MakeHeadlessWindowBackend();
  backend->UseVirtualClock(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(
      Testing::RunBoundedModalLoop(
          *backend, "the answer of a dialog nobody opened", [] { return false; }, std::chrono::milliseconds(200)),
      "for the answer of a dialog nobody opened");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  std::atomic<bool> answered{false};
  std::thread answerer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answered.store(true);
  });
  EXPECT_TRUE(Testing::RunBoundedModalLoop(*backend, "the answer", [&] { return answered.load(); }));
  answerer.join();

  backend->Post([&] { backend->EndModalDialog(); });
  EXPECT_TRUE(Testing::RunBoundedModalLoop(*backend, "the end of the loop", [] { return false; }));
}
