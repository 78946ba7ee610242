// libFuzzer target: a list file's bytes, its first 12 the header and the rest its records. Whatever
// parses must answer every key it holds with digests inside the list: each is read whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Installer/Source/Engine/Repack/MD5Lists/InterleavedMD5List.h"

using namespace Kestrune::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < MD5ListHeaderSize) return 0;
  std::uint8_t headerBytes[MD5ListHeaderSize];
  std::memcpy(headerBytes, data, MD5ListHeaderSize);
  const MD5ListHeader header = ReadMD5ListHeader(headerBytes);
  InterleavedMD5List list;
  if (InterleavedMD5List::Parse(header, std::vector<std::uint8_t>(data + MD5ListHeaderSize, data + size), list) !=
      MD5ListCheck::Whole) {
    if (!list.IsEmpty()) __builtin_trap();
    return 0;
  }
  // Keys are the first field of each record: try those the input spells at every 4-byte step.
  volatile std::uint8_t sum = 0;
  for (std::size_t at = MD5ListHeaderSize; at + 4 <= size; at += 4) {
    std::uint32_t key;
    std::memcpy(&key, data + at, 4);
    if (const MD5ListRecord* record = list.Find(key)) {
      for (std::size_t i = 0; i < std::size_t{record->count} * MD5DigestSize; ++i) sum = sum + record->digests[i];
    }
  }
  return 0;
}
