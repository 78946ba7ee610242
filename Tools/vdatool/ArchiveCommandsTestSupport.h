// What the tests of vdatool's archive commands share: the built tool run as a child, sample bytes and
// trees of them, and a base archive with a delta entry over it in another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace VdaTool::Testing {

using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

// The built vdatool's path.
std::string Tool();

// Runs vdatool; returns its exit code, standard output in *output and standard error in *errors.
int RunTool(const std::string& arguments, std::string* errors = nullptr, std::string* output = nullptr,
            const TemporaryFolder* folder = nullptr);

// Runs a shell command with its output dropped; returns its exit code.
int Shell(const std::string& command);

// Text that compresses with a random stretch that does not.
std::vector<std::uint8_t> Sample(std::size_t size, std::uint32_t seed);

// A tree with files of 0, 1, S - 1, S, S + 1 and many sectors (S = 4096) under sub-folders.
void MakeTree(const TemporaryFolder& folder, const std::string& root);

// MakeTree and, beside it, files larger than a quarter of a 1 MiB memory limit (so that they are added and
// extracted piece by piece under --memory-limit 1048576): text, noise and a mix.
void MakeTreeWithLargeFiles(const TemporaryFolder& folder, const std::string& root);

// The names `list` prints, one per line.
std::vector<std::string> Lines(const std::string& text);

// A base archive holding "Data\\f.bin" and a top archive holding only a delta entry of it: a bsdiff
// patch (wrapped by vdatool patch wrap) that turns the base's file into `target`. The base stores its
// file as it is, so tests can damage it.
struct DeltaArchives {
  TemporaryFolder folder;
  const std::string base = folder.Join("base.vda"), top = folder.Join("top.vda");
  std::vector<std::uint8_t> source = Sample(30000, 4);
  std::vector<std::uint8_t> target;

  DeltaArchives();
};

}  // namespace VdaTool::Testing
