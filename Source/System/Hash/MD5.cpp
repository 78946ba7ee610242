/*
 * Computes MD5 in a context the caller owns: it is started, fed in pieces, and padded and written
 * out at the end. Buffering and padding are left to helpers that take the compression function as
 * an argument; that function updates the state in place, block after block in input order.
 */
#include "Source/System/Hash/MD5.h"

#include "Source/System/Hash/ByteOrder.h"
#include "Source/System/Hash/internal/DigestBlocks.h"
#include "Source/System/Hash/internal/MD5Rounds.h"

namespace Kestrune::Hash {

void Detail::MD5ProcessBlocks(std::uint32_t* state, const std::uint8_t* blocks, std::size_t blockCount) {
  for (; blockCount != 0; --blockCount, blocks += Detail::BlockSize) {
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = Detail::LoadLittle32(blocks + 4 * i);
    Detail::MD5Rounds(state, words);
  }
}

void MD5Init(MD5Context* context) { Detail::Start(*context, {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}); }

void MD5Update(MD5Context* context, const void* data, std::size_t length) {
  Detail::AppendBytes(*context, data, length, Detail::MD5ProcessBlocks);
}

void MD5Final(const MD5Context* context, std::uint8_t digest[MD5DigestSize]) {
  // MD5 puts the message length into the padding low byte first, where SHA-1 puts the high byte
  // first.
  Detail::WriteDigest(*context, Detail::LengthOrder::LittleEndian, Detail::MD5ProcessBlocks, digest);
}

void MD5Digest(std::size_t length, const void* data, std::uint8_t digest[MD5DigestSize]) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, data, length);
  MD5Final(&context, digest);
}

bool MD5Equal(const std::uint8_t a[MD5DigestSize], const std::uint8_t b[MD5DigestSize]) {
  // Collects the differing bits of all the bytes without stopping early; a single XOR of 0x01
  // keeps it nonzero to the end.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < MD5DigestSize; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

}  // namespace Kestrune::Hash
