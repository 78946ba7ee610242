// MD5 and SHA-1 throughput, then the same measured by `openssl speed` on 1 MiB blocks, printed as
// ratios (ours / openssl); and MD5 in lanes (every kernel the processor has, on as many 1 MiB streams
// as it has lanes) in MB/s per core beside the scalar code and openssl. Run it pinned (taskset) on a
// quiet machine; it is a measurement, not a test.
#include "Source/System/Hash/MD5.h"
#include "Source/System/Hash/MD5Lanes.h"
#include "Source/System/Hash/SHA1.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace Kestrune::Hash;

constexpr std::size_t BlockBytes = 1 << 20;

std::vector<std::uint8_t> BenchData(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::uint32_t state = 12345;
  for (auto& byte : data) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return data;
}

void BM_MD5(benchmark::State& state) {
  std::vector<std::uint8_t> data = BenchData(static_cast<std::size_t>(state.range(0)));
  std::uint8_t digest[MD5DigestSize];
  for (auto _ : state) {
    MD5Digest(data.size(), data.data(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SHA1(benchmark::State& state) {
  std::vector<std::uint8_t> data = BenchData(static_cast<std::size_t>(state.range(0)));
  std::uint8_t digest[SHA1DigestSize];
  for (auto _ : state) {
    SHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, data.data(), data.size());
    SHA1Final(&context, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// One stream per lane, each BlockBytes long, through the kernel.
void BM_MD5Lanes(benchmark::State& state, const MD5LaneKernel* kernel) {
  const std::size_t lanes = kernel->laneCount;
  std::vector<std::uint8_t> data = BenchData(lanes * BlockBytes);
  std::vector<std::uint8_t> digests(lanes * MD5DigestSize);
  std::vector<MD5Job> jobs;
  for (std::size_t lane = 0; lane < lanes; ++lane)
    jobs.push_back({data.data() + lane * BlockBytes, BlockBytes, digests.data() + lane * MD5DigestSize});
  for (auto _ : state) {
    MD5DigestAll(*kernel, jobs);
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lanes * BlockBytes));
}

BENCHMARK(BM_MD5)->Arg(64)->Arg(16384)->Arg(BlockBytes);
BENCHMARK(BM_SHA1)->Arg(64)->Arg(16384)->Arg(BlockBytes);

// The console output as usual, and the bytes per second of every run kept by benchmark name.
class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto counter = run.counters.find("bytes_per_second");
      if (counter != run.counters.end()) bytesPerSecond[run.benchmark_name()] = counter->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, double> bytesPerSecond;
};

// openssl's bytes per second for one digest on BlockBytes blocks, from its machine-readable line
// "+F:<n>:<name>:<bytes per second>"; 0 when openssl is missing or said something else.
double OpenSslBytesPerSecond(const char* digestName) {
  std::string command = std::string("openssl speed -evp ") + digestName + " -bytes " + std::to_string(BlockBytes) +
                        " -seconds 2 -mr 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double result = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (text.rfind("+F:", 0) != 0) continue;
    std::size_t last = text.rfind(':');
    result = std::strtod(text.c_str() + last + 1, nullptr);
  }
  pclose(pipe);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  for (const MD5LaneKernel& kernel : AvailableMD5LaneKernels())
    benchmark::RegisterBenchmark((std::string("BM_MD5Lanes/") + kernel.name).c_str(), BM_MD5Lanes, &kernel);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const struct {
    const char* label;
    std::string benchmarkName;
    const char* openSslName;
  } comparisons[] = {
      {"MD5", "BM_MD5/" + std::to_string(BlockBytes), "md5"},
      {"SHA-1", "BM_SHA1/" + std::to_string(BlockBytes), "sha1"},
  };
  std::printf("\nThroughput on %zu-byte blocks against openssl speed -evp (MB = 10^6 bytes):\n", BlockBytes);
  double openSslMD5 = 0;
  for (const auto& comparison : comparisons) {
    auto ours = reporter.bytesPerSecond.find(comparison.benchmarkName);
    if (ours == reporter.bytesPerSecond.end()) continue;  // filtered out
    double reference = OpenSslBytesPerSecond(comparison.openSslName);
    if (comparison.openSslName == std::string("md5")) openSslMD5 = reference;
    if (reference <= 0) {
      std::printf("%-6s ours %8.1f MB/s, openssl gave no figure\n", comparison.label, ours->second / 1e6);
      continue;
    }
    std::printf("%-6s ours %8.1f MB/s, openssl %8.1f MB/s, ratio %.2f\n", comparison.label, ours->second / 1e6,
                reference / 1e6, ours->second / reference);
  }
  // MD5 per core: one stream alone through the scalar code, then as many streams as each kernel has
  // lanes, against the scalar code and openssl (one stream) on the same block size.
  auto scalar = reporter.bytesPerSecond.find("BM_MD5/" + std::to_string(BlockBytes));
  if (scalar == reporter.bytesPerSecond.end()) return 0;
  std::printf("\nMD5 per core, %zu-byte streams (MB/s; ratios against the scalar code and openssl):\n", BlockBytes);
  std::printf("%-16s %9.1f MB/s\n", "scalar, 1 stream", scalar->second / 1e6);
  if (openSslMD5 > 0) std::printf("%-16s %9.1f MB/s\n", "openssl", openSslMD5 / 1e6);
  for (const MD5LaneKernel& kernel : AvailableMD5LaneKernels()) {
    auto lanes = reporter.bytesPerSecond.find(std::string("BM_MD5Lanes/") + kernel.name);
    if (lanes == reporter.bytesPerSecond.end()) continue;
    std::printf("%-6s %zu lane%s %9.1f MB/s  x%.2f scalar", kernel.name, kernel.laneCount,
                kernel.laneCount == 1 ? " " : "s", lanes->second / 1e6, lanes->second / scalar->second);
    if (openSslMD5 > 0) std::printf("  x%.2f openssl", lanes->second / openSslMD5);
    std::printf("\n");
  }
  return 0;
}
