/*
 * Path helpers that accept both slash styles, followed by a wildcard matcher. The first separator
 * in a path decides its style, through GetSeparator, and EnsureTrailingSeparator and
 * NormalizeSeparators can follow it; the last separator divides directory from name for
 * GetFileName, FindExtension and SplitPath. JoinPath builds on the length check, the trailing
 * separator and the normalizing step in that order. The functions share no state, and the finders
 * return pointers into the caller's text rather than copies.
 */
#include "Source/System/String/PathText.h"

#include <cstring>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/String.h"

namespace Kestrune::File {
namespace {

// The largest size_t, so a scan with this limit ends only at the terminator.
constexpr std::size_t Unbounded = static_cast<std::size_t>(-1);

char OtherSeparator(char separator) { return separator == '/' ? '\\' : '/'; }

// Bounded copy that replaces `from` by `to`; in place is fine since it runs forwards.
char* CopyReplacing(const char* source, char* destination, std::size_t size, char from, char to) {
  if (destination == nullptr || size == 0) return destination;
  String::Copy(destination, source, size);
  // Relies on the copy having terminated the text, which is why a size of 0 returns before it.
  for (char* c = destination; *c != '\0'; ++c) {
    if (*c == from) *c = to;
  }
  return destination;
}

}  // namespace

const char* FindFirstSeparatorN(const char* path, std::size_t n) {
  if (path == nullptr) return nullptr;
  // The limit is tested before the character is read, so a text without a terminator can be
  // scanned as long as n stays within it.
  for (std::size_t i = 0; i < n && path[i] != '\0'; ++i) {
    if (IsSeparator(path[i])) return path + i;
  }
  return nullptr;
}

const char* FindLastSeparatorN(const char* path, std::size_t n) {
  if (path == nullptr) return nullptr;
  const char* found = nullptr;
  for (std::size_t i = 0; i < n && path[i] != '\0'; ++i) {
    if (IsSeparator(path[i])) found = path + i;
  }
  return found;
}

char GetSeparator(const char* path) {
  const char* first = FindFirstSeparatorN(path, Unbounded);
  // A null path or one without a separator counts as backslash style.
  return first != nullptr ? *first : '\\';
}

// A separator of 0 means the path's own style. The size is that of the whole buffer, and the path
// must be terminated within it. An empty path becomes a lone separator.
bool EnsureTrailingSeparator(char separator, char* path, std::size_t size) {
  if (path == nullptr || size < 2) return false;
  const void* terminator = std::memchr(path, '\0', size);
  if (terminator == nullptr) return false;
  std::size_t length = static_cast<std::size_t>(static_cast<const char*>(terminator) - path);
  if (separator == '\0') separator = GetSeparator(path);
  if (length > 0 && path[length - 1] == separator) return true;
  // A trailing separator of the other style is replaced, not followed by a second one: "dir/" with
  // '\\' becomes "dir\\".
  if (length > 0 && path[length - 1] == OtherSeparator(separator)) {
    path[length - 1] = separator;
    return true;
  }
  // The separator and the terminator need two bytes, so a length of 3 needs a size of 5. The size
  // < 2 test above keeps this subtraction from wrapping.
  if (length > size - 2) return false;
  path[length] = separator;
  path[length + 1] = '\0';
  return true;
}

// A path that ends in a separator gives the empty text at its end.
const char* GetFileName(const char* path) {
  if (path == nullptr) return "";
  const char* last = FindLastSeparatorN(path, Unbounded);
  return last != nullptr ? last + 1 : path;
}

const char* FindExtension(const char* path, bool skipDot) {
  if (path == nullptr) return "";
  // Searching only the name keeps a dot in a directory from counting: "a.b/c" has no extension.
  const char* name = GetFileName(path);
  const char* dot = String::FindLastCharN(name, '.', Unbounded);
  if (dot == nullptr) return name + std::strlen(name);
  return skipDot ? dot + 1 : dot;
}

// The directory keeps its last separator: "a/b.txt" gives "a/" and "b.txt". An output that is null
// or has size 0 is skipped and does not affect the result, which is false when a written part was
// cut.
bool SplitPath(const char* path, char* directory, std::size_t directorySize, char* name, std::size_t nameSize) {
  const char* fileName = GetFileName(path);
  std::size_t directoryLength = static_cast<std::size_t>(fileName - (path != nullptr ? path : fileName));
  std::size_t nameLength = std::strlen(fileName);
  bool whole = true;
  if (directory != nullptr && directorySize > 0) {
    std::size_t kept = directoryLength < directorySize ? directoryLength : directorySize - 1;
    std::memmove(directory, path != nullptr ? path : "", kept);
    directory[kept] = '\0';
    whole = kept == directoryLength;
  }
  if (name != nullptr && nameSize > 0) {
    // The copy stands before the && so that the name is written even when the directory was cut.
    whole = String::Copy(name, fileName, nameSize) == nameLength && whole;
  }
  return whole;
}

bool JoinPath(char* out, std::size_t size, const char* base, const char* tail) {
  if (out == nullptr || size == 0) return false;
  if (tail == nullptr) tail = "";
  while (IsSeparator(*tail)) ++tail;
  std::size_t baseLength = String::Length(base);
  bool addsSeparator = baseLength > 0 && !IsSeparator(base[baseLength - 1]);
  // The bool adds 1 when a separator is needed, and >= reserves the terminator: "a" and "b" need a
  // size of 4. Passing this test also guarantees room for the steps below.
  if (baseLength + addsSeparator + std::strlen(tail) >= size) {
    out[0] = '\0';
    Debug::SetLastErrorCode(Debug::ErrorBufferTooSmall);
    return false;
  }
  String::Copy(out, base, size);
  if (baseLength > 0) EnsureTrailingSeparator('\0', out, size);
  String::Append(out, tail, size);
  // Unifies the styles of base and tail: "a" and "b/c" first give "a\\b/c", then "a\\b\\c".
  NormalizeSeparators(out, out, size);
  return true;
}

char* ToBackslashes(const char* source, char* destination, std::size_t size) {
  return CopyReplacing(source, destination, size, '/', '\\');
}

char* ToSlashes(const char* source, char* destination, std::size_t size) {
  return CopyReplacing(source, destination, size, '\\', '/');
}

// The style is read before anything is written, so source and destination may be the same buffer,
// as in JoinPath.
char* NormalizeSeparators(char* destination, const char* source, std::size_t size) {
  char first = GetSeparator(source);
  return CopyReplacing(source, destination, size, OtherSeparator(first), first);
}

bool HasInvalidPathCharacters(const char* name) {
  if (name == nullptr) return false;
  return std::strpbrk(name, "*/:><|?\"") != nullptr;
}

}  // namespace Kestrune::File

namespace Kestrune::String {
namespace {

// One pattern element: a literal character, or a wildcard.
struct PatternElement {
  char character;
  bool wildcard;  // character is '*' or '?'
  // Pattern characters the element takes up: 2 for an escaped character, otherwise 1.
  std::size_t length;
};

// A backslash makes the next character literal, so "\\*" matches a star; a backslash at the end
// stands for itself. At the end of the pattern this still reports length 1, so the caller must
// test for the end before advancing.
PatternElement ReadPatternElement(const char* pattern) {
  if (pattern[0] == '\\' && pattern[1] != '\0') return {pattern[1], false, 2};
  return {pattern[0], pattern[0] == '*' || pattern[0] == '?', 1};
}

}  // namespace

// The whole text must match, and letters compare without case. Null counts as empty for both
// arguments.
bool WildcardMatch(const char* text, const char* pattern) {
  if (text == nullptr) text = "";
  if (pattern == nullptr) pattern = "";
  // Greedy matching with one resume point: the most recent '*' and the text position it has taken up
  // to. Backing up to an earlier '*' can never match more, so one resume point is enough.
  const char* starPattern = nullptr;
  const char* starText = nullptr;
  while (*text != '\0') {
    PatternElement element = ReadPatternElement(pattern);
    if (element.wildcard && element.character == '*') {
      pattern += element.length;
      starPattern = pattern;
      starText = text;
      continue;
    }
    if (*pattern != '\0' &&
        ((element.wildcard && element.character == '?') || FoldCase(element.character) == FoldCase(*text))) {
      pattern += element.length;
      ++text;
      continue;
    }
    if (starPattern == nullptr) return false;
    pattern = starPattern;
    // Lets the last '*' take one more character and tries again. With "aab" and "*ab", the first
    // try fails at the second 'a'; the star then takes one 'a' and "ab" matches.
    text = ++starText;
  }
  while (*pattern == '*') ++pattern;
  // Stars left over match nothing, but an escaped star begins with a backslash, is not skipped
  // above and makes the match fail.
  return *pattern == '\0';
}

}  // namespace Kestrune::String
