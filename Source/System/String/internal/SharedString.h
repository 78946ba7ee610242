// SharedString: a text reference that either owns a reference-counted copy of the text or borrows text
// that lives elsewhere. Copies of an owning SharedString share its block; copies of a borrowing one
// borrow the same text. The count changes atomically, so copies may live on different threads; one
// SharedString object itself REQUIRES external synchronization.
//
// Also here: the comparators and hashers of containers keyed by text, for zero-terminated texts,
// SharedStrings and std::strings alike (a null text sorts first and hashes like an empty one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Source/System/String/String.h"

namespace Kestrune::String {

class SharedString {
 public:
  SharedString() = default;
  // An owning copy of the text. A null text, or a copy that could not be allocated (last error code
  // ErrorNotEnoughMemory), leaves a null text.
  explicit SharedString(const char* text);
  // Refer to foreign text without copying it; the text must outlive every copy.
  static SharedString Borrow(const char* text);
  static SharedString BorrowStdString(const std::string& text);

  SharedString(const SharedString& other);
  SharedString& operator=(const SharedString& other);
  SharedString(SharedString&& other) noexcept;
  SharedString& operator=(SharedString&& other) noexcept;
  ~SharedString() { Release(); }

  // Drops this reference (freeing the block with the last one) and leaves a null text.
  void Release();
  const char* GetText() const { return text_; }
  bool Owns() const { return block_ != nullptr; }

 private:
  struct Block;
  const char* text_ = nullptr;
  Block* block_ = nullptr;
};

// The text a key stands for.
inline const char* TextOf(const char* text) { return text; }
inline const char* TextOf(const std::string& text) { return text.c_str(); }
inline const char* TextOf(const SharedString& text) { return text.GetText(); }

// Strict weak orders: by unsigned bytes, and ignoring ASCII case. Transparent, so a container of one
// key type can be searched with another.
struct TextLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return Compare(TextOf(a), TextOf(b)) < 0;
  }
};
struct TextLessNoCase {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return CompareNoCase(TextOf(a), TextOf(b)) < 0;
  }
};

// 32-bit FNV-1a of the text; the NoCase form hashes the upper-cased bytes. Unordered containers that
// ignore case pair TextHashNoCase with TextEqualNoCase.
std::uint32_t HashText(const char* text);
std::uint32_t HashTextNoCase(const char* text);
struct TextHash {
  template <typename Key>
  std::size_t operator()(const Key& key) const {
    return HashText(TextOf(key));
  }
};
struct TextHashNoCase {
  template <typename Key>
  std::size_t operator()(const Key& key) const {
    return HashTextNoCase(TextOf(key));
  }
};
struct TextEqualNoCase {
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return CompareNoCase(TextOf(a), TextOf(b)) == 0;
  }
};

}  // namespace Kestrune::String
