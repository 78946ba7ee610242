// The registry the installer reads and writes: three hives (the current user's, the machine's and the
// classes root), each a tree of keys that hold named, typed values. Calls look like the Win32 ones the
// program was written against and return their error numbers (Debug::ErrorCode, 0 for success) rather
// than setting the thread's last error. Key and value names compare ignoring ASCII case and keep the
// case they were first written with. Texts (key paths, value names, string values) are UTF-8; the
// host's implementation lives in Source/Platform/Registry.
//
// Thread safety: every method may be called from any thread; each change is made whole, one writer at a
// time across threads and processes, and a reader sees a change entirely or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kestrune::Registry {

enum class Hive : std::uint8_t { CurrentUser, LocalMachine, ClassesRoot };

// Value types, numbered as Windows numbers them. String types hold text without a terminator; a query
// adds one.
enum ValueType : std::uint32_t {
  ValueNone = 0,
  ValueString = 1,        // REG_SZ
  ValueExpandString = 2,  // REG_EXPAND_SZ
  ValueBinary = 3,        // REG_BINARY
  ValueDword = 4,         // REG_DWORD: exactly 4 bytes, little-endian
};

// Longest key name (one component of a key path) and value name, in bytes. Longer names fail; they are
// never cut.
constexpr std::size_t MaxKeyNameBytes = 255;
constexpr std::size_t MaxValueNameBytes = 16383;

// An open key: its hive and its path below the hive's root ("" is the root), components separated by
// '\'. A key stays usable while it exists; once deleted, calls on it give ErrorKeyDeleted.
struct Key {
  Hive hive = Hive::CurrentUser;
  std::string path;
};
inline Key RootKey(Hive hive) { return Key{hive, {}}; }

// Key paths given to the calls below are relative to a key, components separated by '\'; one trailing
// '\' is allowed. A leading '\' or an empty component gives ErrorBadPathName, a component above
// MaxKeyNameBytes or holding a control character ErrorInvalidParameter. A null or empty value name is the
// key's default value. Any call may also fail with ErrorBadDatabase (a hive file that is not a hive; it
// is never overwritten), ErrorCantRead or ErrorCantWrite; a change also with ErrorSharingViolation when
// another process kept the hives' lock past the wait for it (its error record names that process).
class RegistryPlatform {
 public:
  virtual ~RegistryPlatform() = default;

  // Opens parent\subKey, making it and every missing key on the way. *key receives it; *created (may be
  // null) tells whether the key was new.
  virtual std::int32_t CreateKey(const Key& parent, const char* subKey, Key* key, bool* created) = 0;
  // Opens an existing parent\subKey; ErrorNotFound when it is missing.
  virtual std::int32_t OpenKey(const Key& parent, const char* subKey, Key* key) = 0;

  // Stores a value, replacing one of that name whatever its type. String types take `size` bytes of
  // text (trailing zero bytes dropped; a zero byte inside fails with ErrorInvalidParameter); a dword
  // takes exactly 4 bytes (ErrorInvalidParameter otherwise); other types any bytes.
  virtual std::int32_t SetValue(const Key& key, const char* name, std::uint32_t type, const void* data,
                                std::uint32_t size) = 0;
  // Reads a value. `type` may be null. With null `data`, *size receives the size the value needs and the
  // call succeeds. Otherwise *size is the room at `data`: when the value (with its terminator, for a
  // string) fits it is copied and *size becomes its size; else ErrorMoreData, *size the size needed, and
  // `data` untouched. ErrorNotFound when there is no such value.
  virtual std::int32_t QueryValue(const Key& key, const char* name, std::uint32_t* type, void* data,
                                  std::uint32_t* size) = 0;
  // ErrorNotFound when there is no such value.
  virtual std::int32_t DeleteValue(const Key& key, const char* name) = 0;

  // Deletes parent\subKey with its values; ErrorAccessDenied when it still has sub-keys,
  // ErrorNotFound when it is missing, ErrorInvalidParameter for an empty sub-key (a root stays).
  virtual std::int32_t DeleteKey(const Key& parent, const char* subKey) = 0;

  // The numbers of sub-keys and of values of the key (either pointer may be null).
  virtual std::int32_t QueryKeyInfo(const Key& key, std::uint32_t* subKeyCount, std::uint32_t* valueCount) = 0;
  // The name of the index-th sub-key (in the order they were made) or value (in the order they were
  // first set, the default value named ""); ErrorNoMoreItems past the last one. `type` may be null.
  virtual std::int32_t EnumerateKey(const Key& key, std::uint32_t index, std::string* name) = 0;
  virtual std::int32_t EnumerateValue(const Key& key, std::uint32_t index, std::string* name, std::uint32_t* type) = 0;

  // Whether a change could be made now: takes what every change takes (the hives' lock), waiting for
  // another holder as a change would, and lets it go again. Success; ErrorSharingViolation when another
  // process kept the lock past the wait (its error record names that process); ErrorCantWrite when the
  // lock cannot be had at all. Nothing is changed.
  virtual std::int32_t CheckChangesCanBeMade() = 0;
};

// The host's registry, defined in Source/Platform/Registry.
RegistryPlatform& GetRegistry();

}  // namespace Kestrune::Registry
