// What a test needs from the machine: reference tools found on PATH (and servers such as nginx). Where
// one is missing the test is skipped, except when the environment variable CI is set: the CI machine
// has every tool installed, so there a missing one fails the test instead of hiding it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace Kestrune::Testing {

// True when the environment variable CI is set.
bool IsContinuousIntegration();

// The tools of the list that are not on PATH, separated by ", "; empty when every one is found.
std::string MissingTools(std::initializer_list<std::string_view> tools);

// True when every tool is on PATH. Otherwise false, and under CI also a test failure. For tests that
// check more when a tool is there and go on without it.
bool HaveTools(std::initializer_list<std::string_view> tools);

}  // namespace Kestrune::Testing

// Skips the running test when one of the named tools is missing; under CI that fails it instead. Use it
// in a test body or SetUp.
#define KESTRUNE_REQUIRE_TOOLS(...)                                                                        \
  do {                                                                                                     \
    const std::string missingTools_ = ::Kestrune::Testing::MissingTools({__VA_ARGS__});                    \
    if (!missingTools_.empty()) {                                                                          \
      if (::Kestrune::Testing::IsContinuousIntegration()) FAIL() << "missing under CI: " << missingTools_; \
      GTEST_SKIP() << "missing: " << missingTools_;                                                        \
    }                                                                                                      \
  } while (false)
