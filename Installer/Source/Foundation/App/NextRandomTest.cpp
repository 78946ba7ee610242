/*
 * Checks the generator against fixed values, against the same arithmetic written in Python, and
 * with eight threads drawing at once. The state is process-wide, so each test seeds it before
 * drawing.
 */
#include "Installer/Source/Foundation/App/NextRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/ChildPrograms.h"

namespace {

using namespace Kestrune::Installer;

TEST(NextRandomTest, FromStateZero) {
  SeedRandom(0);
  EXPECT_EQ(NextRandom(), 54236u);
  EXPECT_EQ(GetRandomState(), 3554416254u);
}

TEST(NextRandomTest, SequenceMatchesAnIndependentGenerator) {
  // Needs python3 to run. The script is passed between single quotes, so it must hold none itself.
  const char* script =
      "s=2024\n"
      "for _ in range(6):\n"
      "  a=(s*1103515245+12345)%2**32\n"
      "  s=(a*1103515245+12345)%2**32\n"
      "  print((a>>16<<16)|(s>>16))\n";
  int exitCode = -1;
  const std::string expected = Kestrune::Testing::RunCommand("python3 -c '" + std::string(script) + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  SeedRandom(2024);
  std::ostringstream actual;
  for (int i = 0; i < 6; ++i) actual << NextRandom() << "\n";
  EXPECT_EQ(actual.str(), expected);
}

TEST(NextRandomTest, ThreadsShareOneSequenceWithoutLosingSteps) {
  constexpr int ThreadCount = 8;
  constexpr int CallsPerThread = 20000;
  SeedRandom(77);
  std::vector<std::uint32_t> sequential;
  // 160000 draws on one thread give the reference for the threaded run.
  for (int i = 0; i < ThreadCount * CallsPerThread; ++i) sequential.push_back(NextRandom());
  const std::uint32_t finalState = GetRandomState();

  SeedRandom(77);
  std::vector<std::vector<std::uint32_t>> drawn(ThreadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < ThreadCount; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < CallsPerThread; ++i) drawn[t].push_back(NextRandom());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::uint32_t> concurrent;
  for (const auto& values : drawn) concurrent.insert(concurrent.end(), values.begin(), values.end());
  // Which thread draws which number varies between runs, so both lists are sorted: equal lists
  // then mean that no step was lost or handed out twice.
  std::sort(concurrent.begin(), concurrent.end());
  std::sort(sequential.begin(), sequential.end());
  EXPECT_EQ(concurrent, sequential);
  EXPECT_EQ(GetRandomState(), finalState);
}

}  // namespace
