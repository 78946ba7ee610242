// A streamed file read through the file stack, against curl on the same nginx (loopback) and against a
// plain file:
//   cold, 1 MiB reads in order     against curl fetching the whole file
//   cold, 16 KiB reads in order    against curl fetching 16 KiB ranges one after another on one connection
//   cold, 16 KiB reads at random   against curl fetching the same ranges in the same order on one connection
//   warm, 1 MiB reads in order     (everything present) against the same reads of a plain file of that size
// Prints the best MB/s of each and the median of five ratios streamed / reference (1.00: as fast), each
// ratio of a streamed run and the reference run right after it, with the machine's load and the
// processors the run may use (pin it with taskset: nginx and curl inherit the set). A cold run starts
// without partial file, its open included.
//   BenchStreamingRead [MEGABYTES]   (default 128)
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t OneMiB = 1 << 20;
constexpr std::uint32_t SixteenKiB = 16 << 10;

// Reads `size` bytes of the file in order, `piece` bytes at a time; false on any failure.
bool ReadInOrder(const std::string& path, std::uint64_t size, std::uint32_t piece) {
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenRead | File::OpenShareRead | File::OpenExisting, &file)) return false;
  std::vector<char> buffer(piece);
  bool read = true;
  for (std::uint64_t offset = 0; read && offset < size; offset += piece) {
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, size - offset));
    read = File::ReadAtCompat(buffer.data(), file, offset, count);
  }
  return File::Close(file) && read;
}

// Reads the 16 KiB pieces of the file in their order; false on any failure.
bool ReadPieces(const std::string& path, const std::vector<Testing::CurlRange>& pieces) {
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenRead | File::OpenShareRead | File::OpenExisting, &file)) return false;
  std::vector<char> buffer(SixteenKiB);
  bool read = true;
  for (std::size_t index = 0; read && index < pieces.size(); ++index) {
    read =
        File::ReadAtCompat(buffer.data(), file, pieces[index].offset, static_cast<std::uint32_t>(pieces[index].size));
  }
  return File::Close(file) && read;
}

// Seconds of the streamed run and of the reference run made right after it.
struct PairSeconds {
  double streamed = 0;
  double reference = 0;
};

// Five pairs: `streamed` (after `prepare`, not timed) then `reference`, so each pair's ratio is taken
// under one load, whatever the machine's other work does between pairs. Empty when a run failed.
std::vector<PairSeconds> TimePairs(const std::function<bool()>& prepare, const std::function<bool()>& streamed,
                                   const std::function<bool()>& reference) {
  const auto seconds = [](const std::function<bool()>& run) {
    const Clock::time_point start = Clock::now();
    return run() ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
  };
  std::vector<PairSeconds> pairs;
  for (int pair = 0; pair < 5; ++pair) {
    if (!prepare()) return {};
    const PairSeconds timed{seconds(streamed), seconds(reference)};
    if (timed.streamed < 0 || timed.reference < 0) return {};
    pairs.push_back(timed);
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const std::uint64_t size = megabytes << 20;
  Testing::NginxTestServer server;
  std::string whyNot;
  if (server.Start(&whyNot) != Testing::NginxTestServer::StartResult::Started) {
    std::fprintf(stderr, "no server: %s\n", whyNot.c_str());
    return 1;
  }
  const std::vector<std::uint8_t> bytes = Testing::RandomBytes(size, 11);
  server.PutFile("bench.vda", std::string(bytes.begin(), bytes.end()));
  const std::string url = server.Url("/files/bench.vda");
  const std::string config = server.FilesFolder() + "/../curl.config";

  Testing::TemporaryFolder data;
  const std::string manifest = data.Join("bench.mfil");
  Testing::WriteFileText(manifest, "version=2\r\nserver=main\r\n\tlocation=" + server.Url("/files/") +
                                       "\r\nfile=bench.vda\r\n\tname=bench.vda\r\n\tsize=" + std::to_string(size) +
                                       "\r\n");
  const std::string streamed = data.Join("bench.vda");
  const std::string plain = data.Join("plain.vda");
  Testing::WriteFileBytes(plain, bytes);
  if (!Streaming::PushStreamingFileLayer()) {
    std::fprintf(stderr, "the streaming layer could not be pushed\n");
    return 1;
  }
  // A cold run: streaming started afresh on a media folder without partial file.
  const auto startCold = [&] {
    Streaming::ShutdownStreaming();
    std::filesystem::remove(streamed);
    return Streaming::InitializeStreaming(manifest.c_str(), data.Path().c_str());
  };
  // A warm run: every byte fetched and saved (a restart waits for the files' closes), streaming started
  // again on the same partial file.
  const auto startWarm = [&] {
    if (!startCold() || !ReadInOrder(streamed, size, OneMiB)) return false;
    Streaming::ShutdownStreaming();
    return Streaming::InitializeStreaming(manifest.c_str(), data.Path().c_str());
  };

  // As many distinct 16 KiB pieces as a sixteenth of the file holds, in a random order: none is served
  // by a read before it.
  std::vector<Testing::CurlRange> scattered(size / SixteenKiB);
  for (std::size_t index = 0; index < scattered.size(); ++index) scattered[index] = {index * SixteenKiB, SixteenKiB};
  std::shuffle(scattered.begin(), scattered.end(), std::mt19937_64(3));
  scattered.resize(scattered.size() / 16);

  double load[3] = {};
  cpu_set_t processors;
  CPU_ZERO(&processors);
  const bool known = getloadavg(load, 3) == 3 && sched_getaffinity(0, sizeof processors, &processors) == 0;
  std::printf(
      "streamed reads through the file stack, %llu MB from nginx on loopback (MB/s); load %.1f %.1f %.1f, "
      "%d processors\n",
      static_cast<unsigned long long>(megabytes), load[0], load[1], load[2], known ? CPU_COUNT(&processors) : 0);
  struct Shape {
    const char* name;
    const char* reference;
    std::uint64_t span;
    std::vector<PairSeconds> pairs;
  };
  // The 16 KiB pieces of the whole file would be very many requests; a sixteenth of it says as much.
  const std::uint64_t sixteenth = size / 16;
  Shape shapes[] = {
      {"cold 1 MiB reads", "curl whole file", size,
       TimePairs(
           startCold, [&] { return ReadInOrder(streamed, size, OneMiB); },
           [&] { return Testing::FetchWithCurl(url, size, 0, config); })},
      {"cold 16 KiB reads", "curl 16 KiB ranges", sixteenth,
       TimePairs(
           startCold, [&] { return ReadInOrder(streamed, sixteenth, SixteenKiB); },
           [&] { return Testing::FetchWithCurl(url, sixteenth, SixteenKiB, config); })},
      {"cold random 16 KiB", "curl same ranges", scattered.size() * SixteenKiB,
       TimePairs(
           startCold, [&] { return ReadPieces(streamed, scattered); },
           [&] { return Testing::FetchRangesWithCurl(url, scattered, config); })},
      {"warm 1 MiB reads", "plain file", size,
       TimePairs(
           startWarm, [&] { return ReadInOrder(streamed, size, OneMiB); },
           [&] { return ReadInOrder(plain, size, OneMiB); })},
  };
  int status = 0;
  for (const Shape& shape : shapes) {
    if (shape.pairs.empty()) {
      std::fprintf(stderr, "%s: a read failed\n", shape.name);
      status = 1;
      continue;
    }
    std::vector<double> ratios;
    double streamedBest = shape.pairs.front().streamed, referenceBest = shape.pairs.front().reference;
    for (const PairSeconds& pair : shape.pairs) {
      ratios.push_back(pair.reference / pair.streamed);
      streamedBest = std::min(streamedBest, pair.streamed);
      referenceBest = std::min(referenceBest, pair.reference);
    }
    std::sort(ratios.begin(), ratios.end());
    const double mb = static_cast<double>(shape.span) / (1 << 20);
    std::printf("  %-19s %7.0f   %-19s %7.0f   ratio %.2f (from %.2f to %.2f)\n", shape.name, mb / streamedBest,
                shape.reference, mb / referenceBest, ratios[ratios.size() / 2], ratios.front(), ratios.back());
  }
  Streaming::ShutdownStreaming();
  URL::ShutdownWebClient();
  return status;
}
