// The command groups of vdatool. Each group lives in its own file and gets the arguments after its name
// ("vdatool block compress ..." hands {"compress", ...} to the block group); it returns the process exit
// code: 0 on success, 1 after printing an error to standard error.
#pragma once

#include <string>
#include <vector>

namespace VdaTool {

using Arguments = std::vector<std::string>;

struct CommandGroup {
  const char* name;
  const char* const* usageLines;  // one per command, without the program name; null-terminated
  int (*run)(const Arguments& arguments);
};

// block compress / block decompress: the compression dispatcher on whole files.
extern const CommandGroup BlockCommands;

}  // namespace VdaTool
