// Runs the installer's install-folder check on one folder, for the end-to-end tests, in the installer
// prefix the environment names:
//   InstallPathQuery FOLDER REQUIRED_BYTES
// prints the check's code and the free bytes it found ("2 61440"), with no folder policy. Exit status 2
// for a wrong command line.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Process/ProcessPlatform.h"

int main(int count, char** arguments) {
  if (count != 3) {
    std::fputs("usage: InstallPathQuery FOLDER REQUIRED_BYTES\n", stderr);
    return 2;
  }
  const std::uint64_t required = std::strtoull(arguments[2], nullptr, 10);
  // No game folder and no uninstall data to judge the folder against.
  const Kestrune::Installer::SymbolTable symbols;
  const Kestrune::Installer::InstallerProductData productData;
  const Kestrune::Installer::InstallPathCheck check({symbols, productData, Kestrune::Process::GetHostProcessPlatform()},
                                                    arguments[1], required, Kestrune::Installer::AnyFolder);
  std::printf("%d %" PRIu64 "\n", check.GetCode(), check.GetFreeSpace());
  return 0;
}
