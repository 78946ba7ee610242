/*
 * Implements a text reference that either shares a counted heap block or merely points at foreign
 * text. A null block pointer marks the borrowing and the empty state, so copying and releasing
 * touch the count only when there is a block. Copies add a reference, moves hand theirs over and
 * leave the source null, and whichever release takes the count to zero frees the block. The two
 * hash functions at the end serve containers keyed by text.
 */
#include "Source/System/String/internal/SharedString.h"

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/FNV1a.h"

namespace Kestrune::String {

// The count followed by the characters, in one heap block of length + 8 bytes.
struct SharedString::Block {
  std::atomic<std::int32_t> count;
  char* Characters() { return reinterpret_cast<char*>(this + 1); }
};
// Characters() starts right behind the count, so its size fixes where the text begins in the
// block.
static_assert(sizeof(std::atomic<std::int32_t>) == 4 && alignof(std::atomic<std::int32_t>) <= 4);

SharedString::SharedString(const char* text) {
  if (text == nullptr) return;
  std::size_t length = std::strlen(text);
  // Covers the 4-byte count, the text and its terminator: "abc" gets 11 bytes and uses 8.
  void* memory = ::operator new(length + 8, std::nothrow);
  if (memory == nullptr) {
    Debug::SetLastErrorCode(Debug::ErrorNotEnoughMemory);
    return;
  }
  block_ = new (memory) Block{1};
  std::memcpy(block_->Characters(), text, length + 1);
  text_ = block_->Characters();
}

SharedString SharedString::Borrow(const char* text) {
  SharedString borrowed;
  borrowed.text_ = text;
  return borrowed;
}

SharedString SharedString::BorrowStdString(const std::string& text) { return Borrow(text.c_str()); }

SharedString::SharedString(const SharedString& other) : text_(other.text_), block_(other.block_) {
  // Relaxed order is enough here, since the source already holds a reference that keeps the block
  // alive.
  if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
}

SharedString& SharedString::operator=(const SharedString& other) {
  // The new reference is taken before the old one is dropped, so assigning an object to itself
  // cannot free the block in between.
  SharedString copy(other);
  *this = std::move(copy);
  return *this;
}

SharedString::SharedString(SharedString&& other) noexcept
    : text_(std::exchange(other.text_, nullptr)), block_(std::exchange(other.block_, nullptr)) {}

SharedString& SharedString::operator=(SharedString&& other) noexcept {
  if (this != &other) {
    Release();
    text_ = std::exchange(other.text_, nullptr);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

void SharedString::Release() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // Acquire-release order makes the other threads' use of the block happen before it is freed.
  if (block_ != nullptr && block_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
  text_ = nullptr;
}

std::uint32_t HashText(const char* text) { return Hash::FNV1aHashString(text); }

std::uint32_t HashTextNoCase(const char* text) {
  return Hash::FNV1aHashUpper(Length(text), text != nullptr ? text : "");
}

}  // namespace Kestrune::String
