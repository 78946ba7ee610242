// What vdatool's archive command files share (ArchiveCommandSupport.h).
#include "Tools/vdatool/ArchiveCommandSupport.h"

#include "Source/System/String/String.h"
#include "Tools/vdatool/ArchiveStack.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {

// Only the first entry of lines is printed, so the array must have at least one.
int Usage(const char* command, const char* const* lines) {
  return Fail(std::string("usage: vdatool ") + command + " " + lines[0]);
}

std::string ArchiveError(const std::string& fallback) { return LastErrorText(fallback); }

bool OpenArchive(const std::string& path, bool writable, HTARCHIVE* archive, std::string* error) {
  const std::uint32_t flags = TFILE_OPEN_LOAD_TABLES | (writable ? std::uint32_t{TFILE_OPEN_WRITABLE} : 0u);
  return OpenArchiveFile(path, 0, flags, archive, error);
}

FileListing ListFilesInBlockOrder(HTARCHIVE archive) {
  FileListing listing;
  HTENUMERATOR enumerator = nullptr;
  if (!TFileOpenArchiveEnumerator(archive, nullptr, TFILE_ENUM_RECURSIVE | TFILE_ENUM_FILES | TFILE_ENUM_BLOCK_ORDER,
                                  &enumerator)) {
    // end still says TFILE_ENUM_END here, so a caller must look at opened first to tell this from
    // an empty archive.
    return listing;
  }
  listing.opened = true;
  char name[TFILE_MAX_PATH];
  for (;;) {
    listing.end = TFileEnumeratorNext(enumerator, name, sizeof name);
    // Any code but TFILE_ENUM_FILE stops the listing, a failure as well as the normal end, and
    // stays in end for the caller.
    if (listing.end != TFILE_ENUM_FILE) break;
    listing.names.emplace_back(name);
  }
  // The buffer still holds what the last call wrote; the cut name is kept apart and does not enter
  // names.
  if (listing.end == TFILE_ENUM_NAME_TOO_LONG) listing.cutName = name;
  Kestrune::Debug::IgnoreFailure(TFileCloseArchiveEnumerator(enumerator), "an enumerator holds nothing to lose");
  return listing;
}

// A listing that could not be started returns no names with *incomplete false, since only one that
// started and then stopped short sets it.
std::vector<std::string> ArchiveNames(HTARCHIVE archive, bool* incomplete) {
  FileListing listing = ListFilesInBlockOrder(archive);
  *incomplete = listing.opened && listing.end != TFILE_ENUM_END;
  std::vector<std::string>& names = listing.names;
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return Kestrune::String::CompareNoCase(a.c_str(), b.c_str()) < 0;
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace VdaTool
