// Text helpers of the core: null-safe length, comparison and search over zero-terminated UTF-8 byte
// strings, and bounded copy and append that always terminate. A null string never crashes these
// functions: it counts as empty, or the function returns its "not found" or failure value.
// Case-insensitive means ASCII letters only, independent of the locale.
// All functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::String {

// Byte length; 0 for null.
std::size_t Length(const char* text);

// -1, 0 or 1 by unsigned bytes. The same reference (null included) gives 0; a null sorts first.
int Compare(const char* a, const char* b);
// True when both are non-null and equal.
bool Equals(const char* a, const char* b);
// As Compare and Equals, ignoring case; the N forms look at no more than the first n bytes.
int CompareNoCase(const char* a, const char* b);
int CompareNoCaseN(const char* a, const char* b, std::size_t n);
bool EqualsNoCase(const char* a, const char* b);
bool EqualsNoCaseN(const char* a, const char* b, std::size_t n);

// Lower-cases ASCII letters in place; null is ignored.
void ToLower(char* text);
// The ASCII case folding the functions above use.
constexpr char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Searches look at no more than the first n bytes and stop at the terminator; they return a reference
// into the searched text or null.
// First / last c; null for c = 0 or a null text.
const char* FindCharN(const char* text, char c, std::size_t n);
const char* FindLastCharN(const char* text, char c, std::size_t n);
// First occurrence of `pattern` lying wholly within those bytes (a null or empty pattern is found at
// the start).
const char* FindN(const char* text, const char* pattern, std::size_t n);
const char* FindNoCaseN(const char* text, const char* pattern, std::size_t n);

// Copies at most size - 1 bytes and terminates; returns the bytes copied. A null source gives an empty
// destination; size 0 or a null destination does nothing and returns 0.
std::size_t Copy(char* destination, const char* source, std::size_t size);
// Appends the source behind the text already in the destination, keeping the total below size bytes,
// and terminates; returns the resulting length. A destination without a terminator within size bytes
// gets nothing appended, is terminated at its last byte, and size is returned (as for a cut text).
std::size_t Append(char* destination, const char* source, std::size_t size);

// A heap copy of the text (length + 1 bytes) from the allocator stack, recorded with the caller's source
// location and the name "String::Duplicate"; null for a null text or when memory ran out (last error
// code Debug::ErrorNotEnoughMemory). Release it with Kestrune::Memory::FreeBlock.
char* Duplicate(const char* text, const char* file, int line);

}  // namespace Kestrune::String
