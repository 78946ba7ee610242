// Replacements of whole files that an install makes after its files are committed (registry hives, the
// stand-ins' records, links and desktop entries, the uninstall description). Each writer makes the new
// file under a name of its own and then gives it the file's name. It calls KeepBeforeWriting before it
// makes that file or any folder for it, and KeepBeforeReplacing just before the file takes the name, so that the install's
// keeper (its commit journal) can set the old file aside, and put it back and delete the unfinished new
// one when the install never finishes. A writer whose new file then did not take the name calls
// ReplacementFailed. Without a keeper nothing is kept.
//
// Thread safety: every function may be called from any thread; the keeper synchronizes itself.
#pragma once

#include <string>

namespace Kestrune::Replacements {

class Keeper {
 public:
  virtual ~Keeper() = default;
  // Called before the writer makes `temporary`, the new file that is to take the name `path` (program
  // or host paths). False when the keeper cannot note it: the writer must then make nothing.
  virtual bool KeepBeforeWriting(const std::string& path, const std::string& temporary) = 0;
  // Called before the file at `path` is replaced or made. True when the writer may go on; false when the
  // old file could not be kept: the writer must then leave the name alone.
  virtual bool KeepBeforeReplacing(const std::string& path) = 0;
  // Called when the new file did not take the name after KeepBeforeReplacing: an old file set aside gets
  // its name back at once, so that nothing that reads or changes the file before the install ends finds
  // the name empty (a later change would start from nothing and lose every old value), and a later
  // replacement keeps it again.
  virtual void ReplacementFailed(const std::string& path) = 0;
};

// Makes `keeper` the one writers call (it must outlive its use, or be withdrawn first).
void SetKeeper(Keeper* keeper);
// Stops the keeping when `keeper` is the one writers call; another stays.
void WithdrawKeeper(Keeper* keeper);

// The keeper's calls; true when there is no keeper.
bool KeepBeforeWriting(const std::string& path, const std::string& temporary);
bool KeepBeforeReplacing(const std::string& path);
void ReplacementFailed(const std::string& path);

}  // namespace Kestrune::Replacements
