// Feeds arbitrary bytes to the JPEG decoder.
#include <cstddef>
#include <cstdint>

#include "Installer/Source/Window/Pictures/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Kestrune::Installer::DecodeJPEGImage(data, size);
  return 0;
}
