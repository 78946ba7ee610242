// vdatool: creates and inspects the installer's archives and their pieces. Usage: vdatool COMMAND ... or
// vdatool GROUP COMMAND ...
#include <cstdio>
#include <cstring>

#include "Source/System/Log/Log.h"
#include "Tools/vdatool/ArchiveCommands.h"
#include "Tools/vdatool/CommandGroups.h"
#include "Tools/vdatool/PatchCommands.h"
#include "Tools/vdatool/SignCommands.h"
#include "Tools/vdatool/ToolSupport.h"
#include "Tools/vdatool/VerifyCommands.h"

namespace {

// The archive commands are top-level commands: each is a group of its own with the command's name.
const VdaTool::CommandGroup* const Groups[] = {
    &VdaTool::CreateCommand, &VdaTool::AddCommand,     &VdaTool::DeleteCommand,  &VdaTool::ListCommand,
    &VdaTool::CatCommand,    &VdaTool::ExtractCommand, &VdaTool::VerifyCommands, &VdaTool::SignCommands,
    &VdaTool::BlockCommands, &VdaTool::PatchCommands};

void PrintGroupUsage(std::FILE* stream, const VdaTool::CommandGroup& group) {
  for (const char* const* line = group.usageLines; *line != nullptr; ++line)
    std::fprintf(stream, "  vdatool %s %s\n", group.name, *line);
}

void PrintUsage(std::FILE* stream) {
  std::fprintf(stream, "usage:\n");
  for (const VdaTool::CommandGroup* group : Groups) PrintGroupUsage(stream, *group);
}

bool AsksForHelp(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool says what went wrong on stderr; it keeps no log (a repair log belongs to an installer's prefix).
  Kestrune::Log::LogChannel off;
  off.disabled = true;
  Kestrune::Log::ProcessLogRegistry().SetChannel(0, off);
  if (argc < 2) {
    PrintUsage(stderr);
    return 1;
  }
  if (AsksForHelp(argv[1]) || std::strcmp(argv[1], "help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  for (const VdaTool::CommandGroup* group : Groups) {
    if (std::strcmp(argv[1], group->name) != 0) continue;
    if (argc > 2 && AsksForHelp(argv[2])) {
      std::printf("usage:\n");
      PrintGroupUsage(stdout, *group);
      return 0;
    }
    return group->run(VdaTool::Arguments(argv + 2, argv + argc));
  }
  PrintUsage(stderr);
  return VdaTool::Fail(std::string("unknown command group \"") + argv[1] + "\"");
}
