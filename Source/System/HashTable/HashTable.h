// The core's open-addressing hash tables, used instead of the standard maps wherever many named values
// are looked up. One scheme serves every instance: a power-of-two array of slots (at least 8), linear
// probing, a cached hash in every slot whose value 0 marks the slot empty, growth to twice the size at
// three quarters load, shrinking to half below three eighths, and removal that moves the rest of the
// probe cluster up so no lookup stops early.
//
// StringHashTable<Value> is keyed by text compared without regard to ASCII case (StringHashKey);
// PairHashTable<Value> by an integer with a caller-built hash (PairHashKey). Tables of case-sensitive
// names take ExactTextKey.
//
// Thread safety: none; a table REQUIRES external synchronisation or a single thread.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace Kestrune::HashTable {

// The key of text-keyed tables: the text with its terminating zero, kept inline when it fits in 64 bytes,
// and its cached hash: FNV1aHashUpper of the text with bit 31 set. Only an empty key has hash 0.
class StringHashKey {
 public:
  static constexpr std::int32_t InlineCapacity = 64;

  // An empty key: no text, hash 0, inline storage.
  StringHashKey();
  // Copies `text` with its terminator. A null text, or one whose storage cannot be allocated, leaves
  // the key empty.
  explicit StringHashKey(const char* text);
  StringHashKey(const StringHashKey& other);
  StringHashKey& operator=(const StringHashKey& other);
  StringHashKey(StringHashKey&& other) noexcept;
  StringHashKey& operator=(StringHashKey&& other) noexcept;
  ~StringHashKey();

  // Changes the text storage to `capacity` bytes, keeping the first min(old, new) bytes and a
  // terminator; up to InlineCapacity bytes are inline, more a heap block (reallocated only when the
  // capacity changes). The hash is not touched. False (key unchanged) for a negative capacity or when
  // memory ran out.
  bool Resize(std::int32_t capacity);
  // Back to the empty key, freeing a heap block.
  void Clear();

  const char* Text() const { return text_; }
  std::int32_t Capacity() const { return capacity_; }
  bool IsInline() const { return text_ == inlineText_; }
  std::uint32_t Hash() const { return hash_; }
  bool IsEmpty() const { return hash_ == 0; }
  // Same hash and same text ignoring ASCII case.
  bool Matches(const StringHashKey& other) const;

 private:
  // Takes `text` (`capacity` bytes with the terminator) into this empty key.
  bool Assign(const char* text, std::int32_t capacity, std::uint32_t hash);

  std::int32_t capacity_;  // bytes of text storage: the text's length plus one once built
  char* text_;             // inlineText_ or a heap block of capacity_ bytes
  char inlineText_[InlineCapacity];
  std::uint32_t hash_;
};

// The key of text compared exactly, byte by byte: the text and its cached hash, FNV1aHash of the bytes
// with bit 31 set. A stored key owns a copy of its text; a lookup key made by Refer only refers to the
// caller's text, so looking a name up copies nothing. Copying any key makes an owning key.
class ExactTextKey {
 public:
  // An empty key: no text, hash 0.
  ExactTextKey() = default;
  // A key referring to `text`, which must outlive it.
  static ExactTextKey Refer(std::string_view text);
  ExactTextKey(const ExactTextKey& other);
  ExactTextKey& operator=(const ExactTextKey& other);
  ExactTextKey(ExactTextKey&&) noexcept = default;
  ExactTextKey& operator=(ExactTextKey&&) noexcept = default;

  std::string_view Text() const { return referring_ ? referred_ : std::string_view(owned_); }
  std::uint32_t Hash() const { return hash_; }
  bool IsEmpty() const { return hash_ == 0; }
  bool Matches(const ExactTextKey& other) const { return hash_ == other.hash_ && Text() == other.Text(); }
  void Clear() { *this = ExactTextKey(); }

 private:
  std::string owned_;
  std::string_view referred_;
  bool referring_ = false;
  std::uint32_t hash_ = 0;
};

// The key of integer-keyed tables: a hash with bit 31 set (0 marks an empty slot) and the integer.
struct PairHashKey {
  std::uint32_t hash = 0;
  std::int32_t integer = 0;

  // The usual key of an integer: FNV1aHash of its four bytes (little-endian) with bit 31 set.
  static PairHashKey FromInteger(std::int32_t integer);

  std::uint32_t Hash() const { return hash; }
  bool IsEmpty() const { return hash == 0; }
  bool Matches(const PairHashKey& other) const { return hash == other.hash && integer == other.integer; }
  void Clear() { *this = PairHashKey(); }
};

// Sets the last error code and pushes an error record for a table that could not get memory; false.
bool ReportTableOutOfMemory();

// The table itself, over a key type with Hash() (0 = empty), IsEmpty(), Matches() and Clear(), and a
// default-constructible value type.
template <typename Key, typename Value>
class OpenAddressingTable {
 public:
  struct Slot {
    Key key;
    Value value;
  };
  static constexpr std::int32_t MinimumCapacity = 8;

  OpenAddressingTable() = default;
  ~OpenAddressingTable() { Clear(); }
  OpenAddressingTable(const OpenAddressingTable&) = delete;
  OpenAddressingTable& operator=(const OpenAddressingTable&) = delete;

  std::int32_t Count() const { return count_; }
  std::int32_t Capacity() const { return capacity_; }

  // True when the key is present, with its slot in `*index`; otherwise false with the empty slot where
  // it would go (nothing stored when the table has no slots).
  bool FindSlot(const Key& key, std::int32_t* index) const { return Probe(slots_, capacity_, key, index); }
  // The value stored under `key`, or null.
  Value* Find(const Key& key) {
    std::int32_t index = 0;
    return FindSlot(key, &index) ? &slots_[index].value : nullptr;
  }
  // The slot at an index FindSlot or NextEntry gave. REQUIRES: 0 <= index < Capacity().
  const Slot& SlotAt(std::int32_t index) const { return slots_[index]; }

  // Inserts a copy of key and value when the key is absent (true). False with no change when it is
  // present or empty (a key whose text could not be stored), and when growing ran out of memory.
  bool Insert(const Key& key, const Value& value) {
    if (key.IsEmpty()) return false;
    if (count_ >= Fraction(3, 4) && !Grow()) return false;
    std::int32_t index = 0;
    if (FindSlot(key, &index)) return false;
    slots_[index].key = key;
    slots_[index].value = value;
    ++count_;
    return true;
  }

  // Removes the entry of `key`, moving its value to `*value` (when not null); false when absent.
  bool RemoveEntry(const Key& key, Value* value) {
    std::int32_t index = 0;
    if (!FindSlot(key, &index)) return false;
    if (value != nullptr) *value = std::move(slots_[index].value);
    EmptySlot(index);
    --count_;
    if (ShrinkIfSparse()) return true;  // every entry was placed anew
    // An entry of the cluster after the hole whose lookup now stops at the hole moves into it.
    std::int32_t mask = capacity_ - 1;
    for (std::int32_t next = (index + 1) & mask; !slots_[next].key.IsEmpty(); next = (next + 1) & mask) {
      std::int32_t hole = 0;
      if (FindSlot(slots_[next].key, &hole)) continue;
      slots_[hole] = std::move(slots_[next]);
      EmptySlot(next);
    }
    return true;
  }
  bool Remove(const Key& key) { return RemoveEntry(key, nullptr); }

  // Iterates in slot order: from slot `*position` on, finds the next used slot, copies its value out,
  // sets `*position` after it (the slot is *position - 1) and returns true; false when none follows.
  bool NextEntry(std::int32_t* position, Value* value) const {
    for (std::int32_t index = *position < 0 ? 0 : *position; index < capacity_; ++index) {
      if (slots_[index].key.IsEmpty()) continue;
      *value = slots_[index].value;
      *position = index + 1;
      return true;
    }
    return false;
  }

  // Places every entry into a new array of `capacity` slots, in old slot order. False (table unchanged)
  // unless the capacity is a power of two of at least MinimumCapacity above the count, or when memory ran out.
  bool Resize(std::int32_t capacity) {
    if (capacity < MinimumCapacity || (capacity & (capacity - 1)) != 0 || capacity <= count_) return false;
    Slot* resized = new (std::nothrow) Slot[capacity];
    if (resized == nullptr) return ReportTableOutOfMemory();
    for (std::int32_t index = 0; index < capacity_; ++index) {
      if (slots_[index].key.IsEmpty()) continue;
      std::int32_t target = 0;
      Probe(resized, capacity, slots_[index].key, &target);
      resized[target] = std::move(slots_[index]);
    }
    delete[] slots_;
    slots_ = resized;
    capacity_ = capacity;
    return true;
  }

  // Halves the table (not below MinimumCapacity) when fewer than three eighths of its slots are used;
  // true when it did.
  bool ShrinkIfSparse() {
    if (count_ >= Fraction(3, 8) || capacity_ <= MinimumCapacity) return false;
    return Resize(capacity_ / 2 < MinimumCapacity ? MinimumCapacity : capacity_ / 2);
  }

  // Destroys every entry and frees the slots. Pointed-to objects of pointer values are not touched.
  void Clear() {
    delete[] slots_;
    slots_ = nullptr;
    count_ = 0;
    capacity_ = 0;
  }

 private:
  // capacity * numerator / denominator in integer arithmetic.
  std::int64_t Fraction(std::int64_t numerator, std::int64_t denominator) const {
    return capacity_ * numerator / denominator;
  }

  bool Grow() {
    if (capacity_ == 0) return Resize(MinimumCapacity);
    if (capacity_ > std::numeric_limits<std::int32_t>::max() / 2) return ReportTableOutOfMemory();
    return Resize(capacity_ * 2);
  }

  static bool Probe(const Slot* slots, std::int32_t capacity, const Key& key, std::int32_t* index) {
    if (capacity == 0 || key.IsEmpty()) return false;
    std::int32_t mask = capacity - 1;
    for (std::int32_t probe = static_cast<std::int32_t>(key.Hash() & static_cast<std::uint32_t>(mask));;
         probe = (probe + 1) & mask) {
      *index = probe;
      if (slots[probe].key.IsEmpty()) return false;
      if (slots[probe].key.Matches(key)) return true;
    }
  }

  void EmptySlot(std::int32_t index) {
    slots_[index].key.Clear();
    slots_[index].value = Value();
  }

  Slot* slots_ = nullptr;
  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
};

template <typename Value>
using StringHashTable = OpenAddressingTable<StringHashKey, Value>;

template <typename Value = std::uint32_t>
using PairHashTable = OpenAddressingTable<PairHashKey, Value>;

}  // namespace Kestrune::HashTable
