// A private folder for one test case, removed with everything in it when the object goes away.
// Tests use it as their sandbox (and, later, as their own installer prefix) so cases can run in
// parallel and never touch the real home folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Testing {

class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string Join(const std::string& relative) const;

 private:
  std::string path_;
};

// Whole-file helpers for fixtures; they fail the current test on error.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);

// Deterministic pseudo-random bytes for fixtures.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed);

// Runs a shell command line (a test's reference tool: md5sum, bzip2, python3 ...) and returns its
// standard output; `exitCode` receives the exit status.
std::string RunCommand(const std::string& commandLine, int* exitCode = nullptr);

}  // namespace Kestrune::Testing
