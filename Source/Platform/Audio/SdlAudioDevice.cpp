// The device on a sound card, through SDL2 audio: SDL calls the mixer from its own audio thread for
// each buffer it needs; SDL converts the mix when the card runs another format.
#include <SDL.h>

#include "Source/System/Audio/AudioDevice.h"
#include "Source/System/Audio/Mixer.h"

namespace Kestrune::Audio {

namespace {

// Frames per callback: about 23 ms at the device rate, short enough for clicks to feel immediate.
constexpr Uint16 kCallbackFrames = 512;

class SdlAudioDevice final : public MixingDevice<AudioDevice> {
 public:
  bool Open(std::string* reason) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      if (reason != nullptr) *reason = SDL_GetError();
      return false;
    }
    subsystem_ = true;
    SDL_AudioSpec wanted{};
    wanted.freq = static_cast<int>(kDeviceSampleRate);
    wanted.format = AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(kDeviceChannels);
    wanted.samples = kCallbackFrames;
    wanted.callback = &SdlAudioDevice::Callback;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device_ == 0) {
      if (reason != nullptr) *reason = SDL_GetError();
      return false;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  ~SdlAudioDevice() override {
    clock_.Close();
    if (device_ != 0) SDL_CloseAudioDevice(device_);
    if (subsystem_) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
    }
  }

  AudioClock& GetClock() override { return clock_; }

 private:
  static void SDLCALL Callback(void* userdata, Uint8* stream, int length) {
    auto* device = static_cast<SdlAudioDevice*>(userdata);
    const std::size_t frames = static_cast<std::size_t>(length) / (kDeviceChannels * sizeof(std::int16_t));
    device->mixer_.Mix(reinterpret_cast<std::int16_t*>(stream), frames);
  }

  AudioClock clock_;
  SDL_AudioDeviceID device_ = 0;
  bool subsystem_ = false;
};

}  // namespace

std::unique_ptr<AudioDevice> MakeSdlAudioDevice(std::string* reason) {
  auto device = std::make_unique<SdlAudioDevice>();
  if (!device->Open(reason)) return nullptr;
  return device;
}

}  // namespace Kestrune::Audio
