// Closing files on the host: the execute bits that the first bytes decide, and a closed file let go at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"
#include "Source/System/File/HostFileLayer.h"

namespace {

using namespace Kestrune::HostFileTesting;
using Kestrune::HostFile::OpenLeaveWriteback;

// The umask of the process while the object lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Writes `bytes` at `offset` through an open handle.
bool WriteAtThroughApi(FileHandle file, const std::string& bytes, std::uint64_t offset) {
  std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
  return WriteAt(file, bytes.data(), &length, offset) && length == bytes.size();
}

// The file's first bytes decide its execute bits, whichever way they were written, under any umask.
TEST_F(HostFile, FirstBytesDecideTheExecuteBits) {
  const std::string elf(
      "\x7f"
      "ELF\x02\x01\x01",
      7);
  const std::string script = "#!/bin/sh\necho keep\n";
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> write;
    bool program;
  };
  const auto writePieces = [](const std::string& path, std::vector<std::pair<std::uint64_t, std::string>> pieces,
                              std::uint32_t mode) {
    FileHandle file = nullptr;
    if (!OpenPath(path.c_str(), mode, &file)) return false;
    bool written = true;
    for (const auto& [offset, bytes] : pieces) written = WriteAtThroughApi(file, bytes, offset) && written;
    return Close(file) && written;
  };
  const std::vector<Case> cases = {
      {"an ELF program", [&](const std::string& path) { return WriteThroughApi(path, elf); }, true},
      {"a script", [&](const std::string& path) { return WriteThroughApi(path, script); }, true},
      {"text", [](const std::string& path) { return WriteThroughApi(path, "the beacon is dark\n"); }, false},
      {"an empty file", [](const std::string& path) { return WriteThroughApi(path, ""); }, false},
      {"a script whose start is written last, a byte at a time",
       [&](const std::string& path) {
         return writePieces(path, {{2, script.substr(2)}, {1, "!"}, {0, "#"}}, OpenWrite | OpenCreateNew);
       },
       true},
      {"a program cut short of its header",
       [&](const std::string& path) { return WriteThroughApi(path, elf.substr(0, 3)); }, false},
      {"a file that merely holds a script further on",
       [&](const std::string& path) { return WriteThroughApi(path, "\n" + script); }, false},
      {"a script rewritten as text",
       [&](const std::string& path) { return WriteThroughApi(path, script) && WriteThroughApi(path, "plain\n"); },
       false},
      {"text rewritten as a script",
       [&](const std::string& path) { return WriteThroughApi(path, "plain\n") && WriteThroughApi(path, script); },
       true},
      {"a script added to behind its start",
       [&](const std::string& path) {
         return WriteThroughApi(path, script) &&
                writePieces(path, {{script.size(), "exit 0\n"}}, OpenWrite | OpenExisting);
       },
       true},
      {"text with a script added behind its start",
       [&](const std::string& path) {
         return WriteThroughApi(path, "plain\n") && writePieces(path, {{6, script}}, OpenWrite | OpenExisting);
       },
       false},
      {"a script whose start was cut off again",
       [&](const std::string& path) {
         FileHandle file = nullptr;
         if (!OpenPath(path.c_str(), OpenWrite | OpenCreateNew, &file)) return false;
         const bool cut = WriteAtThroughApi(file, script, 0) && SetSize(file, 0) && WriteAtThroughApi(file, "  ", 0);
         return Close(file) && cut;
       },
       false},
  };
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
    for (std::size_t index = 0; index < cases.size(); ++index) {
      const Case& c = cases[index];
      const std::string path = Sandbox("umask" + std::to_string(mask) + "-" + std::to_string(index));
      {
        ScopedUmask scoped(mask);
        ASSERT_TRUE(c.write(path)) << c.name;
      }
      EXPECT_EQ(ModeOf(path), (c.program ? 0755u : 0644u) & ~mask) << c.name << ", umask 0" << std::oct << mask;
    }
  }
  // A move or a copy through the stack keeps the rule: the copy is written from its first byte.
  ASSERT_TRUE(WriteThroughApi(Sandbox("game"), script));
  ASSERT_TRUE(Copy(Sandbox("game").c_str(), Sandbox("copy").c_str(), false));
  ASSERT_TRUE(Move(Sandbox("game").c_str(), Sandbox("moved").c_str()));
  EXPECT_EQ(ModeOf(Sandbox("copy")) & 0111, ModeOf(Sandbox("moved")) & 0111);
  EXPECT_NE(ModeOf(Sandbox("moved")) & 0100, 0u);
}

// A file written and closed is let go at once, though the disk is started on its bytes after the close:
// a locking open gets it without waiting, and a program written so starts at once (a file still open for
// writing would not), also while many files just closed wait for the start, more than it takes at a time.
TEST_F(HostFile, AClosedFileIsLetGoAtOnce) {
  const std::string bytes(1 << 20, 'k');
  const int files = 300;
  for (int round = 0; round < files; ++round) {
    FileHandle file = nullptr;
    ASSERT_TRUE(
        OpenPath(Sandbox("closed" + std::to_string(round)).c_str(), OpenWrite | OpenCreateAlways | OpenLock, &file));
    ASSERT_TRUE(WriteAtThroughApi(file, bytes, 0));
    ASSERT_TRUE(Close(file));
  }
  for (int round = 0; round < 20; ++round) {
    const std::string path = Sandbox("program" + std::to_string(round));
    ASSERT_TRUE(WriteThroughApi(path, "#!/bin/sh\nexit 7\n"));
    const int status = std::system(("'" + path + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << round;
    EXPECT_EQ(WEXITSTATUS(status), 7) << round;
  }
  // Newest first: those the start has not reached yet.
  for (int round = files - 1; round >= 0; --round) {
    const int descriptor = open(Sandbox("closed" + std::to_string(round)).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(descriptor, 0) << round;
    EXPECT_EQ(flock(descriptor, LOCK_EX | LOCK_NB), 0) << round << ": the closed file is still locked";
    close(descriptor);
  }
}

// A file opened to leave its writeback to the system is closed by its Close itself: no descriptor of it
// stays open behind the close (the writeback start would keep one until the disk has started on its
// bytes), and its first bytes still decide its execute bits.
TEST_F(HostFile, AFileLeavingItsWritebackToTheSystemClosesAtOnce) {
  const auto openDescriptorsOf = [](const std::string& path) {
    int found = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code code;
      if (fs::read_symlink(entry.path(), code) == fs::path(path)) ++found;
    }
    return found;
  };
  const std::string data(1 << 20, 'w');
  const std::string script = "#!/bin/sh\nexit 0\n";
  for (int round = 0; round < 40; ++round) {
    const bool program = round % 4 == 3;
    const std::string path = Sandbox("left" + std::to_string(round));
    FileHandle file = nullptr;
    ASSERT_TRUE(OpenPath(path.c_str(), OpenWrite | OpenCreateNew | OpenLeaveWriteback, &file));
    ASSERT_TRUE(WriteAtThroughApi(file, program ? script : data, 0));
    ASSERT_TRUE(Close(file));
    EXPECT_EQ(openDescriptorsOf(path), 0) << round;
    EXPECT_EQ(ModeOf(path) & 0100, program ? 0100u : 0u) << round;
  }
}

}  // namespace
