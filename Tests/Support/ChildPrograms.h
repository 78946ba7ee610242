// Programs a test runs: reference tools through the shell, and programs the build made (the tools,
// the tests' child programs).
#pragma once

#include <string>

namespace Kestrune::Testing {

// Runs a shell command line (a test's reference tool: md5sum, bzip2, python3 ...) and returns its
// standard output; `exitCode` receives the exit status (-1 when it did not exit normally).
std::string RunCommand(const std::string& commandLine, int* exitCode = nullptr);

// The path of a program the build made: in the folder KESTRUNE_BIN names when CTest runs the test,
// else in the running test's own folder, where the build puts both.
std::string BuiltProgram(const std::string& name);

// Runs a built program with a shell-quoted argument text; returns its exit code and puts what it wrote to
// standard error in *errors (its standard output is dropped).
int RunBuiltProgram(const std::string& name, const std::string& arguments, std::string* errors = nullptr);

// Copies a program to `copy` (which must not exist yet) for a test to run it there. The copy is written by
// a child `cp`, so that no descriptor of this process has it open for writing: a child another thread
// forks meanwhile could hold one on, and starting the copy would then fail as busy.
void CopyProgram(const std::string& program, const std::string& copy);

}  // namespace Kestrune::Testing
