/*
 * Walks the resource tree of a PE image to one resource and decodes the version block found there.
 * FindPeResource opens a PeImage, which checks the headers, collects the sections and locates the
 * resource data, then calls FindEntry for type, name and language in turn and copies out the bytes
 * that the last entry leads to. Offsets inside the tree are relative to the resource data and go
 * through ReadResource, while the final data address is relative to the image and goes through
 * MapRva. Missing means that a part is absent, Damaged that the structure does not hold together.
 */
#include "Installer/Source/Product/ExecutableVersion/PeResources.h"

#include <algorithm>
#include <array>

namespace Kestrune::Installer::Version {

namespace {

constexpr std::uint32_t DosHeaderSize = 64;
constexpr std::uint32_t DosNewHeaderOffset = 0x3C;
constexpr std::uint32_t CoffHeaderSize = 20;
constexpr std::uint32_t SectionHeaderSize = 40;
constexpr std::uint16_t OptionalMagic32 = 0x10B;
constexpr std::uint16_t OptionalMagic64 = 0x20B;
constexpr std::uint32_t ResourceDirectoryIndex = 2;
constexpr std::uint32_t DirectoryHeaderSize = 16;
constexpr std::uint32_t DirectoryEntrySize = 8;
constexpr std::uint32_t DataEntrySize = 16;
// In an entry's first word this bit marks an offset to a name instead of a number; in its second
// word it marks a subdirectory instead of a data entry.
constexpr std::uint32_t HighBit = 0x80000000u;
constexpr std::uint32_t FixedFileInfoSize = 52;
constexpr std::uint32_t FixedFileInfoSignature = 0xFEEF04BD;

struct Section {
  std::uint32_t virtualAddress;
  std::uint32_t rawSize;
  std::uint32_t rawOffset;
};

// The parts of an image the resource walk needs: its sections and where the resource data lies.
class PeImage {
 public:
  // The input is held by reference and must outlive the image. Until Open returns Found, there are
  // no resource bytes to read.
  explicit PeImage(BinaryInput& input) : input_(input) {}

  BinaryReadStatus Open() {
    std::array<std::uint8_t, DosHeaderSize> dos{};
    if (!input_.ReadAt(0, dos.data(), dos.size()) || dos[0] != 'M' || dos[1] != 'Z')
      return BinaryReadStatus::NotHandled;
    // Kept in 64 bits so that later sums cannot wrap: 0xFFFFFFF0 + 24 becomes 0x100000008 and not
    // 8.
    const std::uint64_t peOffset = LoadUnsigned32(&dos[DosNewHeaderOffset], false);
    std::array<std::uint8_t, 4 + CoffHeaderSize> coff{};
    if (!input_.ReadAt(peOffset, coff.data(), coff.size())) return BinaryReadStatus::NotHandled;
    if (coff[0] != 'P' || coff[1] != 'E' || coff[2] != 0 || coff[3] != 0) return BinaryReadStatus::NotHandled;
    const std::uint16_t sectionCount = LoadUnsigned16(&coff[6], false);
    const std::uint16_t optionalSize = LoadUnsigned16(&coff[20], false);
    const std::uint64_t optionalOffset = peOffset + coff.size();

    std::vector<std::uint8_t> optional(optionalSize);
    if (!input_.ReadAt(optionalOffset, optional.data(), optional.size()) || optionalSize < 2)
      return BinaryReadStatus::Damaged;
    const std::uint16_t magic = LoadUnsigned16(optional.data(), false);
    if (magic != OptionalMagic32 && magic != OptionalMagic64) return BinaryReadStatus::Damaged;
    // PE32+ has wider fields before the directory count, 16 bytes in all.
    const std::uint32_t countOffset = magic == OptionalMagic32 ? 92 : 108;
    const std::uint32_t directoriesOffset = countOffset + 4;
    if (optionalSize < directoriesOffset) return BinaryReadStatus::Damaged;
    const std::uint32_t directoryCount = LoadUnsigned32(&optional[countOffset], false);
    const std::uint64_t resourceEntry = directoriesOffset + std::uint64_t{ResourceDirectoryIndex} * 8;
    // A count of 2 covers indexes 0 and 1 only, so the image has no resource slot. Otherwise the
    // slot must fit: in PE32 it takes bytes 112 to 119, so the header needs 120.
    if (directoryCount <= ResourceDirectoryIndex) return BinaryReadStatus::Missing;
    if (resourceEntry + 8 > optionalSize) return BinaryReadStatus::Damaged;
    const std::uint32_t resourceRva = LoadUnsigned32(&optional[resourceEntry], false);
    const std::uint32_t resourceSize = LoadUnsigned32(&optional[resourceEntry + 4], false);

    const std::uint64_t sectionTable = optionalOffset + optionalSize;
    // Checked as a whole before the loop, so a count of 65535 in a small file fails at once rather
    // than after many reads.
    if (!input_.Contains(sectionTable, std::uint64_t{sectionCount} * SectionHeaderSize))
      return BinaryReadStatus::Damaged;
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
      std::array<std::uint8_t, SectionHeaderSize> header{};
      if (!input_.ReadAt(sectionTable + std::uint64_t{i} * SectionHeaderSize, header.data(), header.size()))
        return BinaryReadStatus::Unreadable;
      sections_.push_back(
          {LoadUnsigned32(&header[12], false), LoadUnsigned32(&header[16], false), LoadUnsigned32(&header[20], false)});
    }
    if (resourceRva == 0 || resourceSize == 0) return BinaryReadStatus::Missing;
    // The directory may claim more than the section stores; only what the file holds is read.
    std::uint32_t available = 0;
    // A size of 1 is enough to find the section; available then tells how much of the directory is
    // stored.
    if (!MapRva(resourceRva, 1, &resourceOffset_, &available)) return BinaryReadStatus::Damaged;
    resourceSize_ = std::min(resourceSize, available);
    return BinaryReadStatus::Found;
  }

  // The file offset of `size` bytes at the relative virtual address; false unless all of them lie in
  // the stored data of one section and in the file. *available: stored bytes from the address on.
  bool MapRva(std::uint32_t rva, std::uint32_t size, std::uint64_t* offset, std::uint32_t* available = nullptr) const {
    // With a section at address 0x1000, raw size 0x200 and raw offset 0x400, address 0x1080 lies
    // 0x80 into it: the file offset is 0x480 and 0x180 bytes are stored from there on. A range
    // that starts in one section and runs past its stored data is refused, not continued in the
    // next.
    for (const Section& section : sections_) {
      if (rva < section.virtualAddress) continue;
      const std::uint64_t into = rva - section.virtualAddress;
      if (into >= section.rawSize) continue;
      const std::uint64_t stored = section.rawSize - into;
      if (size > stored) return false;
      const std::uint64_t fileOffset = section.rawOffset + into;
      if (!input_.Contains(fileOffset, size)) return false;
      *offset = fileOffset;
      if (available != nullptr)
        *available = static_cast<std::uint32_t>(std::min<std::uint64_t>(stored, input_.Size() - fileOffset));
      return true;
    }
    return false;
  }

  // True when the bytes at an offset into the resource data lie inside it.
  bool HasResourceBytes(std::uint64_t offset, std::uint64_t count) const {
    // Subtracting instead of adding offset and count keeps a huge value from wrapping round into
    // range.
    return offset <= resourceSize_ && count <= resourceSize_ - offset;
  }
  bool ReadResource(std::uint32_t offset, void* buffer, std::uint32_t count) const {
    return HasResourceBytes(offset, count) && input_.ReadAt(resourceOffset_ + offset, buffer, count);
  }

 private:
  BinaryInput& input_;
  std::vector<Section> sections_;
  std::uint64_t resourceOffset_ = 0;
  std::uint32_t resourceSize_ = 0;
};

bool NameMatches(const PeImage& image, std::uint32_t nameOffset, const std::string& wanted, bool* damaged) {
  std::uint8_t lengthBytes[2];
  if (!image.ReadResource(nameOffset, lengthBytes, 2)) return *damaged = true, false;
  const std::uint16_t length = LoadUnsigned16(lengthBytes, false);
  // The length counts UTF-16 units without a terminator. Names of another length are dismissed
  // before their characters are read.
  if (length != wanted.size()) return false;
  std::vector<std::uint8_t> chars(std::size_t{length} * 2);
  if (!image.ReadResource(nameOffset + 2, chars.data(), static_cast<std::uint32_t>(chars.size())))
    return *damaged = true, false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::uint16_t c = LoadUnsigned16(&chars[2 * i], false);
    const auto fold = [](unsigned value) { return value >= 'a' && value <= 'z' ? value - 'a' + 'A' : value; };
    // Only ASCII letters are folded, and a stored character from 0x80 up matches nothing, so the
    // wanted name must be ASCII to be found.
    if (c >= 0x80 || fold(c) != fold(static_cast<unsigned char>(wanted[i]))) return false;
  }
  return true;
}

// Finds the entry for `id` in the directory at `directory`; with no id (null) the language rule: the
// neutral language when present, else the first entry. *target receives the entry's offset word.
BinaryReadStatus FindEntry(const PeImage& image, std::uint32_t directory, const PeResourceId* id,
                           std::uint32_t* target) {
  std::array<std::uint8_t, DirectoryHeaderSize> header{};
  if (!image.ReadResource(directory, header.data(), header.size())) return BinaryReadStatus::Damaged;
  // Named entries are counted at offset 12 and numbered ones at 14. The sum needs 32 bits, as two
  // counts of 65535 make 131070.
  const std::uint32_t count = std::uint32_t{LoadUnsigned16(&header[12], false)} + LoadUnsigned16(&header[14], false);
  if (!image.HasResourceBytes(std::uint64_t{directory} + DirectoryHeaderSize,
                              std::uint64_t{count} * DirectoryEntrySize))
    return BinaryReadStatus::Damaged;
  std::vector<std::uint8_t> entries(std::size_t{count} * DirectoryEntrySize);
  if (!image.ReadResource(directory + DirectoryHeaderSize, entries.data(), static_cast<std::uint32_t>(entries.size())))
    return BinaryReadStatus::Damaged;
  bool found = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = &entries[std::size_t{i} * DirectoryEntrySize];
    const std::uint32_t nameWord = LoadUnsigned32(&entry[0], false);
    const std::uint32_t offsetWord = LoadUnsigned32(&entry[4], false);
    bool matches = false;
    if (id == nullptr) {
      // For languages 0x0407, 0 and 0x0409 the first is taken provisionally, the second replaces
      // it and ends the search.
      matches = !found || nameWord == 0;  // first entry, replaced by the neutral one
    } else if (!id->name.empty()) {
      bool damaged = false;
      matches = (nameWord & HighBit) != 0 && NameMatches(image, nameWord & ~HighBit, id->name, &damaged);
      if (damaged) return BinaryReadStatus::Damaged;
    } else {
      matches = (nameWord & HighBit) == 0 && nameWord == id->number;
    }
    if (matches) {
      *target = offsetWord;
      found = true;
      if (id != nullptr || nameWord == 0) return BinaryReadStatus::Found;
    }
  }
  return found ? BinaryReadStatus::Found : BinaryReadStatus::Missing;
}

}  // namespace

BinaryReadStatus FindPeResource(BinaryInput& input, const PeResourceId& type, const PeResourceId& name,
                                std::vector<std::uint8_t>* data) {
  PeImage image(input);
  BinaryReadStatus status = image.Open();
  if (status != BinaryReadStatus::Found) return status;

  // Three levels: type, name, language; the first two lead to directories, the last to a data entry.
  const PeResourceId* levels[] = {&type, &name, nullptr};
  // Offset 0 is the root directory. The fixed three steps also mean that directories which point
  // at each other cannot cause an endless walk.
  std::uint32_t offset = 0;
  for (std::size_t level = 0; level < 3; ++level) {
    std::uint32_t target = 0;
    status = FindEntry(image, offset, levels[level], &target);
    if (status != BinaryReadStatus::Found) return status;
    const bool isDirectory = (target & HighBit) != 0;
    if (isDirectory != (level < 2)) return BinaryReadStatus::Damaged;
    offset = target & ~HighBit;
  }

  std::array<std::uint8_t, DataEntrySize> entry{};
  if (!image.ReadResource(offset, entry.data(), entry.size())) return BinaryReadStatus::Damaged;
  const std::uint32_t dataRva = LoadUnsigned32(&entry[0], false);
  const std::uint32_t dataSize = LoadUnsigned32(&entry[4], false);
  std::uint64_t dataOffset = 0;
  // The size limit is tested before the resize below, so a claimed size above it allocates
  // nothing.
  if (dataSize > MaxPeResourceSize || !image.MapRva(dataRva, dataSize, &dataOffset)) return BinaryReadStatus::Damaged;
  data->resize(dataSize);
  if (!input.ReadAt(dataOffset, data->data(), dataSize)) return BinaryReadStatus::Unreadable;
  return BinaryReadStatus::Found;
}

BinaryReadStatus ParseVersionInfoBlock(std::span<const std::uint8_t> block, VersionNumber* version) {
  // wLength, wValueLength, wType, the key, padding to 32 bits, then the fixed file information.
  static constexpr char Key[] = "VS_VERSION_INFO";
  constexpr std::size_t KeyOffset = 6;
  constexpr std::size_t KeyBytes = sizeof Key * 2;
  // The key with its terminator takes 16 units, 32 bytes, so it ends at 38 and the value starts at
  // 40.
  constexpr std::size_t ValueOffset = (KeyOffset + KeyBytes + 3) & ~std::size_t{3};
  if (block.size() < KeyOffset) return BinaryReadStatus::Damaged;
  const std::uint16_t length = LoadUnsigned16(&block[0], false);
  const std::uint16_t valueLength = LoadUnsigned16(&block[2], false);
  // The block's own length may be shorter than the buffer, and the later check of the value uses
  // it as the limit.
  if (length > block.size() || length < KeyOffset + KeyBytes) return BinaryReadStatus::Damaged;
  for (std::size_t i = 0; i < sizeof Key; ++i) {
    if (LoadUnsigned16(&block[KeyOffset + 2 * i], false) != static_cast<std::uint8_t>(Key[i]))
      return BinaryReadStatus::Damaged;
  }
  if (valueLength < FixedFileInfoSize) return BinaryReadStatus::Missing;
  // With at least 52 bytes of value inside the block, the reads up to 16 bytes into it need no
  // further check.
  if (ValueOffset + valueLength > length) return BinaryReadStatus::Damaged;
  const std::uint8_t* fixed = &block[ValueOffset];
  if (LoadUnsigned32(fixed, false) != FixedFileInfoSignature) return BinaryReadStatus::Damaged;
  // Each word packs two components, the higher one on top: 3.3.5.12340 is stored as 0x00030003 and
  // 0x00053034.
  const std::uint32_t mostSignificant = LoadUnsigned32(fixed + 8, false);
  const std::uint32_t leastSignificant = LoadUnsigned32(fixed + 12, false);
  *version = VersionNumber(
      static_cast<std::int32_t>(mostSignificant >> 16), static_cast<std::int32_t>(mostSignificant & 0xFFFF),
      static_cast<std::int32_t>(leastSignificant >> 16), static_cast<std::int32_t>(leastSignificant & 0xFFFF));
  return BinaryReadStatus::Found;
}

// The output is touched only by the last step, once the block has passed its checks.
BinaryReadStatus ReadPeFileVersion(BinaryInput& input, VersionNumber* version) {
  std::vector<std::uint8_t> block;
  const BinaryReadStatus status = FindPeResource(input, PeResourceId::Number(PeVersionResourceType),
                                                 PeResourceId::Number(PeVersionResourceName), &block);
  if (status != BinaryReadStatus::Found) return status;
  return ParseVersionInfoBlock(block, version);
}

}  // namespace Kestrune::Installer::Version
