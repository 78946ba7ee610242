// Hostile hive files through the reader: a hive the reader takes must be written and read back as the
// same hive, since the registry rewrites the whole file on every change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Source/Platform/Registry/internal/RegistryHive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Registry::Hive hive : {Registry::Hive::CurrentUser, Registry::Hive::LocalMachine, Registry::Hive::ClassesRoot}) {
    Platform::HiveKey root;
    if (!Platform::ParseHive(text, hive, &root)) continue;
    const std::string written = Platform::FormatHive(root, hive);
    Platform::HiveKey again;
    if (!Platform::ParseHive(written, hive, &again) || Platform::FormatHive(again, hive) != written) std::abort();
  }
  return 0;
}
