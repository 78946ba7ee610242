// Test fixtures of delta files and repair on demand: patches made by the standard bsdiff tool, the
// stored form of a delta, and archives whose entries say more than the plain fixture writer
// (TestArchiveWriter.h) lets them: delta and compression flags, file sizes other than the stored size,
// and MD5 chunk digests behind the stored data. Used by this module's tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/Log/Log.h"

namespace System_Vardo::Testing {

// A new-style "BSD0" patch from `source` to `target`: the bsdiff tool's patch (made in `folder`)
// converted and wrapped with both sizes and MD5s.
std::vector<std::uint8_t> MakeBsdiffPatch(const std::string& folder, const std::vector<std::uint8_t>& source,
                                          const std::vector<std::uint8_t>& target);
// The stored data of a delta: its 28-byte metadata block, then the patch.
std::vector<std::uint8_t> DeltaStoredData(const std::vector<std::uint8_t>& patch);

struct FixtureFile {
  std::string name;
  std::vector<std::uint8_t> stored;  // the stored bytes (MD5 chunk digests are added behind them)
  std::uint64_t fileSize = 0;        // the entry's file size; 0: the stored size
  std::uint32_t flags = 0;           // block flags besides BlockFlagExists
  std::vector<std::uint8_t> md5;     // "(attributes)" MD5 (16 bytes) or empty
};

// An archive of the files in order (block index = position). With options.md5ChunkSize the digests of
// every chunk of each file's stored bytes follow them and the table MD5s are kept right.
std::vector<std::uint8_t> BuildFixtureArchive(const std::vector<FixtureFile>& files, const TestArchiveOptions& options);

std::vector<std::uint8_t> MD5Of(const std::vector<std::uint8_t>& bytes);

// Channel 0, and so the repair log, writes into the test's folder while this lives.
class RepairLog {
 public:
  explicit RepairLog(const std::string& folder);
  ~RepairLog();
  RepairLog(const RepairLog&) = delete;
  RepairLog& operator=(const RepairLog&) = delete;

  std::string Text() const;
  bool Holds(const std::string& line) const { return Text().find(line) != std::string::npos; }

 private:
  std::string folder_;
  Kestrune::Log::LogChannel saved_;
};

}  // namespace System_Vardo::Testing
