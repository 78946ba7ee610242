// Conditions: the one process-wide set of named booleans that page XML and the file list test and set
// (if elements, page element conditions, the conditions string of an install). A condition is true
// while its name is present. Names are UTF-8 texts matched exactly (case-sensitive).
//
// Two sets make up the conditions: a persistent set, whose names stay until the process ends, and a
// per-run set, whose names belong to the current install run and go when the run is reset. A name is
// true when it is in either; removing it from one set leaves the other alone.
//
// Thread safety: every operation runs under one lock for its whole duration, so the UI thread, the
// install thread and the replacement-installer thread may call any of them at any time.
#pragma once

#include <cstdint>
#include <string_view>

#include "Source/System/HashTable/HashTable.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Thread/Synchronization.h"

namespace Kestrune::Installer {

class InstallerProductData;

// The module the conditions hold a use of for their lifetime; it depends on "Kestrune::Memory".
inline constexpr char ConditionsModule[] = "Conditions";

// What the system conditions are computed from. Start-up gathers it: the administrator and operating-
// system tests of the Windows utilities, the system's major version, and the core's physical memory
// (Kestrune::System::GetPhysicalMemory) and processor clock (Kestrune::System::GetCpuSpeed).
struct MachineFacts {
  bool isAdministrator = false;
  bool isSupportedOS = false;    // the product data's supported-OS requirement is met
  bool isRecommendedOS = false;  // the recommended-OS requirement is met
  std::int32_t osMajorVersion = 0;
  std::uint64_t physicalMemoryBytes = 0;
  std::uint64_t cpuSpeedHz = 0;
};

class Conditions : public Kestrune::Using::ScopedUse {
 public:
  Conditions();
  ~Conditions();
  Conditions(const Conditions&) = delete;
  Conditions& operator=(const Conditions&) = delete;

  // True when the name is in the persistent or the per-run set.
  bool Test(std::string_view name) const;
  // on adds the name to the persistent set, off removes it (both without effect when nothing changes).
  // False, with an error record, only when memory ran out.
  bool Set(std::string_view name, bool on);
  // The same on the per-run set.
  bool SetForRound(std::string_view name, bool on);
  // Empties the per-run set (the install flows call it when they reset the run and when an install
  // completes).
  void ClearRound();
  // Adds name + "HasChanged" to the persistent set; false as Set.
  bool MarkChanged(std::string_view name);
  // Test of name + "HasChanged".
  bool HasChanged(std::string_view name) const;

  // Sets the persistent system conditions from the machine's facts and the suggestions of the product
  // values `product` (read as leading decimal numbers):
  //   Win32          always
  //   IsAdmin        the user is an administrator
  //   SupportedOS    the system meets the supported-OS requirement
  //   RecommendedOS  SupportedOS, and the system meets the recommended-OS requirement
  //   EnoughRAM      memory in MB >= suggested RAM - 4 (unsigned 32-bit: below 4 never)
  //   EnoughCPU      (clock in Hz + 20,000,000) / 1,000,000 >= Intel_SuggestedMHz
  // The suggested RAM is WinVista_SuggestedRAM on a major version above 5 when that is not 0, else
  // Win32_SuggestedRAM, else SuggestedRAM. The page front end's own conditions are computed by the
  // caller afterwards. False as Set.
  bool SetSystemConditions(const MachineFacts& machine, const InstallerProductData& product);

 private:
  using NameSet = Kestrune::HashTable::OpenAddressingTable<Kestrune::HashTable::ExactTextKey, bool>;
  static bool Change(NameSet& set, std::string_view name, bool on);
  bool TestLocked(std::string_view name) const;

  mutable Kestrune::Thread::CriticalSection lock_;
  NameSet persistent_;
  NameSet round_;
};

// The process-wide conditions, built on first use and destroyed at exit.
Conditions& GetConditions();

}  // namespace Kestrune::Installer
