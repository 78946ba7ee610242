// The host's DirectXPlatform (System/DirectX/DirectX.h). Linux runs no DirectX setup, so the machine's
// DirectX is described by <prefix>/machine.ini and each setup run is one line of
// <prefix>/system-changes.log ("directx-setup" TAB <folder> TAB installed|restart|failed):
//   directx_version = <version>,<revision>   both hexadecimal; no setting: 40009,904 (9.0c); a
//                                             setting that does not read so: the library cannot tell
//   directx_licence = declined               the licence is declined; otherwise accepted
//   directx_setup   = restart | failed        the setup's result; otherwise installed
// Nothing is shown and nothing outside the prefix changes.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include "Source/System/DirectX/DirectX.h"

namespace Kestrune::Platform {

class HostDirectX : public DirectX::DirectXPlatform {
 public:
  HostDirectX() = default;
  HostDirectX(const HostDirectX&) = delete;
  HostDirectX& operator=(const HostDirectX&) = delete;

  bool GetInstalledVersion(const char* directXFolder, DirectX::DirectXVersion* installed) override;
  bool ShowLicence(const char* directXFolder) override;
  DirectX::SetupResult RunSetup(const char* directXFolder) override;
};

}  // namespace Kestrune::Platform
