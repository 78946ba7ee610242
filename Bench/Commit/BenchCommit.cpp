// The commit of a fresh install of FILES files (100 a folder) into FOLDER (a host path), timed by
// commit.sh against mv of the same files:
//   BenchCommit commit FOLDER FILES [journal|nojournal] [preflush]
//       registers, makes and writes the files, then prints "commit SECONDS" for ResolveConflicts; with
//       preflush every new file is first flushed on its own, printed as "flush SECONDS"
//   BenchCommit stage FOLDER FILES
//       writes the same files into FOLDER/stage/DirNNN (for the mv reference) and nothing else
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/File/File.h"

namespace {

using namespace Kestrune;
using namespace Kestrune::Installer;

// FilePath divides by this in both modes, so the mv reference and the commit work on the same
// split into folders.
constexpr int FilesPerFolder = 100;

// Supplies ResolveConflicts with the least it asks of its caller: a default status, a byte count
// of zero, and its lines sent to stderr so that stdout carries just the timings.
class QuietContext : public CommitContext {
 public:
  InstallerStatus CloseHeldArchives() override { return InstallerStatus(); }
  std::uint64_t GetProcessedBytes() const override { return 0; }
  void AddLine(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
};

// Index 250 gives folder/Dir002/file00250.dat. The file number is the whole index, not the
// position within its folder, so names stay unique across folders.
std::string FilePath(const std::string& folder, int index) {
  char name[64];
  std::snprintf(name, sizeof name, "/Dir%03d/file%05d.dat", index / FilesPerFolder, index);
  return folder + name;
}

// Contents differ by index and run to a little over 4000 bytes: file 250 gets 17 + 3 + 4000 =
// 4020.
bool WriteFile(const std::string& path, int index) {
  const std::string bytes = "contents of file " + std::to_string(index) + std::string(4000, 'x');
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenWrite | File::OpenCreateAlways, &file)) return false;
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  const bool written = File::Write(file, bytes.data(), &length);
  // Close comes first in the condition so that the handle is released even when the write failed.
  return File::Close(file) && written;
}

// Reopens a file that WriteFile has already closed, so the "flush" time covers an open and a close
// per file as well as the flush itself.
bool Flush(const std::string& path) {
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenRead | File::OpenExisting, &file)) return false;
  const bool flushed = File::Flush(file);
  return File::Close(file) && flushed;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Fail(const char* what) {
  std::fprintf(stderr, "BenchCommit: %s\n", what);
  return 1;
}

int Stage(const std::string& folder, int files) {
  for (int index = 0; index < files; ++index) {
    const std::string path = FilePath(folder + "/stage", index);
    if (!File::CreateParentDirectories(path.c_str()) || !WriteFile(path, index)) return Fail("cannot stage the files");
  }
  return 0;
}

// Everything up to the placeholders and the file contents is untimed setup. The clock for "commit"
// starts just before ResolveConflicts, and any failure returns 1 without printing that line.
int Commit(const std::string& folder, int files, bool journal, bool preflush) {
  const InstallerProductData product;
  ConflictManager manager(product);
  // Without this call the manager is given no journal path, which is what the nojournal run
  // compares against. The journal lies beside the Game folder, not inside it.
  if (journal) manager.SetJournalPath(folder + "/Journals/Commit.journal");
  const std::string game = folder + "/Game";
  if (!File::CreateDirectory(game.c_str(), true, false)) return Fail("cannot make the install folder");
  for (int index = 0; index < files; ++index)
    if (manager.AddFile(1, FilePath(game, index), DefaultUninstallInfo, ReplaceResolution, false).IsError())
      return Fail("cannot register a file");
  InstallerStatusList list;
  if (!manager.CreateAllObjects(list)) return Fail("cannot make the placeholders");
  std::vector<std::string> written;
  for (int index = 0; index < files; ++index) {
    // The contents go to the path the manager gives for pass 1, the pass used in AddFile above,
    // rather than straight to the final name. The paths are kept so that preflush reaches these
    // same files.
    written.push_back(manager.GetPathInPass(1, FilePath(game, index)));
    if (!WriteFile(written.back(), index)) return Fail("cannot write a file");
  }
  if (preflush) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : written)
      if (!Flush(path)) return Fail("cannot flush a file");
    std::printf("flush %.4f\n", Since(start));
  }
  QuietContext context;
  // Taken after the optional flush, so the two printed times never overlap.
  const auto start = std::chrono::steady_clock::now();
  if (!manager.ResolveConflicts(list, context)) return Fail("the commit failed");
  std::printf("commit %.4f\n", Since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: BenchCommit commit|stage FOLDER FILES [journal|nojournal] [preflush]");
  const std::string mode = argv[1];
  const std::string folder = argv[2];
  const int files = std::atoi(argv[3]);
  const std::string journal = argc > 4 ? argv[4] : "journal";
  // The options go by position: preflush counts only as the fifth argument, so journal or
  // nojournal must be spelled out before it. Stage mode ignores both.
  const bool preflush = argc > 5 && std::string(argv[5]) == "preflush";
  if (mode == "stage") return Stage(folder, files);
  if (mode == "commit") return Commit(folder, files, journal == "journal", preflush);
  return Fail("unknown mode");
}
