// The installer's sounds on the silent device with a virtual clock: what each request does to the gain of
// each voice over time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Installer/Source/Window/Sound/Test/StopOnVirtualClock.h"
#include "Installer/Source/Engine/InstallerData/Test/OwnInstallerData.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/SoxStatistics.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using Audio::VoiceEvent;
using Kind = VoiceEvent::Kind;

// A player that stands in for the movie module's: it plays for a set number of updates.
class FakeStreamPlayer : public SoundStreamPlayer {
 public:
  explicit FakeStreamPlayer(int updates) : length_(updates) {}
  // Moves on by one step for each call, so a length of 50 ends after 50 calls. When looping, the
  // call that reaches 50 puts the position back to 0 under the same lock, so IsFinished can't see
  // the end in between.
  void Update() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_ && position_ < length_) ++position_;
    if (position_ == length_ && looping_) position_ = 0;
  }
  // Once looping is set, the position wraps before it can be seen at the length, so such a player
  // is finished by Stop alone. A player that isn't looping also finishes by running out of
  // updates.
  bool IsFinished() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_ || position_ >= length_;
  }
  void Restart() override {
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = 0;
    stopped_ = false;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  void SetLooping(bool looping) override {
    std::lock_guard<std::mutex> lock(mutex_);
    looping_ = looping;
  }
  // Keeps the levels in the order they came, so a test can look at the first one set and not just
  // the latest.
  void SetVolume(int level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    levels_.push_back(level);
  }
  void Mute() override {
    std::lock_guard<std::mutex> lock(mutex_);
    muted_ = true;
  }
  void Unmute() override {
    std::lock_guard<std::mutex> lock(mutex_);
    muted_ = false;
  }
  std::vector<int> Levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }
  bool Muted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return muted_;
  }

 private:
  // The playback thread updates the player while the test's thread reads its state, so each method
  // takes this lock first.
  std::mutex mutex_;
  const int length_;
  int position_ = 0;
  bool stopped_ = false;
  bool looping_ = false;
  bool muted_ = false;
  std::vector<int> levels_;
};

// Writes the samples without any header, two bytes each in the machine's own byte order. Whoever
// reads the file has to be told the rate, channels and sample size.
void WriteRaw(const std::string& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// Gives each test its own silent device, with a clock that starts at 0 and moves when the test
// advances it, and a temporary folder for the tones. The sound code keeps its state outside the
// fixture, so SetUp installs the device and opener there and TearDown has to take both out again.
class SoundOnSilentDevice : public testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("sox");
    device_ = Audio::MakeSilentAudioDevice();
    // With virtual time the event times are exact and don't depend on the machine's load. Starting
    // at 0 lets a test compare a logged time directly, as the 50 ms stop after a start delay does.
    device_->UseVirtualTime(0);
    Audio::SetAudioDevice(device_.get());
    // The sound code is initialised after the device is set, and again after each change of device
    // in this file.
    ASSERT_TRUE(InitSound());
    SetSoundStreamOpener([this](const std::string& path) -> std::unique_ptr<SoundStreamPlayer> {
      auto player = std::make_unique<FakeStreamPlayer>(50);  // 50 updates: 500 ms on the playback thread
      // The map borrows the pointer while the unique_ptr goes to the sound code, so an entry is
      // good only as long as that code keeps the player. Opening the same path again replaces the
      // entry.
      players_[path] = player.get();
      return player;
    });
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, for instance at the tool check. No
    // device was made then, and there is nothing to undo.
    if (device_ == nullptr) return;
    // The order matters: the sounds end while their device and clock are still there, then the
    // caches go, and the device is detached last. The opener must be removed too, because it
    // captures this fixture.
    Testing::StopAllSoundsOnVirtualClock(*device_);
    ReleaseSoundCaches();
    SetSoundStreamOpener(nullptr);
    // Both the mute of the sounds and the user's own mute in the engine outlive the fixture. Left
    // set, they would make the next test's voices start silent.
    if (IsSoundMuted()) UnmuteAllSounds();
    GetInstallerEngine().SetSoundMuted(false);
    Audio::SetAudioDevice(nullptr);
    InitSound();
  }

  // A WAV of `seconds` of a 440 Hz tone, made by sox.
  std::string Tone(const std::string& name, double seconds, const char* format = "-r 22050 -c 2 -b 16") {
    const std::string path = folder_.Join(name);
    // The path is quoted because the tests name files after their cases, such as "plain level
    // 40.wav", and the shell would split it at the blanks. The -R option makes sox give the same
    // samples on every run.
    const std::string command =
        std::string("sox -R -n ") + format + " '" + path + "' synth " + std::to_string(seconds) + " sine 440";
    // An ASSERT can't be used in a function that returns a value, so a failing sox is recorded
    // here and the test goes on.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
  }

  // The log of one voice: its events in order (as "time kind gain").
  std::map<std::uint32_t, std::vector<VoiceEvent>> VoiceLogs() const {
    std::map<std::uint32_t, std::vector<VoiceEvent>> logs;
    // The map orders the voices by number and keeps the events of each in log order. Tests rely on
    // this when they take the first entry for the earliest voice and the last for the newest.
    for (const VoiceEvent& event : device_->GetVoiceLog()) logs[event.voice].push_back(event);
    return logs;
  }
  // The gain changes of the only voice, as (time, gain).
  std::vector<std::pair<std::uint64_t, std::int32_t>> GainsOfOnlyVoice() const {
    const auto logs = VoiceLogs();
    EXPECT_EQ(logs.size(), 1u);
    std::vector<std::pair<std::uint64_t, std::int32_t>> gains;
    // The count above is checked without ending the test, so an empty log must return here before
    // begin() is dereferenced.
    if (logs.empty()) return gains;
    for (const VoiceEvent& event : logs.begin()->second) {
      if (event.kind == Kind::Gain) gains.emplace_back(event.milliseconds, event.gain);
    }
    return gains;
  }
  // Collects the times over all voices, in the order of the log, so a count of them is a count for
  // the whole device.
  std::vector<std::uint64_t> TimesOf(Kind kind) const {
    std::vector<std::uint64_t> times;
    for (const VoiceEvent& event : device_->GetVoiceLog()) {
      if (event.kind == kind) times.push_back(event.milliseconds);
    }
    return times;
  }

  Testing::TemporaryFolder folder_;
  std::unique_ptr<Audio::SilentAudioDevice> device_;
  std::map<std::string, FakeStreamPlayer*> players_;
};

// Plays a 2-s tone for each case and steps the clock through 2500 ms, then checks the first and
// last gain of the voice, the direction of its fade and the time it started.
TEST_F(SoundOnSilentDevice, RequestsGiveTheGainsOfTheirLevelsAndFades) {
  const struct {
    const char* name;
    SoundRequest request;
    std::uint64_t stopAt;  // StopSound at this time (0: never)
    std::uint64_t playAt;  // when the voice starts
    std::int32_t firstGain;
    std::uint64_t lastGainAt;
    std::int32_t lastGain;
  } cases[] = {
      // Level 40 without effects: the table value at once.
      {"plain level 40", {.mainLevel = 40}, 0, 0, -794, 0, -794},
      // A fade from 0 to 40 keeps 39 as its main level and stops at 38, after 101 steps of 10 ms.
      {"fade-in 0 to 40",
       {.fadeIn = 1000, .startLevel = 0, .mainLevel = 40, .endLevel = 40},
       0,
       0,
       -10000,
       1000,
       VolumeOfLevel(38)},
      {"start delay",
       {.startDelay = 500, .startLevel = 60, .mainLevel = 60, .endLevel = 60},
       0,
       500,
       VolumeOfLevel(59),
       500,
       VolumeOfLevel(59)},
      // A loop stopped at 1000 ms fades out from 39 to (nearly) 0 over 200 ms.
      {"loop with fade-out",
       {.loop = true, .fadeOut = 200, .startLevel = 40, .mainLevel = 40, .endLevel = 0},
       1000,
       0,
       VolumeOfLevel(39),
       1198,
       VolumeOfLevel(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GainsOfOnlyVoice expects a single voice, so the events of the case before must be gone.
    device_->ClearVoiceLog();
    const std::string path = Tone(std::string(c.name) + ".wav", 2.0);
    // The clock runs on from case to case, so the times of a case are taken relative to this
    // start.
    const std::uint64_t start = device_->GetClock().GetMilliseconds();
    PlaySoundFile(path, c.request);
    for (std::uint64_t t = 0; t < 2500; t += 10) {
      // The stop is requested before the clock takes its step, so a stopAt of 1000 comes exactly
      // 1000 ms after the start.
      if (c.stopAt != 0 && t == c.stopAt) StopSound(path);
      device_->AdvanceClock(10);
    }
    const auto gains = GainsOfOnlyVoice();
    ASSERT_FALSE(gains.empty());
    EXPECT_EQ(gains.front().second, c.firstGain);
    EXPECT_EQ(gains.back().second, c.lastGain);
    // The last gain may be off by two steps of 10 ms. The looping case expects it at 1198 ms, just
    // before the 200-ms fade begun at 1000 ms is over.
    EXPECT_NEAR(static_cast<double>(gains.back().first - start), static_cast<double>(c.lastGainAt), 20.0);
    for (std::size_t i = 1; i < gains.size(); ++i) {
      // A fade moves one way only.
      if (c.request.fadeIn > 0) {
        EXPECT_GE(gains[i].second, gains[i - 1].second);
      }
      if (c.request.fadeOut > 0) {
        EXPECT_LE(gains[i].second, gains[i - 1].second);
      }
    }
    const auto plays = TimesOf(c.request.loop ? Kind::PlayLooping : Kind::Play);
    ASSERT_FALSE(plays.empty());
    // The start is checked without tolerance: a delay of 500 ms must give a play event exactly 500
    // ms after the request.
    EXPECT_EQ(plays.front() - start, c.playAt);
    Testing::StopAllSoundsOnVirtualClock(*device_);
  }
}

// Stopping every sound waits (up to 3 s of the device clock) for each to end: a loop's 2-s fade-out is
// heard to its end before the sounds are emptied.
TEST_F(SoundOnSilentDevice, StopAllSoundsWaitsForAFadeOutToEnd) {
  const std::string path = Tone("fading.wav", 1.0);
  PlaySoundFile(path, {.loop = true, .fadeOut = 2000, .startLevel = 40, .mainLevel = 40, .endLevel = 0});
  device_->AdvanceClock(100);
  // Taken after the first 100 ms of play, so that only the time spent in the stop is measured.
  const std::uint64_t start = device_->GetClock().GetMilliseconds();
  Testing::StopAllSoundsOnVirtualClock(*device_);
  EXPECT_GE(device_->GetClock().GetMilliseconds() - start, 2000u) << "returned before the fade-out ended";
  const auto stops = TimesOf(Kind::Stop);
  ASSERT_FALSE(stops.empty());
  // The last stop event may come one 10-ms step before the full 2000 ms.
  EXPECT_GE(stops.back() - start, 1990u);
}

// A sound nobody hears holds up no stop: muted (as the close of the run mutes every sound first), a
// loop stops without stepping through its fade-out.
TEST_F(SoundOnSilentDevice, AMutedSoundStopsWithoutItsFadeOut) {
  const std::string path = Tone("muted.wav", 1.0);
  PlaySoundFile(path, {.loop = true, .fadeOut = 2000, .startLevel = 40, .mainLevel = 40, .endLevel = 0});
  device_->AdvanceClock(100);
  MuteAllSounds();
  // The mute itself may set a gain, so the count is taken after it. Any later gain event would
  // then be a step of the fade-out.
  const std::size_t gainsWhenMuted = GainsOfOnlyVoice().size();
  Testing::StopAllSoundsOnVirtualClock(*device_);
  // Heard, the fade-out would have set the gain a hundred times.
  EXPECT_EQ(GainsOfOnlyVoice().size(), gainsWhenMuted);
  EXPECT_FALSE(TimesOf(Kind::Stop).empty());
}

// Requests the same file again while its first voice still sounds. A plain request adds a second
// voice, while one with a fade or a loop leaves the single voice as it was.
TEST_F(SoundOnSilentDevice, OverlapPlaysADuplicateOnlyWithoutEffects) {
  const struct {
    const char* name;
    SoundRequest second;
    std::size_t voices;
  } cases[] = {
      {"plain again", {.mainLevel = 70}, 2},
      {"again with a fade", {.fadeIn = 300, .mainLevel = 70}, 1},
      {"again looping", {.loop = true, .mainLevel = 70}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device_->ClearVoiceLog();
    // Each case has a file of its own, so a slot kept by the case before can't affect it. At 1 s
    // the tone is still playing when the second request comes at 100 ms.
    const std::string path = Tone(std::string(c.name) + ".wav", 1.0);
    const std::uint64_t start = device_->GetClock().GetMilliseconds();
    PlaySoundFile(path, {.mainLevel = 40});
    device_->AdvanceClock(100);
    PlaySoundFile(path, c.second);
    device_->AdvanceClock(100);
    const auto logs = VoiceLogs();
    EXPECT_EQ(logs.size(), c.voices);
    if (c.voices == 2) {
      // The second voice sounds at its own level from 100 ms on; the first is not restarted.
      const auto& duplicate = logs.rbegin()->second;
      ASSERT_GE(duplicate.size(), 2u);
      EXPECT_EQ(duplicate.front().milliseconds - start, 100u);
      const auto play =
          std::find_if(duplicate.begin(), duplicate.end(), [](const VoiceEvent& e) { return e.kind == Kind::Play; });
      ASSERT_NE(play, duplicate.end());
      EXPECT_EQ(play->gain, VolumeOfLevel(70));
    }
    EXPECT_TRUE(TimesOf(Kind::Rewind).empty());
    Testing::StopAllSoundsOnVirtualClock(*device_);
  }
}

TEST_F(SoundOnSilentDevice, AnEndedSoundIsRewoundInItsOwnSlot) {
  const std::string path = Tone("short.wav", 0.1);
  PlaySoundFile(path, {.mainLevel = 40});
  // The tone lasts 100 ms, so after 300 ms it has ended. The next request then rewinds the same
  // voice, which leaves one voice in the log and one rewind.
  device_->AdvanceClock(300);
  PlaySoundFile(path, {.mainLevel = 50});
  EXPECT_EQ(VoiceLogs().size(), 1u);
  EXPECT_EQ(TimesOf(Kind::Rewind).size(), 1u);
}

TEST_F(SoundOnSilentDevice, SixteenDistinctSoundsAtMost) {
  std::vector<std::string> paths;
  for (int i = 0; i < 17; ++i) paths.push_back(Tone("s" + std::to_string(i) + ".wav", 0.05));
  // The clock stands still during these requests, so none of the short tones can end and make way.
  // Sixteen get a voice and the 17th gets none.
  for (const std::string& path : paths) PlaySoundFile(path, {.mainLevel = 40});
  EXPECT_EQ(VoiceLogs().size(), 16u);
  device_->AdvanceClock(200);
  // The slots stay with their sounds: the first plays again, the 17th still finds no slot.
  device_->ClearVoiceLog();
  PlaySoundFile(paths.front(), {.mainLevel = 40});
  PlaySoundFile(paths.back(), {.mainLevel = 40});
  EXPECT_EQ(VoiceLogs().size(), 1u);
  // Without a Created event, the one voice in the log must be the first sound's old voice, played
  // again.
  EXPECT_EQ(TimesOf(Kind::Created).size(), 0u);
}

TEST_F(SoundOnSilentDevice, MuteSilencesAndUnmuteRestoresTheMainLevel) {
  const std::string path = Tone("music.wav", 2.0);
  PlaySoundFile(path, {.loop = true, .startLevel = 60, .mainLevel = 60, .endLevel = 60});
  device_->AdvanceClock(100);
  MuteAllSounds();
  EXPECT_TRUE(IsSoundMuted());
  EXPECT_EQ(device_->GetMasterGain(), Audio::kSilentGain);
  EXPECT_EQ(GainsOfOnlyVoice().back().second, Audio::kSilentGain);
  // A sound started while muted starts silent.
  const std::string click = Tone("click.wav", 0.2);
  PlaySoundFile(click, {.mainLevel = 40});
  // The click's request came last, so the last event of the log belongs to its voice.
  EXPECT_EQ(device_->GetVoiceLog().back().gain, Audio::kSilentGain);
  // The user's own mute holds against an unforced unmute.
  GetInstallerEngine().SetSoundMuted(true);
  // Given the engine, the unmute respects the user's mute set just before, and the sounds stay
  // muted. ToggleSound then lifts both mutes at once.
  UnmuteAllSounds(&GetInstallerEngine());
  EXPECT_TRUE(IsSoundMuted());
  ToggleSound(GetInstallerEngine());
  EXPECT_FALSE(IsSoundMuted());
  EXPECT_FALSE(GetInstallerEngine().IsSoundMuted());
  EXPECT_EQ(device_->GetMasterGain(), Audio::kFullGain);
  const auto logs = VoiceLogs();
  // The loop was started first and so has the lowest voice number. Its main level of 60 is held as
  // 59, as in the start delay case above.
  EXPECT_EQ(logs.begin()->second.back().gain, VolumeOfLevel(59));
}

TEST_F(SoundOnSilentDevice, MuteReachesOggPlayers) {
  // No file is made at this path, since the fake opener needs just the name.
  const std::string path = folder_.Join("ambience.ogg");
  PlaySoundFile(path, {.loop = true, .mainLevel = 50});
  // This must end the test on failure, because players_[path] would otherwise insert a null
  // pointer and the next lines would follow it.
  ASSERT_EQ(players_.count(path), 1u);
  MuteAllSounds();
  EXPECT_TRUE(players_[path]->Muted());
  UnmuteAllSounds();
  EXPECT_FALSE(players_[path]->Muted());
}

TEST_F(SoundOnSilentDevice, AStopRightAfterThePlayIsNotLost) {
  const std::string path = Tone("loop.wav", 0.5);
  PlaySoundFile(path, {.loop = true, .startDelay = 50, .mainLevel = 40});
  // The clock hasn't moved since the play request, so the stop arrives while the 50-ms start delay
  // is still running. It has to be kept until the delay is over, which gives one stop at 50 ms.
  StopSound(path);
  device_->AdvanceClock(200);
  const auto stops = TimesOf(Kind::Stop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops.front(), 50u);
}

// The fake player lasts 500 ms. Stopped at 100 ms, a loop is finished when checked at 400 ms,
// while a sound played once is still running then and has ended by itself when checked at 700 ms.
TEST_F(SoundOnSilentDevice, OggSoundsFollowStopAndLoopRules) {
  const struct {
    const char* name;
    bool loop;
    bool finishedAfterStop;  // after StopSound at 100 ms and 300 ms more
    std::uint64_t advance;
  } cases[] = {
      {"looping ends on stop", true, true, 300},
      {"once plays to its end", false, false, 300},
      {"once has ended by 600 ms", false, true, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.Join(std::string(c.name) + ".oga");
    PlaySoundFile(path, {.loop = c.loop, .mainLevel = 30});
    device_->AdvanceClock(100);
    StopSound(path);
    device_->AdvanceClock(c.advance);
    ASSERT_EQ(players_.count(path), 1u);
    EXPECT_EQ(players_[path]->IsFinished(), c.finishedAfterStop);
    // The first level set is one below the requested 30.
    EXPECT_EQ(players_[path]->Levels().front(), 29);
    Testing::StopAllSoundsOnVirtualClock(*device_);
  }
}

TEST_F(SoundOnSilentDevice, OtherFilesPlayNothing) {
  const std::string wav = Tone("tone.wav", 0.1);
  const std::string renamed = folder_.Join("tone.mp3");
  // The content is still a good WAV, so a refusal here can come only from the name's ending.
  ASSERT_EQ(std::rename(wav.c_str(), renamed.c_str()), 0);
  const std::string bad = folder_.Join("bad.wav");
  // The shell's printf turns the octal escapes into the bytes 4, 0, 0, 0. The file is a RIFF
  // header whose size covers the word WAVE and nothing more, so it has neither format nor data.
  ASSERT_EQ(std::system(("printf 'RIFF\\004\\000\\000\\000WAVE' > '" + bad + "'").c_str()), 0);
  for (const std::string& path : {renamed, bad, folder_.Join("missing.wav")}) PlaySoundFile(path, {.mainLevel = 40});
  EXPECT_TRUE(device_->GetVoiceLog().empty());
}

TEST_F(SoundOnSilentDevice, InstallerSoundsAreDataFilesAtLevel40) {
  // The variable is set before the folder is asked for, so that the installer's temporary folder
  // lies under this test's own folder.
  Testing::ScopedEnvironment temporary("TMPDIR", folder_.Path());
  std::string data = GetInstallerTempFolder();
  ASSERT_FALSE(data.empty());
  // The backslashes become slashes so that std::filesystem sees separate folders here. The names
  // below are appended directly, which relies on the folder ending with a separator.
  for (char& c : data) c = c == '\\' ? '/' : c;
  std::filesystem::create_directories(data + "Audio");
  std::filesystem::rename(Tone("click.wav", 0.1), data + "Audio/click.wav");
  Tone("outside.wav", 0.1);
  Kestrune::Installer::DataTesting::OwnInstallerData own;
  EXPECT_FALSE(PlayInstallerSound(own.data, "Audio\\click.wav").IsError());
  EXPECT_TRUE(PlayInstallerSound(own.data, "../outside.wav").IsError());
  const auto logs = VoiceLogs();
  // One voice in all shows that the refused name played nothing.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.begin()->second.back().kind, Kind::Play);
  EXPECT_EQ(logs.begin()->second.back().gain, -794);
}

TEST_F(SoundOnSilentDevice, TheMixHasTheLevelOfTheTable) {
  const std::string path = Tone("mix.wav", 0.5);
  // The recording begins before the request and covers the 500 ms the clock is advanced, so its
  // length must be exactly that of the tone.
  device_->StartRecording();
  PlaySoundFile(path, {.mainLevel = 50});
  device_->AdvanceClock(500);
  const std::string raw = folder_.Join("mix.raw");
  WriteRaw(raw, device_->GetRecording());
  auto mix = Testing::SoxStatistics(Testing::RawDeviceSamples(raw));
  auto tone = Testing::SoxStatistics("'" + path + "'");
  EXPECT_DOUBLE_EQ(mix.at("Length (seconds)"), 0.5);
  // Level 50 is -6.02 dB.
  EXPECT_NEAR(mix.at("RMS     amplitude"), tone.at("RMS     amplitude") * 0.50061, 0.002);
}

// A page's sound on a device whose open is still held: the page goes on (its frame is not held up), and
// the sound plays once the device is there.
TEST(SoundOnADeviceStillOpening, APageSoundDoesNotWaitAndPlaysOnceTheDeviceOpens) {
  KESTRUNE_REQUIRE_TOOLS("sox");
  Testing::TemporaryFolder folder;
  const std::string path = folder.Join("theme.wav");
  ASSERT_EQ(std::system(("sox -R -n -r 22050 -c 2 -b 16 '" + path + "' synth 0.5 sine 440").c_str()), 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set on the thread that opens the device and read by the test's thread, hence atomic. It stays
  // null until the opener has been released.
  std::atomic<Audio::SilentAudioDevice*> opened{nullptr};
  auto device = Audio::OpenAudioDeviceInBackground(
      [&]() -> std::unique_ptr<Audio::AudioDevice> {
        released.wait();
        auto silent = Audio::MakeSilentAudioDevice();
        opened.store(silent.get());
        return silent;
      },
      std::chrono::seconds(30));
  ASSERT_NE(device, nullptr);
  Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());
  // As the main page's theme: looping, faded in.
  auto played = std::async(std::launch::async, [&] {
    PlaySoundFile(path, {.loop = true, .fadeIn = 200, .startLevel = 0, .mainLevel = 70, .endLevel = 0});
  });
  const bool returned = played.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released whether or not the request returned in time, since the opener and a waiting request
  // couldn't end otherwise. The result is checked after that.
  release.set_value();
  EXPECT_TRUE(returned) << "the sound waited for the device to open";
  played.wait();
  // This device isn't put on virtual time, so the test waits in real time, up to 30 s, and looks
  // at the log every 5 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto playing = [&] {
    if (opened.load() == nullptr) return false;
    const auto log = opened.load()->GetVoiceLog();
    return std::any_of(log.begin(), log.end(), [](const VoiceEvent& event) { return event.kind == Kind::PlayLooping; });
  };
  while (!playing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(playing()) << "the sound did not play once the device opened";
  StopAllSounds();
  ReleaseSoundCaches();
  Audio::SetAudioDevice(nullptr);
  InitSound();
}

// The whole way to a sound card: a sox-made WAV played as the installer plays it, on SDL2 audio whose disk
// driver writes what the card would get.
TEST(SoundOnSdlAudio, TheCardGetsTheSoundAtItsLevel) {
  KESTRUNE_REQUIRE_TOOLS("sox");
  Testing::TemporaryFolder folder;
  const std::string path = folder.Join("begin.wav");
  ASSERT_EQ(std::system(("sox -R -n -r 22050 -c 1 -b 16 '" + path + "' synth 0.3 sine 600").c_str()), 0);
  const std::string output = folder.Join("card.raw");
  // SDL reads both variables when the audio is opened, so they must be set before the device is
  // made.
  Testing::ScopedEnvironment driver("SDL_AUDIODRIVER", "disk");
  Testing::ScopedEnvironment file("SDL_DISKAUDIOFILE", output);
  std::string reason;
  auto device = Audio::MakeSdlAudioDevice(&reason);
  ASSERT_NE(device, nullptr) << reason;
  Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());
  PlaySoundFile(path, {.mainLevel = 50});
  // The driver writes in real time, silence included: wait for the sound and a little more.
  const std::uintmax_t enough = 22050 * 4 * 6 / 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code error;
  // On an error, as while the file doesn't exist yet, file_size returns the largest value, which
  // isn't below the wanted size. The check of the error code keeps the loop waiting then.
  while ((std::filesystem::file_size(output, error) < enough || error) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StopAllSounds();
  ReleaseSoundCaches();
  Audio::SetAudioDevice(nullptr);
  InitSound();
  // The device is destroyed before its output is read, so nothing is still being written to the
  // file.
  device.reset();
  // The driver also wrote silence around the tone, which has to be trimmed before the length can
  // be compared with 0.3 s.
  auto card = Testing::SoxStatistics(Testing::RawDeviceSamples(output), Testing::kTrimSilence);
  auto tone = Testing::SoxStatistics("'" + path + "'");
  EXPECT_NEAR(card.at("Length (seconds)"), 0.3, 0.002);
  EXPECT_NEAR(card.at("RMS     amplitude"), tone.at("RMS     amplitude") * 0.50061, 0.002);
}

}  // namespace
}  // namespace Kestrune::Installer
