// Feeds arbitrary bytes to the PNG/MNG decoder and draws a few updates of what it reads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Installer/Source/Window/Animation/MNGDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Kestrune::Installer::MNGDecoder decoder;
  decoder.Open(data, static_cast<std::uint32_t>(size), false, Kestrune::Installer::MNGCanvasType::BGRA8Premultiplied);
  std::vector<std::uint32_t> canvas(static_cast<std::size_t>(decoder.GetWidth()) * decoder.GetHeight());
  for (int update = 0; update < 4 && !canvas.empty(); ++update) {
    decoder.Update(canvas.data());
    decoder.Restart();
  }
  return 0;
}
