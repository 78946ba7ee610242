// For tests on a silent device with virtual time: StopAllSounds waits on the device clock for playback
// threads to end, so the clock must move on meanwhile or a thread still playing holds the stop forever.
#pragma once

#include <chrono>
#include <future>

#include "Installer/Source/Window/Sound/Sound.h"
#include "Source/System/Audio/AudioDevice.h"

namespace Kestrune::Testing {

inline void StopAllSoundsOnVirtualClock(Audio::SilentAudioDevice& device) {
  auto stopped = std::async(std::launch::async, [] { Installer::StopAllSounds(); });
  for (int i = 0; i < 100'000 && stopped.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    device.AdvanceClock(10);
  }
  stopped.get();
}

}  // namespace Kestrune::Testing
