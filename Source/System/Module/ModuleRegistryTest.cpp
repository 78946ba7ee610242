/*
 * Checks the registry's use counts, shutdown order and limits, mostly on a fresh registry for each
 * case. Callbacks append a letter to one shared string, so the order of shutdowns can be compared
 * as text. The last case reads the process registry instead, which static initialisers have
 * already filled.
 */
#include "Source/System/Module/ModuleRegistry.h"

#include "Source/System/Debug/ErrorRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Kestrune::Using;

// Shutdown callbacks take no arguments, so they note their module's letter here.
std::string shutdowns;
// The letter is a template argument because a ShutdownCallback is a plain function pointer and
// cannot carry data.
template <char Letter>
void NoteShutdown() {
  shutdowns += Letter;
}

// Each case gets a fresh registry, the one its callbacks can reach.
ModuleRegistry* registry;

class ModuleRegistryTest : public testing::Test {
 protected:
  // The fixture object, and so fresh_, is new for each test, but the string and the pointer are
  // globals and would keep the previous test's values.
  void SetUp() override {
    shutdowns.clear();
    registry = &fresh_;
  }

  // Registers `name` with a noting callback and holds one use of it.
  template <char Letter>
  void Hold(const char* name) {
    fresh_.SetModuleShutdown(name, &NoteShutdown<Letter>);
    fresh_.AcquireModule(name);
  }

  // An unknown name is created by the lookup and reads as 0.
  std::int32_t UseCount(const char* name) { return fresh_.GetModule(name)->useCount; }

  ModuleRegistry fresh_;
};

// With the dependencies added the counts are A 1, B 2 and C 3. Releasing C, B, A leaves C 2, B 1
// and A 0; ending A takes B to 0 and C to 1, and ending B takes C to 0, so the order is again ABC.
TEST_F(ModuleRegistryTest, ModulesShutDownAfterEveryUserWhateverTheReleaseOrder) {
  const char* releaseOrders[][3] = {{"A", "B", "C"}, {"C", "B", "A"}, {"B", "C", "A"}};
  for (auto& order : releaseOrders) {
    ModuleRegistry local;
    registry = &local;
    shutdowns.clear();
    local.SetModuleShutdown("A", &NoteShutdown<'A'>);
    local.SetModuleShutdown("B", &NoteShutdown<'B'>);
    local.SetModuleShutdown("C", &NoteShutdown<'C'>);
    for (const char* name : {"A", "B", "C"}) local.AcquireModule(name);
    local.AddModuleDependency("A", "B");
    local.AddModuleDependency("A", "C");
    local.AddModuleDependency("B", "C");

    for (const char* name : order) local.ReleaseModule(name);
    EXPECT_EQ(shutdowns, "ABC") << "released " << order[0] << order[1] << order[2];
  }
}

TEST_F(ModuleRegistryTest, ReleasingTheLastUseShutsTheModuleAndFreedDependenciesDownInOneCall) {
  Hold<'L'>("Kestrune::Log");
  Hold<'T'>("Kestrune::Time");
  fresh_.AddModuleDependency("Kestrune::Log", "Kestrune::Time");

  // Time has two uses, its own and the log's, so this release leaves one.
  fresh_.ReleaseModule("Kestrune::Time");
  EXPECT_EQ(shutdowns, "") << "the log still uses the time module";
  EXPECT_EQ(UseCount("Kestrune::Time"), 1);

  fresh_.ReleaseModule("Kestrune::Log");
  EXPECT_EQ(shutdowns, "LT");
  EXPECT_EQ(UseCount("Kestrune::Time"), 0);
  EXPECT_EQ(fresh_.GetModule("Kestrune::Log")->dependencyCount, 0);
}

TEST_F(ModuleRegistryTest, UseCountsFollowAcquireReleaseAndDependencies) {
  EXPECT_EQ(fresh_.AcquireModule("M")->useCount, 1);
  EXPECT_EQ(fresh_.AcquireModule("M")->useCount, 2);
  fresh_.AddModuleDependency("User", "M");
  fresh_.AddModuleDependency("User", "M");  // the same pair again adds nothing
  EXPECT_EQ(UseCount("M"), 3);
  EXPECT_EQ(fresh_.GetModule("User")->dependencyCount, 1);
  EXPECT_EQ(fresh_.GetModule("M"), fresh_.GetModule("M"));
  EXPECT_NE(fresh_.GetModule("M"), fresh_.GetModule("m")) << "names are case-sensitive";
}

// Dependency goes from 2 to 1 by the release and from 1 to 0 when Fresh shuts down, so its own
// callback runs within the same call.
TEST_F(ModuleRegistryTest, NewModuleRunsItsDoNothingCallbackOnceAndReleasesItsDependencies) {
  ModuleEntry* fresh = fresh_.GetModule("Fresh");
  EXPECT_EQ(fresh->useCount, 0);
  EXPECT_NE(fresh->shutdown, nullptr);
  Hold<'D'>("Dependency");
  fresh_.AddModuleDependency("Fresh", "Dependency");
  // Fresh, never acquired, shuts down in the pass this release runs, and gives its use back.
  fresh_.ReleaseModule("Dependency");
  EXPECT_EQ(fresh->shutdown, nullptr);
  EXPECT_EQ(shutdowns, "D");
}

TEST_F(ModuleRegistryTest, CallbacksRunOnceEvenBelowZeroAndWhenTheyReleaseModulesThemselves) {
  Hold<'N'>("Negative");
  fresh_.ReleaseModule("Negative");
  // The count goes to -1, but the callback was cleared by the first shutdown and is not called
  // again.
  fresh_.ReleaseModule("Negative");
  EXPECT_EQ(UseCount("Negative"), -1);
  EXPECT_EQ(shutdowns, "N");

  fresh_.SetModuleShutdown("Reentrant", [] {
    shutdowns += 'R';
    // This nested release takes the count to -1 and starts a pass of its own, which skips the
    // module because its callback is already null.
    registry->ReleaseModule("Reentrant");
  });
  fresh_.AcquireModule("Reentrant");
  fresh_.ReleaseModule("Reentrant");
  EXPECT_EQ(shutdowns, "NR");
  fresh_.RunPendingShutdowns();
  EXPECT_EQ(shutdowns, "NR");
}

TEST_F(ModuleRegistryTest, ScopedUseHoldsOneUseForItsLifetime) {
  fresh_.SetModuleShutdown("Scoped", &NoteShutdown<'S'>);
  {
    // The registry is named explicitly, as the default argument would take the use in the process
    // registry.
    ScopedUse use("Scoped", fresh_);
    EXPECT_EQ(UseCount("Scoped"), 1);
    EXPECT_EQ(shutdowns, "");
  }
  EXPECT_EQ(UseCount("Scoped"), 0);
  EXPECT_EQ(shutdowns, "S");
}

TEST_F(ModuleRegistryTest, FullTablesRefuseNewEntriesWithAnError) {
  // 32 names in 64 hash slots: collisions are certain, and each name must still find its own entry.
  std::string names[ModuleRegistry::MaxModules];
  for (std::size_t index = 0; index < ModuleRegistry::MaxModules; ++index) {
    names[index] = "Module" + std::to_string(index);
    ASSERT_NE(fresh_.GetModule(names[index].c_str()), nullptr) << index;
  }
  for (std::size_t index = 0; index < ModuleRegistry::MaxModules; ++index)
    EXPECT_EQ(fresh_.GetModule(names[index].c_str())->number, index);

  // Cleared first, so the code read below can only come from the refusals that follow.
  Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
  EXPECT_EQ(fresh_.GetModule("OneTooMany"), nullptr);
  EXPECT_EQ(fresh_.AcquireModule("OneTooMany"), nullptr);
  EXPECT_FALSE(fresh_.AddModuleDependency("Module0", "OneTooMany"));
  EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), Kestrune::Debug::ErrorNotEnoughMemory);

  // Every pair among 12 modules is 132 dependencies, more than the 128 nodes.
  std::size_t added = 0;
  // These names are all registered already, so only the node table can refuse a pair; the last 4
  // of the 132 are turned down.
  for (std::size_t user = 0; user < 12; ++user)
    for (std::size_t used = 0; used < 12; ++used)
      if (user != used && fresh_.AddModuleDependency(names[user].c_str(), names[used].c_str())) ++added;
  EXPECT_EQ(added, ModuleRegistry::MaxDependencyNodes);
}

TEST_F(ModuleRegistryTest, NameThatDoesNotFitThePoolIsRefused) {
  // The 1014 letters and their terminator take 1015 of the 1024 bytes. The 9 left are too few for
  // the 18 of the next name but enough for the 6 of "Short", which also shows that the refusal
  // used up nothing.
  std::string longName(ModuleRegistry::NamePoolBytes - 10, 'n');
  ASSERT_NE(fresh_.GetModule(longName.c_str()), nullptr);
  EXPECT_EQ(fresh_.GetModule("ThisNameIsTooLong"), nullptr);
  EXPECT_NE(fresh_.GetModule("Short"), nullptr);
  EXPECT_EQ(fresh_.GetModule(longName.c_str())->number, 0);
}

TEST(ProcessModuleRegistry, GlobalUseKeepsTheFileAndMemoryModulesAlive) {
  ModuleEntry* globalUses = GetModule(GlobalUseModule);
  ASSERT_NE(globalUses, nullptr);
  EXPECT_EQ(globalUses->dependencyCount, 2);
  // Other globals may hold uses as well, so the counts are tested as minimums here and relative to
  // a starting value below.
  EXPECT_GE(GetModule("Kestrune::File")->useCount, 1);
  EXPECT_GE(GetModule("Kestrune::Memory")->useCount, 1);

  std::int32_t before = globalUses->useCount;
  {
    GlobalUse holder;
    EXPECT_EQ(globalUses->useCount, before + 1);
  }
  EXPECT_EQ(globalUses->useCount, before);
  EXPECT_NE(globalUses->shutdown, nullptr) << "the static holder keeps it up";
}

}  // namespace
