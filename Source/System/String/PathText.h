// Path text: functions that take paths apart and put them together as text, without touching the file
// system. Both '/' and '\' are separators. A null path counts as empty. Functions that write take the
// destination's size in bytes and always terminate. All functions are reentrant.
#pragma once

#include <cstddef>

namespace Kestrune::File {

constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// First / last separator within the first n bytes, or null.
const char* FindFirstSeparatorN(const char* path, std::size_t n);
const char* FindLastSeparatorN(const char* path, std::size_t n);

// The first separator in the path; '\' when it has none or is null.
char GetSeparator(const char* path);

// Makes the path end with `separator` (0: the path's own kind, as GetSeparator says): a final separator
// of the other kind is replaced, otherwise one is appended when it fits. True when the path ends with
// the separator afterwards; false (path unchanged) when size is below 2 or there is no room.
bool EnsureTrailingSeparator(char separator, char* path, std::size_t size);

// The text behind the last separator; "" for null.
const char* GetFileName(const char* path);
// The last '.' of the file-name part (skipDot: the character behind it); the end of the path when the
// file-name part has no dot; "" for null.
const char* FindExtension(const char* path, bool skipDot);
inline const char* FindExtensionDot(const char* path) { return FindExtension(path, false); }
inline const char* GetExtension(const char* path) { return FindExtension(path, true); }

// The folder part (through its last separator) and the file name, each copied bounded; either output
// may be null. A null path clears both. False when a part was cut to fit.
bool SplitPath(const char* path, char* directory, std::size_t directorySize, char* name, std::size_t nameSize);

// base, one separator when base is not empty, tail without its leading separators; then every separator
// after the first takes the first one's kind. A result that does not fit is never cut: out is left
// empty, the last error code is ErrorBufferTooSmall, and the result is false.
bool JoinPath(char* out, std::size_t size, const char* base, const char* tail);

// Bounded copies turning '/' into '\' (ToBackslashes) or '\' into '/' (ToSlashes); source and
// destination may be the same buffer. Return the destination.
char* ToBackslashes(const char* source, char* destination, std::size_t size);
char* ToSlashes(const char* source, char* destination, std::size_t size);
constexpr std::size_t SlashPathSize = 256;
inline char* CopyToSlashesN(char (&destination)[SlashPathSize], const char* path) {
  return ToSlashes(path, destination, SlashPathSize);
}
// Bounded copy in which every separator takes the kind of the first one. Returns the destination.
char* NormalizeSeparators(char* destination, const char* source, std::size_t size);

// True when the name holds one of * / : > < | ? or the double quote.
bool HasInvalidPathCharacters(const char* name);

}  // namespace Kestrune::File

namespace Kestrune::String {

// True when the pattern matches the whole text, ignoring case: '*' any run (also empty), '?' exactly
// one character, '\' makes the next pattern character literal (a final '\' is itself literal). Runs in
// time proportional to text length times pattern length at worst.
bool WildcardMatch(const char* text, const char* pattern);

}  // namespace Kestrune::String
