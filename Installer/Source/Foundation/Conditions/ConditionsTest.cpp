/*
 * Checks Conditions on objects local to each test, so the process-wide instance is never touched.
 * The first tests cover membership in the two sets and the change marks, a table then compares the
 * system conditions computed from machine facts and product values, and the last test runs writers
 * and a reader against one object to show that each operation takes effect as a whole.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace {

using namespace Kestrune::Installer;

TEST(ConditionsTest, NamesAreTrueWhileInEitherSet) {
  Conditions conditions;
  EXPECT_FALSE(conditions.Test("Win32"));
  EXPECT_TRUE(conditions.Set("Win32", true));
  EXPECT_TRUE(conditions.Set("Win32", true));  // already present
  EXPECT_TRUE(conditions.Test("Win32"));
  EXPECT_FALSE(conditions.Test("win32"));  // case-sensitive
  // A stored name has to match in full; a prefix of it is not enough.
  EXPECT_FALSE(conditions.Test("Win3"));
  EXPECT_TRUE(conditions.Set("Absent", false));  // removing what is not there changes nothing
  EXPECT_FALSE(conditions.Test("Absent"));

  EXPECT_TRUE(conditions.SetForRound("Round", true));
  // "Both" goes into the two sets, so the clear below takes away only one of its entries.
  EXPECT_TRUE(conditions.SetForRound("Both", true));
  EXPECT_TRUE(conditions.Set("Both", true));
  EXPECT_TRUE(conditions.Test("Round"));
  conditions.ClearRound();
  EXPECT_FALSE(conditions.Test("Round"));
  EXPECT_TRUE(conditions.Test("Both"));  // still in the persistent set
  EXPECT_TRUE(conditions.Test("Win32"));

  // Removing from one set leaves the other alone.
  EXPECT_TRUE(conditions.SetForRound("Both", true));
  // Now the per-run entry alone keeps the name true, the reverse of the situation after the clear.
  EXPECT_TRUE(conditions.Set("Both", false));
  EXPECT_TRUE(conditions.Test("Both"));
  EXPECT_TRUE(conditions.SetForRound("Both", false));
  EXPECT_FALSE(conditions.Test("Both"));

  EXPECT_TRUE(conditions.Set("", true));  // the empty name is a name like any other
  EXPECT_TRUE(conditions.Test(""));
}

// The mark is the name with its suffix in the same set, so it works both ways: Test sees what
// MarkChanged stored, and HasChanged sees a suffixed name stored through Set. The plain name stays
// false.
TEST(ConditionsTest, ChangesAreMarkedByName) {
  Conditions conditions;
  EXPECT_FALSE(conditions.HasChanged("InstallPath"));
  EXPECT_TRUE(conditions.MarkChanged("InstallPath"));
  EXPECT_TRUE(conditions.HasChanged("InstallPath"));
  EXPECT_TRUE(conditions.Test("InstallPathHasChanged"));
  EXPECT_FALSE(conditions.Test("InstallPath"));
  EXPECT_TRUE(conditions.Set("OtherHasChanged", true));
  EXPECT_TRUE(conditions.HasChanged("Other"));
  const std::string longName(100000, 'n');  // nothing is cut to a buffer's size
  EXPECT_TRUE(conditions.MarkChanged(longName));
  EXPECT_TRUE(conditions.HasChanged(longName));
  // One character shorter than the stored name. If long names were cut to a fixed size, the two
  // would become equal and this would be true.
  EXPECT_FALSE(conditions.HasChanged(longName.substr(1)));
}

TEST(SystemConditionsTest, MachineFactsAndProductDataDecide) {
  // 64 bits wide because 64000 * MB is about 67 billion, far past 32 bits.
  constexpr std::uint64_t MB = 1 << 20;
  // The machine values in the rows follow the field order of MachineFacts: administrator,
  // supported, recommended, major version, memory in bytes, clock in hertz.
  struct SystemCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> productData;
    MachineFacts machine;
    std::vector<const char*> set;
  };
  // A suggestion of 1024 gives a threshold of 1020: 1023 MB passes, while 1019 MB plus all but one
  // byte of the next still counts as 1019 and fails. A suggestion of 3 gives -1, which wraps to
  // 4294967295, and 4 gives 0, which even no memory meets. EnoughCPU shows up without a clock
  // because a missing suggestion reads as 0 and a clock of 0 rounds to 20. "{Base}" starts with a
  // brace, so it reads as 0 too.
  const SystemCase cases[] = {
      {"nothing suggested", {}, {}, {"Win32", "EnoughCPU"}},  // no RAM suggestion wraps to a huge threshold
      {"administrator", {}, {true, false, false, 5, 0, 0}, {"Win32", "IsAdmin", "EnoughCPU"}},
      {"recommended needs supported", {}, {false, false, true, 5, 0, 0}, {"Win32", "EnoughCPU"}},
      {"supported and recommended",
       {},
       {false, true, true, 5, 0, 0},
       {"Win32", "SupportedOS", "RecommendedOS", "EnoughCPU"}},
      {"1023 MB of 1024",
       {{"Win32_SuggestedRAM", "1024"}},
       {false, false, false, 5, 1023 * MB, 0},
       {"Win32", "EnoughRAM", "EnoughCPU"}},
      {"1019 MB of 1024",
       {{"Win32_SuggestedRAM", "1024"}},
       {false, false, false, 5, 1019 * MB + MB - 1, 0},
       {"Win32", "EnoughCPU"}},
      {"suggestion 3 never met",
       {{"Win32_SuggestedRAM", "3"}},
       {false, false, false, 5, 64000 * MB, 0},
       {"Win32", "EnoughCPU"}},
      {"suggestion 4 always met",
       {{"Win32_SuggestedRAM", "4"}},
       {false, false, false, 5, 0, 0},
       {"Win32", "EnoughRAM", "EnoughCPU"}},
      {"Vista value on Vista",
       {{"WinVista_SuggestedRAM", "2048"}, {"Win32_SuggestedRAM", "512"}},
       {false, false, false, 6, 1024 * MB, 0},
       {"Win32", "EnoughCPU"}},
      {"Vista value 0 falls back",
       {{"WinVista_SuggestedRAM", "0"}, {"Win32_SuggestedRAM", "512"}},
       {false, false, false, 6, 1024 * MB, 0},
       {"Win32", "EnoughRAM", "EnoughCPU"}},
      {"Vista value ignored before Vista",
       {{"WinVista_SuggestedRAM", "512"}, {"Win32_SuggestedRAM", "2048"}},
       {false, false, false, 5, 1024 * MB, 0},
       {"Win32", "EnoughCPU"}},
      {"SuggestedRAM last",
       {{"Win32_SuggestedRAM", "none"}, {"SuggestedRAM", "256MB"}},
       {false, false, false, 5, 300 * MB, 0},
       {"Win32", "EnoughRAM", "EnoughCPU"}},
      {"1.98 GHz counts as 2000 MHz",
       {{"Intel_SuggestedMHz", "2000"}},
       {false, false, false, 5, 0, 1'980'000'000},
       {"Win32", "EnoughCPU"}},
      {"just below", {{"Intel_SuggestedMHz", "2000"}}, {false, false, false, 5, 0, 1'979'999'999}, {"Win32"}},
      {"an inserted value is not expanded again: no number, no threshold",
       {{"Intel_SuggestedMHz", "{Base}"}, {"Base", "1500"}},
       {false, false, false, 5, 0, 0},
       {"Win32", "EnoughCPU"}},
  };
  // The order here is the order of the collected names, so the set of each row has to list its
  // names the same way. A condition outside this list would go unnoticed.
  const char* const systemNames[] = {"Win32", "IsAdmin", "SupportedOS", "RecommendedOS", "EnoughRAM", "EnoughCPU"};
  for (const SystemCase& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    InstallerProductData product;
    for (const auto& [name, value] : testCase.productData) product.Define(name, value);
    // New for each row, because SetSystemConditions only adds names and those of the row before
    // would remain.
    Conditions conditions;
    EXPECT_TRUE(conditions.SetSystemConditions(testCase.machine, product));
    std::vector<std::string> set;
    for (const char* name : systemNames) {
      if (conditions.Test(name)) set.push_back(name);
    }
    // Both sides are strings, so the comparison is by text and not by pointer.
    EXPECT_EQ(set, std::vector<std::string>(testCase.set.begin(), testCase.set.end()));
  }
}

TEST(ConditionsTest, OperationsAreAtomicAcrossThreads) {
  Conditions conditions;
  // ASSERT can still return here because no thread has started; leaving the test with unjoined
  // threads would end the process.
  ASSERT_TRUE(conditions.Set("Persistent", true));
  constexpr int Writers = 4;
  constexpr int NamesPerWriter = 2000;
  std::atomic<bool> readerSawFalse{false};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < Writers; ++writer) {
    // The writer number is copied because the loop changes it. The rest is captured by reference
    // and lives until the joins below.
    threads.emplace_back([&, writer] {
      for (int index = 0; index < NamesPerWriter; ++index) {
        // The writer number makes each name belong to one thread, so the final state of the
        // persistent names does not depend on how the threads interleave.
        const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(index);
        conditions.Set(name, true);
        conditions.SetForRound(name + "_round", true);
        // The same name in the per-run set comes and goes; the persistent one must stay true.
        conditions.SetForRound("Persistent", index % 2 == 0);
        // This also drops the per-run names of the other writers, which is why those are not
        // checked one by one at the end.
        if (index % 100 == 0) conditions.ClearRound();
        if (index % 3 == 0) conditions.Set(name, false);
        // The mark is a separate name, so it remains even when the line above has just removed the
        // name itself.
        conditions.MarkChanged(name);
      }
      ++writersDone;
    });
  }
  // Reads for as long as a writer is still at work. A single false would mean that a per-run
  // change had touched the persistent entry or had been seen half done.
  threads.emplace_back([&] {
    while (writersDone.load() < Writers) {
      if (!conditions.Test("Persistent")) readerSawFalse = true;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(readerSawFalse.load());
  for (int writer = 0; writer < Writers; ++writer) {
    for (int index = 0; index < NamesPerWriter; ++index) {
      const std::string name = "w" + std::to_string(writer) + "_" + std::to_string(index);
      // Every third name was removed again: w0_3 is false and w0_4 is true. The per-run set cannot
      // disturb this, since the writers put only "_round" names and "Persistent" there.
      EXPECT_EQ(conditions.Test(name), index % 3 != 0) << name;
      EXPECT_TRUE(conditions.HasChanged(name)) << name;
    }
  }
  // With all threads joined, this empties whatever their interleaving left in the per-run set, so
  // the two results below are certain.
  conditions.ClearRound();
  EXPECT_FALSE(conditions.Test("w0_1_round"));
  EXPECT_TRUE(conditions.Test("Persistent"));
}

}  // namespace
