/*
 * Shared helpers of the tool's commands: error reporting, whole-file reading and writing, and the
 * parsing of paths, numbers and options. The file and parsing helpers print nothing themselves but
 * hand failures back to their caller, and Fail turns a message into the printed line and the exit
 * code.
 */
#include "Tools/vdatool/ToolSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"

namespace VdaTool {

int Fail(const std::string& message) {
  std::fprintf(stderr, "vdatool: %s\n", message.c_str());
  return 1;
}

std::string LastErrorText(const std::string& fallback) {
  const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain();
  return record != nullptr && record->message[0] != '\0' ? record->message : fallback;
}

// Call this before an operation and pass the result to FirstCauseSince afterwards, so that older
// records are left out.
std::int32_t NextErrorIndex() {
  const Kestrune::Debug::ErrorRecord* newest = Kestrune::Debug::GetErrorChain();
  return newest != nullptr ? newest->index + 1 : 0;
}

std::string FirstCauseSince(std::int32_t firstIndex) {
  const Kestrune::Debug::ErrorRecord* first = nullptr;
  // The chain runs from newest to oldest, so the last match kept is the earliest cause. If 8 was
  // noted beforehand and records 8 to 10 were added, the walk visits 10, 9 and 8 and stops at 7.
  for (const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain();
       record != nullptr && record->index >= firstIndex; record = record->next) {
    if (record->message[0] != '\0') first = record;
  }
  return first != nullptr ? first->message : "no details";
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The file was opened at its end, so the position is its size; reading needs the seek back to 0
  // below.
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::uint32_t>::max()) {
    *error = path + " is too large for one block (4 GiB or more)";
    return false;
  }
  bytes->resize(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes->data()), size)) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

// Through the file layer, as extract writes: a program written here gets its execute bits as there.
bool WriteWholeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size, std::string* error) {
  namespace File = Kestrune::File;
  File::FileHandle out = nullptr;
  bool written = File::OpenPath(path.c_str(), File::OpenWrite | File::OpenCreateAlways, &out);
  for (std::size_t done = 0; written && done < size;) {
    // The length is 32 bits wide, so large data goes out in pieces of at most 1 GiB. Write puts
    // the count it wrote back into it, and a count of zero ends the loop as a failure instead of
    // repeating forever.
    std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, std::size_t{1} << 30));
    written = File::Write(out, bytes + done, &length) && length > 0;
    done += length;
  }
  // The file is closed even after a failed write, and a failing close makes the whole call fail.
  if (out != nullptr && !File::Close(out)) written = false;
  if (!written) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code code;
  const std::filesystem::path absolute = std::filesystem::absolute(path, code);
  // Normalising works on the text alone, so ".." is removed without following symbolic links. If
  // no absolute path can be formed, the path comes back unchanged.
  return code ? path : absolute.lexically_normal().string();
}

bool ParseNumber(const std::string& text, std::uint64_t largest, std::uint64_t* value) {
  // strtoull would accept a minus sign and wrap the value round to a huge number.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // Only the 0x prefix changes the base, so "010" is ten and not octal eight. A bare "0x" is read
  // as decimal and refused at the x.
  const bool hexadecimal = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, hexadecimal ? 16 : 10);
  if (errno != 0 || end == nullptr || *end != '\0' || parsed > largest) return false;
  *value = parsed;
  return true;
}

// Returns an empty string on success, otherwise the message for the first bad argument; values
// stored before it stay stored.
std::string ParseValueOptions(const std::vector<std::string>& arguments, const std::vector<ValueOption>& options,
                              std::vector<std::string>* plain, const std::vector<RepeatedOption>& repeated) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : options)
      if (argument == candidate.name) option = &candidate;
    const RepeatedOption* repeatedOption = nullptr;
    for (const RepeatedOption& candidate : repeated)
      if (argument == candidate.name) repeatedOption = &candidate;
    if ((option != nullptr || repeatedOption != nullptr) && index + 1 == arguments.size()) {
      return argument + " needs a value";
    }
    // The next argument is taken as the value even if it begins with a dash. A single option given
    // twice keeps its last value, while a repeated one collects them all.
    if (option != nullptr) {
      *option->value = arguments[++index];
    } else if (repeatedOption != nullptr) {
      repeatedOption->values->push_back(arguments[++index]);
    } else if (argument.size() > 1 && argument[0] == '-') {
      return "unknown option " + argument;
    } else {
      plain->push_back(argument);
    }
  }
  return "";
}

}  // namespace VdaTool
