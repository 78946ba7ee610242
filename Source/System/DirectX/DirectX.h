// DirectX as the installer meets it: the setup library in the DirectX folder of the installation data
// tells the installed version, shows the DirectX licence and runs the DirectX setup. The host's
// implementation lives in Source/Platform/DirectX.
//
// Folders are UTF-8 program paths. Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>

namespace Kestrune::DirectX {

// Compared as unsigned numbers, the version first: 0x00040009 with revision 0x00000904 is DirectX 9.0c.
struct DirectXVersion {
  std::uint32_t version = 0;
  std::uint32_t revision = 0;
};

enum class SetupResult {
  Installed,
  InstalledRestartNeeded,  // installed; the machine must restart before it is used
  Failed,
};

class DirectXPlatform {
 public:
  virtual ~DirectXPlatform() = default;

  // The installed version as the setup library of `directXFolder` reports it in *installed. False when
  // the library cannot tell.
  virtual bool GetInstalledVersion(const char* directXFolder, DirectXVersion* installed) = 0;
  // Shows the licence; true when the user accepted it.
  virtual bool ShowLicence(const char* directXFolder) = 0;
  // Installs DirectX from `directXFolder`.
  virtual SetupResult RunSetup(const char* directXFolder) = 0;
};

// The host's, defined in Source/Platform/DirectX.
DirectXPlatform& GetDirectX();

}  // namespace Kestrune::DirectX
