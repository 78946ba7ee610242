/*
 * Wraps the hash table so that a name's first value wins, both in the constructor's list and in
 * later calls to Add.
 */
#include "Installer/Source/Foundation/XML/StringLookupTable.h"

namespace Kestrune::Installer {

using Kestrune::HashTable::ExactTextKey;

StringLookupTable::StringLookupTable(std::initializer_list<Pair> pairs) {
  for (const Pair& pair : pairs) Add(pair.name, pair.value);
}

bool StringLookupTable::Find(std::string_view name, std::int32_t* value) const {
  std::int32_t index = 0;
  // On a miss *value is left untouched.
  if (!table_.FindSlot(ExactTextKey::Refer(name), &index)) return false;
  *value = table_.SlotAt(index).value;
  return true;
}

bool StringLookupTable::Add(std::string_view name, std::int32_t value) {
  const ExactTextKey key = ExactTextKey::Refer(name);
  std::int32_t index = 0;
  // Looking first keeps the stored value; the caller's text is only referred to until Insert,
  // which makes the copy.
  return table_.FindSlot(key, &index) || table_.Insert(key, value);
}

}  // namespace Kestrune::Installer
