// Feeds arbitrary bytes to the Ogg movie reader: headers, every video frame with its colour
// conversion, and the sound.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Installer/Source/Window/Movies/FrameConversion.h"
#include "Installer/Source/Window/Movies/MovieReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Kestrune::Installer;
  MovieReader reader(MovieBytes(data, size));
  if (!reader.Open()) return 0;
  if (reader.HasVideo()) {
    const VideoFormat& format = reader.GetVideoFormat();
    std::vector<std::uint32_t> pixels(std::size_t{format.pictureWidth} * format.pictureHeight);
    th_ycbcr_buffer planes;
    while (reader.DecodeVideoFrame(planes)) ConvertFrame(planes, format, pixels.data());
  }
  std::vector<std::int16_t> pcm;
  while (reader.DecodeAudio(pcm, 4096) == 4096) pcm.clear();
  return 0;
}
