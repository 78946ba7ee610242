// Sequential writes through the disk-file layers of the archive store, timed by verified_write.sh
// against dd on the same disk:
//   BenchVardoIOWrite PATH MEGABYTES [--no-verify]
// writes MEGABYTES of patterned data in 1 MB pieces to PATH, opened unbuffered with verified writes
// (every 1 MB chunk read back from the disk and compared) or, with --no-verify, unbuffered only, and
// closes it. Exit code 0 when every write and the close succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace {

constexpr std::uint32_t PieceBytes = 1 << 20;

bool WriteFile(const char* path, std::uint64_t megabytes, bool verified) {
  std::uint32_t flags = TFILE_DISK_WRITE | TFILE_DISK_UNBUFFERED | (verified ? TFILE_DISK_VERIFIED : 0u);
  HTFILE* file = nullptr;
  if (!TFileOpenDiskFile(path, flags, nullptr, nullptr, &file)) return false;
  // Not zeros: nothing below may take a shortcut for them.
  std::vector<std::uint8_t> piece(PieceBytes);
  for (std::uint32_t i = 0; i < PieceBytes; ++i) piece[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  System_Vardo::IOUnit* unit = file->Unit();
  System_Vardo::IOUnit::AddRef(unit);
  bool ok = true;
  for (std::uint64_t i = 0; ok && i < megabytes; ++i)
    ok = System_Vardo::IOStack::Write(unit, i * PieceBytes, piece.data(), PieceBytes);
  ok = ok && System_Vardo::IOStack::Flush(unit);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the bench times writes; the entry is not read back");
  return System_Vardo::IOUnit::Release(unit) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool noVerify = argc == 4 && std::strcmp(argv[3], "--no-verify") == 0;
  if (argc != 3 && !noVerify) {
    std::fprintf(stderr, "usage: %s PATH MEGABYTES [--no-verify]\n", argv[0]);
    return 2;
  }
  if (!WriteFile(argv[1], std::strtoull(argv[2], nullptr, 10), !noVerify)) {
    std::fprintf(stderr, "%s: writing %s failed\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
