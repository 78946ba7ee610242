// StringLookupTable: a table from names to 32-bit integers, the installer's way of turning the words
// of its XML files (element names, enumerated attribute values, box levels, locales) into numbers.
// Names match exactly, byte by byte (case-sensitive).
// Thread safety: none; a table that several threads read is built once (a function-local static) and
// only read afterwards.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "Source/System/HashTable/HashTable.h"

namespace Kestrune::Installer {

class StringLookupTable {
 public:
  struct Pair {
    const char* name;
    std::int32_t value;
  };
  using value_type = Pair;  // what its list is made of, as a container's

  StringLookupTable() = default;
  // A table of the pairs, in order (a name given twice keeps its first value). Names are copied.
  StringLookupTable(std::initializer_list<Pair> pairs);
  StringLookupTable(const StringLookupTable&) = delete;
  StringLookupTable& operator=(const StringLookupTable&) = delete;

  // True, with the value in *value, when the exact name is present.
  bool Find(std::string_view name, std::int32_t* value) const;
  // Inserts the name; when it is already present the first value stays. False, with an error record,
  // only when memory ran out.
  bool Add(std::string_view name, std::int32_t value);
  std::int32_t Count() const { return table_.Count(); }

 private:
  Kestrune::HashTable::OpenAddressingTable<Kestrune::HashTable::ExactTextKey, std::int32_t> table_;
};

}  // namespace Kestrune::Installer
