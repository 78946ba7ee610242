/*
 * Maps module names to numbered entries through an open-addressed hash table, and keeps each
 * module's dependencies as a linked list of nodes. GetModule is the way in for acquiring,
 * releasing, setting a callback and adding a dependency, so the first mention of a name creates
 * its module, in whatever order the callers run. Releasing a use leads into RunPendingShutdowns,
 * where one module's end can bring down those it depended on. Nothing is ever removed from the
 * tables, so entry pointers and node indexes stay valid as long as the registry.
 */
#include "Source/System/Module/ModuleRegistry.h"

#include "Source/System/Debug/ErrorRecord.h"

#include <cstring>

namespace Kestrune::Using {
namespace {

constexpr std::uint32_t FnvPrime = 16777619u;

// FNV-1a over the name's bytes, started from the prime itself; 0 is kept for free slots.
std::uint32_t HashName(const char* name) {
  std::uint32_t hash = FnvPrime;
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(name); *byte != 0; ++byte)
    hash = (hash ^ *byte) * FnvPrime;
  // A name that hashes to 0 is stored under 1. Sharing that value with another name does no harm,
  // as FindModuleSlot also compares the text.
  return hash != 0 ? hash : 1;
}

void DoNothing() {}

// A fixed table that is full fails a registration as memory running out would.
void ReportTableFull(const char* what, const char* name) {
  Debug::Fail(Debug::ErrorNotEnoughMemory, Debug::FacilityGeneral, "ModuleRegistry - %s full (%s)", what, name);
}

// constinit rules out a run-time constructor, which could otherwise run after another file's
// global had registered a module and wipe the tables.
constinit ModuleRegistry processRegistry;

// Every GlobalUse keeps the file and memory modules alive; this holder keeps GlobalUseModule itself
// registered until static destruction.
struct GlobalUseRegistration : ScopedUse {
  GlobalUseRegistration() : ScopedUse(GlobalUseModule) {
    AddModuleDependency(GlobalUseModule, "Kestrune::File");
    AddModuleDependency(GlobalUseModule, "Kestrune::Memory");
  }
} globalUseRegistration;

}  // namespace

// Probes linearly from hash % 64: hash 130 starts at slot 2 and goes on to slot 3 if another name
// sits there. Since slots are never freed, the first free one proves that the name is absent.
bool ModuleRegistry::FindModuleSlot(const char* name, std::size_t* slot) const {
  std::uint32_t hash = HashName(name);
  for (std::size_t probe = 0; probe < HashSlots; ++probe) {
    std::size_t index = (hash + probe) % HashSlots;
    const HashSlot& candidate = slots_[index];
    if (candidate.hash == 0 || (candidate.hash == hash && std::strcmp(entries_[candidate.entry].name, name) == 0)) {
      *slot = index;
      return true;
    }
  }
  return false;
}

bool ModuleRegistry::InsertModuleSlot(const char* name, std::uint16_t entry) {
  std::size_t slot;
  if (!FindModuleSlot(name, &slot) || slots_[slot].hash != 0) return false;
  slots_[slot] = HashSlot{HashName(name), entry};
  return true;
}

bool ModuleRegistry::LookupModuleIndex(const char* name, std::uint16_t* entry) const {
  std::size_t slot;
  if (!FindModuleSlot(name, &slot) || slots_[slot].hash == 0) return false;
  *entry = slots_[slot].entry;
  return true;
}

ModuleEntry* ModuleRegistry::CreateModule(const char* name) {
  std::size_t slot;
  std::size_t nameBytes = std::strlen(name) + 1;
  // Both checks come before the first write, so a refused name leaves the tables and the pool as
  // they were.
  if (entryCount_ == MaxModules || !FindModuleSlot(name, &slot)) {
    ReportTableFull("module table", name);
    return nullptr;
  }
  // A cut name could never be found again, so a name that does not fit is refused.
  if (nameBytes > NamePoolBytes - namePoolUsed_) {
    ReportTableFull("module name pool", name);
    return nullptr;
  }
  char* pooledName = namePool_ + namePoolUsed_;
  std::memcpy(pooledName, name, nameBytes);
  namePoolUsed_ += nameBytes;

  auto number = static_cast<std::uint16_t>(entryCount_++);
  // The callback must not be null: RunPendingShutdowns skips null ones, and the module would then
  // never give back its dependencies' uses.
  entries_[number] = ModuleEntry{pooledName, number, 0, &DoNothing, 0, NoDependency};
  InsertModuleSlot(pooledName, number);
  return &entries_[number];
}

ModuleEntry* ModuleRegistry::GetModule(const char* name) {
  std::uint16_t number;
  if (LookupModuleIndex(name, &number)) return &entries_[number];
  return CreateModule(name);
}

ModuleEntry* ModuleRegistry::AcquireModule(const char* name) {
  ModuleEntry* entry = GetModule(name);
  if (entry != nullptr) ++entry->useCount;
  return entry;
}

void ModuleRegistry::ReleaseModule(const char* name) {
  // An unknown name is created here and goes to -1, so the pass below shuts it down at once.
  if (ModuleEntry* entry = GetModule(name)) --entry->useCount;
  RunPendingShutdowns();
}

bool ModuleRegistry::SetModuleShutdown(const char* name, ShutdownCallback callback) {
  ModuleEntry* entry = GetModule(name);
  if (entry == nullptr) return false;
  entry->shutdown = callback;
  return true;
}

bool ModuleRegistry::DependsOn(const ModuleEntry& user, std::uint16_t used) const {
  for (std::int16_t node = user.firstDependency; node != NoDependency; node = nodes_[node].next)
    if (nodes_[node].entry == used) return true;
  return false;
}

bool ModuleRegistry::AddModuleDependency(const char* user, const char* used) {
  ModuleEntry* userEntry = GetModule(user);
  ModuleEntry* usedEntry = GetModule(used);
  if (userEntry == nullptr || usedEntry == nullptr) return false;
  // Tested before the table's limit, so repeating a recorded pair succeeds even when no node is
  // left.
  if (DependsOn(*userEntry, usedEntry->number)) return true;
  if (nodeCount_ == MaxDependencyNodes) {
    ReportTableFull("dependency table", user);
    return false;
  }
  auto node = static_cast<std::int16_t>(nodeCount_++);
  nodes_[node] = DependencyNode{usedEntry->number, NoDependency};
  // Appended, so dependencies are released in the order they were added.
  std::int16_t* link = &userEntry->firstDependency;
  while (*link != NoDependency) link = &nodes_[*link].next;
  *link = node;
  ++userEntry->dependencyCount;
  ++usedEntry->useCount;
  return true;
}

void ModuleRegistry::RunPendingShutdowns() {
  // A shutdown can free a module in a slot already passed, hence the repeated passes. If Log in
  // slot 9 uses Time in slot 5, the first pass skips Time and ends Log, the second ends Time, and
  // the third finds nothing.
  bool calledAny = true;
  while (calledAny) {
    calledAny = false;
    for (const HashSlot& slot : slots_) {
      if (slot.hash == 0) continue;
      ModuleEntry& entry = entries_[slot.entry];
      if (entry.shutdown == nullptr || entry.useCount > 0) continue;
      // Cleared before the call, so a callback that releases modules itself cannot run twice.
      ShutdownCallback callback = entry.shutdown;
      entry.shutdown = nullptr;
      // The dependencies are released after the call, so they are still up while the callback
      // runs, even if it starts a nested round of shutdowns.
      callback();
      for (std::int16_t node = entry.firstDependency; node != NoDependency; node = nodes_[node].next)
        --entries_[nodes_[node].entry].useCount;
      // Forgotten so that a module given a new callback later does not release the same uses twice
      // when it shuts down again.
      entry.firstDependency = NoDependency;
      entry.dependencyCount = 0;
      calledAny = true;
    }
  }
}

ModuleRegistry& ProcessModuleRegistry() { return processRegistry; }

ModuleEntry* GetModule(const char* name) { return processRegistry.GetModule(name); }
ModuleEntry* AcquireModule(const char* name) { return processRegistry.AcquireModule(name); }
void ReleaseModule(const char* name) { processRegistry.ReleaseModule(name); }
bool SetModuleShutdown(const char* name, ShutdownCallback callback) {
  return processRegistry.SetModuleShutdown(name, callback);
}
bool AddModuleDependency(const char* user, const char* used) { return processRegistry.AddModuleDependency(user, used); }
void RunPendingShutdowns() { processRegistry.RunPendingShutdowns(); }

ScopedUse::ScopedUse(const char* name, ModuleRegistry& registry) : name_(name), registry_(registry) {
  registry_.AcquireModule(name_);
}

ScopedUse::~ScopedUse() { registry_.ReleaseModule(name_); }

}  // namespace Kestrune::Using
