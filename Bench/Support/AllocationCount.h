// Counts the heap allocations of a stretch of work in a benchmark: a layer pushed on the process's
// allocator stack counts every allocation and reallocation that reaches it, then forwards it. Once
// pushed it stays for the life of the process. Not for tests; one thread pushes it.
#pragma once

#include <atomic>

#include "Source/System/Layer/LayerStack.h"
#include "Source/System/Memory/AllocatorStack.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace Kestrune::Bench {

inline std::atomic<long> countedAllocations{0};

inline bool CountThenForward(Memory::AllocatorLayer* through, Memory::AllocatorRequest* request) {
  ++countedAllocations;
  return Layer::Forward(through, request);
}

inline const Memory::AllocatorLayer CountingLayer{
    &CountingLayer, nullptr, {&CountThenForward, nullptr, nullptr, &CountThenForward, nullptr}};

// The allocations per run of `work`, over `runs` runs; the first call pushes the counting layer.
template <class Work>
double AllocationsPerRun(int runs, Work work) {
  static const bool pushed = (Memory::PushAllocatorLayer(CountingLayer), true);
  (void)pushed;
  const long before = countedAllocations.load();
  for (int run = 0; run < runs; ++run) work();
  return static_cast<double>(countedAllocations.load() - before) / runs;
}

}  // namespace Kestrune::Bench
