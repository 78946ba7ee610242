/*
 * Asks the shell for each tool in turn and gathers the names it cannot find; an empty result is
 * what lets a test go on.
 */
#include "Tests/Support/RequiredTools.h"

#include <cstdlib>

#include "Tests/Support/ChildPrograms.h"

namespace Kestrune::Testing {

bool IsContinuousIntegration() { return std::getenv("CI") != nullptr; }

std::string MissingTools(std::initializer_list<std::string_view> tools) {
  std::string missing;
  for (std::string_view tool : tools) {
    // Stays nonzero until RunCommand reports a status, so a tool counts as found only on an exit
    // code of 0.
    int exitCode = -1;
    RunCommand("command -v '" + std::string(tool) + "' >/dev/null 2>&1", &exitCode);
    if (exitCode == 0) continue;
    if (!missing.empty()) missing += ", ";
    missing += tool;
  }
  return missing;
}

bool HaveTools(std::initializer_list<std::string_view> tools) {
  const std::string missing = MissingTools(tools);
  if (!missing.empty() && IsContinuousIntegration()) ADD_FAILURE() << "missing under CI: " << missing;
  return missing.empty();
}

}  // namespace Kestrune::Testing
