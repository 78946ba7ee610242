/*
 * Keeps the condition names in two hash sets behind one lock, and turns machine facts and product
 * values into persistent conditions. The public operations take the lock and then call Change or
 * TestLocked, which take none themselves and rely on the caller holding it. A change mark is an
 * ordinary name with a suffix, so Set and Test reach it as well.
 */
#include "Installer/Source/Foundation/Conditions/Conditions.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {

using Kestrune::HashTable::ExactTextKey;

namespace {

// The decimal number at the start of a text as the run-time library's atoi reads it (0 when there is
// none), saturated to 32 bits instead of overflowing.
std::int32_t LeadingNumber(const std::string& text) {
  // long is 32 bits on Windows, so long long is needed to see that a value is out of range.
  // "256MB" gives 256 and "none" gives 0.
  const long long number = std::strtoll(text.c_str(), nullptr, 10);
  if (number > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (number < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(number);
}

std::int32_t ProductNumber(const InstallerProductData& product, const char* reference) {
  return LeadingNumber(product.Expand(reference));
}

// A missing number and a written 0 look the same here, and both move on to the next value. On
// version 6 with a Vista value of 0 and a Win32 value of 512, the result is 512.
std::int32_t SuggestedRamMegabytes(const InstallerProductData& product, std::int32_t osMajorVersion) {
  if (osMajorVersion > 5) {
    if (const std::int32_t vista = ProductNumber(product, "{WinVista_SuggestedRAM}"); vista != 0) return vista;
  }
  if (const std::int32_t win32 = ProductNumber(product, "{Win32_SuggestedRAM}"); win32 != 0) return win32;
  return ProductNumber(product, "{SuggestedRAM}");
}

std::string ChangedName(std::string_view name) { return std::string(name) + "HasChanged"; }

}  // namespace

Conditions::Conditions() : ScopedUse(ConditionsModule) {
  Kestrune::Using::AddModuleDependency(ConditionsModule, "Kestrune::Memory");
  Kestrune::Thread::InitLock(&lock_);
}

// The sets are destroyed after this body, when the lock is gone, so no thread may still be using
// the object.
Conditions::~Conditions() { Kestrune::Thread::DeleteLock(&lock_); }

bool Conditions::Change(NameSet& set, std::string_view name, bool on) {
  const ExactTextKey key = ExactTextKey::Refer(name);
  if (!on) {
    set.Remove(key);
    return true;
  }
  // A name already present counts as success without an insert, so false can only come from a
  // failed Insert.
  std::int32_t index = 0;
  return set.FindSlot(key, &index) || set.Insert(key, true);
}

// The caller must hold lock_, since both sets are read.
bool Conditions::TestLocked(std::string_view name) const {
  const ExactTextKey key = ExactTextKey::Refer(name);
  std::int32_t index = 0;
  return persistent_.FindSlot(key, &index) || round_.FindSlot(key, &index);
}

bool Conditions::Test(std::string_view name) const {
  Kestrune::Thread::LockGuard guard(&lock_);
  return TestLocked(name);
}

bool Conditions::Set(std::string_view name, bool on) {
  Kestrune::Thread::LockGuard guard(&lock_);
  return Change(persistent_, name, on);
}

bool Conditions::SetForRound(std::string_view name, bool on) {
  Kestrune::Thread::LockGuard guard(&lock_);
  return Change(round_, name, on);
}

void Conditions::ClearRound() {
  Kestrune::Thread::LockGuard guard(&lock_);
  round_.Clear();
}

bool Conditions::MarkChanged(std::string_view name) {
  const std::string changed = ChangedName(name);
  Kestrune::Thread::LockGuard guard(&lock_);
  return Change(persistent_, changed, true);
}

bool Conditions::HasChanged(std::string_view name) const {
  const std::string changed = ChangedName(name);
  Kestrune::Thread::LockGuard guard(&lock_);
  return TestLocked(changed);
}

// Names are only added here: a second call with lesser facts leaves the earlier ones set.
bool Conditions::SetSystemConditions(const MachineFacts& machine, const InstallerProductData& product) {
  // The product data is read before the lock is taken: the lock guards the sets only.
  const std::int64_t suggestedRam = SuggestedRamMegabytes(product, machine.osMajorVersion);
  // A suggestion below 4 wraps to a threshold no machine reaches.
  const auto ramThreshold = static_cast<std::uint32_t>(suggestedRam - 4);
  // The shift drops part megabytes. A suggestion of 1024 gives a threshold of 1020, so 1020 MB is
  // enough and one byte less is not.
  const bool enoughRam = (machine.physicalMemoryBytes >> 20) >= ramThreshold;
  const std::int64_t suggestedMhz = ProductNumber(product, "{Intel_SuggestedMHz}");
  // 1,980,000,000 Hz gives 2000, one hertz less gives 1999.
  const auto roundedMhz = static_cast<std::int64_t>((machine.cpuSpeedHz + 20'000'000u) / 1'000'000u);
  const bool enoughCpu = roundedMhz >= suggestedMhz;

  Kestrune::Thread::LockGuard guard(&lock_);
  bool stored = Change(persistent_, "Win32", true);
  // Change stands left of && so that it runs even after an earlier name failed to store.
  if (machine.isAdministrator) stored = Change(persistent_, "IsAdmin", true) && stored;
  if (machine.isSupportedOS) {
    stored = Change(persistent_, "SupportedOS", true) && stored;
    if (machine.isRecommendedOS) stored = Change(persistent_, "RecommendedOS", true) && stored;
  }
  if (enoughRam) stored = Change(persistent_, "EnoughRAM", true) && stored;
  if (enoughCpu) stored = Change(persistent_, "EnoughCPU", true) && stored;
  return stored;
}

Conditions& GetConditions() {
  // If several threads make the first call together, one builds the object and the others wait for
  // it.
  static Conditions conditions;
  return conditions;
}

}  // namespace Kestrune::Installer
