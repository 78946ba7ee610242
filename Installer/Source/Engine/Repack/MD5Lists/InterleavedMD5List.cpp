/*
 * Loads a digest list from an archive, checks it against its own header and makes it the process's
 * current list. ReadInterleavedMD5List publishes an empty list, opens the file under its first or
 * second name, reads header and records and passes the bytes to Parse, which indexes them by key.
 * Only a list that parsed whole replaces the empty one, so a failed read leaves no digests of an
 * earlier archive behind.
 */
#include "Installer/Source/Engine/Repack/MD5Lists/InterleavedMD5List.h"

#include <mutex>
#include <string>
#include <utility>

#include "Installer/Source/Foundation/Files/WholeFileRead.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// Each byte is widened to unsigned before its shift: promoted to int, a top byte of 0x80 or more
// would be shifted into the sign bit. Reading single bytes also makes host byte order and
// alignment irrelevant.
std::uint32_t LittleEndian32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

// Lists split in two for Traditional Chinese speech: the second half is looked for under this name.
const char* SecondListName(std::string_view name) {
  static const std::pair<const char*, const char*> pairs[] = {
      {"expansion1-speech-zhTW-md5.lst", "expansion1-speech2-zhTW-md5.lst"},
      {"expansion2-speech-zhTW-md5.lst", "expansion2-speech2-zhTW-md5.lst"},
      {"expansion3-speech-zhTW-md5.lst", "expansion3-speech2-zhTW-md5.lst"},
      {"speech-zhTW-md5.lst", "speech2-zhTW-md5.lst"},
  };
  // A string_view need not end in a zero byte, and the comparison below takes C strings.
  const std::string wanted(name);
  for (const auto& [first, second] : pairs) {
    if (Kestrune::String::EqualsNoCase(wanted.c_str(), first)) return second;
  }
  return nullptr;
}

// The lock guards the pointer, not the list: Get copies the shared pointer and its caller then
// reads unlocked. A later Set leaves the old list to whoever still holds it.
class CurrentList {
 public:
  std::shared_ptr<const InterleavedMD5List> Get() {
    std::lock_guard guard(lock_);
    return list_;
  }
  void Set(std::shared_ptr<const InterleavedMD5List> list) {
    std::lock_guard guard(lock_);
    list_ = std::move(list);
  }

 private:
  std::mutex lock_;
  std::shared_ptr<const InterleavedMD5List> list_ = std::make_shared<InterleavedMD5List>();
};

CurrentList& Current() {
  static CurrentList current;
  return current;
}

// Closes the list file when the read is done, however it ends.
struct ListFile {
  HTFILE* handle = nullptr;
  ~ListFile() { Kestrune::Debug::IgnoreFailure(TFileCloseFile(handle), "the file was only read"); }
};

InstallerStatus CouldNotRead(std::string_view name, const char* step) {
  return ErrorStatus(FormatLocalized("{CouldntOpenFile%s}", std::string(name)) + " (ReadInterleavedMD5List-" + step +
                     ")");
}

}  // namespace

std::uint64_t MD5ListHeader::RecordBytes() const {
  // Both factors are widened before multiplying. 5 records with 11 digests give 60 + 176 = 236
  // bytes.
  return std::uint64_t{records} * MD5ListRecordHeaderSize + std::uint64_t{digests} * MD5DigestSize;
}

MD5ListHeader ReadMD5ListHeader(const std::uint8_t (&bytes)[MD5ListHeaderSize]) {
  return {LittleEndian32(bytes + 4), LittleEndian32(bytes + 8)};
}

MD5ListCheck InterleavedMD5List::Parse(const MD5ListHeader& header, std::vector<std::uint8_t> records,
                                       InterleavedMD5List& list) {
  // Emptied first, so each early return below leaves it empty whatever it held.
  list = InterleavedMD5List();
  const std::uint64_t size = header.RecordBytes();
  if (records.size() < size) return MD5ListCheck::Truncated;
  InterleavedMD5List parsed;
  // Moving a vector hands over its buffer, so record pointers into `block` still hold after the
  // final move into `list`; a copy would leave them pointing into the old buffer.
  parsed.block_ = std::move(records);
  const std::uint8_t* const block = parsed.block_.data();
  // Every count is checked against what remains before the record is used; nothing here can wrap.
  std::uint64_t offset = 0;
  std::uint64_t digests = 0;
  std::uint64_t walked = 0;
  // Bounds come from `size`, not the block's length, which keeps surplus bytes out of the walk. It
  // ends once the counted digests are reached; a header counting none gives a whole, empty list.
  while (digests < header.digests) {
    if (walked == header.records || size - offset < MD5ListRecordHeaderSize) return MD5ListCheck::DoesNotFit;
    const std::uint32_t key = LittleEndian32(block + offset);
    const std::uint32_t count = LittleEndian32(block + offset + 8);
    const std::uint64_t room = size - offset - MD5ListRecordHeaderSize;
    // Dividing the room avoids multiplying an unchecked count. With 2 records and 2 digests
    // announced, `size` is 56 and the first record has room for 44 / 16 = 2 digests, so a count of
    // 0x10000001 is refused.
    if (count > room / MD5DigestSize || digests + count > header.digests) return MD5ListCheck::DoesNotFit;
    // The digests of a repeated key still count towards the total, and its bytes are stepped over
    // like any others.
    parsed.byKey_.try_emplace(key, MD5ListRecord{count, block + offset + MD5ListRecordHeaderSize});
    digests += count;
    offset += MD5ListRecordHeaderSize + std::uint64_t{count} * MD5DigestSize;
    ++walked;
  }
  list = std::move(parsed);
  return MD5ListCheck::Whole;
}

const MD5ListRecord* InterleavedMD5List::Find(std::uint32_t key) const {
  const auto found = byKey_.find(key);
  return found == byKey_.end() ? nullptr : &found->second;
}

std::shared_ptr<const InterleavedMD5List> GetInterleavedMD5List() { return Current().Get(); }

InstallerStatus ReadInterleavedMD5List(HTARCHIVE archive, std::string_view name) {
  Current().Set(std::make_shared<InterleavedMD5List>());
  ListFile file;
  const std::string first(name);
  if (TFileOpenFile(archive, first.c_str(), 0, &file.handle) == 0) {
    const char* second = SecondListName(name);
    if (second == nullptr || TFileOpenFile(archive, second, 0, &file.handle) == 0) return InstallerStatus();
  }
  std::uint8_t headerBytes[MD5ListHeaderSize];
  if (!ReadExactly(file.handle, headerBytes, MD5ListHeaderSize)) return CouldNotRead(name, "Header");
  const MD5ListHeader header = ReadMD5ListHeader(headerBytes);
  const std::uint64_t fileSize = TFileGetFileSize(file.handle);
  // A header announcing more than the file holds is refused before its count is allocated.
  if (fileSize < MD5ListHeaderSize || header.RecordBytes() > fileSize - MD5ListHeaderSize ||
      header.RecordBytes() > UINT32_MAX) {
    return CouldNotRead(name, "MD5 Count");
  }
  // The total fits 32 bits after the check above, so neither this cast nor the one for ReadExactly
  // loses anything.
  std::vector<std::uint8_t> records(static_cast<std::size_t>(header.RecordBytes()));
  if (!ReadExactly(file.handle, records.data(), static_cast<std::uint32_t>(records.size()))) {
    return CouldNotRead(name, "MD5 Count");
  }
  auto list = std::make_shared<InterleavedMD5List>();
  if (InterleavedMD5List::Parse(header, std::move(records), *list) != MD5ListCheck::Whole) {
    // Names the list asked for, even when the file opened was the one under its second name.
    return ErrorStatus(FormatLocalized("{File%sIsCorrupt} {ContactTechSupport}", first) + " (ReadInterleavedMD5List)");
  }
  Current().Set(std::move(list));
  return InstallerStatus();
}

}  // namespace Kestrune::Installer
