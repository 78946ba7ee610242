// Enumerators: walk the names of an archive (its pending name list, filled from the "(listfile)", in name
// or in block order) or of a folder opened as an archive, one name per Next, optionally limited to one
// folder, with sub-folders, folder names and delete markers as the flags ask (TFileEnumeratorFlag).
//
// An enumerator holds one reference to its archive and one acquisition of its name list from Initialize
// until it is destroyed. Next reads the list without the archive lock, so the archive's names must not
// change while an enumerator is in use. One enumerator is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveRegistry.h"

namespace Kestrune::Vardo {

class Enumerator {
 public:
  // Takes one reference to `archive`; `prefix` is the folder prefix ('\' separators, ending in one '\'
  // unless empty).
  Enumerator(System_Vardo::TFileArchive* archive, std::uint32_t flags, std::string prefix);
  virtual ~Enumerator();
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  virtual bool Initialize() = 0;
  // A TFileEnumeratorResult; the name (after the prefix) goes into `buffer`, bounded and terminated.
  virtual std::int32_t Next(char* buffer, std::size_t length) = 0;

 protected:
  // Writes `name` bounded; false when it did not fit (it is then written cut short).
  static bool WriteName(const std::string& name, char* buffer, std::size_t length);

  System_Vardo::TFileArchive* archive_;
  std::uint32_t flags_;
  std::string prefix_;
  bool over_ = false;  // after TFILE_ENUM_NAME_TOO_LONG only the end is reported
};

// Name order over the archive's pending name list.
class VDAEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;
  ~VDAEnumerator() override;

  // Acquires the name list; fails when the list is incomplete.
  bool Initialize() override;
  std::int32_t Next(char* buffer, std::size_t length) override;

 protected:
  bool AcquireNames();

  bool complete_ = false;
  bool acquired_ = false;
  const std::vector<System_Vardo::PendingName>* names_ = nullptr;
  std::size_t cursor_ = 0;
  std::uint32_t lookupFlags_ = TFILE_FIND_CLOSED_ARCHIVES;
  std::set<std::string> reportedFolders_;  // lower-case folder paths

 private:
  // The shallowest folder of `rest` (the name after the prefix) not reported yet, remembered now; empty
  // when every folder of the name was reported.
  std::string NextUnreportedFolder(const std::string& rest);
};

// Block order: the named files sorted by block index; always opens, and ends with
// TFILE_ENUM_END_INCOMPLETE when some live entry has no name.
class VDAEnumeratorBlockOrder : public VDAEnumerator {
 public:
  VDAEnumeratorBlockOrder(System_Vardo::TFileArchive* archive, std::uint32_t flags, std::string prefix);
  bool Initialize() override;

 private:
  std::vector<System_Vardo::PendingName> byBlock_;
};

// The entries of a folder on disk (a directory archive).
class OnDiskEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;
  bool Initialize() override;
  std::int32_t Next(char* buffer, std::size_t length) override;

 private:
  // Queues the entries of `relative` (below the archive's folder; "" or ending in '\').
  bool Scan(const std::string& relative);

  std::deque<std::string> files_;  // names relative to the archive's folder
  std::deque<std::string> folders_;
};

}  // namespace Kestrune::Vardo
