/*
 * Hands out pseudo-random numbers from one atomic 32-bit state, publishing the two generator steps
 * of a draw in a single exchange.
 */
#include "Installer/Source/Foundation/App/NextRandom.h"

#include <atomic>

namespace Kestrune::Installer {

namespace {

std::atomic<std::uint32_t> randomState{0};

constexpr std::uint32_t Step(std::uint32_t state) { return state * 1103515245u + 12345u; }

}  // namespace

std::uint32_t NextRandom() {
  std::uint32_t state = randomState.load(std::memory_order_relaxed);
  std::uint32_t first = Step(state);
  std::uint32_t second = Step(first);
  // A failed exchange loads the current state into `state`, so both steps are worked out again
  // from it.
  while (!randomState.compare_exchange_weak(state, second, std::memory_order_relaxed)) {
    first = Step(state);
    second = Step(first);
  }
  return (first & 0xFFFF0000u) | (second >> 16);
}

void SeedRandom(std::uint32_t state) { randomState.store(state, std::memory_order_relaxed); }

std::uint32_t GetRandomState() { return randomState.load(std::memory_order_relaxed); }

}  // namespace Kestrune::Installer
