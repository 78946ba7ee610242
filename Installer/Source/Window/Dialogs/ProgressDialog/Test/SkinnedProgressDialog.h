// The progress dialog in its skin, as the tests open it: made while the skinned-dialog switch is on (the
// switch is read once, when the dialog is made). Test code only.
#pragma once

#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

namespace Kestrune::Installer::Testing {

inline void CreateSkinnedProgressDialog(const ProgressDialogObjects& objects) {
  SetSkinnedDialogSwitch(true);
  ProgressDialog::Create(objects, "");
  SetSkinnedDialogSwitch(false);
}

}  // namespace Kestrune::Installer::Testing
