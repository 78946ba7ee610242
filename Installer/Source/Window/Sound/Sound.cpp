#include "Installer/Source/Window/Sound/Sound.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Installer {

const std::array<std::int32_t, 101> SoundVolumeTable = {
    -10000, -4000, -3396, -3044, -2794, -2602, -2442, -2308, -2192, -2090,  //
    -2000,  -1917, -1840, -1772, -1706, -1646, -1590, -1539, -1489, -1442,  //
    -1396,  -1354, -1315, -1275, -1238, -1204, -1170, -1137, -1104, -1075,  //
    -1044,  -1017, -988,  -961,  -937,  -910,  -887,  -862,  -840,  -816,   //
    -794,   -774,  -752,  -733,  -713,  -692,  -674,  -654,  -636,  -618,   //
    -602,   -583,  -566,  -551,  -535,  -519,  -502,  -488,  -473,  -458,   //
    -442,   -429,  -415,  -401,  -386,  -374,  -359,  -346,  -333,  -322,   //
    -308,   -297,  -285,  -273,  -260,  -248,  -238,  -227,  -214,  -203,   //
    -192,   -183,  -172,  -160,  -151,  -141,  -131,  -119,  -111,  -101,   //
    -90,    -80,   -72,   -63,   -52,   -43,   -35,   -26,   -20,   -20,   0};

std::int32_t VolumeOfLevel(int level) { return SoundVolumeTable[static_cast<std::size_t>(std::clamp(level, 0, 100))]; }

namespace {

std::uint32_t ReadLittle16(const std::uint8_t* at) { return at[0] | (at[1] << 8); }
std::uint32_t ReadLittle32(const std::uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

struct RiffChunk {
  std::size_t offset;  // of its data
  std::size_t size;
};

// The first chunk `id` at or after `from`, walking the chunks and their pad bytes; nothing when a chunk
// does not fit in the image.
std::optional<RiffChunk> FindRiffChunk(const std::uint8_t* image, std::size_t size, std::size_t from, const char* id) {
  std::size_t at = from;
  while (size - at >= 8) {
    const std::size_t chunkSize = ReadLittle32(image + at + 4);
    const std::size_t data = at + 8;
    if (chunkSize > size - data) return std::nullopt;
    if (std::equal(id, id + 4, image + at)) return RiffChunk{data, chunkSize};
    at = data + chunkSize + (chunkSize & 1);
    if (at > size) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WavSamples> ParseWav(const std::uint8_t* image, std::size_t size) {
  if (image == nullptr || size < 12) return std::nullopt;
  if (!std::equal(image, image + 4, "RIFF") || !std::equal(image + 8, image + 12, "WAVE")) return std::nullopt;
  const std::optional<RiffChunk> format = FindRiffChunk(image, size, 12, "fmt ");
  if (!format || format->size < 16) return std::nullopt;
  const std::uint8_t* fields = image + format->offset;
  constexpr std::uint32_t kPcmTag = 1;
  WavSamples wav;
  wav.format.channels = ReadLittle16(fields + 2);
  wav.format.sampleRate = ReadLittle32(fields + 4);
  wav.format.bitsPerSample = ReadLittle16(fields + 14);
  const std::uint32_t blockAlign = ReadLittle16(fields + 12);
  if (ReadLittle16(fields) != kPcmTag || !wav.format.IsSupported() || blockAlign != wav.format.BytesPerFrame()) {
    return std::nullopt;
  }
  const std::size_t afterFormat = format->offset + format->size + (format->size & 1);
  if (afterFormat > size) return std::nullopt;
  const std::optional<RiffChunk> data = FindRiffChunk(image, size, afterFormat, "data");
  if (!data) return std::nullopt;
  wav.offset = data->offset;
  wav.size = data->size;
  return wav;
}

namespace {

constexpr std::size_t kSlotCount = 16;
constexpr std::uint64_t kPollMilliseconds = 10;
constexpr int kStopAllSteps = 300;

struct WavData {
  std::vector<std::uint8_t> image;
  WavSamples samples;
};

// One sound's slot. The UI thread configures it before its playback thread starts; afterwards the two
// meet only through the atomics and the stop event.
struct SoundInstance {
  enum class Kind { Ogg, Wav };
  Kind kind = Kind::Wav;
  std::atomic<bool> playing{false};
  bool active = false;
  std::atomic<bool> loop{false};
  std::atomic<std::int64_t> startDelay{0};
  std::atomic<std::int64_t> endDelay{0};
  std::atomic<std::int64_t> fadeIn{0};
  std::atomic<std::int64_t> fadeOut{0};
  std::atomic<int> startLevel{0};
  std::atomic<int> mainLevel{0};
  std::atomic<int> endLevel{0};
  Audio::AudioClock::Event stopEvent;
  const WavData* wav = nullptr;
  std::unique_ptr<Audio::Voice> voice;
  std::shared_ptr<SoundStreamPlayer> player;
  // The playback thread of the last play with effects. Joined once it has cleared `playing`: it touches
  // the sound no more after that.
  Thread::ThreadRecord* thread = nullptr;

  SoundInstance() = default;
  SoundInstance(const SoundInstance&) = delete;
  SoundInstance& operator=(const SoundInstance&) = delete;
  ~SoundInstance() { JoinThread(); }

  void JoinThread() {
    if (thread == nullptr) return;
    Thread::WaitForThread(thread);
    Thread::ReleaseThread(thread);
    thread = nullptr;
  }
};

struct SoundState {
  Audio::AudioDevice* device = nullptr;
  std::array<std::unique_ptr<SoundInstance>, kSlotCount> slots;
  // Voices that sound a second time over a playing one; dropped once they have ended.
  std::vector<std::unique_ptr<Audio::Voice>> duplicates;
  ResourceCache<std::unique_ptr<WavData>> wavCache;
  ResourceCache<std::shared_ptr<SoundStreamPlayer>> playerCache;
  std::atomic<bool> muted{false};
  // Held while a level is applied and while the mute changes, so that a playback thread that read the
  // mute cannot apply it after the mute was lifted (or the other way round).
  std::mutex levelMutex;
  std::int32_t savedMasterGain = Audio::kFullGain;
  SoundStreamOpener opener;
  std::function<void(bool)> muteListener;
};

// Never destroyed: a playback thread may outlive the static destructors at exit.
SoundState& State() {
  static SoundState* const state = new SoundState;
  return *state;
}

int Lowered(int level) { return level > 0 ? level - 1 : level; }

void SetInstanceVolume(SoundInstance& instance, int level) {
  SoundState& state = State();
  std::lock_guard<std::mutex> lock(state.levelMutex);
  const bool muted = state.muted.load();
  if (instance.kind == SoundInstance::Kind::Wav) {
    instance.voice->SetGain(VolumeOfLevel(muted ? 0 : level));
  } else {
    instance.player->SetVolume(level);
    if (muted) instance.player->Mute();
  }
}

void StoreEffects(SoundInstance& instance, const SoundRequest& request) {
  instance.loop.store(request.loop);
  instance.startDelay.store(request.startDelay);
  instance.endDelay.store(request.endDelay);
  instance.fadeIn.store(request.fadeIn);
  instance.fadeOut.store(request.fadeOut);
  instance.startLevel.store(Lowered(request.startLevel));
  instance.mainLevel.store(Lowered(request.mainLevel));
  instance.endLevel.store(Lowered(request.endLevel));
}

bool HasEffects(const SoundRequest& request) {
  return request.loop || request.startDelay != 0 || request.endDelay != 0 || request.fadeIn != 0 ||
         request.fadeOut != 0;
}

// The first slot no prepared sound holds; none when all 16 are taken.
std::unique_ptr<SoundInstance>* FreeSlot() {
  for (auto& slot : State().slots) {
    if (slot == nullptr || !slot->active) return &slot;
  }
  return nullptr;
}

using PlaybackBody = void (*)(SoundInstance&, Audio::AudioClock::Participant&);

// What a playback thread is given; it owns it.
struct PlaybackStart {
  SoundInstance& instance;
  PlaybackBody body;
  Audio::AudioClock::Participant participant;
};

std::int32_t RunPlayback(void* argument) {
  const std::unique_ptr<PlaybackStart> start(static_cast<PlaybackStart*>(argument));
  start->body(start->instance, start->participant);
  return 0;
}

// Runs `body` on the sound's new playback thread, which takes part in the device clock from now on (so a
// virtual clock waits for it). A thread that cannot start leaves the sound silent, not playing.
// REQUIRES: the sound is not playing (an earlier thread is ending).
void StartPlaybackThread(SoundInstance& instance, PlaybackBody body) {
  instance.JoinThread();
  Audio::AudioClock& clock = State().device->GetClock();
  clock.Wait(instance.stopEvent, 0);  // a stop meant for an earlier play does not end this one
  auto* start = new PlaybackStart{instance, body, Audio::AudioClock::Participant(clock)};
  if (!Thread::CreateThread(&RunPlayback, start, &instance.thread, "SoundPlayback")) {
    delete start;
    instance.playing.store(false);
  }
}

// Sets the levels from + step x i (single precision, truncated) for i = 0 .. last while the sound plays,
// one every `sleep` ms and each only when it changed; an Ogg player is driven before each sleep.
void StepLevels(SoundInstance& instance, Audio::AudioClock::Participant& clock, int from, float step, std::int64_t last,
                std::uint64_t sleep) {
  if (step == 0.0f) return;
  int current = from;
  for (std::int64_t i = 0; i <= last && instance.playing.load(); ++i) {
    if (instance.kind == SoundInstance::Kind::Ogg) instance.player->Update();
    clock.Sleep(sleep);
    const int level = static_cast<int>(static_cast<float>(from) + step * static_cast<float>(i));
    if (level != current) {
      SetInstanceVolume(instance, level);
      current = level;
    }
  }
}

// Sets the start level and starts the voice (when asked), then steps towards `to` over `duration`; the
// last step stops short of `to`.
void FadeWav(SoundInstance& instance, Audio::AudioClock::Participant& clock, bool start, std::int64_t duration,
             int from, int to) {
  SetInstanceVolume(instance, from);
  if (start) instance.voice->Play(instance.loop.load());
  StepLevels(instance, clock, from, static_cast<float>(to - from) / 101.0f, 100,
             static_cast<std::uint64_t>(duration / 100));
}

void WavPlayback(SoundInstance& instance, Audio::AudioClock::Participant& clock) {
  if (instance.startDelay.load() > 0) clock.Sleep(static_cast<std::uint64_t>(instance.startDelay.load()));
  if (instance.fadeIn.load() > 0) {
    FadeWav(instance, clock, true, instance.fadeIn.load(), instance.startLevel.load(), instance.mainLevel.load());
  } else {
    SetInstanceVolume(instance, instance.startLevel.load());
    instance.voice->Play(instance.loop.load());
  }
  if (instance.loop.load()) {
    clock.WaitForever(instance.stopEvent);
  } else {
    while (instance.voice->IsPlaying() && instance.playing.load()) clock.Sleep(kPollMilliseconds);
  }
  // A sound nobody hears ends at once: no delay and no fade holds up the stop (the close of the run
  // mutes every sound before it stops them).
  if (instance.endDelay.load() > 0 && !IsSoundMuted())
    clock.Sleep(static_cast<std::uint64_t>(instance.endDelay.load()));
  // A sound that has already ended is not started again only to be faded out.
  if (instance.fadeOut.load() > 0 && instance.voice->IsPlaying() && !IsSoundMuted()) {
    FadeWav(instance, clock, false, instance.fadeOut.load(), instance.mainLevel.load(), instance.endLevel.load());
  }
  instance.voice->Stop();
  instance.loop.store(false);
  instance.playing.store(false);
}

// Steps every 10 ms from `from` to `to` over `duration`, driving the player meanwhile.
void FadeOgg(SoundInstance& instance, Audio::AudioClock::Participant& clock, std::int64_t duration, int from, int to) {
  if (duration <= 9) return;
  SetInstanceVolume(instance, from);
  const std::int64_t count = duration / 10;
  StepLevels(instance, clock, from, static_cast<float>(to - from) / static_cast<float>(count), count,
             kPollMilliseconds);
}

void OggPlayback(SoundInstance& instance, Audio::AudioClock::Participant& clock) {
  if (instance.startDelay.load() > 0) clock.Sleep(static_cast<std::uint64_t>(instance.startDelay.load()));
  if (instance.fadeIn.load() > 0) {
    FadeOgg(instance, clock, instance.fadeIn.load(), instance.startLevel.load(), instance.mainLevel.load());
  } else {
    SetInstanceVolume(instance, instance.startLevel.load());
  }
  while (!instance.player->IsFinished()) {
    instance.player->Update();
    if (clock.Wait(instance.stopEvent, kPollMilliseconds)) break;
  }
  if (instance.endDelay.load() > 0 && !IsSoundMuted())
    clock.Sleep(static_cast<std::uint64_t>(instance.endDelay.load()));
  if (instance.fadeOut.load() > 0 && !IsSoundMuted()) {
    FadeOgg(instance, clock, instance.fadeOut.load(), instance.mainLevel.load(), instance.endLevel.load());
  }
  instance.player->Stop();
  instance.playing.store(false);
}

const WavData* LoadWavData(const std::string& key, const std::string& path) {
  auto& cache = State().wavCache;
  const auto found = cache.find(key);
  if (found != cache.end()) return found->second.get();
  std::unique_ptr<WavData>& entry = cache[key];
  String::DynamicBuffer buffer;
  if (LoadDiskFile(path, buffer).GetLevel() >= StatusError) return nullptr;
  auto wav = std::make_unique<WavData>();
  wav->image.assign(buffer.Data(), buffer.Data() + buffer.Capacity());
  const std::optional<WavSamples> samples = ParseWav(wav->image.data(), wav->image.size());
  if (!samples) return nullptr;
  wav->samples = *samples;
  entry = std::move(wav);
  return entry.get();
}

std::unique_ptr<SoundInstance>* FindSlot(SoundInstance::Kind kind, const void* source) {
  for (auto& slot : State().slots) {
    if (slot == nullptr || slot->kind != kind) continue;
    if (slot->wav == source || slot->player.get() == source) return &slot;
  }
  return nullptr;
}

void PlayWav(const std::string& key, const std::string& path, const SoundRequest& request) {
  SoundState& state = State();
  if (state.device == nullptr) return;
  const WavData* wav = LoadWavData(key, path);
  if (wav == nullptr) return;
  std::erase_if(state.duplicates, [](const auto& voice) { return !voice->IsPlaying(); });
  std::unique_ptr<SoundInstance>* slot = FindSlot(SoundInstance::Kind::Wav, wav);
  if (slot != nullptr && (*slot)->voice != nullptr) {
    SoundInstance& instance = **slot;
    if (instance.playing.load() || instance.voice->IsPlaying()) {
      // A click again while it still sounds is heard twice; a sound with effects is not restarted.
      if (HasEffects(request)) return;
      std::unique_ptr<Audio::Voice> duplicate = instance.voice->Duplicate();
      if (duplicate == nullptr) return;
      duplicate->SetGain(VolumeOfLevel(state.muted.load() ? 0 : request.mainLevel));
      duplicate->Play(false);
      state.duplicates.push_back(std::move(duplicate));
      return;
    }
    instance.voice->Rewind();
  } else {
    slot = FreeSlot();
    if (slot == nullptr) return;
    auto instance = std::make_unique<SoundInstance>();
    instance->kind = SoundInstance::Kind::Wav;
    instance->wav = wav;
    instance->voice =
        state.device->CreateVoice(wav->samples.format, wav->image.data() + wav->samples.offset, wav->samples.size);
    if (instance->voice == nullptr) return;
    instance->active = true;
    *slot = std::move(instance);
  }
  const std::unique_ptr<SoundInstance>& instance = *slot;
  if (!HasEffects(request)) {
    instance->voice->SetGain(VolumeOfLevel(state.muted.load() ? 0 : request.mainLevel));
    instance->voice->Play(false);
    instance->playing.store(false);
    return;
  }
  StoreEffects(*instance, request);
  instance->playing.store(true);
  StartPlaybackThread(*instance, &WavPlayback);
}

std::shared_ptr<SoundStreamPlayer> GetOggPlayer(const std::string& key, const std::string& path) {
  SoundState& state = State();
  const auto found = state.playerCache.find(key);
  if (found != state.playerCache.end()) return found->second;
  std::shared_ptr<SoundStreamPlayer> player;
  if (state.opener) player = state.opener(path);
  state.playerCache[key] = player;
  return player;
}

void PlayOgg(const std::string& key, const std::string& path, const SoundRequest& request) {
  SoundState& state = State();
  if (state.device == nullptr) return;
  const std::shared_ptr<SoundStreamPlayer> player = GetOggPlayer(key, path);
  if (player == nullptr) return;
  std::unique_ptr<SoundInstance>* slot = FindSlot(SoundInstance::Kind::Ogg, player.get());
  if (slot != nullptr) {
    if (player->IsFinished()) {
      player->Restart();
    } else if ((*slot)->loop.load()) {
      return;
    }
  } else {
    slot = FreeSlot();
    if (slot == nullptr) return;
    auto instance = std::make_unique<SoundInstance>();
    instance->kind = SoundInstance::Kind::Ogg;
    instance->player = player;
    *slot = std::move(instance);
  }
  const std::unique_ptr<SoundInstance>& instance = *slot;
  player->SetLooping(request.loop);
  StoreEffects(*instance, request);
  instance->active = true;
  SetInstanceVolume(*instance, instance->mainLevel.load());
  // One thread drives a player at a time: a thread still running takes the new settings.
  if (instance->playing.exchange(true)) return;
  StartPlaybackThread(*instance, &OggPlayback);
}

enum class SoundKind { None, Ogg, Wav };

SoundKind GetSoundKind(const std::string& path) {
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos) return SoundKind::None;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "ogg" || extension == "oga") return SoundKind::Ogg;
  if (extension == "wav") return SoundKind::Wav;
  return SoundKind::None;
}

}  // namespace

void SetSoundStreamOpener(SoundStreamOpener opener) { State().opener = std::move(opener); }

void SetSoundMuteListener(std::function<void(bool muted)> listener) { State().muteListener = std::move(listener); }

bool InitSound() {
  State().device = Audio::GetAudioDevice();
  return State().device != nullptr;
}

bool IsSoundReady() { return State().device != nullptr; }

namespace {

// Once per sound: a hover or click sound that is missing would otherwise be reported at every move.
void ReportSoundNotPlayed(std::string_view name, const InstallerStatus& status) {
  static std::mutex lock;
  static NoDestructor<std::set<std::string>> reported;
  std::lock_guard<std::mutex> hold(lock);
  const std::string shown = ToShownPath(std::string(name));
  if (!reported->insert(shown).second) return;
  std::fprintf(stderr, "installer: the sound %s is not played: %s\n", shown.c_str(), status.GetMessage().c_str());
}

}  // namespace

void PlaySoundFile(const std::string& path, const SoundRequest& request) {
  const std::string key = ToBackslashes(path);
  switch (GetSoundKind(path)) {
    case SoundKind::Wav: PlayWav(key, path, request); break;
    case SoundKind::Ogg: PlayOgg(key, path, request); break;
    case SoundKind::None: break;
  }
}

InstallerStatus PlayInstallerSound(InstallerData& data, std::string_view name, bool globalFocus, int level) {
  InstallerStatus status;
  const std::string path = data.FindDataFile(name, status, true);
  if (status.GetLevel() < StatusError) {
    SoundRequest request;
    request.globalFocus = globalFocus;
    request.startLevel = request.mainLevel = request.endLevel = level;
    PlaySoundFile(path, request);
  } else {
    ReportSoundNotPlayed(name, status);
  }
  return status;
}

void StopSound(const std::string& path) {
  const std::string key = ToBackslashes(path);
  SoundState& state = State();
  const SoundKind kind = GetSoundKind(path);
  std::unique_ptr<SoundInstance>* slot = nullptr;
  if (kind == SoundKind::Ogg) {
    const auto found = state.playerCache.find(key);
    if (found != state.playerCache.end() && found->second != nullptr)
      slot = FindSlot(SoundInstance::Kind::Ogg, found->second.get());
  } else if (kind == SoundKind::Wav) {
    const auto found = state.wavCache.find(key);
    if (found != state.wavCache.end() && found->second != nullptr)
      slot = FindSlot(SoundInstance::Kind::Wav, found->second.get());
  }
  if (slot == nullptr || state.device == nullptr) return;
  SoundInstance& instance = **slot;
  if (instance.loop.load()) {
    state.device->GetClock().Signal(instance.stopEvent);
  } else if (kind == SoundKind::Wav && instance.playing.load()) {
    instance.voice->Stop();
  }
}

void MuteAllSounds() {
  SoundState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.levelMutex);
    if (state.muted.load()) return;
    state.muted.store(true);
    for (const auto& slot : state.slots) {
      if (slot == nullptr) continue;
      if (slot->kind == SoundInstance::Kind::Wav) {
        slot->voice->SetGain(Audio::kSilentGain);
      } else {
        slot->player->Mute();
      }
    }
    if (state.device != nullptr) {
      state.savedMasterGain = state.device->GetMasterGain();
      state.device->SetMasterGain(Audio::kSilentGain);
    }
  }
  if (state.muteListener) state.muteListener(true);
}

void UnmuteAllSounds(const InstallerEngine* userMute) {
  SoundState& state = State();
  if (userMute != nullptr && userMute->IsSoundMuted()) return;
  {
    std::lock_guard<std::mutex> lock(state.levelMutex);
    if (!state.muted.load()) return;
    state.muted.store(false);
    for (const auto& slot : state.slots) {
      if (slot == nullptr) continue;
      if (slot->kind == SoundInstance::Kind::Wav) {
        slot->voice->SetGain(VolumeOfLevel(slot->mainLevel.load()));
      } else {
        slot->player->Unmute();
      }
    }
    if (state.device != nullptr) state.device->SetMasterGain(state.savedMasterGain);
  }
  if (state.muteListener) state.muteListener(false);
}

// The user's mute is recorded first, so the mute listener already sees it.
void ToggleSound(InstallerEngine& engine) {
  const bool mute = !IsSoundMuted();
  engine.SetSoundMuted(mute);
  if (mute) {
    MuteAllSounds();
  } else {
    UnmuteAllSounds();
  }
}

bool IsSoundMuted() { return State().muted.load(); }

void StopAllSounds() {
  SoundState& state = State();
  for (const auto& slot : state.slots) {
    if (slot == nullptr) continue;
    if (slot->kind == SoundInstance::Kind::Ogg) {
      slot->player->SetLooping(false);
      if (!slot->player->IsFinished()) slot->player->Stop();
    } else if (slot->loop.load() && slot->playing.load()) {
      state.device->GetClock().Signal(slot->stopEvent);
    } else {
      slot->voice->Stop();
    }
  }
  for (auto& slot : state.slots) {
    if (slot == nullptr) continue;
    for (int step = 0; step < kStopAllSteps && slot->playing.load(); ++step)
      state.device->GetClock().Sleep(kPollMilliseconds);
    if (slot->playing.load()) {
      // Its thread still uses it: the sound is dropped from its slot and left to that thread for good.
      Thread::ReleaseThread(slot->thread);  // the thread holds a reference of its own
      slot->thread = nullptr;
      static_cast<void>(slot.release());
    }
    slot.reset();
  }
  state.duplicates.clear();
}

void ReleaseSoundCaches() {
  State().wavCache.clear();
  State().playerCache.clear();
}

}  // namespace Kestrune::Installer
