/*
 * Stores, reads and deletes product settings in the user's and the machine's registry hive. Each
 * of these calls first has GetProductRegistryKey build and measure the key path. Writes then go to
 * one hive through WriteValue; reads go through ReadFromHives, which tries the hives in order and
 * lets a converter take or refuse the stored type. Failures end in FailWith, which leaves the
 * reason as the thread's last error code, where DescribeRegistryLockHolder looks for it.
 */
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Registry/Registry.h"

namespace Kestrune::Installer {
namespace {

using Registry::Hive;
using Registry::Key;
using Registry::RootKey;

constexpr std::int32_t Success = Debug::ErrorNone;
// Marks a hive the flags left out, so that a deletion can tell it from one that failed; it must
// differ from every registry result.
constexpr std::int32_t NotTried = -1;

// Always returns false, so that "result == Success || FailWith(result)" sets the code only on
// failure. A success does not reset an older code.
bool FailWith(std::int32_t code) {
  Debug::SetLastErrorCode(code);
  return false;
}

// LocalMachineOnly decides alone: with both limiting flags set a write goes to the machine's hive,
// while a read or deletion then has no hive left.
Hive WriteHive(std::uint32_t flags) {
  return (flags & ProductRegistryLocalMachineOnly) != 0 ? Hive::LocalMachine : Hive::CurrentUser;
}

// The path is measured before the registry is touched, so a sub-key that is too long creates no
// key.
bool WriteValue(const char* subKey, const char* name, std::uint32_t flags, std::uint32_t type, const void* data,
                std::uint32_t size) {
  std::string path;
  if (!GetProductRegistryKey(flags, subKey, &path)) return false;
  Registry::RegistryPlatform& registry = Registry::GetRegistry();
  Key key;
  std::int32_t result = registry.CreateKey(RootKey(WriteHive(flags)), path.c_str(), &key, nullptr);
  if (result == Success) result = registry.SetValue(key, name, type, data, size);
  return result == Success || FailWith(result);
}

// wcstoul with base 0 as a 32-bit unsigned long reads it: no digits give 0, too large a number the
// largest, a minus sign the two's complement of the magnitude.
std::uint32_t ReadNumber(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // The sign is taken off here because strtoull would apply it in 64 bits: "-2" would come back
  // far above UINT32_MAX and be clamped instead of giving 4294967294.
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // strtoull accepts a sign of its own, so without this line "--5" would not give 0.
  if (*text == '-' || *text == '+') return 0;
  // strtoull sets errno on overflow but never clears it, so an older ERANGE would pass for a new
  // one.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(text, &end, 0);
  if (end == text) return 0;
  if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
  const auto number = static_cast<std::uint32_t>(magnitude);
  return negative ? 0u - number : number;
}

// Converts a value read from one hive: 0 when it was taken, else the error that sends the read on.
using ValueConverter = std::int32_t (*)(std::uint32_t type, const char* data, std::uint32_t size, void* out);

// A value larger than maxSize comes back as the registry's error. The converter runs only after a
// successful query, so out stays unchanged on failure.
std::int32_t QueryOne(const Key& key, const char* name, std::size_t maxSize, ValueConverter convert, void* out) {
  std::vector<char> buffer(maxSize);
  // Goes in as the room in the buffer and comes back as the size of the value, which the
  // converters check.
  std::uint32_t size = static_cast<std::uint32_t>(maxSize);
  std::uint32_t type = Registry::ValueNone;
  std::int32_t result = Registry::GetRegistry().QueryValue(key, name, &type, buffer.data(), &size);
  return result == Success ? convert(type, buffer.data(), size, out) : result;
}

// The reading rule: the user's hive unless LocalMachineOnly, then the machine's unless CurrentUserOnly.
bool ReadFromHives(const char* subKey, const char* name, std::uint32_t flags, std::size_t maxSize,
                   ValueConverter convert, void* out) {
  std::string path;
  if (!GetProductRegistryKey(flags, subKey, &path)) return false;
  Registry::RegistryPlatform& registry = Registry::GetRegistry();
  // Stays the answer when both limiting flags leave no hive, or when a user-only read cannot open
  // its key.
  std::int32_t error = Debug::ErrorCantOpen;
  Key key;
  if ((flags & ProductRegistryLocalMachineOnly) == 0 &&
      registry.OpenKey(RootKey(Hive::CurrentUser), path.c_str(), &key) == Success) {
    error = QueryOne(key, name, maxSize, convert, out);
    if (error == Success) return true;
  }
  if ((flags & ProductRegistryCurrentUserOnly) == 0) {
    std::int32_t opened = registry.OpenKey(RootKey(Hive::LocalMachine), path.c_str(), &key);
    if (opened != Success) return FailWith(opened);
    // Replaces the user hive's error: when both hives fail, the caller sees the machine's.
    error = QueryOne(key, name, maxSize, convert, out);
    if (error == Success) return true;
  }
  return FailWith(error);
}

// out must point to a std::uint32_t. A dword that is not four bytes long matches neither branch
// and counts as a mismatch.
std::int32_t ConvertToNumber(std::uint32_t type, const char* data, std::uint32_t size, void* out) {
  if (type == Registry::ValueDword && size == sizeof(std::uint32_t)) {
    std::memcpy(out, data, sizeof(std::uint32_t));
  } else if (type == Registry::ValueString) {
    *static_cast<std::uint32_t*>(out) = ReadNumber(data);
  } else {
    return Debug::ErrorDatatypeMismatch;
  }
  return Success;
}

// out must point to a std::string. A dword becomes unsigned decimal text, so 16 reads as "16".
std::int32_t ConvertToText(std::uint32_t type, const char* data, std::uint32_t size, void* out) {
  if (type == Registry::ValueDword && size == sizeof(std::uint32_t)) {
    std::uint32_t number;
    std::memcpy(&number, data, sizeof number);
    *static_cast<std::string*>(out) = std::to_string(number);
  } else if (type == Registry::ValueString) {
    static_cast<std::string*>(out)->assign(data, size - 1);  // without the terminator
  } else {
    return Debug::ErrorDatatypeMismatch;
  }
  return Success;
}

// Deletes the value, then each key on its path that has become empty, stopping at the first component
// (a top-level key such as "Software" is never deleted). 0 or the error of the value's deletion.
std::int32_t DeleteValueAndEmptyKeys(Hive hive, const std::string& path, const char* name) {
  Registry::RegistryPlatform& registry = Registry::GetRegistry();
  Key key;
  std::int32_t result = registry.OpenKey(RootKey(hive), path.c_str(), &key);
  if (result == Success) result = registry.DeleteValue(key, name);
  if (result != Success) return result;
  // Climbs from "Software\Vendrake\Launcher" to "Software\Vendrake" and ends at "Software", which
  // holds no '\'.
  while (key.path.find('\\') != std::string::npos) {
    std::uint32_t subKeys = 0;
    std::uint32_t values = 0;
    if (registry.QueryKeyInfo(key, &subKeys, &values) != Success || subKeys != 0 || values != 0) break;
    // The value is already gone here, so a failure only ends the tidying and the result stays
    // Success.
    if (registry.DeleteKey(RootKey(hive), key.path.c_str()) != Success) break;
    const std::string parent = key.path.substr(0, key.path.rfind('\\'));
    if (registry.OpenKey(RootKey(hive), parent.c_str(), &key) != Success) break;
  }
  return Success;
}

}  // namespace

// Both texts end with '\' because the sub-key is appended without a separator.
std::string GetProductRegistryRoot(std::uint32_t flags) {
  return (flags & ProductRegistryServiceRoot) != 0 ? "Software\\Vendrake\\" : "Software\\Kestrune Entertainment\\";
}

// A null sub-key stands for the root itself. *key is written only when the path fits: the 18 bytes
// of the service root leave 241 for the sub-key.
bool GetProductRegistryKey(std::uint32_t flags, const char* subKey, std::string* key) {
  std::string joined = GetProductRegistryRoot(flags) + (subKey != nullptr ? subKey : "");
  if (joined.size() > MaxProductRegistryKey) return FailWith(Debug::ErrorBufferTooSmall);
  *key = std::move(joined);
  return true;
}

// Must follow the failed call directly, since a later failure on this thread replaces the code
// tested here.
std::string DescribeRegistryLockHolder() {
  if (Debug::GetLastErrorCode() != Debug::ErrorSharingViolation) return {};
  const Debug::ErrorRecord* record = Debug::GetErrorChain();
  return record != nullptr && record->message != nullptr ? record->message : "";
}

bool CheckProductRegistryChangesCanBeMade() {
  const std::int32_t result = Registry::GetRegistry().CheckChangesCanBeMade();
  return result == Success || FailWith(result);
}

bool WriteProductRegistryDword(const char* subKey, const char* name, std::uint32_t flags, std::uint32_t value,
                               bool /*secure*/) {
  return WriteValue(subKey, name, flags, Registry::ValueDword, &value, sizeof value);
}

bool WriteProductRegistryString(const char* subKey, const char* name, std::uint32_t flags, const char* text,
                                bool /*secure*/) {
  // Null is stored as an empty string, which is one byte, the terminator.
  const char* value = text != nullptr ? text : "";
  return WriteValue(subKey, name, flags, Registry::ValueString, value,
                    static_cast<std::uint32_t>(std::strlen(value) + 1));
}

bool ReadProductRegistryDword(const char* subKey, const char* name, std::uint32_t flags, std::uint32_t* value) {
  return ReadFromHives(subKey, name, flags, MaxProductRegistryDwordValue, ConvertToNumber, value);
}

bool ReadProductRegistryString(const char* subKey, const char* name, std::uint32_t flags, std::string* text) {
  return ReadFromHives(subKey, name, flags, MaxProductRegistryStringValue, ConvertToText, text);
}

bool DeleteProductRegistryValue(const char* subKey, const char* name, std::uint32_t flags) {
  std::string path;
  if (!GetProductRegistryKey(flags, subKey, &path)) return false;
  std::int32_t user = NotTried;
  std::int32_t machine = NotTried;
  // A success here does not skip the machine's hive: without limiting flags the value is removed
  // from both.
  if ((flags & ProductRegistryLocalMachineOnly) == 0) user = DeleteValueAndEmptyKeys(Hive::CurrentUser, path, name);
  if ((flags & ProductRegistryCurrentUserOnly) == 0) {
    machine = DeleteValueAndEmptyKeys(Hive::LocalMachine, path, name);
    if (machine == Success) return true;
  }
  if (user == Success) return true;
  // The user hive's error goes before the machine's; ErrorCantOpen is left for the case that no
  // hive was tried.
  if (user != NotTried) return FailWith(user);
  return FailWith(machine != NotTried ? machine : Debug::ErrorCantOpen);
}

}  // namespace Kestrune::Installer
