/*
 * Opens archives by absolute path and keeps their handles in one list, the top archive first. The
 * place in the list decides the priority, and every open goes through OpenArchiveFile, so all
 * failures are worded alike. A failure part way closes what was already open, so a stack is either
 * complete or empty.
 */
#include "Tools/vdatool/ArchiveStack.h"

#include <filesystem>
#include <system_error>

#include "Tools/vdatool/ToolSupport.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace VdaTool {

bool OpenArchiveFile(const std::string& path, std::int32_t priority, std::uint32_t openFlags, HTARCHIVE* archive,
                     std::string* error) {
  const std::string absolute = AbsolutePath(path);
  std::error_code code;
  if (!std::filesystem::is_regular_file(absolute, code)) {
    return *error = path + ": not opened as an archive: not an archive file", false;
  }
  // Taken before the call, so that FirstCauseSince looks no further back than the records this
  // call adds.
  const std::int32_t firstRecord = NextErrorIndex();
  if (TFileOpenArchive(absolute.c_str(), priority, openFlags, archive)) return true;
  // The newest record says what failed, the oldest one since the call why.
  const std::string failure = LastErrorText("no details");
  const std::string cause = FirstCauseSince(firstRecord);
  *error = path + ": not opened as an archive: " + failure + (cause != failure ? " (" + cause + ")" : "");
  return false;
}

bool ArchiveStack::Open(const std::string& top, const std::vector<std::string>& below, std::uint32_t topFlags,
                        std::string* error) {
  Close();
  const auto count = static_cast<std::int32_t>(below.size() + 1);
  HTARCHIVE archive = nullptr;
  if (!OpenArchiveFile(top, count, topFlags, &archive, error)) return false;
  opened_.push_back(archive);
  for (std::size_t index = 0; index < below.size(); ++index) {
    // With two archives below, count is 3: top gets priority 3, below[0] gets 2 and below[1] gets
    // 1.
    if (!OpenArchiveFile(below[index], count - 1 - static_cast<std::int32_t>(index), 0, &archive, error)) {
      Close();
      return false;
    }
    opened_.push_back(archive);
  }
  return true;
}

void ArchiveStack::Close() {
  for (HTARCHIVE archive : opened_)
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
  // Emptied so that the destructor's Close after an explicit one closes no handle twice.
  opened_.clear();
}

}  // namespace VdaTool
