/*
 * Holds the process's one device pointer without owning it; the accessors take no lock around it.
 */
#include "Source/System/Audio/AudioDevice.h"

namespace Kestrune::Audio {

namespace {

AudioDevice*& InstalledDevice() {
  static AudioDevice* device = nullptr;
  return device;
}

}  // namespace

AudioDevice* GetAudioDevice() { return InstalledDevice(); }

void SetAudioDevice(AudioDevice* device) { InstalledDevice() = device; }

}  // namespace Kestrune::Audio
