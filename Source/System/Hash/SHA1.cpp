/*
 * Computes SHA-1 by handing a compression function and the initial state to the shared block
 * framing, which buffers partial blocks, counts bits and pads. A context must pass through
 * SHA1Init before it is updated or finished.
 */
#include "Source/System/Hash/SHA1.h"

#include "Source/System/Hash/ByteOrder.h"
#include "Source/System/Hash/internal/DigestBlocks.h"

#include <bit>

namespace Kestrune::Hash {
namespace {

void ProcessBlocks(std::uint32_t* state, const std::uint8_t* blocks, std::size_t blockCount) {
  for (; blockCount != 0; --blockCount, blocks += Detail::BlockSize) {
    // The message schedule is kept as a ring of the last 16 words.
    std::uint32_t schedule[16];
    for (int i = 0; i < 16; ++i) schedule[i] = Detail::LoadBig32(blocks + 4 * i);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 80
    for (int step = 0; step < 80; ++step) {
      if (step >= 16) {
        // Slot step % 16 still holds the word from 16 steps back, so it is read before being
        // overwritten: step 16 mixes slots 13, 8, 2 and 0 into slot 0.
        schedule[step % 16] = std::rotl(
            schedule[(step - 3) % 16] ^ schedule[(step - 8) % 16] ^ schedule[(step - 14) % 16] ^ schedule[step % 16],
            1);
      }
      std::uint32_t mixed, constant;
      if (step < 20) {
        // Takes c's bit where b has a 1 and d's where it has a 0.
        mixed = d ^ (b & (c ^ d));
        constant = 0x5a827999;
      } else if (step < 40) {
        mixed = b ^ c ^ d;
        constant = 0x6ed9eba1;
      } else if (step < 60) {
        // Bitwise majority: bits 1, 0, 1 give 0 | (1 & 1) = 1.
        mixed = (b & c) | (d & (b | c));
        constant = 0x8f1bbcdc;
      } else {
        mixed = b ^ c ^ d;
        constant = 0xca62c1d6;
      }
      std::uint32_t next = std::rotl(a, 5) + mixed + e + constant + schedule[step % 16];
      // Shifting from e upwards lets each word be copied before it is replaced.
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

}  // namespace

void SHA1Init(SHA1Context* context) {
  Detail::Start(*context, {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0});
}

void SHA1Update(SHA1Context* context, const void* data, std::size_t length) {
  Detail::AppendBytes(*context, data, length, ProcessBlocks);
}

void SHA1Final(const SHA1Context* context, std::uint8_t digest[SHA1DigestSize]) {
  Detail::WriteDigest(*context, Detail::LengthOrder::BigEndian, ProcessBlocks, digest);
}

void SHA1DigestFingerprint(std::uint8_t digest[SHA1DigestSize], const void* record) {
  SHA1Context context;
  SHA1Init(&context);
  // 296 bytes are four blocks plus 40 bytes, so the padding still fits in the fifth.
  SHA1Update(&context, record, SHA1FingerprintRecordSize);
  SHA1Final(&context, digest);
}

}  // namespace Kestrune::Hash
