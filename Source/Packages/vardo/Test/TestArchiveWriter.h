// Test fixtures: archives built in memory from a list of files, in any header version, with classic
// tables (plain or compressed) and optionally HET and BET tables, "(listfile)" and "(attributes)". Files
// are stored as they are (no compression, no cipher), so the plain data handlers read them back. Used by
// the archive store's tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/TFile.h"

namespace System_Vardo::Testing {

struct TestFile {
  std::string name;
  std::vector<std::uint8_t> data;
  std::uint32_t flags = BlockFlagExists;  // BlockFlagDeleteMarker for a marker (data ignored)
  std::uint16_t locale = 0;
  std::uint8_t md5[MD5Size] = {};  // goes into "(attributes)" when not all zero
  std::uint32_t crc32 = 0;
};

struct TestArchiveOptions {
  std::uint16_t version = 1;
  std::uint32_t headerSize = 0;    // 0: the size the version needs (32, 44, 44, 208)
  std::uint64_t archiveStart = 0;  // where the archive will lie in its host file (BET offsets are absolute)
  bool compressTables = false;
  bool hetBet = false;  // version 3 and later: HET and BET tables before the classic ones
  bool listfile = true;
  bool listfileNamesSpecials = false;  // "(listfile)" also names "(listfile)" itself
  bool attributes = false;
  std::vector<std::string> extraListfileNames;  // names put into "(listfile)" without a file
  std::uint32_t hashCount = 0;                  // 0: the smallest power of two >= 4/3 of the names, at least 4
  std::uint32_t md5ChunkSize = 0;               // version 3: table MD5s are written and checked
};

// The archive's bytes; offset 0 is the archive start.
std::vector<std::uint8_t> BuildTestArchive(const std::vector<TestFile>& files, const TestArchiveOptions& options);

// `prefix` bytes, zero padding up to the next multiple of 512, then the archive.
std::vector<std::uint8_t> AppendAtBoundary(const std::vector<std::uint8_t>& prefix,
                                           const std::vector<std::uint8_t>& archive);

// An archive with tables only (no archive file): each file gets a hash entry and a block entry, the
// "(listfile)" names are `listfileNames`, and the archive is registered with `priority`. Lookups,
// name matching and enumeration work on it; its files cannot be read.
HTARCHIVE RegisterTableOnlyArchive(const std::vector<TestFile>& files, const std::vector<std::string>& listfileNames,
                                   std::int32_t priority, std::uint32_t openFlags = 0);

// Helpers for fixtures built by hand.
TestFile MakeFile(const std::string& name, const std::string& text);

}  // namespace System_Vardo::Testing
