// Windows and dialogs for the skinned controls to take over in tests: plain records of what the controls
// ask of them. Also the ids of the progress dialog's controls that the skin's layout places by number.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Installer/Source/Window/SkinnedControls/internal/SkinnedControl.h"
#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer::Testing {

// A control that records what the skinned objects ask of it.
class FakeWindow : public SkinnedWindow {
 public:
  explicit FakeWindow(Window::Rect bounds = {}) : bounds(bounds) {}
  Window::Rect Bounds() const override { return bounds; }
  void SetBounds(const Window::Rect& to) override { bounds = to; }
  void Hide() override { hidden = true; }
  void Disable() override { enabled = false; }
  bool IsEnabled() const override { return enabled; }
  void SetText(std::string_view to) override { text = std::string(to); }
  std::string Text() const override { return text; }
  void Invalidate() override { ++invalidations; }
  void StartTimer(int id, int milliseconds) override { timers[id] = milliseconds; }
  void KillTimer(int id) override { timers.erase(id); }
  void PostScroll(int code, int position) override { posted.emplace_back(code, position); }
  std::uint32_t Style() const override { return style; }
  // The notifications posted since the last call.
  std::vector<std::pair<int, int>> TakePosted() { return std::exchange(posted, {}); }

  Window::Rect bounds;
  bool hidden = false;
  bool enabled = true;
  std::string text;
  std::uint32_t style = 0;
  int invalidations = 0;
  std::map<int, int> timers;
  std::vector<std::pair<int, int>> posted;
};

class FakeDialog : public SkinnedDialogWindow {
 public:
  FakeDialog(int width, int height, std::initializer_list<int> ids) : width_(width), height_(height) {
    for (int id : ids) controls[id].bounds = {0, 0, 10, 10};
  }
  int ClientWidth() const override { return width_; }
  int ClientHeight() const override { return height_; }
  SkinnedWindow* FindControl(int id) override {
    const auto found = controls.find(id);
    return found != controls.end() ? &found->second : nullptr;
  }
  std::map<int, FakeWindow> controls;

 private:
  int width_;
  int height_;
};

constexpr int PatchNoteArea = 1067;
constexpr int StatusLine = 1024;

}  // namespace Kestrune::Installer::Testing
