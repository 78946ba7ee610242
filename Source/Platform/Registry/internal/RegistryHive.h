// One registry hive in memory and its file form. A hive file is text in the registry-export format:
//
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Software\Kestrune Entertainment]
//   "InstallPath"="C:\\Games\\Game"
//   "Version"=dword:0000000c
//   @="the default value"
//   "Blob"=hex:01,02,ff
//   "Expanded"=hex(2):25,41,25,00
//
// Every key has its own section, parents before children, each followed by one blank line; the root's
// section is written only when the root has values. Quoted texts escape '\' and '"' with a backslash. A
// string that holds a line end, and every type but string, dword and binary, is written as hex(type)
// bytes (strings with a terminating 00). Texts are UTF-8.
//
// Thread safety: a HiveKey tree is a plain value; the functions are reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Source/System/Registry/Registry.h"

namespace Kestrune::Platform {

struct HiveValue {
  std::string name;  // "" for the default value
  std::uint32_t type = 0;
  std::string data;  // the bytes; text without a terminator for the string types
};

struct HiveKey {
  std::string name;
  std::vector<HiveValue> values;                  // in the order first set
  std::vector<std::unique_ptr<HiveKey>> subKeys;  // in the order made

  // Lookups ignore ASCII case; null when there is none.
  HiveKey* FindSubKey(std::string_view subKeyName) const;
  HiveValue* FindValue(std::string_view valueName);
  // The sub-key of that name, made (as written) when missing.
  HiveKey* AddSubKey(std::string_view subKeyName);
};

// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT".
const char* HiveRootName(Registry::Hive hive);

// True when a and b are equal ignoring ASCII case.
bool NamesEqual(std::string_view a, std::string_view b);

// Splits a relative key path into its components (checked as Registry.h says; one trailing '\' is
// dropped). 0 or the error number.
std::int32_t SplitKeyPath(std::string_view path, std::vector<std::string>* components);

// Reads a hive file's text into *root (emptied first). False when the text is not a hive of `hive`: no
// header, a section of another root, a malformed line.
bool ParseHive(std::string_view text, Registry::Hive hive, HiveKey* root);
std::string FormatHive(const HiveKey& root, Registry::Hive hive);

}  // namespace Kestrune::Platform
