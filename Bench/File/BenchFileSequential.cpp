// Sequential IO through the file-system stack, timed by sequential.sh against dd on the same file:
//   BenchFileSequential write PATH MEGABYTES BLOCK_KB   zeros, flushed to the disk at the end
//   BenchFileSequential read PATH BLOCK_KB               the whole file
// Without arguments it writes and reads a 256 MB file in the temporary folder and prints MB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/System/File/File.h"

namespace {

using namespace Kestrune::File;

// Returns true only if every write, the final flush and the close succeed. The flush falls inside
// the caller's timing, so the figure includes getting the data to the disk.
bool WriteZeros(const char* path, std::uint64_t megabytes, std::uint32_t blockBytes) {
  std::vector<char> block(blockBytes, 0);
  FileHandle file = nullptr;
  if (!OpenPath(path, OpenWrite | OpenTruncate, &file)) return false;
  bool ok = true;
  for (std::uint64_t left = megabytes << 20; ok && left > 0;) {
    // The last block shrinks to what is left: 1 MB in 768 KB blocks is written as 786432 and then
    // 262144 bytes.
    std::uint32_t length = static_cast<std::uint32_t>(left < blockBytes ? left : blockBytes);
    ok = Write(file, block.data(), &length);
    // Write reports its count through length, so the remainder drops by that count and not by the
    // size asked for.
    left -= length;
  }
  ok = ok && Flush(file);
  return Close(file) && ok;
}

// The total is set only once the file is open, so callers start it at zero themselves.
bool ReadAll(const char* path, std::uint32_t blockBytes, std::uint64_t* total) {
  std::vector<char> block(blockBytes);
  FileHandle file = nullptr;
  if (!OpenPath(path, OpenRead | OpenShareRead | OpenExisting, &file)) return false;
  bool ok = true;
  *total = 0;
  for (;;) {
    // Reset on each pass because Read overwrites it with the count it got. A successful read of
    // zero bytes marks the end of the file, while a failed one leaves ok false for the result.
    std::uint32_t length = blockBytes;
    ok = Read(file, block.data(), &length);
    if (!ok || length == 0) break;
    *total += length;
  }
  return Close(file) && ok;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int RunDefault() {
  std::string path = (std::filesystem::temp_directory_path() / "kestrune-bench-file.bin").string();
  constexpr std::uint64_t Megabytes = 256;
  auto start = std::chrono::steady_clock::now();
  bool ok = WriteZeros(path.c_str(), Megabytes, 1 << 20);
  double writeSeconds = SecondsSince(start);
  std::uint64_t total = 0;
  start = std::chrono::steady_clock::now();
  // ReadAll stands first so that it runs even after a failed write; the file is then removed
  // before the result is checked, and a failure leaves nothing behind.
  ok = ReadAll(path.c_str(), 1 << 20, &total) && ok;
  double readSeconds = SecondsSince(start);
  std::filesystem::remove(path);
  if (!ok) return 1;
  std::printf("sequential write through the stack: %.0f MB/s\n", Megabytes / writeSeconds);
  // MB means 2^20 bytes here: 256 MB read in 0.5 s prints 512.
  std::printf("sequential read through the stack:  %.0f MB/s\n", (total >> 20) / readSeconds);
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when the IO failed and 2 on wrong usage. The write and read modes
// print no figures, since the calling script does the timing. Block sizes come in KB, so 64
// becomes 65536 bytes.
int main(int argc, char** argv) {
  if (argc == 1) return RunDefault();
  if (argc == 5 && std::strcmp(argv[1], "write") == 0)
    return WriteZeros(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]) * 1024u) ? 0 : 1;
  std::uint64_t total = 0;
  if (argc == 4 && std::strcmp(argv[1], "read") == 0)
    return ReadAll(argv[2], std::atoi(argv[3]) * 1024u, &total) ? 0 : 1;
  std::fprintf(stderr, "usage: %s [write PATH MEGABYTES BLOCK_KB | read PATH BLOCK_KB]\n", argv[0]);
  return 2;
}
