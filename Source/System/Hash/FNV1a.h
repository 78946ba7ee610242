// The 32-bit FNV-1a hash of the core's hash tables, with a case-insensitive variant for keys compared
// without case. For each byte: hash = (hash XOR byte) * FNV1aPrime, modulo 2^32. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Hash {

constexpr std::uint32_t FNV1aOffsetBasis = 0x811C9DC5;
constexpr std::uint32_t FNV1aPrime = 0x01000193;

// Over the bytes as they are.
std::uint32_t FNV1aHash(const void* data, std::size_t length);
// The hash of what `hash` was the hash of followed by the bytes: FNV1aHash of data read in pieces.
std::uint32_t FNV1aHashMore(std::uint32_t hash, const void* data, std::size_t length);
// Each byte first upper-cased ('a' to 'z' only), so texts that differ only in ASCII case hash equal.
std::uint32_t FNV1aHashUpper(std::size_t length, const void* data);
// Over the bytes of a zero-terminated text; a null or empty text hashes to FNV1aOffsetBasis.
std::uint32_t FNV1aHashString(const char* text);

}  // namespace Kestrune::Hash
