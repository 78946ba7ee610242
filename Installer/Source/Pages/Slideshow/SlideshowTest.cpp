// Slideshows, glides and timed launches on the headless backend's virtual clock.
#include "Installer/Source/Pages/Slideshow/Slideshow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {
namespace {

// Counts the calls the show makes and keeps what it was told. The finished flag changes only when
// a test sets it: Restart leaves it alone, so a picture marked as ended stays ended when it is
// shown again.
class FakePicture : public SlidePicture {
 public:
  explicit FakePicture(bool finished = true) : finished(finished) {}
  bool IsFinished() const override { return finished; }
  void Restart() override { ++restarts; }
  void Stop() override { ++stops; }
  bool IsMuted() const override { return muted; }
  void SetMuted(bool value) override { muted = value; }
  void SetVolume(int value) override { volume = value; }
  bool finished;
  int restarts = 0;
  int stops = 0;
  bool muted = false;
  // Starts at -1, so a test can tell that SetVolume was not called.
  int volume = -1;
};

// The clock a page view measures its time with: t is the seconds since the page was loaded.
class PageClock {
 public:
  // The load time is read after the switch to the virtual clock, so that it and every later
  // reading come from the same clock.
  PageClock() {
    backend_->UseVirtualClock(5000);
    loadedAt_ = backend_->GetMilliseconds();
  }
  // Moves the clock to `ms` after the page load and gives t.
  double At(std::uint64_t ms) {
    // The difference below is unsigned and would wrap round for an earlier time, so a test gives
    // its times in rising order; the same time twice is fine.
    EXPECT_GE(loadedAt_ + ms, backend_->GetMilliseconds()) << "the clock only moves on";
    backend_->AdvanceClock(loadedAt_ + ms - backend_->GetMilliseconds());
    return Now();
  }
  double Now() const { return static_cast<double>(backend_->GetMilliseconds() - loadedAt_) / 1000.0; }
  Window::HeadlessWindowBackend& Backend() { return *backend_; }

 private:
  std::unique_ptr<Window::HeadlessWindowBackend> backend_ = Window::MakeHeadlessWindowBackend();
  std::uint64_t loadedAt_ = 0;
};

// Three slides; `captioned` gives each a caption movie, `moving` makes the slide pictures animations.
struct SlideSet {
  // Still pictures count as finished from the start, so only the pacing holds them. Captions are
  // made in either case and start unfinished, but a slide points to its caption only when
  // `captioned` is set.
  explicit SlideSet(bool captioned, bool moving = false) {
    for (int i = 0; i < 3; ++i) {
      pictures.push_back(std::make_unique<FakePicture>(!moving));
      captions.push_back(std::make_unique<FakePicture>(false));
      slides.push_back({pictures.back().get(), captioned ? captions.back().get() : nullptr});
    }
  }
  // The fakes live on the heap, so the raw pointers in `slides` stay good while these vectors
  // grow. The show keeps those pointers too, which is why each test declares its set before its
  // show.
  std::vector<std::unique_ptr<FakePicture>> pictures;
  std::vector<std::unique_ptr<FakePicture>> captions;
  std::vector<Slide> slides;
};

// For shows that are not random: any pick fails the test.
Slideshow::RandomPick NoPick() {
  return [](std::size_t) -> std::size_t {
    ADD_FAILURE() << "a random pick";
    return 0;
  };
}

struct PacingStep {
  std::uint64_t ms;  // since the page load
  bool installComplete;
  // Applied before Advance, and it lasts: the picture stays finished for the steps after it.
  bool finishCurrent;  // the caption (or, without one, the slide picture) shown now has ended
  std::size_t index;   // the slide shown after Advance
  // What Advance returns at this step, not whether the page was ever asked for.
  bool completionRequested;
};

// The steps of a case run in order on one show, so each builds on the slide and the shown time the
// earlier ones left.
struct PacingCase {
  const char* name;
  bool captioned;
  bool moving;
  double pacing;
  std::vector<PacingStep> steps;
};

TEST(SlideshowTest, ASlideChangesOnceItsPacingAndItsCaptionAreOver) {
  // Each change restarts the pacing from the moment it happened. A caption that ends at 20000 ms
  // brings slide 1 then, so slide 2 comes at 32000, not 24000. The moving slide 0 ends at 9000,
  // and slide 1 stays at 13000 although its 4 seconds are over, because its own picture has not
  // finished. The last slide, shown at 24000, also gets its full 12 seconds before the completion
  // page is asked for at 36000.
  const PacingCase cases[] = {
      {"StillsChangeEveryPacing",
       false,
       false,
       12,
       {{11999, false, false, 0, false},
        {12000, false, false, 1, false},
        {23999, false, false, 1, false},
        {24000, false, false, 2, false},
        {40000, false, false, 2, false}}},
      {"AFractionalPacing",
       false,
       false,
       2.5,
       {{2499, false, false, 0, false},
        {2500, false, false, 1, false},
        {4999, false, false, 1, false},
        {5000, false, false, 2, false}}},
      {"ACaptionHoldsItsSlidePastThePacing",
       true,
       false,
       12,
       {{12000, false, false, 0, false},
        {19999, false, false, 0, false},
        {20000, false, true, 1, false},
        {31999, false, true, 1, false},
        {32000, false, true, 2, false}}},
      {"AnEndedCaptionStillWaitsForThePacing",
       true,
       false,
       12,
       {{5000, false, true, 0, false}, {11999, false, true, 0, false}, {12000, false, true, 1, false}}},
      {"AMovingSlideHoldsItselfWithoutACaption",
       false,
       true,
       4,
       {{4000, false, false, 0, false}, {9000, false, true, 1, false}, {13000, false, false, 1, false}}},
      // On the last slide the completion page is asked for once the install is complete, and only once.
      {"TheLastSlideAsksForTheCompletionPageOnce",
       false,
       false,
       12,
       {{12000, true, false, 1, false},
        {24000, true, false, 2, false},
        {35999, true, false, 2, false},
        {36000, true, false, 2, true},
        {36016, true, false, 2, false},
        {90000, true, false, 2, false}}},
      {"AnIncompleteInstallKeepsTheLastSlide",
       false,
       false,
       12,
       {{24000, false, false, 1, false},
        {36000, false, false, 2, false},
        {60000, false, false, 2, false},
        {60016, true, false, 2, true}}},
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageClock clock;
    SlideSet set(c.captioned, c.moving);
    // The settings are pacing, random, wraps and caption volume, in that order.
    Slideshow show(set.slides, {c.pacing, false, false, -1}, NoPick());
    for (const PacingStep& step : c.steps) {
      SCOPED_TRACE(step.ms);
      // The index is read before Advance, so this ends the slide on screen now: at 20000 ms
      // caption 0 ends, although the step expects slide 1 afterwards.
      if (step.finishCurrent) (c.captioned ? set.captions : set.pictures)[show.GetIndex()]->finished = true;
      EXPECT_EQ(show.Advance(clock.At(step.ms), step.installComplete), step.completionRequested);
      EXPECT_EQ(show.GetIndex(), step.index);
      EXPECT_EQ(show.GetPicture(), set.pictures[step.index].get());
    }
  }
}

TEST(SlideshowTest, AnAdvanceCarriesTheCaptionsMuteAndVolume) {
  PageClock clock;
  SlideSet set(true);
  // Muted directly on the fake, as if the user had muted the first caption while it played.
  set.captions[0]->muted = true;
  set.captions[0]->finished = true;
  Slideshow show(set.slides, {12, false, false, 80}, NoPick());
  EXPECT_EQ(show.GetCaption(), set.captions[0].get());
  // The pacing is over and caption 0 has finished, so this one call moves to slide 1 through Show
  // with the mute carried.
  show.Advance(clock.At(12000), false);
  EXPECT_EQ(show.GetCaption(), set.captions[1].get());
  EXPECT_EQ(set.captions[0]->stops, 1);
  EXPECT_EQ(set.pictures[1]->restarts, 1);
  EXPECT_EQ(set.captions[1]->restarts, 1);
  EXPECT_TRUE(set.captions[1]->muted);
  EXPECT_EQ(set.captions[1]->volume, 80);
  // A slide button switches captions without carrying the mute.
  EXPECT_TRUE(show.Step(SlideButton::Next, clock.At(13000)));
  EXPECT_EQ(show.GetCaption(), set.captions[2].get());
  EXPECT_EQ(set.captions[1]->stops, 1);
  // A button stops the picture it leaves, even one second after the slide appeared: Step does not
  // look at the pacing or at whether the caption has ended.
  EXPECT_EQ(set.pictures[1]->stops, 1);
  EXPECT_FALSE(set.captions[2]->muted);
  EXPECT_EQ(set.captions[2]->volume, 80);
  EXPECT_EQ(set.captions[2]->restarts, 1);
}

TEST(SlideshowTest, ASlideWithoutACaptionStopsTheOldOne) {
  PageClock clock;
  SlideSet set(true);
  // Changed before the show is built, because the show keeps its own copy of the slides.
  set.slides[1].caption = nullptr;
  set.captions[0]->finished = true;
  Slideshow show(set.slides, {12, false, false, -1}, NoPick());
  show.Advance(clock.At(12000), false);
  EXPECT_EQ(show.GetIndex(), 1u);
  EXPECT_EQ(show.GetCaption(), nullptr);
  EXPECT_EQ(set.captions[0]->stops, 1);
  EXPECT_EQ(set.captions[0]->volume, -1);  // a show without a slide_text sets no volume
  // With no current caption, Stop reaches the slide's picture alone and must not follow the null
  // caption.
  show.Stop();
  EXPECT_EQ(set.pictures[1]->stops, 1);
}

TEST(SlideshowTest, ARandomShowPicksAnySlideTheSameOneToo) {
  PageClock clock;
  SlideSet set(false);
  // The first 2 leaves slide 0, the second picks the slide already showing, 0 goes back to the
  // start, and 7 becomes 7 % 3 = 1.
  std::vector<std::size_t> picks = {2, 2, 0, 7};  // 7 is kept below the slide count
  std::vector<std::size_t> counts;
  // Takes the picks from the front and notes each count it is given, which shows that the show
  // passes its number of slides every time.
  Slideshow show(set.slides, {10, true, false, -1}, [&](std::size_t count) {
    counts.push_back(count);
    const std::size_t pick = picks.front();
    picks.erase(picks.begin());
    return pick;
  });
  const std::size_t expected[] = {2, 2, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    // A random show never stops on a last slide nor asks for the completion page.
    EXPECT_FALSE(show.Advance(clock.At(10000 * (i + 1)), true));
    EXPECT_EQ(show.GetIndex(), expected[i]);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 3, 3, 3}));
  // Slide 2 is restarted by the first pick and again when it is picked while showing.
  EXPECT_EQ(set.pictures[2]->restarts, 2);
  EXPECT_EQ(set.pictures[2]->stops, 2);  // the slide shown is stopped before the pick
  // Slide 0 is left twice: as the opening slide on the first advance, and on the fourth after the
  // third pick brought it back.
  EXPECT_EQ(set.pictures[0]->stops, 2);
}

TEST(SlideshowTest, SlideButtonsStepAndStopAtTheEndsUnlessTheShowWraps) {
  struct Case {
    const char* name;
    bool wraps;
    std::size_t from;
    SlideButton button;
    bool enabled;
    std::size_t to;
  };
  // `to` is the slide expected after the press. For a disabled button it equals `from`, as the
  // show must stay where it is.
  const Case cases[] = {
      {"NextInTheMiddle", false, 1, SlideButton::Next, true, 2},
      {"PreviousInTheMiddle", false, 1, SlideButton::Previous, true, 0},
      {"PreviousOnTheFirstSlide", false, 0, SlideButton::Previous, false, 0},
      {"NextOnTheLastSlide", false, 2, SlideButton::Next, false, 2},
      {"NextOnTheLastSlideWrapping", true, 2, SlideButton::Next, true, 0},
      {"PreviousOnTheFirstSlideWrapping", true, 0, SlideButton::Previous, true, 2},
      {"NextOnTheFirstSlideWrapping", true, 0, SlideButton::Next, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageClock clock;
    SlideSet set(false);
    Slideshow show(set.slides, {12, false, c.wraps, -1}, NoPick());
    // Walks to the starting slide with the Next button, which is enabled on the way even without
    // wrapping, since `from` is at most the last index.
    for (std::size_t i = 0; i < c.from; ++i) ASSERT_TRUE(show.Step(SlideButton::Next, 0));
    EXPECT_EQ(show.IsButtonEnabled(c.button), c.enabled);
    // The walk has already restarted the slides it passed, so the press is measured by the
    // difference. Standing on slide 2, for example, that slide has one restart before the button
    // is tried.
    const int restartsBefore = set.pictures[c.to]->restarts;
    EXPECT_EQ(show.Step(c.button, clock.At(1000)), c.enabled);
    EXPECT_EQ(show.GetIndex(), c.to);
    EXPECT_EQ(set.pictures[c.to]->restarts, restartsBefore + (c.enabled ? 1 : 0));
  }
}

TEST(SlideshowTest, AStepRestartsThePacing) {
  PageClock clock;
  SlideSet set(false);
  Slideshow show(set.slides, {12, false, false, -1}, NoPick());
  show.Step(SlideButton::Next, clock.At(5000));
  show.Advance(clock.At(16999), false);
  EXPECT_EQ(show.GetIndex(), 1u);
  show.Advance(clock.At(17000), false);
  EXPECT_EQ(show.GetIndex(), 2u);
}

TEST(SlideshowTest, TheFramePlanHidesAWaitingShowAndHoldsAFinishedOne) {
  struct Case {
    const char* name;
    bool conflictWait, installStarted, cancelRequested, hasProgressBar;
    float progress;
    bool drawn, advances;
  };
  // The conflict wait hides the show only until the install thread starts. A cancel or a full bar
  // leaves it drawn but still, and a progress of 1.0 counts only when the page has a progress bar.
  const Case cases[] = {
      {"Plain", false, false, false, false, 0, true, true},
      {"WaitingForTheInstallThread", true, false, false, true, 0, false, false},
      {"TheInstallThreadStarted", true, true, false, true, 0.5f, true, true},
      {"AFullProgressBar", false, false, false, true, 1.0f, true, false},
      {"AFullProgressBarWithoutABar", false, false, false, false, 1.0f, true, true},
      {"Cancelled", false, true, true, true, 0.5f, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SlideshowFrame frame =
        PlanSlideshowFrame(c.conflictWait, c.installStarted, c.cancelRequested, c.hasProgressBar, c.progress);
    EXPECT_EQ(frame.drawn, c.drawn);
    EXPECT_EQ(frame.advances, c.advances);
  }
}

struct GlideCase {
  const char* name;
  VsyncGlide glide;
  std::uint64_t createdAt;
  std::uint64_t pauseUntil;
  std::uint64_t now;
  bool drawn;
  int x, y;
  Window::Rect clip;
  // StepVsyncGlide writes both times back through references, so a case states their values after
  // the call as well as before it.
  std::uint64_t createdAtAfter;
  std::uint64_t pauseUntilAfter;
};

TEST(SlideshowTest, AVsyncPictureGlidesByPhaseAndPauses) {
  // From (0,0) to (100,50) in a second, a 20x10 picture, pausing half a second after each glide.
  const VsyncGlide line{0, 0, 100, 50, 1000, 500, {}, 20, 10};
  // A duration of zero gives phase 0 at any time, so the picture stays at its start and does not
  // set off the pause.
  VsyncGlide still = line;
  still.durationMs = 0;
  // A negative duration is raised to zero before it becomes unsigned; otherwise it would turn into
  // an enormous glide time.
  VsyncGlide backwards = line;
  backwards.durationMs = -5;
  // The picture is 20 wide and shows only between x 30 and 60. At x 20 its visible part is 30 to
  // 40, which is 10 to 20 within the picture; at x 80 nothing is left to draw.
  VsyncGlide boxed = line;
  boxed.viewport = {30, 0, 60, 100};  // left, top, right, bottom
  // Positions are cut to whole pixels: a quarter of the way, y is 12.5 and becomes 12. At 1990 the
  // phase is 0.99, past the 0.98 mark, so the pause runs to 1990 + 500 = 2490. During it, at 2200,
  // the creation time moves to 2200. At exactly 2490 the pause is over, and one millisecond of
  // glide still rounds down to the start.
  const GlideCase cases[] = {
      {"AtTheStart", line, 1000, 0, 1000, true, 0, 0, {}, 1000, 0},
      {"AQuarterOn", line, 1000, 0, 1250, true, 25, 12, {}, 1000, 0},
      {"HalfWay", line, 1000, 0, 1500, true, 50, 25, {}, 1000, 0},
      {"TheNextGlideStartsOver", line, 1000, 0, 2100, true, 10, 5, {}, 1000, 0},
      {"TheEndOfAGlidePauses", line, 1000, 0, 1990, true, 99, 49, {}, 1000, 2490},
      {"WhilePausedNothingShowsAndItRestarts", line, 1000, 2490, 2200, false, 0, 0, {}, 2200, 2490},
      {"AfterThePauseItGlidesFromTheStart", line, 2489, 2490, 2490, true, 0, 0, {}, 2489, 2490},
      {"ADurationOfZeroStaysAtTheStart", still, 1000, 0, 1990, true, 0, 0, {}, 1000, 0},
      {"ANegativeDurationStaysAtTheStart", backwards, 1000, 0, 987654, true, 0, 0, {}, 1000, 0},
      {"InsideItsViewportAllOfItShows", boxed, 1000, 0, 1400, true, 40, 20, {0, 0, 20, 10}, 1000, 0},
      {"ItsViewportCutsIt", boxed, 1000, 0, 1500, true, 50, 25, {0, 0, 10, 10}, 1000, 0},
      {"ItsViewportCutsItsLeft", boxed, 1000, 0, 1200, true, 20, 10, {10, 0, 20, 10}, 1000, 0},
      {"OutsideItsViewportItDoesNotShow", boxed, 1000, 0, 1800, false, 80, 40, {}, 1000, 0},
  };
  for (const GlideCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::uint32_t processors : {1u, 2u, 3u, 6u}) {
      SCOPED_TRACE(processors);
      PageClock clock;
      clock.Backend().SetProcessorCountOverride(processors);
      // Fresh copies for each processor count, as the call may change them and the next run must
      // begin from the case's own values.
      std::uint64_t createdAt = c.createdAt;
      std::uint64_t pauseUntil = c.pauseUntil;
      const VsyncFrame frame =
          StepVsyncGlide(c.glide, c.now, createdAt, pauseUntil, clock.Backend().GetProcessorCount());
      if (processors == 1) {
        // One core: no glide at all, and nothing of its timing moves.
        EXPECT_FALSE(frame.drawn);
        EXPECT_EQ(createdAt, c.createdAt);
        EXPECT_EQ(pauseUntil, c.pauseUntil);
        continue;
      }
      EXPECT_EQ(frame.drawn, c.drawn);
      // A frame that is not drawn promises nothing about its position or clip, so these are
      // compared only for a drawn one.
      if (c.drawn) {
        EXPECT_EQ(frame.x, c.x);
        EXPECT_EQ(frame.y, c.y);
        EXPECT_EQ(frame.clip, c.clip);
      }
      EXPECT_EQ(createdAt, c.createdAtAfter);
      EXPECT_EQ(pauseUntil, c.pauseUntilAfter);
    }
  }
}

// Records when it was asked to start a program and to quit, in seconds of the page clock.
class StubLauncher : public LaunchTarget {
 public:
  explicit StubLauncher(PageClock& clock, bool starts = true) : clock_(clock), starts_(starts) {}
  bool Launch(const std::string& programs, const std::string& arguments) override {
    spawns.push_back(clock_.Now());
    // Tick empties its stored program before launching, so this also checks that the launch still
    // gets the full text.
    EXPECT_EQ(programs, "HKEY_LOCAL_MACHINE\\Software\\Ashfall Keep\\GamePath");
    EXPECT_EQ(arguments, "-windowed");
    // The callback is taken out before it runs, so a launch started from inside it would not call
    // it again without end.
    if (duringLaunch) std::exchange(duringLaunch, nullptr)();
    return starts_;
  }
  void Quit() override { quits.push_back(clock_.Now()); }
  std::vector<double> spawns;
  std::vector<double> quits;
  std::function<void()> duringLaunch;

 private:
  PageClock& clock_;
  bool starts_;
};

// Ticks are in milliseconds since the page load, while the expected launches and quits are in
// seconds, as the stub records them.
struct LaunchCase {
  const char* name;
  bool withProgram;
  int delay;
  int quitDelay;
  bool quit;
  bool starts;
  std::vector<std::uint64_t> ticks;  // ms since the page load
  std::vector<double> spawns;
  std::vector<double> quits;
};

TEST(SlideshowTest, ATimedLaunchStartsOnceAndQuitsOnlyAfterItStarted) {
  // The quit delay is raised to the launch delay: with 3 and 1 both fall due at 3 seconds, and the
  // same tick launches and then quits. A late first tick at 7 seconds does both at once as well.
  // After a failed launch the state is Failed, so later ticks find nothing to do. Without a
  // program the quit waits for its own 2 seconds, and the tick at 2016 ms does not repeat it.
  const LaunchCase cases[] = {
      {"Delay3QuitDelay1", true, 3, 1, true, true, {0, 1000, 2999, 3000, 3500, 9000}, {3.0}, {3.0}},
      {"QuitLaterThanTheLaunch", true, 1, 4, true, true, {0, 1000, 3999, 4000, 5000}, {1.0}, {4.0}},
      {"NoQuit", true, 2, 0, false, true, {0, 2000, 8000}, {2.0}, {}},
      {"AFailedLaunchNeverQuits", true, 3, 1, true, false, {3000, 3016, 10000}, {3.0}, {}},
      {"WithoutAProgramItQuitsOnTime", false, 0, 2, true, true, {0, 1999, 2000, 2016}, {}, {2.0}},
      {"ALateFirstTickStillLaunchesOnce", true, 3, 1, true, true, {7000, 7016}, {7.0}, {7.0}},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageClock clock;
    StubLauncher launcher(clock, c.starts);
    LaunchOnLoad launch;
    launch.Set(c.withProgram ? "HKEY_LOCAL_MACHINE\\Software\\Ashfall Keep\\GamePath" : "", "-windowed", c.delay,
               c.quitDelay, c.quit);
    for (const std::uint64_t ms : c.ticks) {
      launch.Tick(clock.At(ms), launcher);
    }
    EXPECT_EQ(launcher.spawns, c.spawns);
    EXPECT_EQ(launcher.quits, c.quits);
  }
}

TEST(SlideshowTest, ATimedLaunchIsNotStartedAgainFromTheFailureBoxLoop) {
  PageClock clock;
  StubLauncher launcher(clock, false);
  LaunchOnLoad launch;
  launch.Set("HKEY_LOCAL_MACHINE\\Software\\Ashfall Keep\\GamePath", "-windowed", 3, 1, true);
  // The failure's box runs a message loop whose frames tick the page on.
  launcher.duringLaunch = [&] {
    // These ticks run inside the outer Tick, while the launch is still in its Starting state. They
    // pass both delays, so only that state holds back a second launch or a quit.
    for (const std::uint64_t ms : {3016, 3032, 6000}) launch.Tick(clock.At(ms), launcher);
  };
  launch.Tick(clock.At(3000), launcher);
  // One launch also means the failure was recorded once the outer call returned, and a failed
  // launch leaves the installer open.
  EXPECT_EQ(launcher.spawns.size(), 1u);
  EXPECT_TRUE(launcher.quits.empty());
}

TEST(SlideshowTest, AClearedTimedLaunchDoesNothing) {
  PageClock clock;
  StubLauncher launcher(clock);
  LaunchOnLoad launch;
  launch.Set("HKEY_LOCAL_MACHINE\\Software\\Ashfall Keep\\GamePath", "-windowed", 1, 2, true);
  launch.Clear();
  // At 10 seconds both delays are long past, so only Clear can explain the silence. It has to drop
  // the quit as well as the program, since a quit without a program would still run.
  launch.Tick(clock.At(10000), launcher);
  EXPECT_TRUE(launcher.spawns.empty());
  EXPECT_TRUE(launcher.quits.empty());
}

}  // namespace
}  // namespace Kestrune::Installer
