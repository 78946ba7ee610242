// Stored files read back from arbitrary bytes. The first 12 bytes choose the case: sector size, flags,
// file size (any 32-bit size: the reader must bound what it allocates by what the archive holds), stored
// size and read offsets. Either the rest are the stored bytes as they are, or (control bit 0x100) they
// are written as a file through the sector writer and one stored byte is then changed, which gives the
// reader near-valid tables, sectors and checksums. Every read must fail or succeed without touching
// memory outside its buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/Test/IOTestArchive.h"

using namespace System_Vardo;

namespace {

constexpr std::uint8_t CompressionTypes[] = {0x02, 0x10, 0x12, 0x20, 0x22, 0x30, 0x08};
constexpr const char* FileName = "fuzz\\file.bin";

std::uint32_t ChosenFlags(std::uint32_t control) {
  std::uint32_t flags = BlockFlagExists | ((control & 0x4) != 0 ? 0x00000800u : BlockFlagCompressed);
  if ((control & 0x8) != 0) flags |= BlockFlagSingleUnit;
  if ((control & 0x10) != 0) flags |= 0x00010000;
  if ((control & 0x20) != 0) flags |= BlockFlagKeyAdjusted;
  if ((control & 0x40) != 0) flags |= BlockFlagSectorChecksums;
  return flags;
}

// Writes `data` as a new file and changes one stored byte; the file's block index, or -1.
std::int32_t WriteAndDamage(Testing::TestArchive& archive, std::uint32_t control, std::uint32_t damage,
                            const std::uint8_t* data, std::size_t size) {
  archive.SetCompression(CompressionTypes[(control >> 9) % 7]);
  std::uint32_t flags = (ChosenFlags(control) & ~0x00000800u) | BlockFlagCompressed;
  std::int32_t index = -1;
  IOUnit* writer = archive.CreateFile(FileName, flags, size, &index);
  if (writer == nullptr) return -1;
  IOStack::Write(writer, 0, data, static_cast<std::uint32_t>(size));
  IOUnit::Release(writer);
  const BlockEntry& entry = archive.Entry(index);
  if ((entry.flags & BlockFlagExists) != 0 && entry.storedSize > 0) {
    archive.Host().Data()[entry.offset + damage % entry.storedSize] ^= static_cast<std::uint8_t>((damage >> 24) | 1);
  }
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  std::uint32_t control = Load32(data);
  std::uint32_t sizeWord = Load32(data + 4);
  std::uint32_t readWord = Load32(data + 8);
  data += 12;
  size -= 12;

  Testing::TestArchive archive(512u << (control & 0x3));
  std::int32_t index;
  if ((control & 0x100) != 0) {
    index = WriteAndDamage(archive, control, sizeWord, data, size);
    if (index < 0) return 0;
  } else {
    BlockEntry entry{};
    entry.flags = ChosenFlags(control);
    entry.fileSize = sizeWord;
    entry.storedSize = (control & 0x80) != 0 ? (control >> 12) % (2 * size + 1) : size;
    index = archive.AddStoredFile(data, size, entry);
  }
  IOUnit* unit = archive.OpenFile(FileName, index);
  if (unit == nullptr) return 0;
  // The whole file when it is small, else its start; the reads below reach anywhere in it.
  std::uint64_t fileSize = unit->entry.fileSize;
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(fileSize, 1u << 18) + 1);
  std::uint32_t delivered = 0;
  IOStack::Read(unit, 0, buffer.data(), static_cast<std::uint32_t>(buffer.size() - 1), &delivered);
  // Two more reads at offsets of the input's choosing, through the sector cache.
  for (std::uint32_t word : {readWord, readWord * 2654435761u}) {
    std::uint64_t offset = word % (fileSize + 2);
    std::uint32_t count = (word >> 16) % 5000;
    buffer.resize(count);
    IOStack::Read(unit, offset, buffer.data(), count, &delivered);
  }
  IOUnit::Release(unit);
  return 0;
}
