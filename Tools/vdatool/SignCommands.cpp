#include "Tools/vdatool/SignCommands.h"

#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Tools/vdatool/ArchiveCommands.h"
#include "Tools/vdatool/ArchiveStack.h"
#include "Tools/vdatool/ToolSupport.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace VdaTool {
namespace {

const char* const UsageLines[] = {"ARCHIVE [--weak PRIVATE.pem] [--strong PRIVATE.pem] [--weak-text TEXT]", nullptr};

int UsageError() { return Fail(std::string("usage: vdatool sign ") + UsageLines[0]); }

// The tool owns the archive writer, so an archive made without a "(signature)" gets its empty one here
// before the strong signature is signed into it. Archives with MD5 chunks cannot carry one: they are
// left as they are for SignArchive to refuse.
bool AddMissingSignatureSlot(const std::string& path, std::string* error) {
  HTARCHIVE archive = nullptr;
  if (!OpenArchiveFile(path, 0, TFILE_OPEN_WRITABLE | TFILE_OPEN_LOAD_TABLES, &archive, error)) return false;
  const bool needed = TFileFindFile(archive, TFILE_SIGNATURE_NAME, 0, nullptr) != TFILE_LOOKUP_IN_ARCHIVE &&
                      Kestrune::Vardo::CanCarryStrongSignature(archive);
  if (needed && !AddSignatureSlot(archive, error)) {
    Kestrune::Debug::IgnoreFailure(TFileCloseArchiveNoWrite(archive), "its changes are dropped on purpose");
    return false;
  }
  if (!TFileCloseArchive(archive)) {
    return *error = "writing the signature slot failed: " + LastErrorText("write-back failed"), false;
  }
  return true;
}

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
  if (!options.strongKeyPath.empty() && !AddMissingSignatureSlot(paths[0], &error)) return Fail(error);
  if (!Kestrune::Vardo::SignArchive(paths[0], options, &error)) return Fail(paths[0] + ": " + error);
  return 0;
}

}  // namespace

const CommandGroup SignCommands = {"sign", UsageLines, RunSignCommand};

}  // namespace VdaTool
