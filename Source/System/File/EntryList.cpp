/*
 * Packs directory entries into one growing text block and notes where each begins in a second
 * array. Offsets are kept instead of pointers, so the text may move when it grows, and sorting
 * reorders the offsets without moving any text.
 */
#include "Source/System/File/EntryList.h"

#include <algorithm>
#include <cstring>

#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/String.h"

namespace Kestrune::File {
namespace {

constexpr char ThisUnit[] = "EntryList";

// Grows *block to hold at least `needed` items, doubling.
template <typename Item>
bool Reserve(Item** block, std::size_t* capacity, std::size_t needed) {
  if (needed <= *capacity) return true;
  std::size_t grown = *capacity == 0 ? 64 : *capacity;
  while (grown < needed) grown *= 2;
  void* memory = Memory::Reallocate(*block, grown * sizeof(Item), 0, ThisUnit, __LINE__, "EntryList");
  if (memory == nullptr) return false;
  *block = static_cast<Item*>(memory);
  *capacity = grown;
  return true;
}

}  // namespace

EntryList::~EntryList() {
  Memory::Free(text_, 0, ThisUnit, __LINE__, "EntryList");
  Memory::Free(offsets_, 0, ThisUnit, __LINE__, "EntryList");
}

bool EntryList::Add(const char* name, bool isDirectory) {
  // The two extra bytes are the flag and the terminator: "ab" takes 4 bytes.
  std::size_t bytes = std::strlen(name) + 2;
  // The counters change after both blocks have room, so a failed growth leaves the entries as they
  // were.
  if (!Reserve(&text_, &textCapacity_, textUsed_ + bytes) || !Reserve(&offsets_, &offsetCapacity_, count_ + 1))
    return false;
  text_[textUsed_] = isDirectory ? 1 : 0;
  std::memcpy(text_ + textUsed_ + 1, name, bytes - 1);
  offsets_[count_++] = textUsed_;
  textUsed_ += bytes;
  return true;
}

void EntryList::SortByName() {
  const char* names = text_;
  std::sort(offsets_, offsets_ + count_, [names](std::size_t a, std::size_t b) {
    int order = String::CompareNoCase(names + a + 1, names + b + 1);
    // Names that differ in case alone, such as "A" and "a", still get a fixed order.
    return order != 0 ? order < 0 : std::strcmp(names + a + 1, names + b + 1) < 0;
  });
}

}  // namespace Kestrune::File
