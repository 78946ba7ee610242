/*
 * Runs other programs for tests and returns their output and exit codes. Command lines go through
 * a shell, while copying starts cp directly; a failed start fails the test.
 */
#include "Tests/Support/ChildPrograms.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Kestrune::Testing {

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
  // A shell ended by a signal has no exit code and gives -1.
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
  // The order of the redirections matters: stderr takes over the pipe before stdout goes to
  // /dev/null, so only stderr is captured; swapped, both would be lost.
  std::string output = RunCommand("'" + BuiltProgram(name) + "' " + arguments + " 2>&1 >/dev/null", &exitCode);
  if (errors != nullptr) *errors = output;
  return exitCode;
}

void CopyProgram(const std::string& program, const std::string& copy) {
  ASSERT_FALSE(std::filesystem::exists(copy)) << copy;
  // Since cp writes the copy, this process never holds it open for writing; a child forked
  // meanwhile by another thread could inherit such a descriptor and make running the copy fail
  // with ETXTBSY.
  const char* arguments[] = {"cp", "--", program.c_str(), copy.c_str(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawnp(&child, "cp", nullptr, nullptr, const_cast<char* const*>(arguments), environ), 0)
      << "cannot start cp";
  int status = 0;
  while (waitpid(child, &status, 0) < 0) ASSERT_EQ(errno, EINTR) << "cannot wait for cp";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cp " << program << " " << copy;
}

}  // namespace Kestrune::Testing
