/*
 * Passes writers' notices to the one installed keeper; each loads the atomic pointer once, so the
 * null test and the call use the same keeper.
 */
#include "Source/System/Replacements/Replacements.h"

#include <atomic>

namespace Kestrune::Replacements {

namespace {
std::atomic<Keeper*> installedKeeper{nullptr};
}  // namespace

void SetKeeper(Keeper* keeper) { installedKeeper = keeper; }

// Clears the pointer only while it still equals `keeper`, so a late withdrawal leaves a successor
// installed.
void WithdrawKeeper(Keeper* keeper) { installedKeeper.compare_exchange_strong(keeper, nullptr); }

bool KeepBeforeWriting(const std::string& path, const std::string& temporary) {
  Keeper* keeper = installedKeeper.load();
  return keeper == nullptr || keeper->KeepBeforeWriting(path, temporary);
}

bool KeepBeforeReplacing(const std::string& path) {
  Keeper* keeper = installedKeeper.load();
  return keeper == nullptr || keeper->KeepBeforeReplacing(path);
}

void ReplacementFailed(const std::string& path) {
  Keeper* keeper = installedKeeper.load();
  if (keeper != nullptr) keeper->ReplacementFailed(path);
}

}  // namespace Kestrune::Replacements
