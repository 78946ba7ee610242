// libFuzzer target: arbitrary bytes as an Ogg file to convert. A conversion that succeeds must give a
// whole WAV image whose header states its own length.
#include <cstddef>
#include <cstdint>

#include "Installer/Source/Engine/OggConverter/OggConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Kestrune::Installer;
  Kestrune::String::DynamicBuffer wav;
  // A small bound keeps a stream that decodes to much within the fuzzer's memory.
  if (InstallerDecompressOgg(data, size, wav, 16 << 20).IsError()) {
    if (wav.Capacity() != 0) __builtin_trap();
    return 0;
  }
  if (wav.Capacity() < WavHeaderSize) __builtin_trap();
  const std::uint8_t* header = wav.Data();
  const std::uint32_t dataLength = header[40] | header[41] << 8 | header[42] << 16 | std::uint32_t{header[43]} << 24;
  if (dataLength != wav.Capacity() - WavHeaderSize) __builtin_trap();
  return 0;
}
