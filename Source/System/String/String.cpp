/*
 * Implements the text primitives on a few bounded helpers. All comparisons run through one routine
 * that takes a byte limit and a case flag, and both substring searches reuse it at each candidate
 * position. Copying measures the source only as far as the destination can take it, and appending
 * is a copy into the space that is left. Null arguments are settled before any byte is read,
 * either by an early return or by substituting an empty text.
 */
#include "Source/System/String/String.h"

#include <cstring>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Memory/StackedAllocator.h"

namespace Kestrune::String {
namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

int Sign(int difference) { return (difference > 0) - (difference < 0); }

// Compares at most n bytes, folding case when asked.
int CompareBounded(const char* a, const char* b, std::size_t n, bool ignoreCase) {
  // Also covers two nulls, so that in the lines below exactly one side can be null.
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (std::size_t i = 0; i < n; ++i) {
    char ca = ignoreCase ? FoldCase(a[i]) : a[i];
    char cb = ignoreCase ? FoldCase(b[i]) : b[i];
    // Bytes count as unsigned, so 0xE9 sorts after 'a' even where char is signed. Folding goes to
    // lower case, which puts "[" (91) before "A" (folded to 97) when case is ignored.
    if (ca != cb) return Sign(static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb));
    if (ca == '\0') return 0;
  }
  return 0;
}

constexpr std::size_t Unbounded = static_cast<std::size_t>(-1);

// The bound is tested before the byte is read, so text without a terminator within n bytes is not
// read past them. The text must not be null.
std::size_t LengthN(const char* text, std::size_t n) {
  std::size_t length = 0;
  while (length < n && text[length] != '\0') ++length;
  return length;
}

const char* FindBounded(const char* text, const char* pattern, std::size_t n, bool ignoreCase) {
  if (text == nullptr) return nullptr;
  std::size_t textLength = LengthN(text, n);
  std::size_t patternLength = Length(pattern);
  if (patternLength > textLength) return nullptr;
  // The whole pattern must end within the bound: "World" in the first 10 bytes of "Hello World"
  // tries starts 0 to 5 and misses the match at 6, which would need 11 bytes.
  for (std::size_t start = 0; start + patternLength <= textLength; ++start) {
    // A null pattern has to become an empty one here, because the comparison would otherwise rank
    // null below the text and never report a match.
    if (CompareBounded(text + start, OrEmpty(pattern), patternLength, ignoreCase) == 0) return text + start;
  }
  return nullptr;
}

}  // namespace

std::size_t Length(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

int Compare(const char* a, const char* b) { return CompareBounded(a, b, Unbounded, false); }

bool Equals(const char* a, const char* b) { return a != nullptr && b != nullptr && Compare(a, b) == 0; }

int CompareNoCase(const char* a, const char* b) { return CompareBounded(a, b, Unbounded, true); }

int CompareNoCaseN(const char* a, const char* b, std::size_t n) { return CompareBounded(a, b, n, true); }

bool EqualsNoCase(const char* a, const char* b) { return a != nullptr && b != nullptr && CompareNoCase(a, b) == 0; }

bool EqualsNoCaseN(const char* a, const char* b, std::size_t n) {
  return a != nullptr && b != nullptr && CompareNoCaseN(a, b, n) == 0;
}

void ToLower(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) *text = FoldCase(*text);
}

const char* FindCharN(const char* text, char c, std::size_t n) {
  if (text == nullptr || c == '\0') return nullptr;
  for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] == c) return text + i;
  }
  return nullptr;
}

const char* FindLastCharN(const char* text, char c, std::size_t n) {
  if (text == nullptr || c == '\0') return nullptr;
  const char* found = nullptr;
  for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] == c) found = text + i;
  }
  return found;
}

const char* FindN(const char* text, const char* pattern, std::size_t n) { return FindBounded(text, pattern, n, false); }

const char* FindNoCaseN(const char* text, const char* pattern, std::size_t n) {
  return FindBounded(text, pattern, n, true);
}

std::size_t Copy(char* destination, const char* source, std::size_t size) {
  if (destination == nullptr || size == 0) return 0;
  // Relies on the check above: with size 0 the subtraction would wrap to a huge bound.
  std::size_t length = LengthN(OrEmpty(source), size - 1);
  // memmove allows source and destination to overlap.
  std::memmove(destination, OrEmpty(source), length);
  destination[length] = '\0';
  return length;
}

std::size_t Append(char* destination, const char* source, std::size_t size) {
  if (destination == nullptr || size == 0) return 0;
  std::size_t existing = LengthN(destination, size);
  // No terminator was found within the buffer, so its last byte is given up for one.
  if (existing == size) {
    destination[size - 1] = '\0';
    return size;
  }
  // With "abc" in 5 bytes, appending "def" leaves 2 for the copy: 'd' and the terminator, for a
  // result of 4.
  return existing + Copy(destination + existing, source, size - existing);
}

char* Duplicate(const char* text, const char* file, int line) {
  if (text == nullptr) return nullptr;
  std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(Memory::Allocate(size, 0, file, line, "String::Duplicate"));
  if (copy == nullptr) {
    Debug::SetLastErrorCode(Debug::ErrorNotEnoughMemory);
    return nullptr;
  }
  std::memcpy(copy, text, size);
  return copy;
}

}  // namespace Kestrune::String
