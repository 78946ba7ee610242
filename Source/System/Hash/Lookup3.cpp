#include "Source/System/Hash/Lookup3.h"

#include "Source/System/Hash/ByteOrder.h"

#include <bit>
#include <cstring>

namespace Kestrune::Hash {
namespace {

// Reversible mixing of one 12-byte block into the state.
void Mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  a -= c;
  a ^= std::rotl(c, 4);
  c += b;
  b -= a;
  b ^= std::rotl(a, 6);
  a += c;
  c -= b;
  c ^= std::rotl(b, 8);
  b += a;
  a -= c;
  a ^= std::rotl(c, 16);
  c += b;
  b -= a;
  b ^= std::rotl(a, 19);
  a += c;
  c -= b;
  c ^= std::rotl(b, 4);
  b += a;
}

// Final avalanche of the last block into b and c.
void Finish(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  c ^= b;
  c -= std::rotl(b, 14);
  a ^= c;
  a -= std::rotl(c, 11);
  b ^= a;
  b -= std::rotl(a, 25);
  c ^= b;
  c -= std::rotl(b, 16);
  a ^= c;
  a -= std::rotl(c, 4);
  b ^= a;
  b -= std::rotl(a, 14);
  c ^= b;
  c -= std::rotl(b, 24);
}

// The three little-endian words of a 12-byte block.
void AddBlock(const std::uint8_t* block, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  a += Detail::LoadLittle32(block);
  b += Detail::LoadLittle32(block + 4);
  c += Detail::LoadLittle32(block + 8);
}

}  // namespace

void Lookup3HashLittle2(const void* data, std::size_t length, std::uint32_t* first, std::uint32_t* second) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<std::uint32_t>(length) + *first;
  c += *second;

  // Every block but the last is mixed; the last one (1 to 12 bytes) goes through the final avalanche.
  for (; length > 12; length -= 12, bytes += 12) {
    AddBlock(bytes, a, b, c);
    Mix(a, b, c);
  }
  if (length != 0) {
    // Missing bytes of a short last block count as zeros; nothing past the data is read.
    std::uint8_t last[12] = {};
    std::memcpy(last, bytes, length);
    AddBlock(last, a, b, c);
    Finish(a, b, c);
  }
  *first = c;
  *second = b;
}

}  // namespace Kestrune::Hash
