// For the tests that start ProcessTestChild (ProcessTestChild.cpp says what it records and which
// environment variables steer it): where the program is and how to read back its record.
#pragma once

#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Testing {

inline std::string ChildProgram() { return BuiltProgram("ProcessTestChild"); }

// The argv entries the child recorded in `output` (the file KESTRUNE_TEST_CHILD_OUTPUT named).
inline std::vector<std::string> RecordedArguments(const std::string& output) {
  std::string record = ReadFileText(output);
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < record.size();) {
    std::size_t end = record.find('\0', start);
    if (end == std::string::npos) end = record.size();  // a record cut short still ends
    arguments.push_back(record.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace Kestrune::Testing
