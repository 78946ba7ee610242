/*
 * Reads exact byte ranges from memory or from a file and assembles integers from bytes in either
 * order. Both inputs check a range against their size before copying anything. A file input has to
 * be opened first, since until then its reads fail, and it takes its size once, when it is opened.
 */
#include "Installer/Source/Product/BinaryInput/BinaryInput.h"

#include <cstring>
#include <limits>

#include "Source/System/File/File.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

bool MemoryInput::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  if (!Contains(offset, count)) return false;
  // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
  if (count != 0) std::memcpy(buffer, bytes_.data() + offset, count);
  return true;
}

FileInput::~FileInput() {
  if (file_ != nullptr) Kestrune::Debug::IgnoreFailure(File::Close(file_), "the file was only read");
}

bool FileInput::Open(const char* path) {
  // An input opens one file in its lifetime; a second call fails and keeps the first file open.
  if (file_ != nullptr || !File::IsFile(path)) return false;
  if (!File::OpenPath(path, File::OpenRead | File::OpenShareRead | File::OpenExisting, &file_)) {
    file_ = nullptr;
    return false;
  }
  File::FileInfo info{};
  if (!File::GetFileInfo(file_, &info)) {
    Kestrune::Debug::IgnoreFailure(File::Close(file_), "the failed query is what is reported");
    file_ = nullptr;
    return false;
  }
  size_ = info.size;
  return true;
}

bool FileInput::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  if (file_ == nullptr || !Contains(offset, count)) return false;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (count != 0) {
    // The read call takes a 32-bit count, so larger requests are split: 5,000,000,000 bytes become
    // 4,294,967,295 and then 705,032,705.
    const auto chunk = static_cast<std::uint32_t>(
        count < std::numeric_limits<std::uint32_t>::max() ? count : std::numeric_limits<std::uint32_t>::max());
    if (!File::ReadAtCompat(bytes, file_, offset, chunk)) return false;
    bytes += chunk;
    offset += chunk;
    count -= chunk;
  }
  return true;
}

std::uint16_t LoadUnsigned16(const std::uint8_t* bytes, bool bigEndian) {
  return bigEndian ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1])
                   : static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]);
}

std::uint32_t LoadUnsigned32(const std::uint8_t* bytes, bool bigEndian) {
  std::uint32_t value = 0;
  // The most significant byte goes in first: 12 34 56 78 loads as 0x12345678 big-endian and
  // 0x78563412 little-endian.
  for (int i = 0; i < 4; ++i) value = value << 8 | bytes[bigEndian ? i : 3 - i];
  return value;
}

std::uint64_t LoadUnsigned64(const std::uint8_t* bytes, bool bigEndian) {
  const std::uint64_t first = LoadUnsigned32(bytes, bigEndian);
  const std::uint64_t second = LoadUnsigned32(bytes + 4, bigEndian);
  return bigEndian ? first << 32 | second : second << 32 | first;
}

}  // namespace Kestrune::Installer
