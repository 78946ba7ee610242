/*
 * Advances one process-wide seed by two generator steps per call and joins the steps' upper
 * halves, since the low bits of such a generator repeat soonest.
 */
#include "Source/System/Random/RandomNumber.h"

#include <atomic>

#include "Source/System/Time/Time.h"

namespace Kestrune::Util {
namespace {

std::atomic<std::uint32_t> randomSeed{0};
std::atomic<bool> randomSeeded{false};

}  // namespace

std::uint32_t RandomNumber() {
  if (!randomSeeded.exchange(true)) randomSeed.store(static_cast<std::uint32_t>(Time::GetMilliseconds()));
  std::uint32_t first = randomSeed.load(std::memory_order_relaxed) * 1103515245u + 12345u;
  std::uint32_t second = first * 1103515245u + 12345u;
  randomSeed.store(second, std::memory_order_relaxed);
  // A seed of 0 steps to 12345, then 3554416254, giving 54236.
  return (first & 0xFFFF0000u) | (second >> 16);
}

}  // namespace Kestrune::Util
