// Environment variables set for the length of a test scope.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Kestrune::Testing {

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

}  // namespace Kestrune::Testing
