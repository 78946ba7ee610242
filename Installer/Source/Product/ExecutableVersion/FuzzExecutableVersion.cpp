// Feeds arbitrary bytes to the executable-version readers (PE version resources and our ELF note).
#include <cstddef>
#include <cstdint>
#include <span>

#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"
#include "Installer/Source/Product/ExecutableVersion/PeResources.h"

using namespace Kestrune::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryInput input({data, size});
  Version::VersionNumber version;
  Version::ReadExecutableVersion(input, &version);
  Version::ParseVersionInfoBlock({data, size}, &version);
  return 0;
}
