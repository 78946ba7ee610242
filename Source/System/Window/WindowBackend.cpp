#include "Source/System/Window/WindowBackend.h"

#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Window {

namespace {

WindowBackend*& InstalledBackend() {
  static WindowBackend* backend = nullptr;
  return backend;
}

}  // namespace

std::uint32_t WindowBackend::GetProcessorCount() const {
  return processorCountOverride_ != 0 ? processorCountOverride_ : System::GetLogicalProcessorCount();
}

WindowBackend& GetWindowBackend() {
  static const std::unique_ptr<HeadlessWindowBackend> headless = MakeHeadlessWindowBackend();
  WindowBackend* installed = InstalledBackend();
  return installed != nullptr ? *installed : *headless;
}

void SetWindowBackend(WindowBackend* backend) { InstalledBackend() = backend; }

}  // namespace Kestrune::Window
