// Opening archive files for vdatool's commands, alone or as a stack: an archive over the archives
// below it, which the sources of its delta entries are read from (cat and verify take them as --below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Source/Packages/vardo/TFile.h"

namespace VdaTool {

// Opens the archive file at `path` with TFileOpenArchive's `priority` and `openFlags`. Folders are
// refused: they would open as folder archives. On failure *error names the path, what failed and why.
bool OpenArchiveFile(const std::string& path, std::int32_t priority, std::uint32_t openFlags, HTARCHIVE* archive,
                     std::string* error);

// An archive and the archives below it, closed together when the stack goes.
class ArchiveStack {
 public:
  ArchiveStack() = default;
  ArchiveStack(const ArchiveStack&) = delete;
  ArchiveStack& operator=(const ArchiveStack&) = delete;
  ~ArchiveStack() { Close(); }

  // Opens `top` with `topFlags`, then each of `below` read-only, each with a lower priority than the
  // one before: lookups, and the sources of top's deltas, search them in that order. On failure
  // nothing stays open.
  bool Open(const std::string& top, const std::vector<std::string>& below, std::uint32_t topFlags, std::string* error);
  HTARCHIVE Top() const { return opened_.empty() ? nullptr : opened_.front(); }
  void Close();

 private:
  std::vector<HTARCHIVE> opened_;  // top first
};

}  // namespace VdaTool
