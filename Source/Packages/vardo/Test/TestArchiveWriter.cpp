/*
 * Lays out archives for tests as one growing byte vector, and can also register an archive that
 * exists only as tables in memory. BuildTestArchive appends in a fixed order: zeroed header space,
 * file data, the HET and BET tables if asked for, the hash table, then the block table. The header
 * is copied over its reserved space last, when the offsets, sizes and digests are known. Block i
 * belongs to file i throughout, and the hash entries rely on it. For an archive placed behind a
 * prefix, archiveStart must equal the padded prefix length that AppendAtBoundary produces.
 */
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/internal/HetBetTables.h"
#include "Source/Packages/vardo/internal/Listfile.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/String/String.h"

namespace System_Vardo::Testing {
namespace {

std::uint32_t DefaultHeaderSize(std::uint16_t version) {
  switch (version) {
    case 0: return 32;
    case 1:
    case 2: return 44;
    default: return 208;
  }
}

void Append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

TestFile MakeFile(const std::string& name, const std::string& text) {
  TestFile file;
  file.name = name;
  file.data.assign(text.begin(), text.end());
  return file;
}

std::vector<std::uint8_t> BuildTestArchive(const std::vector<TestFile>& inputFiles, const TestArchiveOptions& options) {
  std::vector<TestFile> files = inputFiles;
  std::vector<std::string> names;
  for (const TestFile& file : files) names.push_back(file.name);
  for (const std::string& extra : options.extraListfileNames) names.push_back(extra);
  // Sorting happens before "(listfile)" may join the list, so its own name ends up as the last
  // line wherever it would sort. The same vector later supplies the names for the HET table.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return Kestrune::String::CompareNoCase(a.c_str(), b.c_str()) < 0;
  });
  if (options.listfile) {
    if (options.listfileNamesSpecials) names.push_back(ListfileName);
    std::string text;
    for (const std::string& name : names) text += name + "\r\n";
    files.push_back(MakeFile(ListfileName, text));
  }

  const std::uint32_t headerSize = options.headerSize != 0 ? options.headerSize : DefaultHeaderSize(options.version);
  // From version 3 the full header image is copied in at the end, so at least 208 bytes are
  // reserved even when options.headerSize is smaller; otherwise the image would overwrite the
  // first file's data.
  std::vector<std::uint8_t> archive(std::max<std::size_t>(headerSize, options.version >= 3 ? 208 : headerSize), 0);
  std::vector<BlockEntry> blocks;
  auto store = [&](const TestFile& file) {
    BlockEntry block{};
    // Absolute in the host file, unlike the table offsets below. With version 1 and archiveStart
    // 512 the first file lies at 512 + 44 = 556, and if it has 10 bytes the next lies at 566.
    block.offset = options.archiveStart + archive.size();
    bool marker = (file.flags & BlockFlagDeleteMarker) != 0;
    // A delete marker takes no room, so the block after it gets the same offset.
    block.storedSize = block.fileSize = marker ? 0 : file.data.size();
    block.flags = file.flags;
    block.crc32 = file.crc32;
    std::memcpy(block.md5, file.md5, MD5Size);
    if (!marker) Append(archive, file.data);
    blocks.push_back(block);
  };
  for (const TestFile& file : files) store(file);
  if (options.attributes) {
    // The attribute arrays cover every block plus the "(attributes)" entry itself.
    std::vector<std::uint8_t> contents(8, 0);
    Store32(contents.data(), AttributesVersion);
    Store32(contents.data() + 4, AttributeCRC32 | AttributeMD5);
    // With two blocks stored so far n is 3, and the contents are 8 + 12 + 48 = 68 bytes. The last
    // CRC and MD5 stay zero because they stand for the attributes file itself, whose digest cannot
    // be part of its own data.
    std::size_t n = blocks.size() + 1;
    std::vector<std::uint8_t> crcs(4 * n, 0), md5s(MD5Size * n, 0);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      Store32(crcs.data() + 4 * i, blocks[i].crc32);
      std::memcpy(md5s.data() + MD5Size * i, blocks[i].md5, MD5Size);
    }
    Append(contents, crcs);
    Append(contents, md5s);
    TestFile attributes;
    attributes.name = AttributesName;
    attributes.data = contents;
    // Added to the list as well as stored, so that the hash loop below gives this file an entry
    // with the right block number.
    files.push_back(attributes);
    store(attributes);
  }

  std::uint32_t hashCount = options.hashCount;
  if (hashCount == 0) {
    // The + 1 keeps the count above the number of files, so some entries stay empty: 2 files need
    // 3 and get 4, 3 files need 5 and get 8. A count given in the options is used as it is.
    hashCount = 4;
    while (hashCount < files.size() * 4 / 3 + 1) hashCount *= 2;
  }
  std::vector<HashEntry> hashes(hashCount, HashEntry{0, 0, 0, 0, 0, HashEntryEmpty});
  for (std::size_t i = 0; i < files.size(); ++i) {
    InsertHashEntry(hashes, files[i].name.c_str(), files[i].locale, 0, static_cast<std::uint32_t>(i));
  }

  ArchiveHeader header{};
  header.version = options.version;
  // A shift of 3 means sectors of 512 << 3 = 4096 bytes.
  header.sectorSizeShift = 3;
  header.md5ChunkSize = options.md5ChunkSize;
  auto placeTable = [&](const std::vector<std::uint8_t>& stored, std::uint8_t* md5) {
    // The vector begins at the archive start, so its size before the append is already the
    // relative offset the header wants. The digest covers the stored form, after encoding.
    std::uint64_t offset = archive.size();
    Append(archive, stored);
    if (md5 != nullptr) Kestrune::Hash::MD5Digest(stored.size(), stored.data(), md5);
    return offset;
  };
  if (options.hetBet && options.version >= 3) {
    // The BET table comes first because building the HET table takes it as input.
    BetTable bet = BuildBetTable(blocks, 0);
    std::optional<HetTable> het = BuildHetTable(names, hashes, 0, 0, bet);
    std::vector<std::uint8_t> stored;
    EncodeHetBetTable(HetTableSignature, SaveHetTable(*het), HashTableKey, options.compressTables, &stored);
    header.hetTableStoredSize = stored.size();
    header.hetTableOffset = placeTable(stored, header.hetTableMD5);
    EncodeHetBetTable(BetTableSignature, SaveBetTable(bet), BlockTableKey, options.compressTables, &stored);
    header.betTableStoredSize = stored.size();
    header.betTableOffset = placeTable(stored, header.betTableMD5);
  }
  std::vector<std::uint8_t> stored;
  EncodeStoredTable(EncodeHashEntries(hashes), HashTableKey, options.compressTables, &stored);
  header.hashCount = hashCount;
  header.hashTableStoredSize = stored.size();
  header.SetHashTableOffset(placeTable(stored, header.hashTableMD5));
  bool needsHi = false;
  EncodeStoredTable(EncodeBlockEntries(blocks, options.archiveStart, &needsHi, nullptr), BlockTableKey,
                    options.compressTables, &stored);
  header.blockCount = static_cast<std::uint32_t>(blocks.size());
  header.blockTableStoredSize = stored.size();
  header.SetBlockTableOffset(placeTable(stored, header.blockTableMD5));
  // Taken after the last table is appended, so the sizes cover the header, the data and all
  // tables.
  header.archiveSize32 = static_cast<std::uint32_t>(archive.size());
  header.archiveSize64 = archive.size();

  std::uint8_t image[ArchiveHeaderImageSize];
  header.magic = ArchiveHeaderMagic;
  header.headerSize = headerSize;
  StoreArchiveHeader(header, image);
  if (options.version >= 3) {
    // The digest covers the first 192 bytes, so every header field must be stored in the image
    // before it is computed; its 16 bytes fill 192 to 207.
    Kestrune::Hash::MD5Digest(192, image, image + 192);
    std::memcpy(archive.data(), image, ArchiveHeaderImageSize);
  } else {
    std::memcpy(archive.data(), image, headerSize);
  }
  return archive;
}

HTARCHIVE RegisterTableOnlyArchive(const std::vector<TestFile>& files, const std::vector<std::string>& listfileNames,
                                   std::int32_t priority, std::uint32_t openFlags) {
  TFileArchive* archive = CreateArchiveObject(priority, openFlags);
  archive->path = "tables-only";
  archive->hashes.assign(64, HashEntry{0, 0, 0, 0, 0, HashEntryEmpty});
  for (std::size_t i = 0; i < files.size(); ++i) {
    InsertHashEntry(archive->hashes, files[i].name.c_str(), files[i].locale, 0, static_cast<std::uint32_t>(i));
    BlockEntry block{};
    // Made-up places, distinct and not zero: 0x1000 for the first file, 0x2000 for the second. No
    // data lies there.
    block.offset = 0x1000 * (i + 1);
    block.storedSize = block.fileSize = files[i].data.size();
    block.flags = files[i].flags;
    block.crc32 = files[i].crc32;
    std::memcpy(block.md5, files[i].md5, MD5Size);
    archive->blocks.push_back(block);
  }
  archive->header.blockCount = static_cast<std::uint32_t>(files.size());
  archive->header.hashCount = 64;
  // Both loaded flags are set by hand because there is no archive file to load tables or a
  // listfile from. Registration follows once everything is filled in.
  archive->tablesLoaded = true;
  archive->listfile.textLoaded = true;
  archive->listfile.names = listfileNames;
  RegisterArchive(archive);
  return ArchiveHandle(archive);
}

std::vector<std::uint8_t> AppendAtBoundary(const std::vector<std::uint8_t>& prefix,
                                           const std::vector<std::uint8_t>& archive) {
  std::vector<std::uint8_t> host = prefix;
  // Rounds up to the alignment: a prefix of 600 bytes is padded to 1024, while one of 512 bytes,
  // or an empty one, gets no padding.
  host.resize((prefix.size() + ArchiveAlignment - 1) / ArchiveAlignment * ArchiveAlignment, 0);
  Append(host, archive);
  return host;
}

}  // namespace System_Vardo::Testing
