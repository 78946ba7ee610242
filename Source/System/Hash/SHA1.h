// SHA-1 message digests (FIPS 180) for signature checks of archives and for record fingerprints.
// Contexts belong to their caller; every function is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Hash {

constexpr std::size_t SHA1DigestSize = 20;
// The fixed size of the one record that SHA1DigestFingerprint is used for.
constexpr std::size_t SHA1FingerprintRecordSize = 296;

struct SHA1Context {
  std::uint32_t bitCount[2];  // bits hashed so far, low word first
  std::uint32_t state[5];
  std::uint8_t buffer[64];  // the bytes of the current partial block
};

// Bit count 0 and the standard initial state.
void SHA1Init(SHA1Context* context);
// Appends `length` bytes; any split of the input gives the same digest.
void SHA1Update(SHA1Context* context, const void* data, std::size_t length);
// Writes the digest of everything appended so far (the five state words big-endian). The context is
// left as it was, so more bytes may follow and a later SHA1Final covers them too.
void SHA1Final(const SHA1Context* context, std::uint8_t digest[SHA1DigestSize]);
// One-shot SHA-1 of exactly SHA1FingerprintRecordSize bytes of `record`.
void SHA1DigestFingerprint(std::uint8_t digest[SHA1DigestSize], const void* record);

}  // namespace Kestrune::Hash
