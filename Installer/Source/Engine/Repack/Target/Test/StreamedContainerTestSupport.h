// Test helpers for streamed archive containers: an archive made by the archive tool from a few source
// files (the copy the servers hold), the stored bytes of its entries, and a local container that is that
// archive with the stored bytes of chosen entries zeroed (what a container looks like before its
// entries arrive). Header-only; for tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Repack/Target/StreamingVDATarget.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Installer::TargetTesting {

struct StoredEntry {
  StoredEntryRange range;
  std::vector<std::uint8_t> bytes;  // the stored bytes as they lie in the archive file
};

// The files of a small game: compressible text over several sectors, incompressible bytes, a tiny file.
inline std::map<std::string, std::vector<std::uint8_t>> ContainerSources() {
  std::vector<std::uint8_t> text;
  for (int i = 0; i < 12000; ++i) {
    const std::string line = "terrain row " + std::to_string(i) + "\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  return {{"maps/level.txt", text},
          {"sounds/theme.ogg", Testing::RandomBytes(50'000, 11)},
          {"readme.txt", {'h', 'i', '\n'}}};
}

// Writes the sources below `folder` and makes `archive` of them with the tool (extra options appended);
// fails the test when the tool does.
inline void MakeToolArchive(const std::string& folder, const std::string& archive,
                            const std::map<std::string, std::vector<std::uint8_t>>& sources,
                            const std::string& options = "") {
  for (const auto& [name, bytes] : sources) {
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
    Testing::WriteFileBytes(folder + "/" + name, bytes);
  }
  int exitCode = -1;
  const std::string output = Testing::RunCommand(
      "'" + Testing::BuiltProgram("vdatool") + "' create '" + archive + "' '" + folder + "' " + options + " 2>&1",
      &exitCode);
  ASSERT_EQ(exitCode, 0) << output;
}

// The stored bytes of every named entry of the archive file at `path` (names with '\' as the store
// keeps them).
inline std::map<std::string, StoredEntry> ReadStoredEntries(const std::string& path,
                                                            const std::vector<std::string>& names) {
  std::map<std::string, StoredEntry> entries;
  HTARCHIVE archive = nullptr;
  EXPECT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive)) << path;
  if (archive == nullptr) return entries;
  const std::vector<std::uint8_t> file = Testing::ReadFileBytes(path);
  for (const std::string& name : names) {
    StoredEntry entry;
    EXPECT_TRUE(FindStoredEntryRange(archive, name.c_str(), &entry.range)) << name;
    if (entry.range.offset + entry.range.size > file.size()) continue;
    entry.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(entry.range.offset),
                       file.begin() + static_cast<std::ptrdiff_t>(entry.range.offset + entry.range.size));
    entries[name] = entry;
  }
  EXPECT_TRUE(TFileCloseArchive(archive));
  return entries;
}

// Zeroes the given ranges of a file in place.
inline void ZeroRanges(const std::string& path, const std::map<std::string, StoredEntry>& entries) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& [name, entry] : entries) {
    const std::vector<char> zeros(entry.range.size, 0);
    file.seekp(static_cast<std::streamoff>(entry.range.offset));
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
}

// The store's form of a source name.
inline std::string StoredName(std::string name) {
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

}  // namespace Kestrune::Installer::TargetTesting
