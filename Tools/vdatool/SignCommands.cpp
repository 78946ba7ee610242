#include "Tools/vdatool/SignCommands.h"

#include "Packages/vardo/Auth/ArchiveSigning.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

const char* const UsageLines[] = {"ARCHIVE [--weak PRIVATE.pem] [--strong PRIVATE.pem] [--weak-text TEXT]", nullptr};

int UsageError() { return Fail(std::string("usage: vdatool sign ") + UsageLines[0]); }

int RunSignCommand(const Arguments& arguments) {
  Kestrune::Vardo::ArchiveSigningOptions options;
  std::vector<std::string> paths;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    std::string* value = argument == "--weak"        ? &options.weakKeyPath
                         : argument == "--strong"    ? &options.strongKeyPath
                         : argument == "--weak-text" ? &options.weakText
                                                     : nullptr;
    if (value != nullptr) {
      if (index + 1 == arguments.size()) return Fail(argument + " needs a value");
      *value = arguments[++index];
    } else if (argument.size() > 1 && argument[0] == '-') {
      return Fail("unknown option " + argument);
    } else {
      paths.push_back(argument);
    }
  }
  if (paths.size() != 1 || (options.weakKeyPath.empty() && options.strongKeyPath.empty())) return UsageError();
  std::string error;
  if (!Kestrune::Vardo::SignArchive(paths[0], options, &error)) return Fail(paths[0] + ": " + error);
  return 0;
}

}  // namespace

const CommandGroup SignCommands = {"sign", UsageLines, RunSignCommand};

}  // namespace VdaTool
