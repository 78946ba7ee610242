// A growable list of directory entries (name and is-directory flag) in allocator-stack memory, for the
// walks that must see a whole folder before reporting it. Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::File {

class EntryList {
 public:
  EntryList() = default;
  ~EntryList();
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;

  // False when memory ran out (the list is then unchanged).
  bool Add(const char* name, bool isDirectory);
  // Orders the entries by name ignoring ASCII case, then byte by byte.
  void SortByName();

  std::size_t Count() const { return count_; }
  const char* Name(std::size_t index) const { return text_ + offsets_[index] + 1; }
  bool IsDirectory(std::size_t index) const { return text_[offsets_[index]] != 0; }

 private:
  // Each entry is one flag byte followed by its zero-terminated name.
  char* text_ = nullptr;
  std::size_t textUsed_ = 0;
  std::size_t textCapacity_ = 0;
  std::size_t* offsets_ = nullptr;
  std::size_t count_ = 0;
  std::size_t offsetCapacity_ = 0;
};

}  // namespace Kestrune::File
