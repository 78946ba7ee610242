// Feeds arbitrary bytes to the WAV reader and checks that what it accepts lies inside the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Installer/Source/Window/Sound/Sound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto wav = Kestrune::Installer::ParseWav(data, size);
  if (wav) {
    if (wav->offset > size || wav->size > size - wav->offset || !wav->format.IsSupported()) std::abort();
    // Touch every sample byte, as loading the sound does.
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < wav->size; ++i) sum = static_cast<std::uint8_t>(sum + data[wav->offset + i]);
  }
  return 0;
}
