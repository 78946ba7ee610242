// Cheap pseudo-random numbers for choices that need no secrecy (a retry's jitter, a sample's pick).
// For names others must not guess, ask the process platform's UnpredictableNumber instead.
#pragma once

#include <cstdint>

namespace Kestrune::Util {

// A 32-bit pseudo-random number from a linear congruential generator seeded with the millisecond clock
// on first use: two steps of seed = seed * 1103515245 + 12345, the first step's upper 16 bits followed by
// the second's. Predictable by design. Not locked: concurrent callers may see the same number.
std::uint32_t RandomNumber();

}  // namespace Kestrune::Util
