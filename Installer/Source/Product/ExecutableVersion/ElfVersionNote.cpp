/*
 * Reads a version number from the note sections of an ELF file. ReadElfVersionNote has FindElfNote
 * look for one owner and type, then parses the note's descriptor as text. FindElfNote takes the
 * layout from the file header, goes through the section table and walks each note section until a
 * note matches or something is wrong. The status passes up unchanged: NotHandled for a file that
 * is not ELF, Missing when no such note exists, Damaged when sizes or contents do not fit.
 */
#include "Installer/Source/Product/ExecutableVersion/internal/ElfVersionNote.h"

#include <array>
#include <cstring>
#include <string_view>

namespace Kestrune::Installer::Version {

namespace {

constexpr std::uint32_t SectionTypeNote = 7;  // SHT_NOTE
// Three 32-bit words: name size, descriptor size and type.
constexpr std::uint64_t NoteHeaderSize = 12;

// Filled by ReadLayout and meaningful only when that gives Found.
struct ElfLayout {
  bool is64 = false;
  bool bigEndian = false;
  std::uint64_t sectionTable = 0;
  std::uint32_t sectionEntrySize = 0;
  std::uint32_t sectionCount = 0;
};

BinaryReadStatus ReadLayout(BinaryInput& input, ElfLayout* layout) {
  std::array<std::uint8_t, 64> header{};
  // The first 16 bytes are read alone because byte 4 decides whether the whole header is 52 or 64
  // bytes long, and byte 5 gives the byte order. A file shorter than 16 bytes counts as not ELF
  // rather than as damaged.
  if (!input.ReadAt(0, header.data(), 16) || std::memcmp(header.data(),
                                                         "\x7F"
                                                         "ELF",
                                                         4) != 0)
    return BinaryReadStatus::NotHandled;
  if ((header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2)) return BinaryReadStatus::Damaged;
  layout->is64 = header[4] == 2;
  layout->bigEndian = header[5] == 2;
  const std::size_t headerSize = layout->is64 ? 64 : 52;
  if (!input.ReadAt(0, header.data(), headerSize)) return BinaryReadStatus::Damaged;
  const bool big = layout->bigEndian;
  if (layout->is64) {
    layout->sectionTable = LoadUnsigned64(&header[0x28], big);
    layout->sectionEntrySize = LoadUnsigned16(&header[0x3A], big);
    layout->sectionCount = LoadUnsigned16(&header[0x3C], big);
  } else {
    layout->sectionTable = LoadUnsigned32(&header[0x20], big);
    layout->sectionEntrySize = LoadUnsigned16(&header[0x2E], big);
    layout->sectionCount = LoadUnsigned16(&header[0x30], big);
  }
  // Tested before the entry size, which may be 0 as well in a file without section headers.
  if (layout->sectionCount == 0) return BinaryReadStatus::Missing;
  // Entries larger than the standard size are accepted, since the table is stepped through by the
  // file's own entry size.
  if (layout->sectionEntrySize < (layout->is64 ? 64u : 40u) ||
      !input.Contains(layout->sectionTable, std::uint64_t{layout->sectionCount} * layout->sectionEntrySize))
    return BinaryReadStatus::Damaged;
  return BinaryReadStatus::Found;
}

// The alignment must not be 0. With 4, 13 becomes 16 and 16 stays 16.
std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Walks the notes of one note section [begin, end).
BinaryReadStatus FindNoteInSection(BinaryInput& input, bool bigEndian, std::uint64_t begin, std::uint64_t end,
                                   std::uint64_t alignment, const std::string& owner, std::uint32_t type,
                                   std::uint32_t maxSize, std::vector<std::uint8_t>* descriptor) {
  std::uint64_t at = begin;
  while (at < end) {
    std::array<std::uint8_t, NoteHeaderSize> header{};
    if (end - at < NoteHeaderSize || !input.ReadAt(at, header.data(), header.size())) return BinaryReadStatus::Damaged;
    const std::uint32_t nameSize = LoadUnsigned32(&header[0], bigEndian);
    const std::uint32_t descriptorSize = LoadUnsigned32(&header[4], bigEndian);
    const std::uint32_t noteType = LoadUnsigned32(&header[8], bigEndian);
    // With alignment 4, a note at the section's start with a 4-byte name and a 5-byte descriptor
    // has its name at 12, its descriptor at 16 and the next note at 24 (16 + 5 = 21, rounded up).
    const std::uint64_t nameAt = at + NoteHeaderSize;
    // Descriptor and next note start at the alignment, counted from the section's start.
    const std::uint64_t descriptorAt = begin + AlignUp(nameAt - begin + nameSize, alignment);
    const std::uint64_t next = begin + AlignUp(descriptorAt - begin + descriptorSize, alignment);
    if (descriptorAt + descriptorSize > end) return BinaryReadStatus::Damaged;
    // The stored name size counts the closing NUL, hence the + 1. Comparing sizes first also
    // limits the string below to the owner's length.
    if (noteType == type && nameSize == owner.size() + 1) {
      std::string name(nameSize, '\0');
      if (!input.ReadAt(nameAt, name.data(), nameSize)) return BinaryReadStatus::Damaged;
      if (name.compare(0, owner.size(), owner) == 0 && name.back() == '\0') {
        // Checked before the resize, so a size from the file cannot ask for more than maxSize
        // bytes. Notes that do not match may be larger.
        if (descriptorSize > maxSize) return BinaryReadStatus::Damaged;
        descriptor->resize(descriptorSize);
        if (!input.ReadAt(descriptorAt, descriptor->data(), descriptorSize)) return BinaryReadStatus::Damaged;
        return BinaryReadStatus::Found;
      }
    }
    // The step is at least the 12 header bytes, so the loop ends. Rounding may carry it past the
    // end when the last note lacks padding, which is no error.
    at = next;
  }
  return BinaryReadStatus::Missing;
}

}  // namespace

BinaryReadStatus FindElfNote(BinaryInput& input, const std::string& owner, std::uint32_t type, std::uint32_t maxSize,
                             std::vector<std::uint8_t>* descriptor) {
  ElfLayout layout;
  BinaryReadStatus status = ReadLayout(input, &layout);
  if (status != BinaryReadStatus::Found) return status;
  const bool big = layout.bigEndian;
  for (std::uint32_t i = 0; i < layout.sectionCount; ++i) {
    std::array<std::uint8_t, 64> section{};
    const std::size_t size = layout.is64 ? 64 : 40;
    if (!input.ReadAt(layout.sectionTable + std::uint64_t{i} * layout.sectionEntrySize, section.data(), size))
      return BinaryReadStatus::Unreadable;
    if (LoadUnsigned32(&section[4], big) != SectionTypeNote) continue;
    const std::uint64_t offset = layout.is64 ? LoadUnsigned64(&section[24], big) : LoadUnsigned32(&section[16], big);
    const std::uint64_t length = layout.is64 ? LoadUnsigned64(&section[32], big) : LoadUnsigned32(&section[20], big);
    // Any stored alignment other than 8, including 0 and 1, is treated as 4.
    const std::uint64_t alignment =
        (layout.is64 ? LoadUnsigned64(&section[48], big) : LoadUnsigned32(&section[32], big)) == 8 ? 8 : 4;
    // FindNoteInSection measures against the section's end, so that end must lie within the file.
    if (!input.Contains(offset, length)) return BinaryReadStatus::Damaged;
    status = FindNoteInSection(input, big, offset, offset + length, alignment, owner, type, maxSize, descriptor);
    // Only Missing moves on to the next section; the first match wins, and a damaged note section
    // ends the search.
    if (status != BinaryReadStatus::Missing) return status;
  }
  return BinaryReadStatus::Missing;
}

BinaryReadStatus ReadElfVersionNote(BinaryInput& input, VersionNumber* version) {
  std::vector<std::uint8_t> descriptor;
  const BinaryReadStatus status =
      FindElfNote(input, ElfVersionNoteOwner, ElfVersionNoteType, MaxElfVersionNoteSize, &descriptor);
  if (status != BinaryReadStatus::Found) return status;
  // The text ends at its first NUL or with the descriptor, which may be empty.
  std::string_view text(reinterpret_cast<const char*>(descriptor.data()), descriptor.size());
  text = text.substr(0, text.find('\0'));
  const VersionNumber number = VersionNumber::Parse(text);
  // The caller's version is assigned only after this test, so it keeps its old value on any status
  // but Found.
  if (!number.IsValid()) return BinaryReadStatus::Damaged;
  *version = number;
  return BinaryReadStatus::Found;
}

}  // namespace Kestrune::Installer::Version
