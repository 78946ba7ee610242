// The child program of the process-object tests: it makes the process objects as the installer does
// first of all, then prints what a test checks of them, one "name=value" per line: the random state
// (and the millisecond clock it was seeded at), the state after a second MakeProcessObjects, the uses
// held of the file module, and whether the tables and sets start empty.
#include <cinttypes>
#include <cstdio>

#include "Installer/Source/App/Conditions.h"
#include "Installer/Source/App/NextRandom.h"
#include "Installer/Source/App/Startup/ProcessObjects.h"
#include "Installer/Source/App/State/InstallerState.h"
#include "Installer/Source/Symbols/SymbolTable.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Time/Time.h"

int main() {
  using namespace Kestrune::Installer;
  const std::uint64_t before = Kestrune::Time::GetMilliseconds();
  MakeProcessObjects();
  const std::uint64_t after = Kestrune::Time::GetMilliseconds();
  const std::uint32_t state = GetRandomState();
  MakeProcessObjects();
  const Kestrune::Using::ModuleEntry* file = Kestrune::Using::ProcessModuleRegistry().GetModule(Kestrune::File::FileModule);
  std::printf("state=%" PRIu32 "\nclock=%" PRIu64 "-%" PRIu64 "\nagain=%" PRIu32 "\nfileUses=%d\n", state, before, after,
              GetRandomState(), file != nullptr ? file->useCount : -1);
  std::printf("empty=%d\n", !GetSymbols().Has("BootstrapEXE") && !GetConditions().Test("InstallComplete") &&
                                GetInstallerState().InstallPath().empty());
  return 0;
}
