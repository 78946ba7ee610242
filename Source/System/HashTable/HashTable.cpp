/*
 * Builds and stores the keys that the hash table template probes with. Making a key from text or
 * an integer caches a hash with the top bit set, which leaves 0 free to mark an empty key and so
 * an empty slot. Case-insensitive text lives in the key's inline buffer or in one heap block, and
 * Resize switches between the two. Exact text is either owned or only referred to, and copying
 * turns a reference into ownership.
 */
#include "Source/System/HashTable/HashTable.h"

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/FNV1a.h"

#include <cstring>
#include <limits>

namespace Kestrune::HashTable {
namespace {

// Table capacities reach at most 2^30, so the slot mask covers bits 0 to 29 and this bit never
// shifts a key's home slot.
constexpr std::uint32_t UsedBit = 0x80000000u;

char AsciiUpper(char character) { return character >= 'a' && character <= 'z' ? character - ('a' - 'A') : character; }

bool EqualIgnoringCase(const char* first, const char* second) {
  // When one text is shorter, its terminator differs from the other's character, so the loop
  // returns before reading past either end.
  for (;; ++first, ++second) {
    if (AsciiUpper(*first) != AsciiUpper(*second)) return false;
    if (*first == '\0') return true;
  }
}

}  // namespace

bool ReportTableOutOfMemory() {
  return Debug::Fail(Debug::ErrorNotEnoughMemory, Debug::FacilityGeneral, "HashTable Resize - out of memory");
}

StringHashKey::StringHashKey() : capacity_(InlineCapacity), text_(inlineText_), inlineText_{}, hash_(0) {}

StringHashKey::StringHashKey(const char* text) : StringHashKey() {
  if (text == nullptr) return;
  std::size_t length = std::strlen(text);
  // The stored size is length + 1 and must still fit a signed 32-bit capacity.
  if (length >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    ReportTableOutOfMemory();
    return;
  }
  Assign(text, static_cast<std::int32_t>(length + 1), Hash::FNV1aHashUpper(length, text) | UsedBit);
}

StringHashKey::StringHashKey(const StringHashKey& other) : StringHashKey() {
  if (!other.IsEmpty()) Assign(other.text_, other.capacity_, other.hash_);
}

StringHashKey& StringHashKey::operator=(const StringHashKey& other) {
  if (this == &other) return *this;
  if (other.IsEmpty()) {
    Clear();
  } else if (Resize(other.capacity_)) {
    std::memcpy(text_, other.text_, other.capacity_);
    hash_ = other.hash_;
  }
  return *this;
}

// Delegating first gives text_ a valid value, because the move assignment starts with Clear, which
// reads it.
StringHashKey::StringHashKey(StringHashKey&& other) noexcept : StringHashKey() { *this = std::move(other); }

StringHashKey& StringHashKey::operator=(StringHashKey&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  if (other.IsInline()) {
    std::memcpy(inlineText_, other.inlineText_, InlineCapacity);
  } else {
    text_ = other.text_;
    // Points the source back at its own buffer so the Clear below does not delete the block now
    // held here.
    other.text_ = other.inlineText_;
  }
  capacity_ = other.capacity_;
  hash_ = other.hash_;
  other.Clear();
  return *this;
}

StringHashKey::~StringHashKey() { Clear(); }

bool StringHashKey::Assign(const char* text, std::int32_t capacity, std::uint32_t hash) {
  if (!Resize(capacity)) return false;
  std::memcpy(text_, text, capacity);
  hash_ = hash;
  return true;
}

bool StringHashKey::Resize(std::int32_t capacity) {
  if (capacity < 0) return false;
  if (capacity == capacity_) return true;
  std::int32_t kept = capacity < capacity_ ? capacity : capacity_;
  if (capacity <= InlineCapacity) {
    if (!IsInline()) {
      // Copy before the delete: the kept bytes are still in the heap block.
      std::memcpy(inlineText_, text_, kept);
      delete[] text_;
      text_ = inlineText_;
    }
  } else {
    char* block = new (std::nothrow) char[capacity];
    if (block == nullptr) return ReportTableOutOfMemory();
    std::memcpy(block, text_, kept);
    if (!IsInline()) delete[] text_;
    text_ = block;
  }
  capacity_ = capacity;
  // Whatever was cut, the text stays terminated.
  text_[capacity > 0 ? capacity - 1 : 0] = '\0';
  return true;
}

void StringHashKey::Clear() {
  if (!IsInline()) delete[] text_;
  text_ = inlineText_;
  inlineText_[0] = '\0';
  capacity_ = InlineCapacity;
  hash_ = 0;
}

bool StringHashKey::Matches(const StringHashKey& other) const {
  return hash_ == other.hash_ && EqualIgnoringCase(text_, other.text_);
}

ExactTextKey ExactTextKey::Refer(std::string_view text) {
  ExactTextKey key;
  key.referred_ = text;
  key.referring_ = true;
  key.hash_ = Hash::FNV1aHash(text.data(), text.size()) | UsedBit;
  return key;
}

// referring_ keeps its default of false, so Text reads the copy even when other only referred to
// its text.
ExactTextKey::ExactTextKey(const ExactTextKey& other) : owned_(other.Text()), hash_(other.hash_) {}

ExactTextKey& ExactTextKey::operator=(const ExactTextKey& other) {
  if (this != &other) {
    owned_.assign(other.Text());
    referred_ = {};
    referring_ = false;
    hash_ = other.hash_;
  }
  return *this;
}

PairHashKey PairHashKey::FromInteger(std::int32_t integer) {
  // Unsigned shifts fix the byte order on every host; -1 gives four bytes of 0xFF.
  auto value = static_cast<std::uint32_t>(integer);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return PairHashKey{Hash::FNV1aHash(bytes, sizeof bytes) | UsedBit, integer};
}

}  // namespace Kestrune::HashTable
