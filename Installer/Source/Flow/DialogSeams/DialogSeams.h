// The standard dialogs in the seams the flows and the lower layers call through: the error list of the
// message log's boxes, the insert-disc prompt of disc requests, the DirectX question of the file list's
// DirectX check, the folder and licence dialogs of the flows, and the dialog form of the progress
// display. Start-up installs them for a run with a window; unattended runs never reach them, since
// every box and request answers its preset there first.
//
// Thread safety: install and remove while no flow runs.
#pragma once

namespace Kestrune::Installer {

// Installs every dialog seam but the progress display's (boxes of the start-up itself already show).
void InstallDialogSeams();
// Once the product data is loaded: makes the progress dialog the progress display unless progress is
// drawn by the page (the product data defines "ProgressBarInMainWindow").
void UseProgressDialog();
// Puts the defaults back and closes the progress dialog.
void RemoveDialogSeams();

}  // namespace Kestrune::Installer
