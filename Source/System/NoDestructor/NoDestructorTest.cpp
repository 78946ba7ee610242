#include "Source/System/NoDestructor/NoDestructor.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace Kestrune {
namespace {

// Counts its destructions; neither copyable nor movable, like the installer's parse tables. Its name
// stays short, so a NoDestructor of it on the stack leaves no heap block behind.
struct Counted {
  Counted(int* destroyed, std::string name) : destroyed(destroyed), name(std::move(name)) {}
  Counted(const Counted&) = delete;
  ~Counted() { ++*destroyed; }
  int* destroyed;
  std::string name;
  std::mutex lock;
};

static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);
static_assert(std::is_trivially_destructible_v<NoDestructor<Counted>>);
static_assert(!std::is_copy_constructible_v<NoDestructor<std::string>>);

TEST(NoDestructorTest, MakesTheObjectInPlaceAndNeverDestroysIt) {
  int destroyed = 0;
  {
    NoDestructor<Counted> counted(&destroyed, "table");
    EXPECT_EQ(counted->name, "table");
    EXPECT_EQ((*counted).destroyed, &destroyed);
    counted->name += "s";
    EXPECT_EQ(counted.get()->name, "tables");
  }
  EXPECT_EQ(destroyed, 0);
}

// Statics, as the installer makes them: what they hold stays reachable, so the leak checker is content.
TEST(NoDestructorTest, TakesABracedListAndConstObjectsRead) {
  static const NoDestructor<std::map<std::string, int>> named({{"one", 1}, {"two", 2}});
  EXPECT_EQ(named->size(), 2u);
  EXPECT_EQ(named->at("two"), 2);
  static const NoDestructor<std::string> moved(std::string(100, 'x'));
  EXPECT_EQ(*moved, std::string(100, 'x'));
}

// A lookup table as the installer's parse tables are: made from a braced list, neither copyable nor movable.
struct Listed {
  struct Pair {
    const char* name;
    int value;
  };
  using value_type = Pair;
  Listed(std::initializer_list<Pair> pairs) : pairs(pairs) {}
  Listed(const Listed&) = delete;
  std::vector<Pair> pairs;
};

TEST(NoDestructorTest, MakesAListedTableInPlace) {
  static const NoDestructor<Listed> table({{"one", 1}, {"two", 2}, {"three", 3}});
  ASSERT_EQ(table->pairs.size(), 3u);
  EXPECT_STREQ(table->pairs[2].name, "three");
  EXPECT_EQ(table->pairs[1].value, 2);
  static const NoDestructor<std::vector<int>> empty({});
  EXPECT_TRUE(empty->empty());
}

const std::string& FunctionLocal() {
  static const NoDestructor<std::string> value("made once");
  return *value;
}

TEST(NoDestructorTest, AFunctionLocalIsMadeOnceOnFirstUse) {
  EXPECT_EQ(&FunctionLocal(), &FunctionLocal());
  EXPECT_EQ(FunctionLocal(), "made once");
}

}  // namespace
}  // namespace Kestrune
