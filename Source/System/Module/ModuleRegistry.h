// The module registry: the core's services (memory, files, threads, logs ...) are named modules with
// use counts, dependencies and shutdown callbacks, so that they are torn down in a safe order at process
// exit, after the last global object that uses them is gone. Whenever a use is released, every module
// whose use count has dropped to zero or below is shut down; shutting a module down releases one use of
// each module it depends on, so dependencies shut down after their users.
//
// A registry lives entirely in fixed tables inside the object and never allocates, so the process
// registry (constant-initialised) works before the allocator stack exists and after it is gone.
//
// Thread safety: none. REQUIRES external synchronisation; in the program, registration happens in static
// initialisers and shutdown in static destructors, both on the start-up thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Using {

using ShutdownCallback = void (*)();

// No dependency node.
constexpr std::int16_t NoDependency = -1;

struct ModuleEntry {
  const char* name;               // copy in the registry's name pool
  std::uint16_t number;           // entries are numbered in order of creation
  std::int32_t useCount;          // the module shuts down when this drops to zero or below
  ShutdownCallback shutdown;      // null once it has run
  std::uint16_t dependencyCount;  // modules this one uses
  std::int16_t firstDependency;   // node index, or NoDependency
};

class ModuleRegistry {
 public:
  static constexpr std::size_t MaxModules = 32;
  static constexpr std::size_t HashSlots = 64;
  static constexpr std::size_t NamePoolBytes = 1024;
  static constexpr std::size_t MaxDependencyNodes = 128;

  constexpr ModuleRegistry() = default;
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // The entry of `name`, created when the name is new (use count 0, a callback that does nothing, no
  // dependencies). Null, with an error record, when a table is full or the name does not fit the pool.
  ModuleEntry* GetModule(const char* name);

  // Use count + 1. Returns the entry, or null as GetModule does.
  ModuleEntry* AcquireModule(const char* name);

  // Use count - 1, then RunPendingShutdowns().
  void ReleaseModule(const char* name);

  // Replaces the module's shutdown callback (null: none). False when the module cannot be created.
  bool SetModuleShutdown(const char* name, ShutdownCallback callback);

  // Records that `user` uses `used`: the used module gets one use that is released when the user shuts
  // down. A pair that is already recorded is left as it is. False when a table is full.
  bool AddModuleDependency(const char* user, const char* used);

  // Shuts down, pass after pass in hash-slot order until a pass finds nothing, every module whose use
  // count is zero or below and whose callback has not run: clears the callback, calls it, then releases
  // one use of each of its dependencies and forgets them. Each callback runs at most once.
  void RunPendingShutdowns();

 private:
  struct HashSlot {
    std::uint32_t hash;  // 0 = free slot
    std::uint16_t entry;
  };
  struct DependencyNode {
    std::uint16_t entry;
    std::int16_t next;  // node index, or NoDependency
  };

  // The slot holding `name`, or (when absent) the free slot where it would go; false when the name is
  // absent and the table is full.
  bool FindModuleSlot(const char* name, std::size_t* slot) const;
  // Fills the free slot for `name` with the entry number.
  bool InsertModuleSlot(const char* name, std::uint16_t entry);
  // The entry number of `name`; false when the name is not registered.
  bool LookupModuleIndex(const char* name, std::uint16_t* entry) const;

  ModuleEntry* CreateModule(const char* name);
  bool DependsOn(const ModuleEntry& user, std::uint16_t used) const;

  ModuleEntry entries_[MaxModules]{};
  std::size_t entryCount_ = 0;
  char namePool_[NamePoolBytes]{};
  std::size_t namePoolUsed_ = 0;
  HashSlot slots_[HashSlots]{};
  DependencyNode nodes_[MaxDependencyNodes]{};
  std::size_t nodeCount_ = 0;
};

// The registry of the process; the functions below act on it.
ModuleRegistry& ProcessModuleRegistry();

ModuleEntry* GetModule(const char* name);
ModuleEntry* AcquireModule(const char* name);
void ReleaseModule(const char* name);
bool SetModuleShutdown(const char* name, ShutdownCallback callback);
bool AddModuleDependency(const char* user, const char* used);
void RunPendingShutdowns();

// Holds one use of a module for the object's lifetime: building it acquires a use, destroying it
// releases the use (and runs the pending shutdowns). Registration routines hold one as a guard while
// they set a module up; long-lived objects derive from it. `name` must outlive the object.
class ScopedUse {
 public:
  explicit ScopedUse(const char* name, ModuleRegistry& registry = ProcessModuleRegistry());
  ~ScopedUse();
  ScopedUse(const ScopedUse&) = delete;
  ScopedUse& operator=(const ScopedUse&) = delete;

 private:
  const char* name_;
  ModuleRegistry& registry_;
};

// Name of the module that every GlobalUse holds; it depends on "Kestrune::File" and "Kestrune::Memory".
inline constexpr char GlobalUseModule[] = "Kestrune::Using::GlobalUse";

// Base of global objects: holds a use of GlobalUseModule, so the file and memory modules outlive every
// global object derived from it.
class GlobalUse : public ScopedUse {
 public:
  GlobalUse() : ScopedUse(GlobalUseModule) {}
};

}  // namespace Kestrune::Using
