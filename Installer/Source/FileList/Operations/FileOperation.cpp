/*
 * Helpers shared by file list operations: one reserves an operation's part of the progress range,
 * the others shape the statuses it reports.
 */
#include "Installer/Source/FileList/Operations/FileOperation.h"

#include "Installer/Source/Symbols/FormatLocalized.h"
#include "Installer/Source/Text/FormatString.h"

namespace Kestrune::Installer {

// The position is read before the push: from 0.25 with weight 0.5, the range starts at 0.25 and
// the position moves to 0.75.
void FileOperation::BeginProgress(OperationContext& context, bool* pushed) {
  ProgressRangeStack& progress = context.GetProgress();
  const float cursor = progress.GetPosition();
  progress.Push(cursor, weight_);
  progress.SetPosition(cursor + weight_);
  *pushed = true;
}

InstallerStatus AtFileListLine(const InstallerStatus& status, std::uint32_t line) {
  if (line == 0 || status.GetLevel() < StatusWarning || status.GetLevel() > StatusError) return status;
  return InstallerStatus(status.GetLevel(), status.GetMessage() + FormatString(" (line %u of the file list)", line),
                         status.GetDetail());
}

// The list ends with a null pointer, so a null first entry means no attributes.
InstallerStatus RefuseAttributes(const char* const* attributes, const char* method) {
  if (attributes == nullptr || attributes[0] == nullptr) return InstallerStatus();
  return ErrorStatus(FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s)", method));
}

}  // namespace Kestrune::Installer
