// The installer's sounds: clicks, page sounds, music and ambience on the process's audio device
// (Source/System/Audio). Every sound takes one of 16 slots for the rest of the run, may start after a
// delay, fade in from a start level to its main level, play once or loop, and fade out to an end level
// after an end delay; levels are 0-100 and map to attenuations through SoundVolumeTable. WAV files are
// loaded whole into voices; Ogg files are streamed by the player the movie module registers. A global
// mute silences everything, movie sound included. No operation fails: whatever cannot be played is
// silence (an installer sound that cannot be found is named on standard error, once).
//
// Thread safety: the operations run on the UI thread; each sound with effects has a playback thread of
// its own, timed by the device's clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/Audio/AudioDevice.h"

namespace Kestrune::Installer {

class InstallerData;
class InstallerEngine;

// Attenuations in hundredths of a decibel for the levels 0 (silence) to 100 (full).
extern const std::array<std::int32_t, 101> SoundVolumeTable;
// The table value of a level (clamped to 0-100).
std::int32_t VolumeOfLevel(int level);

// The PCM samples of a WAV file image: where they are in it and their format.
struct WavSamples {
  std::size_t offset = 0;
  std::size_t size = 0;
  Audio::PcmFormat format;
};
// Reads a RIFF WAVE image: a "fmt " chunk of PCM (format tag 1), 8 or 16 bits, 1 or 2 channels, a
// positive rate and a block align of channels x bytes per sample, then a "data" chunk whose size fits in
// the image. Chunks of odd size are followed by a pad byte. Nothing for anything else.
std::optional<WavSamples> ParseWav(const std::uint8_t* image, std::size_t size);

// An Ogg file's player as the sounds drive it (the movie module makes them).
class SoundStreamPlayer {
 public:
  virtual ~SoundStreamPlayer() = default;
  // One step of playback on the caller's thread.
  virtual void Update() = 0;
  virtual bool IsFinished() = 0;
  virtual void Restart() = 0;
  virtual void Stop() = 0;
  virtual void SetLooping(bool looping) = 0;
  // Level 0-100; Mute and Unmute keep the level the player was given.
  virtual void SetVolume(int level) = 0;
  virtual void Mute() = 0;
  virtual void Unmute() = 0;
};
// Opens the player of an Ogg file (null when it cannot be opened). Without an opener Ogg sounds are
// silent.
using SoundStreamOpener = std::function<std::unique_ptr<SoundStreamPlayer>(const std::string& path)>;
void SetSoundStreamOpener(SoundStreamOpener opener);

// Told when the global mute changes (the page view mutes its movies).
void SetSoundMuteListener(std::function<void(bool muted)> listener);

// Sound plays on the installed audio device (Audio::GetAudioDevice). False without one.
bool InitSound();
bool IsSoundReady();

struct SoundRequest {
  bool globalFocus = false;  // every voice of ours is heard whichever window has the focus
  bool loop = false;
  std::int64_t startDelay = 0;  // milliseconds
  std::int64_t fadeIn = 0;
  std::int64_t endDelay = 0;
  std::int64_t fadeOut = 0;
  int startLevel = 100;
  int mainLevel = 100;
  int endLevel = 100;
};
// Plays a ".wav", ".ogg" or ".oga" file (the extension in any case); other files play nothing.
void PlaySoundFile(const std::string& path, const SoundRequest& request);
// The level of page clicks and of the flows' sounds.
inline constexpr int kDefaultSoundLevel = 40;
// Plays the data file `name` of `data` (unpacked first when needed) once at `level`; the status of
// locating it. A name that would lead out of the data folders is refused. A sound that cannot be located
// is named with the reason on standard error, the first time it is asked for.
InstallerStatus PlayInstallerSound(InstallerData& data, std::string_view name, bool globalFocus = false,
                                   int level = kDefaultSoundLevel);
// Ends a looping sound (through its fade-out); a sound that does not loop plays to its end, except a
// WAV without effects, which stops at once.
void StopSound(const std::string& path);

void MuteAllSounds();
// Nothing while the user's own mute, kept in `userMute` when one is given, holds.
void UnmuteAllSounds(const InstallerEngine* userMute = nullptr);
// Turns the user's own mute, kept in `engine`, over, and every sound with it.
void ToggleSound(InstallerEngine& engine);
bool IsSoundMuted();
// Stops every sound, waits up to 3000 ms on the device clock for each to end, and empties the slots.
void StopAllSounds();
// Forgets the loaded WAV files and Ogg players (shutdown, after StopAllSounds).
void ReleaseSoundCaches();

}  // namespace Kestrune::Installer
