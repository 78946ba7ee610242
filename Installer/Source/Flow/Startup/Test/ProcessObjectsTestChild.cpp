// The child program of the process-object tests: it makes the process objects as the installer does
// first of all, then prints what a test checks of them, one "name=value" per line: the random state
// (and the millisecond clock it was seeded at), the state after a second MakeProcessObjects, the uses
// held of the file module, and whether the tables and sets start empty. It also prints "made NAME" as
// each object is made and, at exit, "goes NAME USES" right before that object is destroyed, with the
// uses then held of the file module.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/App/NextRandom.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/File/FileSystemLayer.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Time/Time.h"

namespace {

int FileModuleUses() {
  const Kestrune::Using::ModuleEntry* file =
      Kestrune::Using::ProcessModuleRegistry().GetModule(Kestrune::File::FileModule);
  return file != nullptr ? file->useCount : -1;
}

// The objects made so far, newest last. An exit handler registered right after an object is made runs
// once every object made after it is gone, and before the object itself goes.
const char* madeObjects[64];
int madeCount = 0;

void BeforeObjectGoes() {
  const char* name = madeObjects[--madeCount];
  std::printf("goes %s %d\n", name, FileModuleUses());
}

void OnObjectMade(const char* name) {
  if (madeCount == static_cast<int>(sizeof madeObjects / sizeof madeObjects[0])) std::abort();
  madeObjects[madeCount++] = name;
  std::printf("made %s\n", name);
  std::atexit(&BeforeObjectGoes);
}

}  // namespace

int main() {
  using namespace Kestrune::Installer;
  const std::uint64_t before = Kestrune::Time::GetMilliseconds();
  MakeProcessObjects(&OnObjectMade);
  const std::uint64_t after = Kestrune::Time::GetMilliseconds();
  const std::uint32_t state = GetRandomState();
  MakeProcessObjects();
  std::printf("state=%" PRIu32 "\nclock=%" PRIu64 "-%" PRIu64 "\nagain=%" PRIu32 "\nfileUses=%d\n", state, before,
              after, GetRandomState(), FileModuleUses());
  std::printf("empty=%d\n", !GetSymbols().Has("BootstrapEXE") && !GetConditions().Test("InstallComplete") &&
                                GetInstallerState().Paths().GetInstallPath().empty());
  return 0;
}
