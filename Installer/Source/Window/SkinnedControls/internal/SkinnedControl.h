// The base of the skinned controls: objects that take over a control of a dialog and draw it from
// bitmaps and fixed colours instead of the plain look. Only the skinned error and progress dialogs use
// them, and nothing turns those on, so in a run of the installer none is ever attached. What the
// controls would ask of Windows and this system has no stand-in for (subclassing a window's procedure,
// the corner regions of buttons, OLE picture decoding, mouse capture) is written down by
// RecordMissingStandIn and otherwise does nothing. A skinned dialog's own shape is the transparent part
// of what it draws, which its frameless window is cut to.
//
// Thread safety: the controls belong to the UI thread. RecordMissingStandIn may be called from any.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

// A colour as the skins write it: 0x00BBGGRR.
using SkinColour = std::uint32_t;
// The opaque surface pixel (0xAARRGGBB) of a skin colour.
std::uint32_t SkinColourPixel(SkinColour colour);

// The window a skinned control takes over, in the coordinates of its dialog's client area: what the
// controls ask of it. The dialog toolkit's controls give it; tests give plain records.
class SkinnedWindow {
 public:
  virtual ~SkinnedWindow() = default;
  virtual Window::Rect Bounds() const = 0;
  virtual void SetBounds(const Window::Rect& bounds) = 0;
  virtual void Hide() = 0;
  virtual void Disable() = 0;
  virtual bool IsEnabled() const = 0;
  virtual void SetText(std::string_view text) = 0;
  virtual std::string Text() const = 0;
  // The control is to be drawn again.
  virtual void Invalidate() = 0;
  // Timers of the control: OnTimer(id) of its object runs once `milliseconds` have passed, and again
  // every `milliseconds`, until it is killed.
  virtual void StartTimer(int id, int milliseconds) = 0;
  virtual void KillTimer(int id) = 0;
  // A vertical-scroll notification to the control's dialog (code, position), posted.
  virtual void PostScroll(int code, int position) = 0;
  // What the window's own toolkit holds of it, which a skinned control draws: the left button held
  // down on it, the keyboard focus, a check box's tick and its static style (StaticStyle bits). A window
  // without a toolkit has none of them.
  virtual bool IsPressed() const { return false; }
  virtual bool HasFocus() const { return false; }
  virtual bool IsChecked() const { return false; }
  virtual std::uint32_t Style() const { return 0; }
};

// The dialog whose controls a layout table skins.
class SkinnedDialogWindow {
 public:
  virtual ~SkinnedDialogWindow() = default;
  virtual int ClientWidth() const = 0;
  virtual int ClientHeight() const = 0;
  // The control with the id, or null.
  virtual SkinnedWindow* FindControl(int id) = 0;
};

// Notes that the named Windows call has no stand-in here and was not made.
void RecordMissingStandIn(std::string_view call);
// The calls noted so far, each once.
std::set<std::string> MissingStandInsRecorded();

// Attached to one window at a time; detaching gives the window back its own behaviour.
class CKSCustomWnd {
 public:
  CKSCustomWnd() = default;
  virtual ~CKSCustomWnd() = default;
  CKSCustomWnd(const CKSCustomWnd&) = delete;
  CKSCustomWnd& operator=(const CKSCustomWnd&) = delete;

  // Takes over the window (a control attached elsewhere is detached first), then OnAttach.
  void Attach(SkinnedWindow& window);
  // OnDetach, then lets go of the window; nothing when not attached.
  void Detach();
  SkinnedWindow* AttachedWindow() const { return window_; }
  // Draws the control over `target`, a surface the size of its window; the plain look stays where a
  // control draws nothing.
  virtual void Paint(Window::Surface& /*target*/) const {}

 protected:
  virtual void OnAttach() {}
  virtual void OnDetach() {}

 private:
  SkinnedWindow* window_ = nullptr;
};

}  // namespace Kestrune::Installer
