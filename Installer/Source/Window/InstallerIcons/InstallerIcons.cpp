/*
 * Finds the icon file in the installer data on demand and keeps both decoded images in one static
 * state that the setter, getter and release share.
 */
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"

#include <vector>

#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/Window/CursorFile.h"

namespace Kestrune::Installer {

namespace {

constexpr char IconFileName[] = "Installer.ico";

struct IconState {
  InstallerData* data = nullptr;
  InstallerIcons icons;
};

IconState& State() {
  static IconState state;
  return state;
}

}  // namespace

void SetIconData(InstallerData* data) { State().data = data; }

const InstallerIcons& GetInstallerIcons() {
  IconState& state = State();
  InstallerIcons& icons = state.icons;
  // A filled large image stands for both, since they are only stored together; data set later is
  // not read until a release.
  if (!icons.large.IsEmpty() || state.data == nullptr) return icons;
  const std::string path = LocateDataFile(*state.data, IconFileName);
  const std::vector<std::uint8_t>* bytes = path.empty() ? nullptr : GetCachedFileBytes(path);
  // Decoding into a local keeps a failure on the small image from leaving the shared pair half
  // filled.
  InstallerIcons read;
  if (bytes != nullptr && Window::ReadIconFile(bytes->data(), bytes->size(), LargeIconSide, &read.large) &&
      Window::ReadIconFile(bytes->data(), bytes->size(), SmallIconSide, &read.small)) {
    icons = std::move(read);
  }
  return icons;
}

void ReleaseInstallerIcons() { State() = IconState(); }

}  // namespace Kestrune::Installer
