// The process stack's lazy build when the first requests of several threads come at once. Its own
// executable, so that the stack is still unbuilt when the test begins.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "Source/System/File/File.h"

namespace {

using namespace Kestrune::File;

TEST(FileFirstUse, RequestsThatRaceTheBuildAreAllServed) {
  constexpr int Threads = 32;
  std::latch start(Threads);
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < Threads; ++index) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (GetType("/") == FileTypeDirectory) ++served;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(served.load(), Threads);
}

}  // namespace
