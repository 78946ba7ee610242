/*
 * Colour conversion, a shared list of platform calls that were only noted, and the attach and
 * detach steps of a skinned control.
 */
#include "Installer/Source/Window/SkinnedControls/internal/SkinnedControl.h"

#include <mutex>

namespace Kestrune::Installer {

namespace {

struct MissingStandIns {
  std::mutex lock;
  std::set<std::string> calls;
};

MissingStandIns& TheMissingStandIns() {
  static MissingStandIns record;
  return record;
}

}  // namespace

// From 0x00BBGGRR to opaque 0xFFRRGGBB: 0x0000FF becomes 0xFFFF0000.
std::uint32_t SkinColourPixel(SkinColour colour) {
  const std::uint32_t red = colour & 0xFF;
  const std::uint32_t green = (colour >> 8) & 0xFF;
  const std::uint32_t blue = (colour >> 16) & 0xFF;
  return 0xFF000000u | red << 16 | green << 8 | blue;
}

void RecordMissingStandIn(std::string_view call) {
  MissingStandIns& record = TheMissingStandIns();
  const std::lock_guard<std::mutex> hold(record.lock);
  record.calls.emplace(call);
}

std::set<std::string> MissingStandInsRecorded() {
  MissingStandIns& record = TheMissingStandIns();
  const std::lock_guard<std::mutex> hold(record.lock);
  // A copy, made while the lock is held.
  return record.calls;
}

void CKSCustomWnd::Attach(SkinnedWindow& window) {
  // The old window goes first: OnDetach still sees it in window_, as OnAttach below sees the new
  // one.
  Detach();
  // Windows would swap in the family's window procedure here.
  RecordMissingStandIn("SetWindowLongW(GWL_WNDPROC)");
  window_ = &window;
  OnAttach();
}

void CKSCustomWnd::Detach() {
  if (window_ == nullptr) return;
  OnDetach();
  window_ = nullptr;
}

}  // namespace Kestrune::Installer
