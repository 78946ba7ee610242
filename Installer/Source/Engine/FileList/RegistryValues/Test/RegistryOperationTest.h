// Tests of the registry operations: operations made from attribute lists, registry values read back
// through the registry interface and through another registry tool (wine's `reg`) that imports the hive
// file of the test's prefix, where wine is installed, and hives broken on purpose, so every change of
// them fails. Header-only; for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/Registry/Registry.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer::RegistryTesting {

// The operation made with `arguments`, with the attributes (name, value, ...) parsed into it; the parse
// is expected to end with `parsed`.
template <typename Operation, typename... Arguments>
Operation Parsed(std::vector<const char*> attributes, StatusLevel parsed, Arguments&... arguments) {
  attributes.push_back(nullptr);
  Operation operation(arguments...);
  EXPECT_EQ(operation.ParseAttributes(attributes.data()).GetLevel(), parsed);
  return operation;
}

struct StoredValue {
  std::uint32_t type = Registry::ValueNone;
  std::string text;        // a string without its terminator, a dword as its decimal number
  std::uint32_t size = 0;  // the stored size, a string's terminator included

  bool operator==(const StoredValue&) const = default;
};

// The uninstall records the operations added through the context, and those a case expects: its one
// record, or none for "".
inline std::vector<std::string> Records(const OperationContext& context) { return context.GetUninstallRecords(); }
inline std::vector<std::string> ExpectedRecords(const std::string& record) {
  return record.empty() ? std::vector<std::string>{} : std::vector<std::string>{record};
}

// The value of hive\path, or nothing when the key or the value is missing. A null name is the default
// value.
inline std::optional<StoredValue> ReadValue(Registry::Hive hive, const std::string& path, const char* name) {
  Registry::RegistryPlatform& registry = Registry::GetRegistry();
  Registry::Key key;
  if (registry.OpenKey(Registry::RootKey(hive), path.c_str(), &key) != 0) return std::nullopt;
  char data[1024];
  StoredValue value;
  value.size = sizeof data;
  if (registry.QueryValue(key, name, &value.type, data, &value.size) != 0) return std::nullopt;
  if (value.type == Registry::ValueDword) {
    std::uint32_t number = 0;
    std::memcpy(&number, data, sizeof number);
    value.text = std::to_string(number);
  } else {
    value.text.assign(data, value.size > 0 ? value.size - 1 : 0);
  }
  return value;
}

inline StoredValue StringValue(const std::string& text) {
  return StoredValue{Registry::ValueString, text, static_cast<std::uint32_t>(text.size() + 1)};
}
inline StoredValue DwordValue(std::uint32_t number) {
  return StoredValue{Registry::ValueDword, std::to_string(number), sizeof number};
}

inline std::string HiveFile(const Testing::SandboxPrefix& sandbox, Registry::Hive hive) {
  switch (hive) {
    case Registry::Hive::LocalMachine: return sandbox.Prefix() + "/local-machine.reg";
    case Registry::Hive::ClassesRoot: return sandbox.Prefix() + "/classes-root.reg";
    case Registry::Hive::CurrentUser: break;
  }
  return sandbox.Prefix() + "/current-user.reg";
}

// Every hive empty again.
inline void ClearHives(const Testing::SandboxPrefix& sandbox) {
  for (Registry::Hive hive : {Registry::Hive::CurrentUser, Registry::Hive::LocalMachine, Registry::Hive::ClassesRoot})
    std::filesystem::remove(HiveFile(sandbox, hive));
}

// A hive file the registry refuses to read or replace.
inline void BreakHive(const Testing::SandboxPrefix& sandbox, Registry::Hive hive) {
  Testing::WriteFileText(HiveFile(sandbox, hive), "not a registry hive\n");
}

inline bool IsWineInstalled() {
  int found = 1;
  Testing::RunCommand("command -v wine >/dev/null 2>&1", &found);
  return found == 0;
}

// What `wine reg query` lists for the key (e.g. "HKCR\.dmsave") after importing the hive file into a
// wine prefix of the sandbox's own; empty when the import fails.
inline std::string WineQuery(const Testing::SandboxPrefix& sandbox, Registry::Hive hive, const std::string& key) {
  const std::string copy = sandbox.Join("import.reg");
  std::filesystem::copy_file(HiveFile(sandbox, hive), copy, std::filesystem::copy_options::overwrite_existing);
  const std::string environment =
      "WINEPREFIX='" + sandbox.Join("wine") + "' WINEDEBUG=-all HOME='" + sandbox.Path() + "' ";
  int imported = 1;
  Testing::RunCommand(environment + "wine reg import '" + copy + "' >/dev/null 2>&1", &imported);
  if (imported != 0) return std::string();
  return Testing::RunCommand(environment + "wine reg query '" + key + "' 2>/dev/null");
}

}  // namespace Kestrune::Installer::RegistryTesting
