/*
 * Locates a named section in a Mach-O file and reads its bytes. FindMachOSection settles which
 * byte range holds the image, either the whole file or one architecture of a universal file, and
 * takes width and byte order from the magic. FindInImage then walks the load commands of that
 * range and hands segment commands to FindInSegment. The offset found there counts from the
 * image's start until FindMachOSection adds the base and checks the range, which is what lets
 * ReadMachOComponentText size its buffer from the result.
 */
#include "Installer/Source/Product/MachO/MachOSection.h"

#include <array>
#include <cstring>
#include <vector>

namespace Kestrune::Installer::Version {

namespace {

constexpr std::uint32_t FatMagic = 0xCAFEBABE;
constexpr std::uint32_t FatHeaderSize = 8;
constexpr std::uint32_t FatArchitectureSize = 20;
constexpr std::uint32_t CpuTypeX86 = 7;
constexpr std::uint32_t LoadCommandHeaderSize = 8;
constexpr std::uint32_t LoadCommandRequiredByLoader = 0x80000000u;
constexpr std::uint32_t CommandSegment = 0x1;
constexpr std::uint32_t CommandSegment64 = 0x19;
constexpr std::size_t NameSize = 16;

// What differs between mach_header and mach_header_64.
struct HeaderLayout {
  // Only the size matters here, because the magic and the command count lie at the same offsets in
  // both headers.
  std::uint32_t size;
};
constexpr HeaderLayout Header32{28};
constexpr HeaderLayout Header64{32};

// What differs between segment_command/section and segment_command_64/section_64.
struct SegmentLayout {
  std::uint32_t bodySize;        // after the load command header
  std::uint32_t sectionCountAt;  // in the body
  std::uint32_t sectionSize;
  std::uint32_t sizeAt;  // in a section record
  bool wideSize;
  std::uint32_t offsetAt;
};
// A 32-bit record holds two 16-byte names and a 4-byte address, so its size lies at 36 and its
// offset at 40. With 8-byte address and size fields these move to 40 and 48. A larger layout would
// also need larger buffers in FindInSegment.
constexpr SegmentLayout Segment32{48, 40, 68, 36, false, 40};
constexpr SegmentLayout Segment64{64, 56, 80, 40, true, 48};

bool NameEquals(const std::uint8_t* field, const char* wanted) {
  // A stored name of 16 characters has no terminator; the extra zero byte supplies it.
  char name[NameSize + 1] = {};
  std::memcpy(name, field, NameSize);
  // Stopping after 16 characters lets the 17-character "KESTRUNECOMPONENT" match its stored, cut
  // form.
  return std::strncmp(name, wanted, NameSize) == 0;
}

bool Fail(std::string* problem, std::string message) {
  *problem = std::move(message);
  return false;
}

// The part of the file one Mach-O image occupies.
struct Image {
  BinaryInput& input;
  // Both bounds are positions in the whole file, and `end` is one past the last byte.
  std::uint64_t base;
  std::uint64_t end;
  bool swap;

  bool Read(std::uint64_t offset, void* buffer, std::size_t count) const {
    // The order matters: offset <= end must hold before end - offset, or the unsigned subtraction
    // would wrap. With end 4196 and offset 4190, 6 bytes can be read and 8 are refused even if the
    // file goes on.
    return offset >= base && offset <= end && count <= end - offset && input.ReadAt(offset, buffer, count);
  }
};

// One segment command at `body` (after its header) of `commandSize` bytes; *found tells whether it
// held the section. False only when it could not be read.
bool FindInSegment(const Image& image, const SegmentLayout& layout, std::uint64_t body, std::uint32_t commandSize,
                   const char* segment, const char* section, MachOSectionPlace* place, bool* found,
                   std::string* problem) {
  *found = false;
  std::array<std::uint8_t, 64> segmentBody{};
  if (commandSize < LoadCommandHeaderSize + layout.bodySize || !image.Read(body, segmentBody.data(), layout.bodySize))
    return Fail(problem, "Unable to read segment header\n");
  // Object files keep every section in one segment without a name; their records name the segment.
  if (!NameEquals(segmentBody.data(), segment) && !NameEquals(segmentBody.data(), "")) return true;
  const std::uint32_t count = LoadUnsigned32(&segmentBody[layout.sectionCountAt], image.swap);
  const std::uint64_t records = body + layout.bodySize;
  // `body` lies 8 bytes into the command. For a 64-bit command at 32 with size 232, body is 40,
  // records start at 104 and the command ends at 264, which leaves room for two 80-byte records.
  // The size check above keeps commandEnd from falling below records.
  const std::uint64_t commandEnd = body - LoadCommandHeaderSize + commandSize;
  // Multiplied in 64 bits, since a count of 0xFFFFFFFF would wrap in 32.
  if (std::uint64_t{count} * layout.sectionSize > commandEnd - records)
    return Fail(problem, "Unable to read section header\n");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = records + std::uint64_t{i} * layout.sectionSize;
    std::array<std::uint8_t, 80> record{};
    if (!image.Read(at, record.data(), layout.sectionSize)) return Fail(problem, "Unable to read section header\n");
    // A record stores the section name first and the segment name 16 bytes later.
    if (!NameEquals(record.data(), section) || !NameEquals(record.data() + NameSize, segment)) continue;
    const std::uint64_t size = layout.wideSize ? LoadUnsigned64(&record[layout.sizeAt], image.swap)
                                               : LoadUnsigned32(&record[layout.sizeAt], image.swap);
    place->size = static_cast<std::uint32_t>(size);
    // Still relative to the image; FindMachOSection adds the base.
    place->offset = LoadUnsigned32(&record[layout.offsetAt], image.swap);
    *found = true;
    return true;
  }
  // Success with *found false: the caller goes on to the next command.
  return true;
}

bool FindInImage(const Image& image, const HeaderLayout& header, const char* segment, const char* section,
                 MachOSectionPlace* place, std::string* problem) {
  std::array<std::uint8_t, 32> headerBytes{};
  if (!image.Read(image.base, headerBytes.data(), header.size)) return Fail(problem, "Unable to read Mach header\n");
  const std::uint32_t commandCount = LoadUnsigned32(&headerBytes[16], image.swap);
  std::uint64_t position = image.base + header.size;
  // The count comes straight from the file, but the loop still ends: each pass returns or moves on
  // by at least 8 bytes, and Read fails at the image's end.
  for (std::uint32_t i = 0; i < commandCount; ++i) {
    std::array<std::uint8_t, LoadCommandHeaderSize> command{};
    if (!image.Read(position, command.data(), command.size())) return Fail(problem, "Unable to read command header\n");
    // The flag bit is dropped before comparing, so 0x80000001 is handled like 0x1.
    const std::uint32_t kind = LoadUnsigned32(&command[0], image.swap) & ~LoadCommandRequiredByLoader;
    const std::uint32_t size = LoadUnsigned32(&command[4], image.swap);
    // A size below the header would never advance (a size of 0 loops forever).
    if (size < LoadCommandHeaderSize) return Fail(problem, "Invalid Mach load command size\n");
    // The Read above proved position <= end, so the subtraction cannot wrap.
    if (size > image.end - position) return Fail(problem, "Mach load command runs past the end of the file\n");
    if (kind == CommandSegment || kind == CommandSegment64) {
      bool found = false;
      // The layout follows the command, not the header, so a 32-bit segment command under a 64-bit
      // header is read correctly.
      if (!FindInSegment(image, kind == CommandSegment ? Segment32 : Segment64, position + LoadCommandHeaderSize, size,
                         segment, section, place, &found, problem))
        return false;
      if (found) return true;
    }
    position += size;
  }
  return Fail(problem, std::string("Couldn't find requested segment/section ") + segment + "/" + section + "\n");
}

}  // namespace

bool FindMachOSection(BinaryInput& input, const char* segment, const char* section, MachOSectionPlace* place,
                      std::string* problem) {
  // Cleared first, because an empty message with a false result means the file is not Mach-O.
  problem->clear();
  std::uint8_t magic[4];
  if (!input.ReadAt(0, magic, sizeof magic)) return Fail(problem, "Unable to read Mach magic value\n");
  std::uint64_t base = 0;
  std::uint64_t end = input.Size();
  // Universal headers are big-endian whatever the byte order of the images inside, hence `true` in
  // all their loads.
  if (LoadUnsigned32(magic, true) == FatMagic) {
    std::uint8_t fat[FatHeaderSize];
    if (!input.ReadAt(0, fat, sizeof fat)) return Fail(problem, "Unable to read universal binary header\n");
    const std::uint32_t count = LoadUnsigned32(fat + 4, true);
    if (count == 0) return Fail(problem, "Universal binary has no architectures\n");
    // In 64 bits a count of 0x10000000 asks for 5368709120 bytes and is refused before the loop
    // starts.
    if (!input.Contains(FatHeaderSize, std::uint64_t{count} * FatArchitectureSize))
      return Fail(problem, "Unable to read fat architecture headers\n");
    std::uint64_t chosenOffset = 0, chosenSize = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t record[FatArchitectureSize];
      if (!input.ReadAt(FatHeaderSize + std::uint64_t{i} * FatArchitectureSize, record, sizeof record))
        return Fail(problem, "Unable to read fat architecture headers\n");
      // The first record is the default and each x86 record replaces the choice: types 18, 7, 7
      // select the third, 18, 12 the first.
      if (i == 0 || LoadUnsigned32(record, true) == CpuTypeX86) {
        chosenOffset = LoadUnsigned32(record + 8, true);
        chosenSize = LoadUnsigned32(record + 12, true);
      }
    }
    if (!input.Contains(chosenOffset, chosenSize))
      return Fail(problem, "Universal binary architecture lies outside the file\n");
    base = chosenOffset;
    end = chosenOffset + chosenSize;
  }
  if (base >= end || end - base < sizeof magic || !input.ReadAt(base, magic, sizeof magic))
    return Fail(problem, "Unable to read Mach magic\n");

  const HeaderLayout* header = nullptr;
  bool swap = false;
  // Loaded low byte first, so a big-endian file shows its constant reversed: bytes FE ED FA CF
  // give 0xCFFAEDFE and turn swapping on.
  switch (LoadUnsigned32(magic, false)) {
    case 0xFEEDFACE: header = &Header32; break;
    case 0xCEFAEDFE:
      header = &Header32;
      swap = true;
      break;
    case 0xFEEDFACF: header = &Header64; break;
    case 0xCFFAEDFE:
      header = &Header64;
      swap = true;
      break;
    default: return false;  // no Mach-O file: nothing to say
  }
  const Image image{input, base, end, swap};
  // A local result, so that *place stays untouched on failure.
  MachOSectionPlace found;
  if (!FindInImage(image, *header, segment, section, &found, problem)) return false;
  found.offset += base;
  // Checked against the chosen architecture's end, so a section cannot reach into a neighbouring
  // image. The offset is tested first to keep the subtraction from wrapping.
  if (found.offset > end || found.size > end - found.offset)
    return Fail(problem,
                std::string("Requested segment/section ") + segment + "/" + section + " lies outside the file\n");
  *place = found;
  return true;
}

bool ReadMachOComponentText(BinaryInput& input, std::string* text, std::string* problem) {
  MachOSectionPlace place;
  if (!FindMachOSection(input, MachOComponentSegment, MachOComponentSection, &place, problem)) return false;
  // The range check in FindMachOSection bounds this allocation by the size of the file.
  std::vector<char> bytes(place.size);
  if (!input.ReadAt(place.offset, bytes.data(), bytes.size())) return Fail(problem, "Unable to read section data\n");
  std::size_t length = bytes.size();
  while (length != 0 && bytes[length - 1] == '\0') --length;
  text->append(bytes.data(), length);
  return true;
}

}  // namespace Kestrune::Installer::Version
