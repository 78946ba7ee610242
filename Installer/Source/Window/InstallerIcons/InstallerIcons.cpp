#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"

#include <vector>

#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/Window/CursorFile.h"

namespace Kestrune::Installer {

namespace {

constexpr char IconFileName[] = "Installer.ico";

InstallerIcons& Icons() {
  static InstallerIcons icons;
  return icons;
}

}  // namespace

const InstallerIcons& GetInstallerIcons() {
  InstallerIcons& icons = Icons();
  if (!icons.large.IsEmpty()) return icons;
  const std::string path = LocateDataFile(IconFileName);
  const std::vector<std::uint8_t>* bytes = path.empty() ? nullptr : GetCachedFileBytes(path);
  InstallerIcons read;
  if (bytes != nullptr && Window::ReadIconFile(bytes->data(), bytes->size(), LargeIconSide, &read.large) &&
      Window::ReadIconFile(bytes->data(), bytes->size(), SmallIconSide, &read.small)) {
    icons = std::move(read);
  }
  return icons;
}

void ReleaseInstallerIcons() { Icons() = InstallerIcons(); }

}  // namespace Kestrune::Installer
