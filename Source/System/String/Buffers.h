// Small buffer types used with the string functions. StackBuffer keeps its first elements inline (on the
// stack, for a local) and moves to the heap only when a caller needs more; DynamicBuffer is a block whose
// capacity the caller sets, from the heap or from a BlockSource (a pool that keeps freed blocks for the
// next buffer). Neither is safe for concurrent use; both own their block and cannot be copied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace Kestrune::String {

template <std::size_t InlineCapacity, typename Element = char>
class StackBuffer {
  static_assert(std::is_trivially_copyable_v<Element>);

 public:
  StackBuffer() = default;
  ~StackBuffer() {
    if (data_ != inline_) delete[] data_;
  }
  StackBuffer(const StackBuffer&) = delete;
  StackBuffer& operator=(const StackBuffer&) = delete;

  Element* Data() { return data_; }
  const Element* Data() const { return data_; }
  // Elements available; InlineCapacity until a Resize grew it.
  std::size_t Size() const { return size_; }

  // Makes room for at least `size` elements, keeping those held; never shrinks. False when the heap
  // block could not be allocated (the buffer is then unchanged).
  bool Resize(std::size_t size) {
    if (size <= size_) return true;
    Element* grown = new (std::nothrow) Element[size];
    if (grown == nullptr) return false;
    std::memcpy(grown, data_, size_ * sizeof(Element));
    if (data_ != inline_) delete[] data_;
    data_ = grown;
    size_ = size;
    return true;
  }

 private:
  std::size_t size_ = InlineCapacity;
  Element* data_ = inline_;
  Element inline_[InlineCapacity];
};

// Where a DynamicBuffer takes its blocks from and gives them back to. Safe from any thread.
class BlockSource {
 public:
  // A block of at least `size` (more than 0) bytes, not cleared; null when memory runs out.
  virtual std::uint8_t* Take(std::size_t size) = 0;
  // Gives back a block that Take gave for the same `size`.
  virtual void Give(std::uint8_t* block, std::size_t size) = 0;

 protected:
  ~BlockSource() = default;
};

class DynamicBuffer {
 public:
  DynamicBuffer() = default;
  // Blocks come from `source`, which must outlive the buffer.
  explicit DynamicBuffer(BlockSource* source) : source_(source) {}
  ~DynamicBuffer() { Free(data_, capacity_); }
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;

  std::uint8_t* Data() { return data_; }
  const std::uint8_t* Data() const { return data_; }
  std::size_t Capacity() const { return capacity_; }

  // 0 frees the block. Another capacity allocates a new block, copies the first min(old, new) bytes
  // and frees the old one; the same capacity changes nothing. Bytes beyond the copied ones are not
  // cleared. False when the new block could not be allocated (the buffer is then unchanged).
  bool SetCapacity(std::size_t capacity) {
    if (capacity == capacity_) return true;
    std::uint8_t* block = nullptr;
    if (capacity > 0) {
      block = source_ != nullptr ? source_->Take(capacity) : new (std::nothrow) std::uint8_t[capacity];
      if (block == nullptr) return false;
      if (data_ != nullptr) std::memcpy(block, data_, std::min(capacity, capacity_));
    }
    Free(data_, capacity_);
    data_ = block;
    capacity_ = capacity;
    return true;
  }

 private:
  void Free(std::uint8_t* block, std::size_t capacity) {
    if (block == nullptr) return;
    if (source_ != nullptr) {
      source_->Give(block, capacity);
    } else {
      delete[] block;
    }
  }

  BlockSource* source_ = nullptr;
  std::size_t capacity_ = 0;
  std::uint8_t* data_ = nullptr;
};

}  // namespace Kestrune::String
