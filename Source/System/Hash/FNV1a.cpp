/*
 * Hashes bytes with 32-bit FNV-1a. Every function folds its input through the same step from the
 * same offset basis, except the continuing form, which starts from the caller's hash.
 */
#include "Source/System/Hash/FNV1a.h"

namespace Kestrune::Hash {
namespace {

// The XOR has to come before the multiplication; the other order is FNV-1 and gives different
// values.
std::uint32_t Step(std::uint32_t hash, std::uint8_t byte) { return (hash ^ byte) * FNV1aPrime; }

// Does not depend on the C locale as std::toupper does; bytes above 0x7F pass unchanged.
std::uint8_t AsciiUpper(std::uint8_t byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<std::uint8_t>(byte - ('a' - 'A')) : byte;
}

}  // namespace

std::uint32_t FNV1aHash(const void* data, std::size_t length) { return FNV1aHashMore(FNV1aOffsetBasis, data, length); }

std::uint32_t FNV1aHashMore(std::uint32_t hash, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) hash = Step(hash, bytes[i]);
  return hash;
}

std::uint32_t FNV1aHashUpper(std::size_t length, const void* data) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t hash = FNV1aOffsetBasis;
  for (std::size_t i = 0; i < length; ++i) hash = Step(hash, AsciiUpper(bytes[i]));
  return hash;
}

std::uint32_t FNV1aHashString(const char* text) {
  std::uint32_t hash = FNV1aOffsetBasis;
  if (text == nullptr) return hash;
  for (; *text != '\0'; ++text) hash = Step(hash, static_cast<std::uint8_t>(*text));
  return hash;
}

}  // namespace Kestrune::Hash
