/*
 * Implements the default progress step of operations and the shared helpers that add line numbers
 * to statuses, refuse attributes and keep paths inside their folder.
 */
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/String/PathText.h"

namespace Kestrune::Installer {

void FileOperation::BeginProgress(OperationContext& context, bool* pushed) {
  ProgressRangeStack& progress = context.GetProgress();
  const float cursor = progress.GetPosition();
  // At position 0.25 with weight 0.1 the slice is 0.25 to 0.35, and the next operation starts at
  // 0.35.
  progress.Push(cursor, weight_);
  progress.SetPosition(cursor + weight_);
  *pushed = true;
}

InstallerStatus AtFileListLine(const InstallerStatus& status, std::uint32_t line) {
  if (line == 0 || status.GetLevel() < StatusWarning || status.GetLevel() > StatusError) return status;
  // The detail is passed on so the status keeps its code.
  return InstallerStatus(status.GetLevel(), status.GetMessage() + FormatString(" (line %u of the file list)", line),
                         status.GetDetail());
}

InstallerStatus RefuseAttributes(const char* const* attributes, const char* method) {
  if (attributes == nullptr || attributes[0] == nullptr) return InstallerStatus();
  return ErrorStatus(FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s)", method));
}

InstallerStatus ValidatePathInside(std::string_view path, const char* message) {
  using File::IsSeparator;
  bool leaves = !path.empty() && IsSeparator(path.front());
  // A colon is refused anywhere, not only after a drive letter.
  leaves = leaves || path.find(':') != std::string_view::npos;
  for (std::size_t start = 0; !leaves && start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    // Whole components are compared: "Data/../x" is refused at its second, while "a..b" passes. An
    // empty path also passes, so callers that need one check first.
    leaves = path.substr(start, end - start) == "..";
    start = end + 1;
  }
  if (!leaves) return InstallerStatus();
  return ErrorStatus(FormatLocalized(message, ToShownPath(path)));
}

InstallerStatus ValidateOperationPath(std::string_view path, const char* method) {
  // The "%s" stays in place for ValidatePathInside to fill with the path.
  const std::string message =
      std::string("Path \"%s\" leads outside the install folder. {ContactTechSupport} (") + method + ")";
  return ValidatePathInside(path, message.c_str());
}

}  // namespace Kestrune::Installer
