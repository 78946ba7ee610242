/*
 * Holds what the targets have in common: defaults for the calls only some of them support, the
 * output lock, and the steps from an output name to a path and a registration. The archive and bit
 * field calls fail with an error unless a target overrides them. OutputPath and RegisterFile do
 * not check what they are given, so ValidateOutputName belongs before them.
 */
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

namespace {

InstallerStatus NotAnArchive(const char* method) {
  return ErrorStatus(std::string("Current target is not an VDA archive. (") + method + ")");
}

}  // namespace

std::uint32_t RepackTarget::AdjustFileFlags(std::string_view, std::uint32_t flags) { return flags; }

InstallerStatus RepackTarget::OpenCompressor(std::uint64_t, std::uint32_t, HTFILE**) {
  return NotAnArchive("RepackTarget::OpenCompressor");
}

InstallerStatus RepackTarget::DoVDACopy(VDAFile&, std::string_view) { return NotAnArchive("RepackTarget::DoVDACopy"); }

InstallerStatus RepackTarget::GetVDAArchive(HTARCHIVE*) { return NotAnArchive("RepackTarget::GetVDAArchive"); }

InstallerStatus RepackTarget::SetBitField(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return ErrorStatus("Current target does not support BitFields. (RepackTarget::SetBitField)");
}

std::unique_lock<std::mutex> RepackTarget::LockForOutput() {
  // A lock without a mutex owns nothing and releases nothing, so callers can hold the result in
  // the same way for either kind of target.
  if (!WritesOneOutputAtATime()) return std::unique_lock<std::mutex>();
  return std::unique_lock<std::mutex>(outputLock_);
}

std::string RepackTarget::OutputPath(std::string_view outputName) const {
  // Adds no separator: "C:\Game\" and "Data\out.bin" give "C:\Game\Data\out.bin".
  return context_.GetTargetPath() + std::string(outputName);
}

InstallerStatus RepackTarget::RegisterFile(std::string_view path) {
  return context_.GetConflictManager().AddFileOrWarn(context_.GetPass(), path, uninstall_, conflict_, false);
}

InstallerStatus ValidateOutputName(std::string_view name) {
  return ValidatePathInside(
      name,
      "Output name \"%s\" leads outside the install folder. {ContactTechSupport} (RepackTarget::ValidateOutputName)");
}

}  // namespace Kestrune::Installer
