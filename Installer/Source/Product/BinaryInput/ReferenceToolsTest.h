// Reference tools of the binary-format tests (objcopy, readelf, objdump, clang, llvm-lipo): a test that
// needs one is skipped where it is missing, except under CI, where a missing tool is a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Tests/Support/ChildPrograms.h"

namespace Kestrune::Installer::Testing {

inline bool HasReferenceTool(const std::string& name) {
  int exitCode = -1;
  Kestrune::Testing::RunCommand("command -v '" + name + "' >/dev/null 2>&1", &exitCode);
  return exitCode == 0;
}

}  // namespace Kestrune::Installer::Testing

#define KESTRUNE_REQUIRE_TOOL(name)                                                          \
  do {                                                                                       \
    if (!::Kestrune::Installer::Testing::HasReferenceTool(name)) {                           \
      if (std::getenv("CI") != nullptr) FAIL() << "reference tool " << (name) << " missing"; \
      GTEST_SKIP() << "reference tool " << (name) << " missing";                             \
    }                                                                                        \
  } while (false)
