/*
 * Serves registry calls from one text file per hive in the prefix, keeping no hive in memory
 * between calls. A read goes through ReadKey, which loads and parses the whole file, walks to the
 * opened key and copies out what was asked. A change goes through ModifyKey, which takes one lock
 * shared by all hives, loads the hive, edits the tree and writes the whole file back while the
 * lock is held. An opened Key is used as a hive and a path, so each call looks it up afresh and
 * may find it deleted.
 */
#include "Source/Platform/Registry/internal/HostRegistry.h"

#include <cstring>
#include <functional>
#include <vector>

#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/Platform/Registry/internal/RegistryHive.h"
#include "Source/System/Debug/ErrorCodes.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Platform {
namespace {

using Registry::Hive;
using Registry::Key;

constexpr std::int32_t Success = Debug::ErrorNone;

const char* HiveFileName(Hive hive) {
  switch (hive) {
    case Hive::CurrentUser: return "current-user.reg";
    case Hive::LocalMachine: return "local-machine.reg";
    case Hive::ClassesRoot: return "classes-root.reg";
  }
  return "";
}

// Rebuilds a path with single separators, so a trailing one in the caller's text is gone: the
// components Software and Game give Software\Game.
std::string JoinComponents(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) {
    if (!path.empty()) path.push_back('\\');
    path += component;
  }
  return path;
}

// The components of parent\subKey.
std::int32_t SplitJoined(const Key& parent, const char* subKey, std::vector<std::string>* parentComponents,
                         std::vector<std::string>* subComponents) {
  // The two paths are split apart, not joined first, so a subKey with a leading separator is
  // refused by its own check. A null subKey adds no components.
  std::int32_t result = SplitKeyPath(parent.path, parentComponents);
  if (result != Success) return result;
  return SplitKeyPath(subKey != nullptr ? subKey : "", subComponents);
}

// Walks down one component at a time and stops at the first that is missing; no components give
// the starting key itself. The result points into root's tree and lives no longer than that tree.
HiveKey* FindKey(HiveKey& root, const std::vector<std::string>& components) {
  HiveKey* key = &root;
  for (const std::string& component : components) {
    key = key->FindSubKey(component);
    if (key == nullptr) return nullptr;
  }
  return key;
}

const char* ValueName(const char* name) { return name != nullptr ? name : ""; }

// A name is written within one line of the hive file and quoting escapes just backslashes and
// quotes, so a line end in it would split the line and leave a file that ParseHive refuses. A null
// name stands for the default value and passes.
std::int32_t CheckValueName(const char* name) {
  std::size_t length = std::strlen(ValueName(name));
  if (length > Registry::MaxValueNameBytes) return Debug::ErrorInvalidParameter;
  if (std::strpbrk(ValueName(name), "\r\n") != nullptr) return Debug::ErrorInvalidParameter;
  return Success;
}

// The stored form of a value's data, or an error for data the type cannot take.
std::int32_t StoredData(std::uint32_t type, const void* data, std::uint32_t size, std::string* stored) {
  if (data == nullptr && size > 0) return Debug::ErrorInvalidParameter;
  stored->clear();
  if (data != nullptr) stored->assign(static_cast<const char*>(data), size);
  // Strings are kept without terminators, which QueryValue adds back: the four bytes of "one" and
  // its zero are stored as three. A zero still inside after that is refused, since a reader of C
  // strings would see the text end there.
  if (type == Registry::ValueString || type == Registry::ValueExpandString) {
    while (!stored->empty() && stored->back() == '\0') stored->pop_back();
    if (stored->find('\0') != std::string::npos) return Debug::ErrorInvalidParameter;
  } else if (type == Registry::ValueDword && size != 4) {
    return Debug::ErrorInvalidParameter;
  }
  return Success;
}

// Reads the hive into *root; 0 or the error number.
std::int32_t Load(Hive hive, HiveKey* root) {
  std::string path;
  if (!HostRegistry::GetHivePath(hive, &path)) return Debug::ErrorCantOpen;
  std::string text;
  switch (ReadWholeFile(path, &text)) {
    // A missing file leaves the root empty and counts as loaded, so the first change can create
    // the hive.
    case ReadResult::Missing: return Success;
    case ReadResult::Failed: return Debug::ErrorCantRead;
    case ReadResult::Ok: break;
  }
  // Text that does not parse is an error and not an empty hive; otherwise the next change would
  // replace the file and lose its content.
  return ParseHive(text, hive, root) ? Success : Debug::ErrorBadDatabase;
}

// Loads the hive of an opened key into *root and finds the key; ErrorKeyDeleted when it is gone.
std::int32_t LoadKey(const Key& key, HiveKey* root, HiveKey** found) {
  std::vector<std::string> components;
  std::int32_t result = SplitKeyPath(key.path, &components);
  if (result == Success) result = Load(key.hive, root);
  if (result != Success) return result;
  *found = FindKey(*root, components);
  return *found != nullptr ? Success : Debug::ErrorKeyDeleted;
}

// Reads the opened key: use(key) gives the result.
template <typename Use>
std::int32_t ReadKey(const Key& key, Use use) {
  // The tree lives for this call alone, so `use` must copy out what it needs and keep no pointer
  // into it. No lock is taken for reading.
  HiveKey root;
  HiveKey* found = nullptr;
  std::int32_t result = LoadKey(key, &root, &found);
  return result == Success ? use(*found) : result;
}

// Under the registry lock: finds the opened key, runs `change` on it and, when that returns 0 and set
// *changed, writes the hive back. The result is the load's, change's or the write's error.
// The result of taking the hives' lock: Success when it is held.
std::int32_t LockResult(const FileLock& lock) {
  if (lock.IsHeld()) return Success;
  return lock.IsHeldByAnother() ? Debug::ErrorSharingViolation : Debug::ErrorCantWrite;
}

// `change` edits the tree in place and must set *changed itself; without that its edit is dropped
// together with the tree.
std::int32_t ModifyKey(const Key& key, const std::function<std::int32_t(HiveKey& at, bool* changed)>& change) {
  std::string path;
  std::string lockPath;
  if (!HostRegistry::GetHivePath(key.hive, &path) || !GetPrefixFilePath("registry", &lockPath)) {
    return Debug::ErrorCantOpen;
  }
  // The lock comes before the load and is held until the file is replaced. If the load came first,
  // two writers could start from the same text and the later write would drop the earlier one's
  // change.
  FileLock lock(lockPath);
  if (!lock.IsHeld()) return LockResult(lock);
  HiveKey root;
  HiveKey* found = nullptr;
  std::int32_t result = LoadKey(key, &root, &found);
  if (result != Success) return result;
  bool changed = false;
  result = change(*found, &changed);
  // After an error the file stays as it was, even if the tree was partly edited. A change that
  // altered nothing skips the rewrite.
  if (result != Success || !changed) return result;
  return ReplaceFile(path, FormatHive(root, key.hive)) ? Success : Debug::ErrorCantWrite;
}

}  // namespace

bool HostRegistry::GetHivePath(Hive hive, std::string* path) { return GetPrefixFilePath(HiveFileName(hive), path); }

// Takes the same lock as ModifyKey and lets go of it on return, so the answer holds for that
// moment only and a later change can still fail.
std::int32_t HostRegistry::CheckChangesCanBeMade() {
  std::string lockPath;
  if (!GetPrefixFilePath("registry", &lockPath)) return Debug::ErrorCantOpen;
  const FileLock lock(lockPath);
  return LockResult(lock);
}

std::int32_t HostRegistry::CreateKey(const Key& parent, const char* subKey, Key* key, bool* created) {
  std::vector<std::string> parentComponents;
  std::vector<std::string> subComponents;
  std::int32_t result = SplitJoined(parent, subKey, &parentComponents, &subComponents);
  if (result != Success) return result;
  bool made = false;
  result = ModifyKey(parent, [&](HiveKey& found, bool* changed) {
    HiveKey* at = &found;
    for (const std::string& component : subComponents) {
      // Below a missing component everything is missing too, so `made` ends up telling whether the
      // last component is new. For Software\Game with Software present it goes false, then true.
      // When both exist, nothing is marked changed and no file is written.
      made = at->FindSubKey(component) == nullptr;
      at = at->AddSubKey(component);
      *changed = *changed || made;
    }
    return Success;
  });
  if (result != Success) return result;
  // The returned path uses the caller's spelling. The stored names may differ in case, which the
  // lookup ignores.
  parentComponents.insert(parentComponents.end(), subComponents.begin(), subComponents.end());
  *key = Key{parent.hive, JoinComponents(parentComponents)};
  if (created != nullptr) *created = made;
  return Success;
}

std::int32_t HostRegistry::OpenKey(const Key& parent, const char* subKey, Key* key) {
  std::vector<std::string> parentComponents;
  std::vector<std::string> subComponents;
  std::int32_t result = SplitJoined(parent, subKey, &parentComponents, &subComponents);
  if (result != Success) return result;
  // A parent that is gone gives ErrorKeyDeleted from LoadKey, while a missing subKey gives
  // ErrorNotFound.
  result = ReadKey(parent, [&](HiveKey& at) {
    return FindKey(at, subComponents) != nullptr ? Success : static_cast<std::int32_t>(Debug::ErrorNotFound);
  });
  if (result != Success) return result;
  parentComponents.insert(parentComponents.end(), subComponents.begin(), subComponents.end());
  *key = Key{parent.hive, JoinComponents(parentComponents)};
  return Success;
}

std::int32_t HostRegistry::SetValue(const Key& key, const char* name, std::uint32_t type, const void* data,
                                    std::uint32_t size) {
  // Name and data are checked before the lock is taken, so a refused call does not touch the hive
  // file.
  std::int32_t result = CheckValueName(name);
  if (result != Success) return result;
  std::string stored;
  result = StoredData(type, data, size, &stored);
  if (result != Success) return result;
  return ModifyKey(key, [&](HiveKey& at, bool* changed) {
    HiveValue* value = at.FindValue(ValueName(name));
    // An existing value keeps its place and the case of its name; only type and data are replaced.
    // Setting what is already there skips the rewrite.
    if (value == nullptr) {
      at.values.push_back(HiveValue{ValueName(name), type, stored});
      *changed = true;
    } else if (value->type != type || value->data != stored) {
      value->type = type;
      value->data = stored;
      *changed = true;
    }
    return Success;
  });
}

std::int32_t HostRegistry::QueryValue(const Key& key, const char* name, std::uint32_t* type, void* data,
                                      std::uint32_t* size) {
  if (data != nullptr && size == nullptr) return Debug::ErrorInvalidParameter;
  return ReadKey(key, [&](HiveKey& at) {
    HiveValue* value = at.FindValue(ValueName(name));
    if (value == nullptr) return static_cast<std::int32_t>(Debug::ErrorNotFound);
    const bool isString = value->type == Registry::ValueString || value->type == Registry::ValueExpandString;
    const std::size_t needed = value->data.size() + (isString ? 1 : 0);
    if (needed > UINT32_MAX) return static_cast<std::int32_t>(Debug::ErrorMoreData);
    if (type != nullptr) *type = value->type;
    // The room is read before *size is overwritten with the size needed. For "abcdef" and a room
    // of 6, *size becomes 7 and the result is ErrorMoreData with the buffer untouched, so the
    // caller can try again with 7 bytes.
    std::uint32_t room = size != nullptr ? *size : 0;
    if (size != nullptr) *size = static_cast<std::uint32_t>(needed);
    // Without a buffer the call asks for type and size, and succeeds whatever *size held.
    if (data == nullptr) return Success;
    if (needed > room) return static_cast<std::int32_t>(Debug::ErrorMoreData);
    std::memcpy(data, value->data.data(), value->data.size());
    if (isString) static_cast<char*>(data)[value->data.size()] = '\0';
    return Success;
  });
}

std::int32_t HostRegistry::DeleteValue(const Key& key, const char* name) {
  return ModifyKey(key, [&](HiveKey& at, bool* changed) {
    HiveValue* value = at.FindValue(ValueName(name));
    if (value == nullptr) return static_cast<std::int32_t>(Debug::ErrorNotFound);
    // FindValue points into the vector, so the distance from data() is the index to erase.
    at.values.erase(at.values.begin() + (value - at.values.data()));
    *changed = true;
    return Success;
  });
}

std::int32_t HostRegistry::DeleteKey(const Key& parent, const char* subKey) {
  std::vector<std::string> parentComponents;
  std::vector<std::string> subComponents;
  std::int32_t result = SplitJoined(parent, subKey, &parentComponents, &subComponents);
  if (result != Success) return result;
  // An empty subKey would name the parent itself, and the code below needs a container to remove
  // the target from.
  if (subComponents.empty()) return Debug::ErrorInvalidParameter;
  return ModifyKey(parent, [&](HiveKey& at, bool* changed) {
    // Copied, because pop_back destroys the string a reference would name. For a\b\c the container
    // is a\b and the target is c.
    const std::string last = subComponents.back();
    subComponents.pop_back();
    HiveKey* container = FindKey(at, subComponents);
    HiveKey* target = container != nullptr ? container->FindSubKey(last) : nullptr;
    if (target == nullptr) return static_cast<std::int32_t>(Debug::ErrorNotFound);
    // Sub keys must be deleted first, while the key's own values go with it.
    if (!target->subKeys.empty()) return static_cast<std::int32_t>(Debug::ErrorAccessDenied);
    std::erase_if(container->subKeys, [target](const std::unique_ptr<HiveKey>& each) { return each.get() == target; });
    *changed = true;
    return Success;
  });
}

std::int32_t HostRegistry::QueryKeyInfo(const Key& key, std::uint32_t* subKeyCount, std::uint32_t* valueCount) {
  return ReadKey(key, [&](HiveKey& at) {
    if (subKeyCount != nullptr) *subKeyCount = static_cast<std::uint32_t>(at.subKeys.size());
    if (valueCount != nullptr) *valueCount = static_cast<std::uint32_t>(at.values.size());
    return Success;
  });
}

std::int32_t HostRegistry::EnumerateKey(const Key& key, std::uint32_t index, std::string* name) {
  return ReadKey(key, [&](HiveKey& at) {
    // The index follows the order of the tree's list. Deleting a key moves the later ones down, so
    // a loop that deletes while counting up skips entries.
    if (index >= at.subKeys.size()) return static_cast<std::int32_t>(Debug::ErrorNoMoreItems);
    *name = at.subKeys[index]->name;
    return Success;
  });
}

std::int32_t HostRegistry::EnumerateValue(const Key& key, std::uint32_t index, std::string* name, std::uint32_t* type) {
  return ReadKey(key, [&](HiveKey& at) {
    if (index >= at.values.size()) return static_cast<std::int32_t>(Debug::ErrorNoMoreItems);
    *name = at.values[index].name;
    if (type != nullptr) *type = at.values[index].type;
    return Success;
  });
}

}  // namespace Kestrune::Platform

namespace Kestrune::Registry {

RegistryPlatform& GetRegistry() {
  // Built on the first call; a local static is initialized once even when several threads arrive
  // together.
  static NoDestructor<Platform::HostRegistry> registry;
  return *registry;
}

}  // namespace Kestrune::Registry
