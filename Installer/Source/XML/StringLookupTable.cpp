/*
 * Maps names to integers through a hash table whose lookup keys borrow the caller's text, while
 * copied keys own theirs.
 */
#include "Installer/Source/XML/StringLookupTable.h"

#include "System/Hash/FNV1a.h"

ExactName ExactName::Refer(std::string_view text) {
  ExactName key;
  key.referred_ = text;
  key.referring_ = true;
  key.hash_ = Kestrune::Hash::FNV1aHash(text.data(), text.size()) | 0x80000000u;
  return key;
}

// Text() yields borrowed or owned bytes alike, and referring_ keeps its default of false, so the
// copy can outlive the text the source refers to.
ExactName::ExactName(const ExactName& other) : owned_(other.Text()), hash_(other.hash_) {}

ExactName& ExactName::operator=(const ExactName& other) {
  if (this != &other) {
    owned_.assign(other.Text());
    referred_ = {};
    referring_ = false;
    hash_ = other.hash_;
  }
  return *this;
}

StringLookupTable::StringLookupTable(std::initializer_list<Pair> pairs) {
  for (const Pair& pair : pairs) Add(pair.name, pair.value);
}

bool StringLookupTable::Find(std::string_view name, std::int32_t* value) const {
  std::int32_t index = 0;
  if (!table_.FindSlot(ExactName::Refer(name), &index)) return false;
  *value = table_.SlotAt(index).value;
  return true;
}

bool StringLookupTable::Add(std::string_view name, std::int32_t value) {
  const ExactName key = ExactName::Refer(name);
  std::int32_t index = 0;
  // Insert runs only when the lookup misses, so a duplicate returns true with its stored value
  // untouched.
  return table_.FindSlot(key, &index) || table_.Insert(key, value);
}
