// Bounds-checked reading of untrusted binary files (executables, libraries, object files). A reader asks
// for exact byte ranges; a range that does not lie inside the input fails instead of reading past it, so
// a damaged file can never make a reader touch memory it does not own or allocate more than the file holds.
//
// Thread safety: one input is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::Installer {

// What a reader of a binary format found.
enum class BinaryReadStatus {
  Found,       // the wanted item was read
  Missing,     // the file is sound but holds no such item
  Damaged,     // a size, offset or count does not fit the file, or a structure is malformed
  NotHandled,  // the file is not of the format the reader understands
  Unreadable,  // the file could not be opened or read
};

class BinaryInput {
 public:
  virtual ~BinaryInput() = default;
  // Total size in bytes.
  virtual std::uint64_t Size() const = 0;
  // Reads exactly `count` bytes at `offset`; false when the range does not lie inside the input or the
  // read fails. The buffer's contents are unspecified after a failure.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) = 0;

  // True when [offset, offset + count) lies inside the input (no overflow).
  bool Contains(std::uint64_t offset, std::uint64_t count) const {
    return offset <= Size() && count <= Size() - offset;
  }
};

// An input over bytes the caller keeps alive.
class MemoryInput final : public BinaryInput {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The bytes must outlive the input: a temporary buffer would be gone before the first read.
  explicit MemoryInput(std::vector<std::uint8_t>&&) = delete;
  std::uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// An input over a file opened for reading through the file-system stack; closed on destruction.
class FileInput final : public BinaryInput {
 public:
  FileInput() = default;
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  // False when the path is not a file that can be opened and examined.
  bool Open(const char* path);
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override;

 private:
  File::FileHandle file_ = nullptr;
  std::uint64_t size_ = 0;
};

// Fixed-width loads in either byte order from a buffer the caller has bounds-checked.
std::uint16_t LoadUnsigned16(const std::uint8_t* bytes, bool bigEndian);
std::uint32_t LoadUnsigned32(const std::uint8_t* bytes, bool bigEndian);
std::uint64_t LoadUnsigned64(const std::uint8_t* bytes, bool bigEndian);

}  // namespace Kestrune::Installer
