// The page's sounds: hover and click sounds, the sound toggle and the caption movie, a first frame that does
// not wait for the sound card, and a sound widget's play on its page's first frame.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/Test/RecordedFlowSounds.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Installer/Source/Window/Sound/Test/StopOnVirtualClock.h"
#include "Source/System/Audio/AudioDevice.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;
using Kestrune::Testing::RecordedFlowSounds;

namespace {

// The page's sounds go to the installer's sounds (which do nothing until the sound device is there).
TEST_F(PageViewTest, HoverAndClickSounds) {
  LoadStart();
  RecordedFlowSounds sounds;
  SetFlowSounds(&sounds);
  // The seam never outlives the recorder, whatever way the test ends.
  const std::unique_ptr<RecordedFlowSounds, void (*)(RecordedFlowSounds*)> restore(
      &sounds, [](RecordedFlowSounds*) { SetFlowSounds(nullptr); });
  struct Step {
    const char* what;
    std::function<void()> input;
    std::vector<std::string> played;
  };
  // The steps run in order on one page, without a reload between them: each starts from the
  // pointer position and button state the step before left.
  const std::vector<Step> steps = {
      {"onto a link", [this] { Move(20, 15); }, {"Audio\\Hover.wav@35"}},
      {"within it", [this] { Move(22, 16); }, {}},
      {"pressed", [this] { Press(22, 16); }, {}},
      {"off it, and back",
       [this] {
         // The button is still held here. Leaving the link makes the return a new entry, so the
         // hover sound plays again, and the release in the next step still counts as a click.
         Move(300, 150);
         Move(20, 15);
       },
       {"Audio\\Hover.wav@35"}},
      {"released on it: the page link", [this] { Release(20, 15); }, {"Audio\\PageLink.wav@40"}},
  };
  for (const Step& step : steps) {
    // Cleared before each step, so a step that expects an empty list proves its own input played
    // nothing.
    sounds.played.clear();
    step.input();
    EXPECT_EQ(sounds.played, step.played) << step.what;
  }
}

// A movie that records what it was told.
class RecordedMovie : public Image {
 public:
  std::pair<int, int> GetSize() const override { return {1, 1}; }
  // Points at a member, so the pixel stays readable for as long as the movie exists; its one
  // 32-bit value matches the 1 by 1 size and the depth reported.
  const void* GetPixels() const override { return &pixel_; }
  int GetBitsPerPixel() const override { return 32; }
  bool IsFinished() const override { return false; }
  void Restart() override {}
  bool Update() override { return false; }
  void Stop() override { stopped = true; }
  bool Acquire() override { return true; }
  void Release() override {}
  void Mute() override { muted = true; }
  void Unmute() override { muted = false; }
  bool IsMuted() const override { return muted; }
  // Follows the last Mute or Unmute call, so the test can tell a second toggle from one that did
  // nothing.
  bool muted = false;
  bool stopped = false;

 private:
  std::uint32_t pixel_ = 0;
};

TEST_F(PageViewTest, TheSoundToggleMutesTheCaptionMovieAndShowsTheMuteAndAPageChangeStopsTheMovie) {
  // Differs from the other pictures' colours, so the pixel under the pointer tells the hovered
  // muted picture (image_over2) from the hovered plain one (image_over).
  constexpr std::uint32_t MutedOver = 0xFF606060;
  WriteSolidPicture("MutedOver.png", 40, 20, MutedOver);
  WritePage("Sound.xml",
            "<page backdrop=\"Back.png\">"
            "<slideshow position=\"10,60\" image=\"Normal.png\"/>"
            "<slide_text position=\"10,100\"/>"
            "<system_button command=\"togglesound\" position=\"100,10\" image=\"Normal.png\" image_over=\"Over.png\" "
            "image2=\"Selected.png\" image_over2=\"MutedOver.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Sound.xml").GetLevel(), StatusWarning);
  RecordedMovie caption;
  // The slot gets a plain pointer to this local movie, set after the load so that the toggle and
  // the next page change find it there.
  View().GetSlot(SlotSlideCaption)->currentImage = &caption;
  struct Step {
    const char* what;
    bool muted;
    std::uint32_t toggle;
  };
  const std::vector<Step> steps = {
      {"muted by the toggle", true, MutedOver},
      {"sound again", false, Over},
  };
  // The pointer stays on the button from here on, which is why both steps expect a hover picture.
  Move(110, 15);
  for (const Step& step : steps) {
    Click(110, 15);
    EXPECT_EQ(caption.muted, step.muted) << step.what;
    EXPECT_EQ(Own().engine.IsSoundMuted(), step.muted) << step.what;
    // The click changes the state at once, but the pixel is read only after a frame has drawn the
    // new picture.
    Frame();
    EXPECT_EQ(Shown(110, 15), step.toggle) << step.what;
  }
  // Checked before the page change, so the stop seen below can come only from loading the next
  // page and not from the toggle.
  EXPECT_FALSE(caption.stopped);
  ASSERT_LT(LoadPage(View(), "B.xml").GetLevel(), StatusWarning);
  EXPECT_TRUE(caption.stopped);
}

// The sound card may still be opening when the first page shows: its first frame is drawn all the same,
// and its sound plays once the card is there. A watchdog lets the open go after a bound, so a frame that
// waited for it would end only after that.
TEST_F(PageViewTest, TheFirstFrameDoesNotWaitForTheSoundCardAndItsSoundPlaysOnceItOpens) {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by the mutex, since the test, the watchdog and the opening thread all use it.
  bool released = false;
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns as soon as the test releases the open; only a timeout, with the flag still false
    // after 30 seconds, enters the branch.
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) {
      // The release function locks the same mutex, which is not recursive, so the watchdog must
      // give it up first.
      lock.unlock();
      release();
    }
  });
  // Lets the test look at the device made on the background thread; null until the open is done.
  // It does not own the device.
  std::atomic<Kestrune::Audio::SilentAudioDevice*> opened{nullptr};
  auto device = Kestrune::Audio::OpenAudioDeviceInBackground(
      [&]() -> std::unique_ptr<Kestrune::Audio::AudioDevice> {
        {
          std::unique_lock<std::mutex> lock(mutex);
          // Stands in for a slow sound card: the open cannot finish until the flag is set.
          changed.wait(lock, [&] { return released; });
        }
        auto silent = Kestrune::Audio::MakeSilentAudioDevice();
        opened.store(silent.get());
        return silent;
      },
      std::chrono::seconds(60));
  ASSERT_NE(device, nullptr);
  Kestrune::Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());
  // 50 ms of a stereo WAV at 22050 Hz, looped and faded in as a main page's theme.
  const char header[] = "RIFF....WAVEfmt \x10\0\0\0\x01\0\x02\0\x22\x56\0\0\x88\x58\x01\0\x04\0\x10\0data";
  // The explicit length keeps the zero bytes inside the header, where a plain C string would end,
  // and drops only the closing null.
  std::string wav(header, sizeof header - 1);
  // 22050 frames a second for 0.05 s is 1102 whole frames, each of two 16-bit samples: 1102 * 4 =
  // 4408 bytes.
  const std::uint32_t bytes = 1102 * 4;
  // The data size goes in low byte first: 4408 is 0x1138, so the bytes are 38 11 00 00.
  for (int shift = 0; shift < 32; shift += 8) wav += static_cast<char>((bytes >> shift) & 0xff);
  wav += std::string(bytes, '\x20');
  // The RIFF size leaves out its own first 8 bytes, so it needs the finished file: 40 + 4 + 4408 =
  // 4452 bytes, less 8, is 4444.
  const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
  // Overwrites the four dots after "RIFF", again low byte first.
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
  WriteFile("Theme.wav", wav);
  WritePage("Music.xml",
            "<page backdrop=\"Back.png\"><sound_play file=\"Theme.wav\" loop=\"true\" start_volume=\"0\" "
            "volume=\"70\" fadein_duration=\"200\"/></page>");
  EXPECT_LT(LoadPage(View(), "Music.xml").GetLevel(), StatusWarning);
  const std::uint64_t presents = Backend().GetPresentCount();
  Frame();
  bool releasedBeforeTheFrame = false;
  {
    // Had the frame waited for the card, only the watchdog could have let it go on, and the flag
    // would already be true here.
    std::lock_guard<std::mutex> lock(mutex);
    releasedBeforeTheFrame = released;
  }
  EXPECT_FALSE(releasedBeforeTheFrame) << "the first frame waited for the sound card";
  EXPECT_GT(Backend().GetPresentCount(), presents) << "the first frame was not drawn";
  release();
  // Joined before the remaining checks; a thread still joinable when its object is destroyed would
  // end the program.
  watchdog.join();
  const auto playing = [&] {
    // The background thread may not have stored its device yet.
    if (opened.load() == nullptr) return false;
    for (const auto& event : opened.load()->GetVoiceLog())
      if (event.kind == Kestrune::Audio::VoiceEvent::Kind::PlayLooping) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in real time, as the open ends on another thread. No frame runs in this loop, so the
  // sound has to start without one.
  while (!playing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(playing()) << "the page's sound did not play once the card opened";
  // The page, the sounds and the caches go while the device still exists; it is then detached,
  // before the local that owns it is destroyed.
  View().Clear();
  StopAllSounds();
  ReleaseSoundCaches();
  Kestrune::Audio::SetAudioDevice(nullptr);
  InitSound();
}

// A stream player that records when it is started again: the page's sounds reach the sound module.
class SilentStream : public SoundStreamPlayer {
 public:
  explicit SilentStream(std::vector<std::string>& events) : events_(events) {}
  void Update() override {}
  bool IsFinished() override { return true; }
  void Restart() override { events_.push_back("restart"); }
  void Stop() override {}
  void SetLooping(bool) override {}
  void SetVolume(int) override {}
  void Mute() override {}
  void Unmute() override {}

 private:
  // The test's own list, shared with the opener, so openings and restarts stand in one sequence.
  // It must outlive the stream.
  std::vector<std::string>& events_;
};

TEST_F(PageViewTest, ASoundWidgetPlaysOnTheFirstFrameOfItsPageAndAgainWhenThePageLoadsAgain) {
  const auto device = Kestrune::Audio::MakeSilentAudioDevice();
  device->UseVirtualTime(0);
  Kestrune::Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());
  std::vector<std::string> opened;
  SetSoundStreamOpener([&opened](const std::string& path) -> std::unique_ptr<SoundStreamPlayer> {
    // Keeps only the file name, as the folder differs between runs. Without a separator, npos + 1
    // wraps to 0 and the whole path is kept.
    opened.push_back(path.substr(path.find_last_of("\\/") + 1));
    return std::make_unique<SilentStream>(opened);
  });
  WriteFile("Theme.ogg", "not played: the opener stands in");
  WritePage("Music.xml", "<page backdrop=\"Back.png\"><sound_play file=\"Theme.ogg\" volume=\"80\"/></page>");
  struct Step {
    const char* what;
    std::function<void()> script;
    std::vector<std::string> opened;
  };
  // The list is not cleared between steps, so each expectation holds everything since the start;
  // an unchanged list means the step opened and restarted nothing.
  const std::vector<Step> steps = {
      {"the page is built", [this] { EXPECT_LT(LoadPage(View(), "Music.xml").GetLevel(), StatusWarning); }, {}},
      {"its first frame", [this] { Frame(); }, {"Theme.ogg"}},
      {"the frames after",
       [this] {
         Frame();
         Frame();
       },
       {"Theme.ogg"}},
      {"the page loads again: the opened stream starts again",
       [this] {
         // A second "Theme.ogg" would mean the file was opened again; "restart" alone shows that
         // the stream from the first load was kept and reused.
         EXPECT_LT(LoadPage(View(), "Music.xml").GetLevel(), StatusWarning);
         Frame();
       },
       {"Theme.ogg", "restart"}},
  };
  for (const Step& step : steps) {
    step.script();
    EXPECT_EQ(opened, step.opened) << step.what;
  }
  View().Clear();
  Kestrune::Testing::StopAllSoundsOnVirtualClock(*device);
  ReleaseSoundCaches();
  // The opener holds a reference to the local list, so it is taken out before the list goes.
  SetSoundStreamOpener(nullptr);
  Kestrune::Audio::SetAudioDevice(nullptr);
  InitSound();
}

}  // namespace
