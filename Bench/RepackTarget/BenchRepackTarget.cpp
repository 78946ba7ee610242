// Archive-target writes, timed by archive_target.sh against dd on the same disk:
//   BenchRepackTarget FOLDER MEGABYTES [--noverify]
// writes MEGABYTES of patterned data as 16 MB entries (stored, as a sound or a movie is) into FOLDER/bench.vda
// through a VDATarget, the way the write job does (open, write, close per entry), then releases the
// target, which flushes and closes the archive. Writes are verified unless --noverify is given. Exit
// code 0 when every step succeeded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Source/System/File/File.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace {

using namespace Kestrune::Installer;

constexpr std::uint32_t EntryBytes = 16 << 20;
constexpr std::uint32_t PieceBytes = 1 << 20;
// The write job's flags.
constexpr std::uint32_t WriteJobFlags = 1024;

bool Report(const InstallerStatus& status) {
  if (status.IsError()) std::fprintf(stderr, "%s\n", status.GetMessage().c_str());
  return !status.IsError();
}

bool WriteArchive(const std::string& folder, std::uint64_t megabytes) {
  // A run without jobs, a pass that registers nothing: the archive is written where it is.
  OperationTesting::TestOperationContext context;
  context.targetPath = folder + "/";
  const std::string archive = folder + "/bench.vda";
  Kestrune::File::FileHandle empty = nullptr;
  if (!Kestrune::File::OpenPath(archive.c_str(), Kestrune::File::OpenWrite | Kestrune::File::OpenCreateAlways,
                                &empty)) {
    return false;
  }
  Kestrune::Debug::IgnoreFailure(Kestrune::File::Close(empty), "an empty file loses nothing");
  const ConflictResolution conflict;
  const UninstallInfo uninstall;
  VDATarget* target = VDATarget::Create(context, archive, 0, conflict, uninstall, "");
  // Not zeros: nothing below may take a shortcut for them.
  std::vector<std::uint8_t> piece(PieceBytes);
  for (std::uint32_t i = 0; i < PieceBytes; ++i) piece[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  bool ok = true;
  const std::uint64_t entries = (megabytes << 20) / EntryBytes;
  for (std::uint64_t entry = 0; ok && entry < entries; ++entry) {
    const std::string name = "Sounds\\track" + std::to_string(entry) + ".ogg";
    RepackTargetOpenResult opened = target->Open(name, name, EntryBytes, "", WriteJobFlags);
    ok = Report(opened.status);
    for (std::uint32_t written = 0; ok && written < EntryBytes; written += PieceBytes) {
      ok = Report(target->Write(opened.handle, piece.data(), PieceBytes, -1));
    }
    if (opened.handle != nullptr) ok = Report(target->Close(opened.handle)) && ok;
  }
  return Report(target->ReleaseTarget()) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool noVerify = argc == 4 && std::strcmp(argv[3], "--noverify") == 0;
  if (argc != 3 && !noVerify) {
    std::fprintf(stderr, "usage: %s FOLDER MEGABYTES [--noverify]\n", argv[0]);
    return 2;
  }
  const char* options[] = {"installer", "--noverify=1"};
  ParseCommandLine(noVerify ? 2 : 1, options);
  if (!WriteArchive(argv[1], std::strtoull(argv[2], nullptr, 10))) {
    std::fprintf(stderr, "%s: writing %s/bench.vda failed\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
