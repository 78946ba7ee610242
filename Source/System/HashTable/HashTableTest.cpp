/*
 * Checks the hash tables and their keys against simple models and hand-worked sizes. The two
 * randomized tests apply the same inserts and removals to a table and a std::map, then compare
 * return values, counts, shape and contents; their seeds are fixed, so a failing run repeats. The
 * other tests pin single rules: hashing and case folding, the 64-byte inline limit, growth and
 * shrink thresholds, ownership of exact text, repair of a probe run after a removal, and iteration
 * in slot order.
 */
#include "Source/System/HashTable/HashTable.h"

#include "Source/System/Hash/FNV1a.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Kestrune::HashTable {
namespace {

std::string Upper(std::string text) {
  // toupper is undefined for negative char values, so each character passes through unsigned char
  // first.
  for (char& character : text) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  return text;
}

// The used slots of a table as (upper-cased key, value), checked for duplicates along the way.
std::map<std::string, int> Contents(const StringHashTable<int>& table) {
  std::map<std::string, int> contents;
  std::int32_t position = 0;
  int value;
  while (table.NextEntry(&position, &value)) {
    const auto& slot = table.SlotAt(position - 1);
    EXPECT_EQ(slot.value, value);
    // Keys that differ only in case map to one string here, so storing both would make emplace
    // fail.
    EXPECT_TRUE(contents.emplace(Upper(slot.key.Text()), value).second) << "key stored twice: " << slot.key.Text();
  }
  return contents;
}

// Capacity is 0 or a power of two of at least 8, never filled past three quarters after an insert.
void ExpectShape(std::int32_t capacity, std::int32_t count) {
  if (capacity == 0) return;
  EXPECT_GE(capacity, 8);
  EXPECT_EQ(capacity & (capacity - 1), 0) << capacity;
  // Insert grows when it finds three quarters used: at 8 slots the sixth entry fits and the
  // seventh moves the table to 16, so this bound of 7 leaves one spare.
  EXPECT_LE(count, capacity * 3 / 4 + 1);
}

TEST(StringHashTable, AgreesWithAMapUnderRandomInsertsAndRemovals) {
  std::mt19937 random(20240611);
  // A small key space so inserts hit present keys and removals hit often; some keys exceed 64 bytes.
  std::vector<std::string> keys;
  for (int index = 0; index < 600; ++index) {
    std::string key = "Key" + std::to_string(index);
    // Every seventh key is at least 74 characters long and needs a heap block, so moving slots
    // covers both storage kinds.
    if (index % 7 == 0) key += std::string(70, 'x');
    keys.push_back(key);
  }
  // This only lowers letters: of "Key5" just the K can change, while the upper-cased model keys
  // used for lookups vary in every letter.
  auto randomCase = [&](std::string key) {
    for (char& character : key)
      if (random() % 2) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    return key;
  };

  StringHashTable<int> table;
  std::map<std::string, int> model;  // upper-cased key -> value
  std::int32_t largest = 0;
  for (int operation = 0; operation < 60000; ++operation) {
    std::string key = randomCase(keys[random() % keys.size()]);
    StringHashKey hashKey(key.c_str());
    // Phases of mostly inserting and mostly removing, so the table grows and shrinks repeatedly.
    bool inserting = (operation / 5000) % 2 == 0 ? random() % 4 != 0 : random() % 4 == 0;
    if (inserting) {
      int value = operation;
      bool absent = model.count(Upper(key)) == 0;
      ASSERT_EQ(table.Insert(hashKey, value), absent) << key;
      if (absent) model[Upper(key)] = value;
    } else {
      int removed = -1;
      auto found = model.find(Upper(key));
      ASSERT_EQ(table.RemoveEntry(hashKey, &removed), found != model.end()) << key;
      if (found != model.end()) {
        EXPECT_EQ(removed, found->second);
        model.erase(found);
      }
    }
    ASSERT_EQ(table.Count(), static_cast<std::int32_t>(model.size()));
    ExpectShape(table.Capacity(), table.Count());
    largest = std::max(largest, table.Capacity());

    // Every present key is found with its value, whatever its case.
    if (operation % 500 == 0) {
      ASSERT_EQ(Contents(table), model);
      for (const auto& [upperKey, value] : model) {
        const int* stored = table.Find(StringHashKey(randomCase(upperKey).c_str()));
        ASSERT_NE(stored, nullptr) << upperKey;
        EXPECT_EQ(*stored, value);
      }
    }
  }
  // Inserting phases insert three times in four, which settles near 450 of the 600 keys; 256 slots
  // already grow at 192.
  EXPECT_GE(largest, 512) << "the table grew";
  EXPECT_EQ(Contents(table), model);
  table.Clear();
  EXPECT_EQ(table.Count(), 0);
  // Clear frees the slot array, whereas removing every entry would leave 8 slots.
  EXPECT_EQ(table.Capacity(), 0);
}

TEST(PairHashTable, AgreesWithAMapUnderRandomInsertsAndRemovals) {
  std::mt19937 random(7);
  PairHashTable<> table;
  static_assert(sizeof(PairHashTable<>::Slot) == 12);
  std::map<std::int32_t, std::uint32_t> model;
  for (int operation = 0; operation < 60000; ++operation) {
    // The range is -450 to 449, so negative keys are covered too.
    auto integer = static_cast<std::int32_t>(random() % 900) - 450;
    PairHashKey key = PairHashKey::FromInteger(integer);
    if ((operation / 4000) % 2 == 0 ? random() % 3 != 0 : random() % 3 == 0) {
      bool absent = model.count(integer) == 0;
      ASSERT_EQ(table.Insert(key, static_cast<std::uint32_t>(operation)), absent);
      if (absent) model[integer] = static_cast<std::uint32_t>(operation);
    } else {
      std::uint32_t removed = 0;
      bool present = model.count(integer) != 0;
      ASSERT_EQ(table.RemoveEntry(key, &removed), present);
      if (present) {
        EXPECT_EQ(removed, model[integer]);
        model.erase(integer);
      }
    }
    ASSERT_EQ(table.Count(), static_cast<std::int32_t>(model.size()));
    ExpectShape(table.Capacity(), table.Count());
  }
  std::map<std::int32_t, std::uint32_t> contents;
  for (std::int32_t index = 0; index < table.Capacity(); ++index)
    if (!table.SlotAt(index).key.IsEmpty()) contents[table.SlotAt(index).key.integer] = table.SlotAt(index).value;
  EXPECT_EQ(contents, model);
}

TEST(StringHashKey, HashIsUpperCaseFnv1aWithTheTopBitSet) {
  EXPECT_EQ(StringHashKey("a").Hash(), 0xC40BF6CCu);  // FNV-1a of "A", whose top bit is already set
  for (const char* text : {"", "abc", "Interface\\Glue\\Logo.blp", "zzzz"}) {
    std::size_t length = std::char_traits<char>::length(text);
    EXPECT_EQ(StringHashKey(text).Hash(), Hash::FNV1aHashUpper(length, text) | 0x80000000u) << text;
  }
  EXPECT_EQ(StringHashKey("abc").Hash(), StringHashKey("ABC").Hash());
  EXPECT_TRUE(StringHashKey("abc").Matches(StringHashKey("AbC")));
  EXPECT_FALSE(StringHashKey("abc").Matches(StringHashKey("abd")));
  // '[' is 0x5B and '{' is 0x7B. They differ by 0x20 just as 'A' and 'a' do, so folding by
  // clearing that bit would wrongly join them.
  EXPECT_FALSE(StringHashKey("[").Matches(StringHashKey("{"))) << "only letters fold";
  EXPECT_TRUE(StringHashKey().IsEmpty());
  EXPECT_TRUE(StringHashKey(nullptr).IsEmpty());
  // A null text leaves the hash at 0, but an empty string is hashed and has bit 31 set.
  EXPECT_FALSE(StringHashKey("").IsEmpty()) << "the empty text is a key";

  PairHashKey pair = PairHashKey::FromInteger(0x61);
  EXPECT_EQ(pair.hash, Hash::FNV1aHash("\x61\0\0\0", 4) | 0x80000000u) << "little-endian bytes";
  EXPECT_EQ(pair.integer, 0x61);
}

TEST(StringHashKey, TextUpTo64BytesStaysInline) {
  // 63 characters and the terminator fill the 64 inline bytes exactly; one more character needs 65
  // and a heap block.
  std::string fits(63, 'k');
  std::string spills(64, 'k');
  StringHashKey inlineKey(fits.c_str());
  StringHashKey heapKey(spills.c_str());
  EXPECT_TRUE(inlineKey.IsInline());
  EXPECT_EQ(inlineKey.Capacity(), 64);
  EXPECT_FALSE(heapKey.IsInline());
  EXPECT_EQ(heapKey.Capacity(), 65);
  EXPECT_EQ(heapKey.Text(), spills);

  // Copies and moves keep text and hash, whichever storage they use.
  for (const StringHashKey* original : {&inlineKey, &heapKey}) {
    StringHashKey copy(*original);
    EXPECT_STREQ(copy.Text(), original->Text());
    EXPECT_EQ(copy.Hash(), original->Hash());
    EXPECT_EQ(copy.IsInline(), original->IsInline());
    // Starting from a used key makes the assignment replace old text and change the capacity, 6
    // here.
    StringHashKey assigned("short");
    assigned = copy;
    EXPECT_STREQ(assigned.Text(), original->Text());
    StringHashKey moved(std::move(copy));
    EXPECT_STREQ(moved.Text(), original->Text());
    EXPECT_EQ(moved.Hash(), original->Hash());
    // Reading a moved-from key is well defined here: move assignment clears its source.
    EXPECT_TRUE(copy.IsEmpty());
  }
}

TEST(StringHashKey, ResizeKeepsTheTextItCanAndStaysTerminated) {
  std::string text(40, 'r');
  StringHashKey key(text.c_str());
  // The capacity goes from 41 to 200, so all 40 letters and their terminator are copied to the
  // heap.
  ASSERT_TRUE(key.Resize(200));
  EXPECT_FALSE(key.IsInline());
  EXPECT_EQ(key.Text(), text);
  ASSERT_TRUE(key.Resize(10));
  EXPECT_TRUE(key.IsInline());
  EXPECT_EQ(key.Text(), std::string(9, 'r'));
  // Even at capacity 0 the terminator is written to the first inline byte, so Text stays readable.
  ASSERT_TRUE(key.Resize(0));
  EXPECT_STREQ(key.Text(), "");
  EXPECT_FALSE(key.Resize(-1));
  EXPECT_EQ(key.Capacity(), 0);
}

TEST(StringHashTable, GrowsAtThreeQuartersAndShrinksBelowThreeEighths) {
  StringHashTable<int> table;
  EXPECT_EQ(table.Capacity(), 0);
  std::int32_t index = -1;
  EXPECT_FALSE(table.FindSlot(StringHashKey("none"), &index));
  EXPECT_EQ(index, -1);

  std::vector<std::string> names;
  for (int number = 0; number < 7; ++number) names.push_back("Name" + std::to_string(number));
  // Capacity after each insert: 8 from the first, 16 once the seventh finds 6 of 8 used.
  const std::int32_t capacities[] = {8, 8, 8, 8, 8, 8, 16};
  for (int number = 0; number < 7; ++number) {
    ASSERT_TRUE(table.Insert(StringHashKey(names[number].c_str()), number));
    EXPECT_EQ(table.Capacity(), capacities[number]) << "after insert " << number + 1;
  }
  // 16 slots: still 16 at 6 entries, 8 once only 5 remain.
  ASSERT_TRUE(table.Remove(StringHashKey("NAME6")));
  // The shrink limit is 16 * 3 / 8 = 6 and the count must be below it, so 6 entries keep the 16
  // slots.
  EXPECT_EQ(table.Capacity(), 16);
  ASSERT_TRUE(table.Remove(StringHashKey("name5")));
  EXPECT_EQ(table.Capacity(), 8);
  // An 8-slot table never shrinks.
  for (int number = 0; number < 5; ++number) ASSERT_TRUE(table.Remove(StringHashKey(names[number].c_str())));
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Capacity(), 8);
  EXPECT_FALSE(table.Remove(StringHashKey("Name0")));

  EXPECT_FALSE(table.Resize(12)) << "not a power of two";
  EXPECT_FALSE(table.Resize(4)) << "below the minimum";
}

TEST(StringHashTable, KeyDifferingOnlyInCaseKeepsTheFirstValue) {
  StringHashTable<std::string> table;
  ASSERT_TRUE(table.Insert(StringHashKey("Interface\\Logo"), "first"));
  EXPECT_FALSE(table.Insert(StringHashKey("INTERFACE\\logo"), "second"));
  ASSERT_NE(table.Find(StringHashKey("interface\\LOGO")), nullptr);
  EXPECT_EQ(*table.Find(StringHashKey("interface\\LOGO")), "first");
  EXPECT_EQ(table.Count(), 1);
  // Hash 0 marks a free slot, so an entry stored under it could never be found.
  EXPECT_FALSE(table.Insert(StringHashKey(), "empty key"));
  EXPECT_EQ(table.Count(), 1);
}

TEST(ExactTextKey, MatchesExactlyAndOnlyStoredKeysOwnTheirText) {
  std::string name = "Interface\\Logo";
  const ExactTextKey lookup = ExactTextKey::Refer(name);
  EXPECT_EQ(lookup.Hash(), Hash::FNV1aHash(name.data(), name.size()) | 0x80000000u);
  EXPECT_EQ(lookup.Text().data(), name.data()) << "a lookup key copies nothing";
  EXPECT_FALSE(lookup.Matches(ExactTextKey::Refer("interface\\logo")));
  EXPECT_TRUE(ExactTextKey().IsEmpty());
  EXPECT_FALSE(ExactTextKey::Refer("").IsEmpty()) << "the empty text is a key";

  OpenAddressingTable<ExactTextKey, int> table;
  // Insert copies the key by assignment, which gives the table its own text.
  ASSERT_TRUE(table.Insert(lookup, 1));
  ASSERT_TRUE(table.Insert(ExactTextKey::Refer("interface\\logo"), 2)) << "names differing in case differ";
  const ExactTextKey copy(lookup);
  // The assignment may move the characters, so lookup must not be read from here on; the copy and
  // the stored key have their own bytes.
  name.assign("overwritten with a text too long for any short-string buffer");
  EXPECT_EQ(copy.Text(), "Interface\\Logo");
  ASSERT_NE(table.Find(ExactTextKey::Refer("Interface\\Logo")), nullptr);
  EXPECT_EQ(*table.Find(ExactTextKey::Refer("Interface\\Logo")), 1);
  EXPECT_EQ(*table.Find(ExactTextKey::Refer("interface\\logo")), 2);
}

// Names "<prefix><n>" whose hashes start probing at slot `home` of a 16-slot table.
std::vector<std::string> NamesAtHome(const std::string& prefix, std::uint32_t home, std::size_t count) {
  std::vector<std::string> names;
  for (int number = 0; names.size() < count; ++number) {
    std::string name = prefix + std::to_string(number);
    // 15 is the probe mask of 16 slots. home must be below 16, or no name fits and the loop never
    // ends.
    if ((StringHashKey(name.c_str()).Hash() & 15) == home) names.push_back(name);
  }
  return names;
}

TEST(StringHashTable, RemovingFromTheMiddleOfAClusterKeepsTheRestFindable) {
  // A cluster of five keys of one home slot interleaved with three of the next; from home 14 it wraps.
  for (std::uint32_t home : {3u, 14u}) {
    std::vector<std::string> all = NamesAtHome("Cluster", home, 5);
    std::vector<std::string> neighbours = NamesAtHome("Neighbour", (home + 1) & 15, 3);
    all.insert(all.end(), neighbours.begin(), neighbours.end());
    // A fresh table per removed key puts the hole at the start, inside and at the end of the run
    // in turn.
    for (const std::string& removed : all) {
      StringHashTable<int> table;
      // Sized up front, since growth would place the entries anew; 8 entries stay below the 12
      // that trigger it.
      ASSERT_TRUE(table.Resize(16));
      // With home 3 the five keys take slots 3 to 7 and the neighbours, starting at 4, take 8 to
      // 10. With home 14 the run is 14, 15, then 0 to 5.
      for (std::size_t index = 0; index < all.size(); ++index)
        ASSERT_TRUE(table.Insert(StringHashKey(all[index].c_str()), static_cast<int>(index)));
      // 7 of 16 left: no shrink, so the cluster itself must be repaired.
      ASSERT_TRUE(table.Remove(StringHashKey(removed.c_str())));
      ASSERT_EQ(table.Capacity(), 16);
      for (std::size_t index = 0; index < all.size(); ++index) {
        const int* value = table.Find(StringHashKey(all[index].c_str()));
        if (all[index] == removed) {
          EXPECT_EQ(value, nullptr);
        } else {
          ASSERT_NE(value, nullptr) << all[index] << " after removing " << removed;
          EXPECT_EQ(*value, static_cast<int>(index));
        }
      }
    }
  }
}

TEST(StringHashTable, NextEntryVisitsEveryUsedSlotOnceInSlotOrder) {
  StringHashTable<void*> table;
  std::vector<int> objects(40);
  // Forty entries grow the table from 8 to 64 slots, so entries are placed anew three times before
  // the walk.
  for (std::size_t index = 0; index < objects.size(); ++index)
    ASSERT_TRUE(table.Insert(StringHashKey(("Sound" + std::to_string(index)).c_str()), &objects[index]));
  std::set<void*> seen;
  std::int32_t position = 0;
  std::int32_t previousSlot = -1;
  void* value;
  while (table.NextEntry(&position, &value)) {
    EXPECT_GT(position - 1, previousSlot);
    previousSlot = position - 1;
    EXPECT_TRUE(seen.insert(value).second);
  }
  EXPECT_EQ(seen.size(), objects.size());
  // A failed call leaves the position after the last used slot, so asking again also fails.
  EXPECT_FALSE(table.NextEntry(&position, &value));
  table.Clear();  // the pointed-to objects are the caller's
  EXPECT_EQ(objects.size(), 40u);
}

}  // namespace
}  // namespace Kestrune::HashTable
