// Feeds arbitrary bytes to the Mach-O component section reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Installer/Source/Product/MachO/MachOSection.h"

using namespace Kestrune::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryInput input({data, size});
  std::string text;
  std::string problem;
  Version::ReadMachOComponentText(input, &text, &problem);
  return 0;
}
