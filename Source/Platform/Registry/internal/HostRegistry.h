// The host's RegistryPlatform (System/Registry/Registry.h): each hive is a text file in the installer
// prefix, in the format RegistryHive.h describes:
//   HKEY_CURRENT_USER   <prefix>/current-user.reg
//   HKEY_LOCAL_MACHINE  <prefix>/local-machine.reg
//   HKEY_CLASSES_ROOT   <prefix>/classes-root.reg
// A missing file is an empty hive. Every call reads the file afresh, so changes made by other processes
// are seen at once. A change takes <prefix>/registry.lock (flock) for its whole read, change and write,
// and replaces the hive file whole (PrefixFiles.h), so one writer works at a time and no change is lost.
// A writer that keeps the lock too long (a stopped process) is not waited for past FileLock's bound:
// the change then fails with ErrorSharingViolation, its error record naming the holder's process id.
// Hives carry no security descriptors: every key is open to the user who owns the prefix.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <string>

#include "Source/System/Registry/Registry.h"

namespace Kestrune::Platform {

class HostRegistry : public Registry::RegistryPlatform {
 public:
  HostRegistry() = default;
  HostRegistry(const HostRegistry&) = delete;
  HostRegistry& operator=(const HostRegistry&) = delete;

  // The hive file's path in the prefix; false when no prefix is known.
  static bool GetHivePath(Registry::Hive hive, std::string* path);

  std::int32_t CreateKey(const Registry::Key& parent, const char* subKey, Registry::Key* key, bool* created) override;
  std::int32_t OpenKey(const Registry::Key& parent, const char* subKey, Registry::Key* key) override;
  std::int32_t SetValue(const Registry::Key& key, const char* name, std::uint32_t type, const void* data,
                        std::uint32_t size) override;
  std::int32_t QueryValue(const Registry::Key& key, const char* name, std::uint32_t* type, void* data,
                          std::uint32_t* size) override;
  std::int32_t DeleteValue(const Registry::Key& key, const char* name) override;
  std::int32_t DeleteKey(const Registry::Key& parent, const char* subKey) override;
  std::int32_t QueryKeyInfo(const Registry::Key& key, std::uint32_t* subKeyCount, std::uint32_t* valueCount) override;
  std::int32_t EnumerateKey(const Registry::Key& key, std::uint32_t index, std::string* name) override;
  std::int32_t EnumerateValue(const Registry::Key& key, std::uint32_t index, std::string* name,
                              std::uint32_t* type) override;
  std::int32_t CheckChangesCanBeMade() override;
};

}  // namespace Kestrune::Platform
