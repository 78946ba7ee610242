// What the source files of the conflict manager share (not part of its interface).
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

// '/' turned into '\' and trailing separators removed: the key of a folder (or of any query).
std::string NormalizeFolderPath(std::string_view path);
// The text behind the last separator.
std::string LastComponent(const std::string& path);
// The entry a pass inherits from the one before it.
PassEntry InheritedEntry(const PassEntry& previous);

// The kinds of net change of one node (bits): created, changed or deleted, file or folder. In
// EveryRegistered mode with `report`, unbalanced counts are printed to the standard error stream.
enum NetChangeKind : unsigned {
  NewFile = 1,
  ChangedFile = 2,
  DeletedFile = 4,
  NewFolder = 8,
  ChangedFolder = 16,
  DeletedFolder = 32,
};
unsigned NetChangesOf(const std::string& key, const PathNode& node, NetChangeMode mode, bool report);

// Calls visit(key, node) for every node inside the folder (keys starting with folder + '\', ignoring
// case) in ascending order, while it returns true.
template <typename Visit>
void ConflictManager::ForEachBelow(const std::string& folder, Visit visit) {
  const std::string prefix = folder + "\\";
  for (auto entry = nodes_.lower_bound(prefix);
       entry != nodes_.end() && String::EqualsNoCaseN(entry->first.c_str(), prefix.c_str(), prefix.size()); ++entry) {
    if (!visit(entry->first, entry->second)) return;
  }
}

}  // namespace Kestrune::Installer
