/*
 * Keeps the process's window backend in one atomic pointer, which doesn't own it; while that is
 * null, lookups fall back to a headless backend.
 */
#include "Source/System/Window/WindowBackend.h"

#include <atomic>

#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Window {

namespace {

// Atomic: the stop-request watch reaches the backend from its own thread.
std::atomic<WindowBackend*>& InstalledBackend() {
  static std::atomic<WindowBackend*> backend{nullptr};
  return backend;
}

}  // namespace

std::uint32_t WindowBackend::GetProcessorCount() const {
  return processorCountOverride_ != 0 ? processorCountOverride_ : System::GetLogicalProcessorCount();
}

WindowBackend& GetWindowBackend() {
  // Built on the first call even when another backend is installed, so going back to null finds
  // this same instance again.
  static const std::unique_ptr<HeadlessWindowBackend> headless = MakeHeadlessWindowBackend();
  WindowBackend* installed = InstalledBackend().load();
  return installed != nullptr ? *installed : *headless;
}

void SetWindowBackend(WindowBackend* backend) { InstalledBackend().store(backend); }

}  // namespace Kestrune::Window
