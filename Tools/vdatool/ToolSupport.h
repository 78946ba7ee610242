// Helpers shared by vdatool's command groups: whole-file IO, numbers and error reporting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VdaTool {

// Prints "vdatool: <message>" to standard error and returns the failure exit code 1.
int Fail(const std::string& message);

// The newest error record of the calling thread, or `fallback` when there is none.
std::string LastErrorText(const std::string& fallback);
// The index the next record of the thread's error chain gets.
std::int32_t NextErrorIndex();
// The oldest reason still on the thread's error chain among those recorded from `firstIndex` on (the
// root of what the later records report), or "no details".
std::string FirstCauseSince(std::int32_t firstIndex);

// Whole files. Reading fails for files of 4 GiB or more: the dispatcher takes 32-bit sizes.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);
bool WriteWholeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::string* error);

// One "--name VALUE" option and the string that receives its value.
struct ValueOption {
  const char* name;
  std::string* value;
};

// A "--name VALUE" option that may be given more than once; its values are kept in order.
struct RepeatedOption {
  const char* name;
  std::vector<std::string>* values;
};

// Splits `arguments` into the given value options and the plain arguments. Returns an empty text, or what
// is wrong (an unknown option, an option without its value).
std::string ParseValueOptions(const std::vector<std::string>& arguments, const std::vector<ValueOption>& options,
                              std::vector<std::string>* plain, const std::vector<RepeatedOption>& repeated = {});

// `path` made absolute and normal, or `path` itself when that fails.
std::string AbsolutePath(const std::string& path);

// A decimal or 0x-prefixed hexadecimal number no larger than `largest`.
bool ParseNumber(const std::string& text, std::uint64_t largest, std::uint64_t* value);

}  // namespace VdaTool
