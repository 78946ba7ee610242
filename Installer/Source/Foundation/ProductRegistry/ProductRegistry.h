// The product registry store: small settings of the maker's products (install locations, flags,
// versions) kept in the registry below one root key per vendor area, per user or per machine. Reads try
// the user's value first, then the machine's. Failures return false with the registry's error number
// (Debug::ErrorCode) as the calling thread's last error code; nothing is logged or recorded here, since
// missing values are an everyday answer.
//
// Thread safety: every function may be called from any thread (the registry serialises changes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kestrune::Installer {

// Flag bits of the calls below. Without CurrentUserOnly and LocalMachineOnly, reads try the current user
// first and then the local machine, and writes go to the current user.
enum ProductRegistryFlag : std::uint32_t {
  ProductRegistryCurrentUserOnly = 1,
  ProductRegistryServiceRoot = 2,  // below "Software\Vendrake\" instead of "Software\Kestrune Entertainment\"
  ProductRegistryLocalMachineOnly = 4,
};

// Longest key path (root text and sub-key) in bytes. Longer paths fail with ErrorBufferTooSmall; they
// are never cut.
constexpr std::size_t MaxProductRegistryKey = 259;
// Largest value the readers take, terminator included: ErrorMoreData beyond.
constexpr std::size_t MaxProductRegistryDwordValue = 256;
constexpr std::size_t MaxProductRegistryStringValue = 8192;

// "Software\Kestrune Entertainment\" or, with ProductRegistryServiceRoot, "Software\Vendrake\".
std::string GetProductRegistryRoot(std::uint32_t flags);
// The root text followed by the sub-key; false when that is longer than MaxProductRegistryKey.
bool GetProductRegistryKey(std::uint32_t flags, const char* subKey, std::string* key);

// Make the key when missing and set the value: a dword, or a string. `secure` asks for keys that
// every user of the machine may change; the hives of this platform have no access lists, so every key is.
bool WriteProductRegistryDword(const char* subKey, const char* name, std::uint32_t flags, std::uint32_t value,
                               bool secure);
bool WriteProductRegistryString(const char* subKey, const char* name, std::uint32_t flags, const char* text,
                                bool secure);
inline bool SetProductRegistryString(const char* subKey, const char* name, std::uint32_t flags, const char* text,
                                     bool secure) {
  return WriteProductRegistryString(subKey, name, flags, text, secure);
}

// Why the last change on this thread failed when that was another process keeping the registry's lock
// past the wait for it: the registry's record, which names that process ("... registry.lock is held by
// process 4711; gave up after 10000 ms: ..."). Empty for any other failure.
std::string DescribeRegistryLockHolder();

// Whether a change of the registry could be made now (RegistryPlatform::CheckChangesCanBeMade): false,
// with the failure for DescribeRegistryLockHolder, when another process keeps the hives' lock past the
// wait or the lock cannot be had. Nothing is changed.
bool CheckProductRegistryChangesCanBeMade();

// A dword value as it is, or a string value read as a number (decimal, "0x" hexadecimal, leading-zero
// octal, as strtoul with base 0 reads it into 32 bits). Values of other types fail with
// ErrorDatatypeMismatch, and the next hive is tried. *value is changed only on success.
bool ReadProductRegistryDword(const char* subKey, const char* name, std::uint32_t flags, std::uint32_t* value);
// A string value, or a dword value written as "%u"; other types as for the dword reader.
bool ReadProductRegistryString(const char* subKey, const char* name, std::uint32_t flags, std::string* text);

// Deletes the value in each hive the flags allow and then every key on its path that became empty, up to
// and excluding the first component ("Software"). True when a deletion succeeded in either hive.
bool DeleteProductRegistryValue(const char* subKey, const char* name, std::uint32_t flags);

}  // namespace Kestrune::Installer
