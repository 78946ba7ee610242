// What vdatool's archive command files share (ArchiveCommandSupport.h).
#include "Tools/vdatool/ArchiveCommandSupport.h"

#include "Source/System/String/String.h"
#include "Tools/vdatool/ArchiveStack.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {

int Usage(const char* command, const char* const* lines) {
  return Fail(std::string("usage: vdatool ") + command + " " + lines[0]);
}

std::string ArchiveError(const std::string& fallback) { return LastErrorText(fallback); }

bool OpenArchive(const std::string& path, bool writable, HTARCHIVE* archive, std::string* error) {
  const std::uint32_t flags = TFILE_OPEN_LOAD_TABLES | (writable ? std::uint32_t{TFILE_OPEN_WRITABLE} : 0u);
  return OpenArchiveFile(path, 0, flags, archive, error);
}

std::vector<std::string> ArchiveNames(HTARCHIVE archive, bool* incomplete) {
  std::vector<std::string> names;
  *incomplete = false;
  HTENUMERATOR enumerator = nullptr;
  if (!TFileOpenArchiveEnumerator(archive, "", TFILE_ENUM_RECURSIVE | TFILE_ENUM_FILES | TFILE_ENUM_BLOCK_ORDER,
                                  &enumerator)) {
    return names;
  }
  char name[TFILE_MAX_PATH];
  for (;;) {
    std::int32_t result = TFileEnumeratorNext(enumerator, name, sizeof name);
    if (result == TFILE_ENUM_FILE) {
      names.emplace_back(name);
      continue;
    }
    *incomplete = result != TFILE_ENUM_END;
    break;
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseArchiveEnumerator(enumerator), "an enumerator holds nothing to lose");
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return Kestrune::String::CompareNoCase(a.c_str(), b.c_str()) < 0;
  });
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace VdaTool
