// What vdatool's archive command files share (CreateCommands.cpp, ListCommands.cpp, ExtractCommands.cpp):
// the usage message, opening an archive, its names, a checked read of one of its files and the
// temporary names new files are written under.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Tools/vdatool/ArchiveCommands.h"
#include "Tools/vdatool/FileDigests.h"

namespace VdaTool {

namespace fs = std::filesystem;

constexpr std::size_t Piece = 1 << 20;

// Prints the command's usage line and returns the failure exit code.
int Usage(const char* command, const char* const* lines);

std::string ArchiveError(const std::string& fallback);

// Creates a new file beside `target` with `create` (an exclusive create, which never opens a name that
// something already has, a symbolic link above all) under the first free temporary name; the name, or
// empty when none could be made. The names are short, so that any final name that fits the file system
// leaves room for them.
template <typename Create>
std::string CreateTemporaryBeside(const fs::path& target, Create create) {
  for (int attempt = 0; attempt < TemporaryNameCount; ++attempt) {
    const std::string name = (target.parent_path() / (TemporaryNamePrefix + std::to_string(attempt))).string();
    if (create(name)) return name;
  }
  return "";
}

// Opens an archive file with its tables loaded, so that one whose tables are damaged fails here with
// the reason instead of reading as empty; writable ones are changed in place (an interrupted change is
// undone at the next open).
bool OpenArchive(const std::string& path, bool writable, HTARCHIVE* archive, std::string* error);

// The archive's files in its block order, and how the listing ended.
struct FileListing {
  std::vector<std::string> names;
  bool opened = false;                // false: no listing could be started (LastErrorText says why)
  std::int32_t end = TFILE_ENUM_END;  // TFILE_ENUM_END when every file was listed
  std::string cutName;                // the name written cut short, when `end` is TFILE_ENUM_NAME_TOO_LONG
};
FileListing ListFilesInBlockOrder(HTARCHIVE archive);

// The names of the archive's files, sorted as its "(listfile)" sorts them. *incomplete tells that some
// file has no name.
std::vector<std::string> ArchiveNames(HTARCHIVE archive, bool* incomplete);

// Reads an open file of the archive into `buffer`, at most `capacity` bytes at a time, hands each piece to
// `sink` and closes the file, then checks the cheapest digest that "(attributes)" keeps for it (when it
// keeps one).
template <typename Sink>
bool ReadChecked(HTFILE* file, const std::string& name, std::uint8_t* buffer, std::uint64_t capacity, Sink sink,
                 std::string* error) {
  const std::uint64_t size = TFileGetFileSize(file);
  FileDigests digests(file, DigestChoice::Cheapest);
  bool read = size != ~std::uint64_t{0};
  for (std::uint64_t done = 0; read && done < size;) {
    auto count = static_cast<std::uint32_t>(std::min(capacity, size - done));
    std::uint32_t got = 0;
    read = TFileReadFile(file, buffer, count, &got) && got == count && sink(buffer, count);
    digests.Add(buffer, count);
    done += count;
  }
  const bool matches = read && digests.Mismatch(name).empty();
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  if (!read) return *error = "cannot read " + name + ": " + ArchiveError("damaged"), false;
  if (!matches) return *error = name + " is damaged: its CRC-32 or MD5 does not match", false;
  return true;
}

// The same one piece after another through a buffer of its own.
template <typename Sink>
bool ReadChecked(HTFILE* file, const std::string& name, Sink sink, std::string* error) {
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(Piece, std::max<std::uint64_t>(TFileGetFileSize(file), 1))));
  return ReadChecked(file, name, buffer.data(), buffer.size(), sink, error);
}

// The same for the file `name` of the archive.
template <typename Sink>
bool ReadChecked(HTARCHIVE archive, const std::string& name, Sink sink, std::string* error) {
  HTFILE* file = nullptr;
  if (TFileOpenFile(archive, name.c_str(), 0, &file) == 0) {
    return *error = "cannot open " + name + ": " + ArchiveError("not in the archive"), false;
  }
  return ReadChecked(file, name, sink, error);
}

}  // namespace VdaTool
