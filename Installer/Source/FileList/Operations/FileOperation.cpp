#include "Installer/Source/FileList/Operations/FileOperation.h"

#include "Installer/Source/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

void FileOperation::BeginProgress(OperationContext& context, bool* pushed) {
  ProgressRangeStack& progress = context.GetProgress();
  const float cursor = progress.GetPosition();
  progress.Push(cursor, weight_);
  progress.SetPosition(cursor + weight_);
  *pushed = true;
}

InstallerStatus RefuseAttributes(const char* const* attributes, const char* method) {
  if (attributes == nullptr || attributes[0] == nullptr) return InstallerStatus();
  return ErrorStatus(FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s)", method));
}

}  // namespace Kestrune::Installer
