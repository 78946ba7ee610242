// AttributeParser: the dispatch table behind every attribute list the installer reads. A table maps
// each attribute name to a handler that converts the value and stores it into a target object (an
// operation, the state of an if element ...). Tables are built once, on first use, as function-local
// statics, and only read afterwards; reading is safe on any thread.
//
// A table holds at most MaxEntries names; a longer list is cut there, and the names past it are then
// unrecognized like any other. Names match exactly (case-sensitive); a name listed twice keeps the
// handler of its first entry. Parsers that mix in parts of their own (the if/else and dataset blocks)
// build a table over the owning parser whose handlers forward to the part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"

namespace Kestrune::Installer {

namespace AttributeEntryStorage {
// The handler array of a table comes from the allocator stack under the table's own source unit: a
// block reserved for the largest table, then shrunk to what was filled.
void* Reserve(std::size_t bytes);
// The block resized to `bytes`; the old block when it cannot be resized; null (block freed) for 0.
void* Shrink(void* block, std::size_t bytes);
void Release(void* block);
// The error status of a name no table entry has.
InstallerStatus Unrecognized(const char* name);
}  // namespace AttributeEntryStorage

template <typename Target>
class AttributeParser {
 public:
  // Converts and stores one value; the status says whether the value was acceptable.
  using Handler = InstallerStatus (*)(Target& target, const char* value);
  struct Entry {
    const char* name;
    Handler handler;
  };
  using value_type = Entry;  // what its list is made of, as a container's
  static constexpr std::size_t MaxEntries = 1024;

  // Entry i (from 0) gets index i; the list is read up to MaxEntries entries.
  explicit AttributeParser(std::span<const Entry> entries) {
    const std::size_t count = entries.size() < MaxEntries ? entries.size() : MaxEntries;
    handlers_ = static_cast<Handler*>(AttributeEntryStorage::Reserve(MaxEntries * sizeof(Handler)));
    if (handlers_ == nullptr) return;  // every name is then unrecognized
    for (std::size_t index = 0; index < count; ++index) {
      handlers_[index] = entries[index].handler;
      indices_.Add(entries[index].name, static_cast<std::int32_t>(index));
    }
    handlers_ = static_cast<Handler*>(AttributeEntryStorage::Shrink(handlers_, count * sizeof(Handler)));
  }
  AttributeParser(std::initializer_list<Entry> entries)
      : AttributeParser(std::span<const Entry>(entries.begin(), entries.size())) {}
  ~AttributeParser() { AttributeEntryStorage::Release(handlers_); }
  AttributeParser(const AttributeParser&) = delete;
  AttributeParser& operator=(const AttributeParser&) = delete;

  // The handler's status for a known name; for any other name the error (level 3, code 109)
  // "Unrecognized attribute \"name\". (AttributeParser::Parse)".
  InstallerStatus Parse(const char* name, Target& target, const char* value) const {
    std::int32_t index = 0;
    if (handlers_ == nullptr || !indices_.Find(name, &index)) return AttributeEntryStorage::Unrecognized(name);
    return handlers_[index](target, value);
  }

  // Parses every (name, value) pair of expat's null-terminated attribute array in document order, so a
  // later attribute overrides an earlier one. An error does not stop the list: every attribute is
  // applied, and the worst status (the last of its level) is returned.
  InstallerStatus ParseAttributes(Target& target, const char* const* attributes) const {
    InstallerStatus worst;
    for (; attributes[0] != nullptr; attributes += 2) worst.MergeWorse(Parse(attributes[0], target, attributes[1]));
    return worst;
  }

 private:
  StringLookupTable indices_;
  Handler* handlers_ = nullptr;
};

}  // namespace Kestrune::Installer
