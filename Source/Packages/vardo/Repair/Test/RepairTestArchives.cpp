/*
 * Builds the byte-level inputs of the repair and delta tests and captures the log those repairs
 * write. A patch from MakeBsdiffPatch can go through DeltaStoredData to become the stored bytes of
 * a FixtureFile, which BuildFixtureArchive places in an archive, with MD5Of supplying digests for
 * its entries. The archive is first written by the plain writer and then has its block table
 * patched in place. Failed expectations mark the test as failed but do not stop the building.
 * RepairLog changes process-wide log settings for as long as it lives.
 */
#include "Source/Packages/vardo/Repair/Test/RepairTestArchives.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Source/Packages/util/Patch/PatchWriter.h"
#include "Source/Packages/vardo/internal/NameHash.h"
#include "Source/Packages/vardo/Repair/internal/DeltaFiles.h"
#include "Source/System/Hash/MD5.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"

namespace System_Vardo::Testing {

using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::WriteFileBytes;

std::vector<std::uint8_t> MD5Of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> digest(MD5Size);
  Kestrune::Hash::MD5Digest(bytes.size(), bytes.data(), digest.data());
  return digest;
}

std::vector<std::uint8_t> MakeBsdiffPatch(const std::string& folder, const std::vector<std::uint8_t>& source,
                                          const std::vector<std::uint8_t>& target) {
  // The file names are fixed, so calls that share a folder work on the same three files.
  WriteFileBytes(folder + "/old", source);
  WriteFileBytes(folder + "/new", target);
  // Starts at -1 so that only a reported exit code of 0 passes the check.
  int exitCode = -1;
  RunCommand("bsdiff '" + folder + "/old' '" + folder + "/new' '" + folder + "/bsdiff.patch'", &exitCode);
  EXPECT_EQ(exitCode, 0);
  std::vector<std::uint8_t> tool = ReadFileBytes(folder + "/bsdiff.patch");
  std::vector<std::uint8_t> bsdiff40, packed, patch;
  EXPECT_TRUE(Kestrune::Patch::ConvertBsdiffToolPatch(tool.data(), tool.size(), &bsdiff40));
  EXPECT_TRUE(Kestrune::Patch::PackBsdiff40(bsdiff40, 0, &packed));
  Kestrune::Patch::NewStyleHeader header{
      static_cast<std::uint32_t>(source.size()), static_cast<std::uint32_t>(target.size()), {}, {}};
  // Both digests must be in the header before the patch is built from it.
  Kestrune::Hash::MD5Digest(source.size(), source.data(), header.sourceMD5);
  Kestrune::Hash::MD5Digest(target.size(), target.data(), header.targetMD5);
  EXPECT_TRUE(Kestrune::Patch::BuildNewStylePatch(header, Kestrune::Patch::TransformPackedBsdiff, packed, &patch));
  return patch;
}

std::vector<std::uint8_t> DeltaStoredData(const std::vector<std::uint8_t>& patch) {
  // The size and MD5 cover the patch alone, not the block: a 100-byte patch gives 128 stored bytes
  // with deltaSize 100.
  DeltaMetadata metadata{DeltaMetadataSize, DeltaMetadataFlags, static_cast<std::uint32_t>(patch.size()), {}};
  Kestrune::Hash::MD5Digest(patch.size(), patch.data(), metadata.patchMD5);
  std::uint8_t block[DeltaMetadataSize];
  StoreDeltaMetadata(metadata, block);
  std::vector<std::uint8_t> stored(DeltaMetadataSize + patch.size());
  std::memcpy(stored.data(), block, DeltaMetadataSize);
  std::copy(patch.begin(), patch.end(), stored.begin() + DeltaMetadataSize);
  return stored;
}

// Works in two passes: the plain writer lays out data and tables, then the entries are decoded,
// changed and encoded over the old table. Entry i is taken to belong to files[i], so the order of
// the files must be kept.
std::vector<std::uint8_t> BuildFixtureArchive(const std::vector<FixtureFile>& files,
                                              const TestArchiveOptions& options) {
  std::vector<TestFile> plain;
  for (const FixtureFile& file : files) {
    TestFile stored;
    stored.name = file.name;
    stored.data = file.stored;
    // Hashes file.stored, not the growing copy, so appended digests are never hashed themselves.
    // With 10 stored bytes and a chunk size of 4, the chunks are 4, 4 and 2 bytes, and 48 digest
    // bytes follow. A chunk size of 0 adds none.
    for (std::size_t offset = 0; options.md5ChunkSize != 0 && offset < file.stored.size();
         offset += options.md5ChunkSize) {
      std::size_t length = std::min<std::size_t>(options.md5ChunkSize, file.stored.size() - offset);
      std::uint8_t digest[MD5Size];
      Kestrune::Hash::MD5Digest(length, file.stored.data() + offset, digest);
      stored.data.insert(stored.data.end(), digest, digest + MD5Size);
    }
    if (file.md5.size() == MD5Size) std::memcpy(stored.md5, file.md5.data(), MD5Size);
    plain.push_back(stored);
  }
  std::vector<std::uint8_t> archive = BuildTestArchive(plain, options);

  // The block table again, with the entries the fixture asks for.
  std::uint8_t image[ArchiveHeaderImageSize] = {};
  // The image starts zeroed, so an archive shorter than the header image leaves zeros at its end.
  std::memcpy(image, archive.data(), std::min<std::size_t>(archive.size(), ArchiveHeaderImageSize));
  ArchiveHeader header = ParseArchiveHeader(image);
  std::size_t tableOffset = header.BlockTableOffset();
  std::size_t plainLength = std::size_t{header.blockCount} * BlockTableEntrySize;
  std::vector<std::uint8_t> stored(archive.begin() + tableOffset, archive.begin() + tableOffset + plainLength);
  std::vector<std::uint8_t> table;
  EXPECT_TRUE(DecodeStoredTable(stored, BlockTableKey, plainLength, &table));
  std::vector<BlockEntry> entries = DecodeBlockEntries(table.data(), header.blockCount, 0, nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The plain writer was given data with the digests included; this sets the stored size back to
    // the bytes without them.
    entries[i].storedSize = files[i].stored.size();
    entries[i].fileSize = files[i].fileSize != 0 ? files[i].fileSize : files[i].stored.size();
    entries[i].flags |= files[i].flags;
  }
  bool needsHi = false;
  EXPECT_TRUE(EncodeStoredTable(EncodeBlockEntries(entries, 0, &needsHi, nullptr), BlockTableKey, false, &stored));
  // The table is overwritten where it lies, so its encoded length must not change.
  EXPECT_EQ(stored.size(), plainLength);
  std::memcpy(archive.data() + tableOffset, stored.data(), stored.size());
  if (options.version >= 3) {
    // The order matters: the table digest enters the header, the header is stored into the image,
    // and only then are the image's first 192 bytes hashed, with the result placed right behind
    // them.
    Kestrune::Hash::MD5Digest(stored.size(), stored.data(), header.blockTableMD5);
    StoreArchiveHeader(header, image);
    Kestrune::Hash::MD5Digest(192, image, image + 192);
    std::memcpy(archive.data(), image, ArchiveHeaderImageSize);
  }
  return archive;
}

// Saves the channel's settings and changes only the folder in a copy. Each object restores what it
// found, so overlapping ones must end in reverse order.
RepairLog::RepairLog(const std::string& folder) : folder_(folder) {
  Kestrune::Log::LogRegistry& registry = Kestrune::Log::ProcessLogRegistry();
  registry.GetChannel(0, &saved_);
  Kestrune::Log::LogChannel settings = saved_;
  settings.folder = folder + "/";
  registry.SetChannel(0, settings);
}

RepairLog::~RepairLog() {
  // Logs are closed while the test's folder is still set, before the saved settings return.
  Kestrune::Log::CloseAll();
  Kestrune::Log::ProcessLogRegistry().SetChannel(0, saved_);
}

std::string RepairLog::Text() const {
  // Closes the logs before reading, so the file is not read while still open for writing. This
  // closes every log of the process, and Holds does so on each call too.
  Kestrune::Log::CloseAll();
  std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(folder_ + "/Logs/repair-on-demand.log");
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace System_Vardo::Testing
