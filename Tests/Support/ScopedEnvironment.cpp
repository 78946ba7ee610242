/*
 * Each Set pushes the variable's former value onto a stack, which the destructor unwinds.
 */
#include "Tests/Support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Kestrune::Testing {

ScopedEnvironment::~ScopedEnvironment() {
  // If X is unset and then Set to 1 and to 2, the stack holds nullopt and 1; going backwards ends
  // with X unset, going forwards would leave it at 1.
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

}  // namespace Kestrune::Testing
