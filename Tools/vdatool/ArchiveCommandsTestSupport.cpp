// What the tests of vdatool's archive commands share (ArchiveCommandsTestSupport.h).
#include "Tools/vdatool/ArchiveCommandsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"

namespace VdaTool::Testing {

using Kestrune::Testing::RunCommand;

// KESTRUNE_BIN, read on each call, replaces the directory fixed at build time, so one test binary
// can run against tools kept elsewhere.
std::string Tool() {
  const char* bin = std::getenv("KESTRUNE_BIN");
  return std::string(bin != nullptr ? bin : KESTRUNE_BINARY_DIR "/bin") + "/vdatool";
}

// Standard error reaches the caller through a file in the folder, so *errors is filled only when
// both errors and folder are given; without a folder it keeps its old value. The arguments join
// the command line as they are, so callers quote what the shell would change.
int RunTool(const std::string& arguments, std::string* errors, std::string* output, const TemporaryFolder* folder) {
  int exitCode = -1;
  std::string errorFile = folder != nullptr ? folder->Join("stderr") : "/dev/null";
  std::string out = RunCommand(Tool() + " " + arguments + " 2>" + errorFile, &exitCode);
  if (output != nullptr) *output = out;
  if (errors != nullptr && folder != nullptr) {
    std::vector<std::uint8_t> bytes = ReadFileBytes(errorFile);
    errors->assign(bytes.begin(), bytes.end());
  }
  return exitCode;
}

int Shell(const std::string& command) {
  int exitCode = -1;
  RunCommand(command + " >/dev/null 2>&1", &exitCode);
  return exitCode;
}

std::vector<std::uint8_t> Sample(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> data = RandomBytes(size, seed);
  for (std::size_t i = 0; i < size; ++i) {
    // Bytes from size / 4 to size / 2, both included, stay random: for 4096 that is 1024 to 2048.
    // A one-byte sample is wholly random. The phrase has 14 characters, so the remainder never
    // picks its closing zero.
    if (i < size / 4 || i > size / 2) data[i] = static_cast<std::uint8_t>("tree of files "[(i + seed) % 14]);
  }
  return data;
}

void MakeTree(const TemporaryFolder& folder, const std::string& root) {
  struct File {
    const char* name;
    std::size_t size;
  } files[] = {{"empty.txt", 0},          {"one.bin", 1},           {"Data/below.txt", 4095},
               {"Data/sector.dat", 4096}, {"Data/above.lzm", 4097}, {"Data/Deep/many.bin", 9 * 4096 + 321},
               {"noextension", 20000}};
  // Each file takes the next seed, the empty one included, so reordering the list changes the
  // contents.
  std::uint32_t seed = 1;
  for (const File& file : files) {
    std::filesystem::path path = std::filesystem::path(folder.Join(root)) / file.name;
    std::filesystem::create_directories(path.parent_path());
    WriteFileBytes(path.string(), Sample(file.size, seed++));
  }
}

void MakeTreeWithLargeFiles(const TemporaryFolder& folder, const std::string& root) {
  MakeTree(folder, root);
  const std::filesystem::path base = folder.Join(root);
  std::filesystem::create_directories(base / "Large");
  WriteFileBytes((base / "Large/mixed.bin").string(), Sample(400000, 70));
  WriteFileBytes((base / "Large/noise.dat").string(), RandomBytes(300000, 71));
  std::vector<std::uint8_t> text;
  while (text.size() < 600000) {
    const std::string line = "line " + std::to_string(text.size()) + " of a long text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  WriteFileBytes((base / "Large/long.txt").string(), text);
  // Last in name order: an empty file, added without a compressor, then a small one. The tables follow the
  // compression of the last file that sets one, however the threads ran.
  WriteFileBytes((base / "zempty.lzm").string(), {});
  WriteFileBytes((base / "zzlast.bin").string(), Sample(5000, 72));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  // A closing newline adds no empty entry, but a blank line within the text does: "a\n\nb\n" gives
  // "a", "" and "b". Empty text gives no lines.
  for (std::string::size_type start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The members are initialised in declaration order before this body, so the paths and source are
// ready here. Checks are EXPECT because ASSERT cannot return from a constructor; later steps still
// run after a failure.
DeltaArchives::DeltaArchives() {
  std::filesystem::create_directories(folder.Join("base/Data"));
  std::filesystem::create_directories(folder.Join("empty"));
  target = source;
  for (std::size_t i = 1000; i < 1200; ++i) target[i] = static_cast<std::uint8_t>(i * 7);
  // The copy comes from source, without the 200 changed bytes, and makes target 35000 bytes long.
  target.insert(target.end(), source.begin(), source.begin() + 5000);
  WriteFileBytes(folder.Join("base/Data/f.bin"), source);
  WriteFileBytes(folder.Join("target.bin"), target);
  EXPECT_EQ(Shell("bsdiff " + folder.Join("base/Data/f.bin") + " " + folder.Join("target.bin") + " " +
                  folder.Join("f.bsdiff")),
            0);
  std::string errors;
  EXPECT_EQ(RunTool("patch wrap --bsdiff " + folder.Join("f.bsdiff") + " " + folder.Join("base/Data/f.bin") + " " +
                        folder.Join("target.bin") + " " + folder.Join("f.patch"),
                    &errors, nullptr, &folder),
            0)
      << errors;
  EXPECT_EQ(RunTool("create " + base + " " + folder.Join("base") + " --default-compression none"), 0);
  EXPECT_EQ(RunTool("create " + top + " " + folder.Join("empty")), 0);
  // Single quotes keep the shell from taking the backslash in the entry name.
  EXPECT_EQ(RunTool("add " + top + " --delta 'Data\\f.bin' " + folder.Join("f.patch"), &errors, nullptr, &folder), 0)
      << errors;
}

}  // namespace VdaTool::Testing
