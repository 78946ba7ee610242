// A private folder for one test case, removed with everything in it when the object goes away.
// Tests use it as their sandbox (SandboxPrefix: also as their own installer prefix) so cases can run
// in parallel and never touch the real home folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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

// Sets or clears (nullopt) environment variables until the object goes away, then puts back what each
// held before, newest first.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const char* name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void Set(const char* name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A sandbox that is also the installer prefix while the object lives: INSTALLER_PREFIX names Prefix(),
// <sandbox>/prefix, whose drive_c exists, so "C:\x" lands at DriveC("x") inside the sandbox.
class SandboxPrefix : public TemporaryFolder {
 public:
  SandboxPrefix();

  const std::string& Prefix() const { return prefix_; }
  // Prefix() + "/drive_c/" + relative.
  std::string DriveC(const std::string& relative) const;

 private:
  std::string prefix_;
  ScopedEnvironment setting_;
};

// Whole-file helpers for fixtures; they fail the current test on error.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);

// Deterministic pseudo-random bytes for fixtures.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed);

// Runs a shell command line (a test's reference tool: md5sum, bzip2, python3 ...) and returns its
// standard output; `exitCode` receives the exit status.
std::string RunCommand(const std::string& commandLine, int* exitCode = nullptr);

// The path of a program the build made (a test's child program, a tool): in the folder KESTRUNE_BIN
// names when CTest runs the test, else in the running test's own folder, where the build puts both.
std::string BuiltProgram(const std::string& name);

// Runs a built program with a shell-quoted argument text; returns its exit code and puts what it wrote to
// standard error in *errors (its standard output is dropped).
int RunBuiltProgram(const std::string& name, const std::string& arguments, std::string* errors = nullptr);

}  // namespace Kestrune::Testing
