// MD5's 64 steps over one block, written once for any word type that has 32-bit lanes: a plain
// std::uint32_t (one stream) or a compiler vector of them (one stream per lane, Hash/MD5Lanes.h).
#pragma once

#include <cstdint>

namespace Kestrune::Hash::Detail {

// floor(abs(sin(i + 1)) * 2^32), i = 0 .. 63.
inline constexpr std::uint32_t MD5RoundConstants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations, by round and step within the round.
inline constexpr int MD5RotationCounts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Leaves `word` computed where it stands: the compiler would otherwise fold the sum into the
// additions after the step's mix, which lengthens the chain each step waits on. Scalar code keeps the
// order without it. clang checks the register constraint against this function's own target, which
// lacks the wide registers, so there the order is the compiler's.
inline void KeepComputed(std::uint32_t&) {}
template <typename Word>
[[gnu::always_inline]] inline void KeepComputed([[maybe_unused]] Word& word) {
#if !defined(__clang__)
  asm("" : "+x"(word));
#endif
}

// Adds the block `words` (its 16 little-endian words) into `state` (A, B, C, D). Everything is passed
// by pointer and inlined, so a vector word type never crosses a call in registers the caller's
// target may lack.
template <typename Word>
[[gnu::always_inline]] inline void MD5Rounds(Word* state, const Word* words) {
  Word a = state[0], b = state[1], c = state[2], d = state[3];
  // Fully unrolled, the round and word selection below fold into constants.
#pragma GCC unroll 64
  for (int step = 0; step < 64; ++step) {
    int round = step / 16;
    Word mixed;
    int word;
    Word early = a;
    if (round == 0) {
      mixed = d ^ (b & (c ^ d));
      word = step;
    } else if (round == 1) {
      // (b & d) | (c & ~d): the halves share no bit, so they add, and the half without b, the word each
      // step waits for, goes into the early sum.
      early += c & ~d;
      mixed = b & d;
      word = (5 * step + 1) % 16;
    } else if (round == 2) {
      mixed = b ^ c ^ d;
      word = (3 * step + 5) % 16;
    } else {
      mixed = c ^ (b | ~d);
      word = (7 * step) % 16;
    }
    early += words[word] + MD5RoundConstants[step];
    KeepComputed(early);
    Word sum = mixed + early;
    int rotation = MD5RotationCounts[round][step % 4];
    a = d;
    d = c;
    c = b;
    b += (sum << rotation) | (sum >> (32 - rotation));
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace Kestrune::Hash::Detail
