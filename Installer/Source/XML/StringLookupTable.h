// StringLookupTable: a table from names to 32-bit integers, the installer's way of turning the words
// of its XML files (element names, enumerated attribute values, box levels, locales) into numbers.
// Names match exactly, byte by byte (case-sensitive). ExactName, the table's key, also serves other
// case-sensitive name sets (the condition sets).
// Thread safety: none; a table that several threads read is built once (a function-local static) and
// only read afterwards.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "System/HashTable/HashTable.h"

// A key of the core hash tables compared exactly: 32-bit FNV-1a over the bytes as they are, with bit 31
// set (the core tables take hash 0 for an empty slot). A stored key owns a copy of its text; a lookup
// key made by Refer only refers to the caller's text, so looking a name up copies nothing. Copying any
// key makes an owning key.
class ExactName {
 public:
  ExactName() = default;
  // A key referring to `text`, which must outlive it.
  static ExactName Refer(std::string_view text);
  ExactName(const ExactName& other);
  ExactName& operator=(const ExactName& other);
  ExactName(ExactName&&) noexcept = default;
  ExactName& operator=(ExactName&&) noexcept = default;

  std::string_view Text() const { return referring_ ? referred_ : std::string_view(owned_); }
  std::uint32_t Hash() const { return hash_; }
  bool IsEmpty() const { return hash_ == 0; }
  bool Matches(const ExactName& other) const { return hash_ == other.hash_ && Text() == other.Text(); }
  void Clear() { *this = ExactName(); }

 private:
  std::string owned_;
  std::string_view referred_;
  bool referring_ = false;
  std::uint32_t hash_ = 0;
};

class StringLookupTable {
 public:
  struct Pair {
    const char* name;
    std::int32_t value;
  };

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
  Kestrune::HashTable::OpenAddressingTable<ExactName, std::int32_t> table_;
};
