// Converts one Ogg Vorbis file to WAV ROUNDS times, writing each image to OUTPUT as oggdec writes its
// file, and prints "seconds S" and "pcm_bytes B" (of one round) for ogg_to_wav.sh:
//   BenchOggToWav INPUT.ogg OUTPUT.wav ROUNDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "Installer/Source/Engine/OggConverter/OggConverter.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INPUT.ogg OUTPUT.wav ROUNDS\n", argv[0]);
    return 2;
  }
  std::ifstream input(argv[1], std::ios::binary);
  const std::vector<char> ogg((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  const int rounds = std::atoi(argv[3]);
  std::size_t pcmBytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    Kestrune::String::DynamicBuffer wav;
    const Kestrune::Installer::InstallerStatus status =
        Kestrune::Installer::InstallerDecompressOgg(ogg.data(), ogg.size(), wav);
    if (status.IsError()) {
      std::fprintf(stderr, "%s\n", status.GetMessage().c_str());
      return 1;
    }
    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output.write(reinterpret_cast<const char*>(wav.Data()), static_cast<std::streamsize>(wav.Capacity()));
    if (!output) return 1;
    pcmBytes = wav.Capacity() - Kestrune::Installer::WavHeaderSize;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("seconds %.4f\npcm_bytes %zu\n", took.count(), pcmBytes);
  return 0;
}
