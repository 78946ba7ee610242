// Reads one value of the installer prefix's registry hives, for the end-to-end tests, through the same
// registry the installer writes:
//   RegistryQuery HKCU|HKLM|HKCR KEY [VALUE]
// prints "REG_SZ<TAB>text", "REG_DWORD<TAB>0x%08x" or "REG_BINARY<TAB>hex bytes"; without VALUE the key's
// default value. Exit status 1 when the key or value does not exist, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <vector>

#include "Source/System/Registry/Registry.h"

namespace {

using namespace Kestrune::Registry;

bool ParseHive(const char* word, Hive* hive) {
  const struct {
    const char* word;
    Hive hive;
  } hives[] = {{"HKCU", Hive::CurrentUser}, {"HKLM", Hive::LocalMachine}, {"HKCR", Hive::ClassesRoot}};
  for (const auto& entry : hives) {
    if (std::strcmp(word, entry.word) == 0) {
      *hive = entry.hive;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int count, char** arguments) {
  Hive hive = Hive::CurrentUser;
  if ((count != 3 && count != 4) || !ParseHive(arguments[1], &hive)) {
    std::fputs("usage: RegistryQuery HKCU|HKLM|HKCR KEY [VALUE]\n", stderr);
    return 2;
  }
  const char* name = count == 4 ? arguments[3] : "";
  RegistryPlatform& registry = GetRegistry();
  Key key;
  if (registry.OpenKey(RootKey(hive), arguments[2], &key) != 0) {
    std::fprintf(stderr, "no key %s\n", arguments[2]);
    return 1;
  }
  std::uint32_t type = ValueNone;
  std::uint32_t size = 0;
  if (registry.QueryValue(key, name, &type, nullptr, &size) != 0) {
    std::fprintf(stderr, "no value \"%s\" in %s\n", name, arguments[2]);
    return 1;
  }
  std::vector<unsigned char> data(size + 1);
  if (registry.QueryValue(key, name, &type, data.data(), &size) != 0) return 1;
  switch (type) {
    case ValueString:
    case ValueExpandString:
      std::printf("%s\t%s\n", type == ValueString ? "REG_SZ" : "REG_EXPAND_SZ",
                  reinterpret_cast<const char*>(data.data()));
      return 0;
    case ValueDword: {
      const std::uint32_t value =
          data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
      std::printf("REG_DWORD\t0x%08x\n", value);
      return 0;
    }
    default:
      std::printf("REG_BINARY\t");
      for (std::uint32_t index = 0; index < size; ++index) std::printf("%02x", data[index]);
      std::printf("\n");
      return 0;
  }
}
