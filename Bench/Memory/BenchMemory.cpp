// Allocate/free pairs through the process's allocator stack (the core call and operator new) against
// plain malloc/free of the same sizes, printed as time ratios per size after the usual table.
#include "Source/System/Memory/StackedAllocator.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

// The pair runs with nothing else live in the loop, so a block just freed can serve the next
// request of the same size.
void StackAllocateFree(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = Kestrune::Memory::Allocate(size, 0, "BenchMemory", __LINE__, "");
    // Makes the pointer count as used, so the compiler cannot drop the allocation as dead work.
    benchmark::DoNotOptimize(block);
    Kestrune::Memory::Free(block, 0, "BenchMemory", __LINE__, "");
  }
}

void OperatorNewDelete(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Calls the operator functions directly, because the compiler may leave out the allocation of
    // a matched new and delete expression.
    void* block = ::operator new(size);
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
  }
}

void MallocFree(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

// The three size lists must agree: a ratio is formed only between runs with the same size
// argument.
BENCHMARK(StackAllocateFree)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(OperatorNewDelete)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(MallocFree)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

// Shows the usual table and keeps each run's time per iteration, keyed by (benchmark, size).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With repetitions, each run overwrites the one before under the same key, so the last one
  // counts; aggregates such as the mean are skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[{run.run_name.function_name, run.run_name.args}] = run.GetAdjustedCPUTime();
  }

  void PrintRatios() const {
    std::printf("\nTime per pair relative to malloc/free:\n");
    for (const auto& entry : times_) {
      const std::string& size = entry.first.second;
      double mallocTime = entry.second;
      // MallocFree entries drive the table, one row each; without them, for instance when filtered
      // out, only the heading is printed.
      if (entry.first.first != "MallocFree" || mallocTime <= 0) continue;
      auto ratioOf = [&](const char* name) {
        auto found = times_.find({name, size});
        // Times of 30 against 20 for malloc print as 1.50x; 0.00x means that benchmark has no time
        // for this size.
        return found != times_.end() ? found->second / mallocTime : 0.0;
      };
      std::printf("  size %-6s  Kestrune::Memory::Allocate/Free %.2fx   operator new/delete %.2fx\n", size.c_str(),
                  ratioOf("StackAllocateFree"), ratioOf("OperatorNewDelete"));
    }
  }

 private:
  // Sizes are text and sort as such: 16, 256, 4096, 65536 come out in numeric order, but 1024
  // would precede 16.
  std::map<std::pair<std::string, std::string>, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
