// MD5 message digests (RFC 1321) for integrity checks of archive data, patches, manifests and file
// lists. Contexts belong to their caller; every function is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Hash {

constexpr std::size_t MD5DigestSize = 16;

struct MD5Context {
  std::uint32_t bitCount[2];  // bits hashed so far, low word first
  std::uint32_t state[4];     // A, B, C, D
  std::uint8_t buffer[64];    // the bytes of the current partial block
};

// Bit count 0 and the standard initial state.
void MD5Init(MD5Context* context);
// Appends `length` bytes; any split of the input gives the same digest.
void MD5Update(MD5Context* context, const void* data, std::size_t length);
// Writes the digest of everything appended so far. The context is left as it was, so more bytes may
// follow and a later MD5Final covers them too.
void MD5Final(const MD5Context* context, std::uint8_t digest[MD5DigestSize]);
// One-shot MD5 of `length` bytes (0 gives the digest of the empty input).
void MD5Digest(std::size_t length, const void* data, std::uint8_t digest[MD5DigestSize]);
// True when all 16 bytes are equal: the comparison of a stored MD5 with a computed one.
bool MD5Equal(const std::uint8_t a[MD5DigestSize], const std::uint8_t b[MD5DigestSize]);

namespace Detail {
// MD5's compression function over `blockCount` whole 64-byte blocks, for the lanes' scalar path.
void MD5ProcessBlocks(std::uint32_t* state, const std::uint8_t* blocks, std::size_t blockCount);
}  // namespace Detail

}  // namespace Kestrune::Hash
