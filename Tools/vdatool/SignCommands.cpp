#include "Tools/vdatool/SignCommands.h"

#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

const char* const UsageLines[] = {"ARCHIVE [--weak PRIVATE.pem] [--strong PRIVATE.pem] [--weak-text TEXT]", nullptr};

int UsageError() { return Fail(std::string("usage: vdatool sign ") + UsageLines[0]); }

int RunSignCommand(const Arguments& arguments) {
  Kestrune::Vardo::ArchiveSigningOptions options;
  std::vector<std::string> paths;
  const std::string wrong = ParseValueOptions(
      arguments,
      {{"--weak", &options.weakKeyPath}, {"--strong", &options.strongKeyPath}, {"--weak-text", &options.weakText}},
      &paths);
  if (!wrong.empty()) return Fail(wrong);
  if (paths.size() != 1 || (options.weakKeyPath.empty() && options.strongKeyPath.empty())) return UsageError();
  std::string error;
  if (!Kestrune::Vardo::SignArchive(paths[0], options, &error)) return Fail(paths[0] + ": " + error);
  return 0;
}

}  // namespace

const CommandGroup SignCommands = {"sign", UsageLines, RunSignCommand};

}  // namespace VdaTool
