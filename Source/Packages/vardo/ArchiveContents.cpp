/*
 * Helpers with which tests create archives, write and load single files, and read a whole archive
 * into a map from file name to bytes. The path form of ReadArchiveContents opens the archive and
 * passes it to the handle form, which lists the names and fetches each file through
 * LoadArchiveFile. Failures come back as false or null, or show up in the contents themselves.
 */
#include "Source/Packages/vardo/ArchiveContents.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo::Testing {

bool WriteArchiveFile(HTARCHIVE archive, const std::string& name, const std::vector<std::uint8_t>& data,
                      std::uint32_t flags, std::size_t piece) {
  HTFILE* file = nullptr;
  if (!TFileCreateFile(archive, name.c_str(), data.size(), flags, &file)) return false;
  bool written = true;
  // A piece of 0 means one write for everything; a piece of 4 splits 10 bytes into 4, 4 and 2.
  if (piece == 0) piece = std::max<std::size_t>(data.size(), 1);
  for (std::size_t done = 0; written && done < data.size(); done += piece) {
    auto count = static_cast<std::uint32_t>(std::min(piece, data.size() - done));
    written = TFileWriteFile(file, data.data() + done, count);
  }
  // The close comes first in the expression so that it also runs after a failed write.
  return TFileCloseFile(file) && written;
}

HTARCHIVE CreateArchiveFile(const std::string& path, const TFileArchiveCreateParams& params) {
  HTFILE* unit = nullptr;
  if (!TFileCreateDiskFile(path.c_str(), TFILE_CREATE_REPLACE, 0, 0, &unit)) return nullptr;
  HTARCHIVE archive = nullptr;
  bool created = TFileCreateArchiveOnIOUnit(*unit, path.c_str(), 0, 0, &archive, &params);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the archive holds its own reference to its file");
  return created ? archive : nullptr;
}

bool LoadArchiveFile(HTARCHIVE archive, const std::string& name, std::vector<std::uint8_t>* data) {
  void* buffer = nullptr;
  std::uint32_t size = 0;
  if (!TFileLoadFile(archive, name.c_str(), &buffer, &size, 0)) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // Copies the bytes out before the buffer is freed.
  data->assign(bytes, bytes + size);
  Kestrune::Memory::Free(buffer, 0, __FILE__, __LINE__, "LoadArchiveFile");
  return true;
}

ArchiveContents ReadArchiveContents(HTARCHIVE archive) {
  ArchiveContents contents;
  HTENUMERATOR enumerator = nullptr;
  if (!TFileOpenArchiveEnumerator(archive, "", TFILE_ENUM_RECURSIVE | TFILE_ENUM_FILES, &enumerator)) return contents;
  char name[TFILE_MAX_PATH];
  // Names are collected first, so the enumerator is closed before any file is loaded.
  std::vector<std::string> names;
  while (TFileEnumeratorNext(enumerator, name, sizeof name) == TFILE_ENUM_FILE) names.emplace_back(name);
  Kestrune::Debug::IgnoreFailure(TFileCloseArchiveEnumerator(enumerator), "an enumerator holds nothing to lose");
  for (const std::string& each : names) {
    if (!LoadArchiveFile(archive, each, &contents[each])) {
      const std::string unreadable = "<unreadable>";
      // The lookup above has already made an empty entry, so this marker tells an unreadable file
      // from an empty one.
      contents[each].assign(unreadable.begin(), unreadable.end());
    }
  }
  return contents;
}

ArchiveContents ReadArchiveContents(const std::string& path) {
  HTARCHIVE archive = nullptr;
  if (!TFileOpenArchive(path.c_str(), 0, 0, &archive)) {
    // Marks the test as failed without ending it; the caller goes on with empty contents.
    ADD_FAILURE() << path << " does not open: error " << TFileGetLastError();
    return {};
  }
  ArchiveContents contents = ReadArchiveContents(archive);
  EXPECT_TRUE(TFileCloseArchive(archive)) << path;
  return contents;
}

}  // namespace System_Vardo::Testing
