// Replacements of whole files that an install makes after its files are committed (registry hives, the
// stand-ins' records, links and desktop entries, the uninstall description). Each writer makes the new
// file under a name of its own and then gives it the file's name; just before that step it calls
// KeepBeforeReplacing, so that the install's keeper (its commit journal) can set the old file aside and
// put it back when the install never finishes. Without a keeper nothing is kept.
//
// Thread safety: every function may be called from any thread; the keeper synchronizes itself.
#pragma once

#include <string>

namespace Kestrune::Replacements {

class Keeper {
 public:
  virtual ~Keeper() = default;
  // Called before the file at `path` (a program or host path) is replaced or made. True when the writer
  // may go on; false when the old file could not be kept: the writer must then leave the name alone.
  virtual bool KeepBeforeReplacing(const std::string& path) = 0;
};

// Makes `keeper` the one writers call (it must outlive its use); null stops the keeping.
void SetKeeper(Keeper* keeper);

// The keeper's KeepBeforeReplacing of the path; true when there is no keeper.
bool KeepBeforeReplacing(const std::string& path);

}  // namespace Kestrune::Replacements
