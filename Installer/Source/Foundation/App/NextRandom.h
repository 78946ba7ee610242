// The installer's process-wide pseudo-random numbers, used for the temporary and trash names of the
// conflict manager. One 32-bit state advances by the linear congruential step
// state = state * 1103515245 + 12345 (mod 2^32). Safe to call from any thread: each call advances the
// state atomically, so two threads never receive the same step.
#pragma once

#include <cstdint>

namespace Kestrune::Installer {

// Advances the state twice; the upper 16 bits of the result are those of the first new state, the
// lower 16 bits those of the second. From state 0 it returns 54236 and leaves state 3554416254.
std::uint32_t NextRandom();

// Sets the state. Static initialisation seeds it from the millisecond clock before WinMain.
void SeedRandom(std::uint32_t state);

// The current state, for checks.
std::uint32_t GetRandomState();

}  // namespace Kestrune::Installer
