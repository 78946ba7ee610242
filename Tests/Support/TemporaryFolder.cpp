#include "Tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>

namespace Kestrune::Testing {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // Make every folder writable first so read-only fixtures do not survive the test.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::Join(const std::string& relative) const { return path_ + "/" + relative; }

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnvironment::Set(const char* name, std::optional<std::string> value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  int result = value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  if (result != 0) ADD_FAILURE() << "cannot set the environment variable " << name;
}

SandboxPrefix::SandboxPrefix() : prefix_(Join("prefix")) {
  std::error_code error;
  std::filesystem::create_directories(prefix_ + "/drive_c", error);
  if (error) ADD_FAILURE() << "cannot make " << prefix_ << "/drive_c: " << error.message();
  setting_.Set("INSTALLER_PREFIX", prefix_);
}

std::string SandboxPrefix::DriveC(const std::string& relative) const { return prefix_ + "/drive_c/" + relative; }

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string& path) {
  std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

std::string RunCommand(const std::string& commandLine, int* exitCode) {
  std::string output;
  FILE* pipe = popen(commandLine.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << commandLine;
    if (exitCode) *exitCode = -1;
    return output;
  }
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  int status = pclose(pipe);
  if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string BuiltProgram(const std::string& name) {
  if (const char* folder = std::getenv("KESTRUNE_BIN")) return std::string(folder) + "/" + name;
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) ADD_FAILURE() << "cannot find the running test program: " << error.message();
  return (self.parent_path() / name).string();
}

int RunBuiltProgram(const std::string& name, const std::string& arguments, std::string* errors) {
  int exitCode = -1;
  std::string output = RunCommand("'" + BuiltProgram(name) + "' " + arguments + " 2>&1 >/dev/null", &exitCode);
  if (errors != nullptr) *errors = output;
  return exitCode;
}

}  // namespace Kestrune::Testing
