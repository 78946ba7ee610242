// Memory that runs out where nobody handles it ends the run with its message and the failed status, on
// the main thread and on others; other failures are not turned into it.
#include "Installer/Source/Foundation/OutOfMemory/OutOfMemory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Kestrune::Installer;

namespace {

constexpr char Message[] = "installer: out of memory \\(std::bad_alloc\\); the run stopped\\. Close other programs";

int ThrowOnThisThread() { throw std::bad_alloc(); }

int ThrowOnAnotherThread() {
  std::thread worker([] { throw std::bad_alloc(); });
  worker.join();
  return 0;
}

// A block no machine gives, asked for through the project's operator new and allocator stack.
int AskForTooMuch() {
  std::vector<char> text(std::size_t{1} << 62);
  return static_cast<int>(text.size());
}

TEST(OutOfMemoryDeathTest, AnEscapedBadAllocEndsTheRunWithTheFailedStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunStoppingOnOutOfMemory(&ThrowOnThisThread, 1), testing::ExitedWithCode(1), Message);
  EXPECT_EXIT(RunStoppingOnOutOfMemory(&ThrowOnAnotherThread, 1), testing::ExitedWithCode(1), Message);
  EXPECT_EXIT(RunStoppingOnOutOfMemory(&AskForTooMuch, 1), testing::ExitedWithCode(1), "installer: out of memory");
}

TEST(OutOfMemoryDeathTest, OtherFailuresStayWhatTheyAre) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto otherOnAnotherThread = [] {
    std::thread worker([] { throw std::runtime_error("other"); });
    worker.join();
    return 0;
  };
  EXPECT_EXIT(RunStoppingOnOutOfMemory(otherOnAnotherThread, 1), testing::KilledBySignal(SIGABRT), "");
  EXPECT_THROW(RunStoppingOnOutOfMemory([]() -> int { throw std::runtime_error("other"); }, 1), std::runtime_error);
}

TEST(OutOfMemoryTest, ARunThatEndsGivesItsOwnStatus) {
  EXPECT_EQ(RunStoppingOnOutOfMemory([] { return 7; }, 1), 7);
}

}  // namespace
