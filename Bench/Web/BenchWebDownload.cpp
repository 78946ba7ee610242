// Download throughput of the web client against curl, both fetching from one nginx on loopback: a whole
// file, then the same file in 1 MiB and in 16 KiB ranges one after another over a kept-alive connection.
// Prints MB/s of each and the ratio client / curl (1.00: as fast as curl). Best of three runs each.
//   BenchWebDownload [MEGABYTES]   (default 256)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Tests/Support/NginxTestServer.h"

namespace {

using namespace Kestrune::URL;
using Clock = std::chrono::steady_clock;

class CountingCallback : public WaitableDownload {
 public:
  std::int64_t first = -1, last = -1;
  std::uint64_t received = 0;

  void GetRange(std::int64_t* from, std::int64_t* to) override {
    *from = first;
    *to = last;
  }
  bool OnData(const void*, int count) override {
    received += static_cast<std::uint64_t>(count);
    return true;
  }

 protected:
  std::uint32_t WaitTimeout() override { return 60000; }
};

// Fetches the file in pieces of `piece` bytes (0: whole), one request at a time; false on any failure.
bool FetchWithClient(const std::string& url, std::uint64_t size, std::uint64_t piece) {
  for (std::uint64_t offset = 0; offset < size; offset += piece == 0 ? size : piece) {
    CountingCallback callback;
    if (piece != 0) {
      callback.first = static_cast<std::int64_t>(offset);
      callback.last = static_cast<std::int64_t>(std::min(offset + piece, size) - 1);
    }
    if (!DownloadURL(url.c_str(), &callback)) return false;
    callback.WaitForCompletion();
    if (callback.GetResult() != DownloadOk) return false;
  }
  return true;
}

template <typename Fetch>
double BestSeconds(Fetch fetch) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    Clock::time_point start = Clock::now();
    if (!fetch()) return -1;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (run == 0 || seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  std::uint64_t size = megabytes << 20;
  Kestrune::Testing::NginxTestServer server;
  std::string whyNot;
  if (server.Start(&whyNot) != Kestrune::Testing::NginxTestServer::StartResult::Started) {
    std::fprintf(stderr, "no server: %s\n", whyNot.c_str());
    return 1;
  }
  server.PutFile("bench.bin", std::string(size, 'k'));
  std::string url = server.Url("/files/bench.bin");
  std::string config = server.FilesFolder() + "/../curl.config";
  std::printf("web client against curl, %llu MB from nginx on loopback (MB/s)\n",
              static_cast<unsigned long long>(megabytes));
  struct Shape {
    const char* name;
    std::uint64_t piece;
  } shapes[] = {{"whole file", 0}, {"1 MiB ranges", 1 << 20}, {"16 KiB ranges", 16 << 10}};
  for (const Shape& shape : shapes) {
    // The 16 KiB pieces of the whole file would be very many requests; a sixteenth of it says as much.
    std::uint64_t span = shape.piece == (16 << 10) ? size / 16 : size;
    double client = BestSeconds([&] { return FetchWithClient(url, span, shape.piece); });
    double curl = BestSeconds([&] { return Kestrune::Testing::FetchWithCurl(url, span, shape.piece, config); });
    if (client <= 0 || curl <= 0) {
      std::fprintf(stderr, "%s: a download failed\n", shape.name);
      return 1;
    }
    double mb = static_cast<double>(span) / (1 << 20);
    std::printf("  %-14s curl %7.0f  client %7.0f  ratio %.2f\n", shape.name, mb / curl, mb / client, curl / client);
  }
  ShutdownWebClient();
  return 0;
}
