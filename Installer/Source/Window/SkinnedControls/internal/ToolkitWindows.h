// The skinned controls over the dialog toolkit: the window a skinned control takes over is a control of
// a toolkit dialog, and a skinned dialog is a toolkit dialog. RenderSkinnedDialog draws such a dialog
// as its skin shows it. UI thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/SkinnedControls/internal/ControlLayout.h"
#include "Installer/Source/Window/SkinnedControls/internal/ListControls.h"

namespace Kestrune::Installer {

class DialogControlWindow : public SkinnedWindow {
 public:
  // The control of the id in the dialog, which must outlive this object.
  DialogControlWindow(Dialog& dialog, int id) : dialog_(dialog), id_(id) {}

  Window::Rect Bounds() const override;
  void SetBounds(const Window::Rect& bounds) override;
  void Hide() override { dialog_.ShowControl(id_, false); }
  void Disable() override { dialog_.Enable(id_, false); }
  bool IsEnabled() const override;
  void SetText(std::string_view text) override { dialog_.SetText(id_, std::string(text)); }
  std::string Text() const override;
  void Invalidate() override { dialog_.Redraw(); }
  void StartTimer(int id, int milliseconds) override;
  void KillTimer(int id) override { dialog_.StopTimer(static_cast<std::uint32_t>(id)); }
  // Scroll notifications go to the handler the dialog set (none: dropped).
  void PostScroll(int code, int position) override;
  bool IsPressed() const override { return dialog_.Pressed() == id_; }
  bool HasFocus() const override { return dialog_.Focus() == id_; }
  bool IsChecked() const override;
  // The alignment of a static text as its style bits.
  std::uint32_t Style() const override;
  void SetScrollHandler(std::function<void(int code, int position)> handler) { scrollHandler_ = std::move(handler); }

 private:
  Dialog& dialog_;
  int id_;
  std::function<void(int, int)> scrollHandler_;
};

class ToolkitDialogWindow : public SkinnedDialogWindow {
 public:
  explicit ToolkitDialogWindow(Dialog& dialog) : dialog_(dialog) {}
  int ClientWidth() const override { return dialog_.ClientWidth(); }
  int ClientHeight() const override { return dialog_.ClientHeight(); }
  // The window of the dialog's control of the id (made on first request), or null when it has none.
  SkinnedWindow* FindControl(int id) override;
  const Dialog& ToolkitDialog() const { return dialog_; }

 private:
  Dialog& dialog_;
  std::map<int, std::unique_ptr<DialogControlWindow>> windows_;
};

// The skinned control that has taken over the control of an id, or null.
using SkinnedControlLookup = std::function<const CKSCustomWnd*(int id)>;

// The dialog as the skin shows it: the background picture over the key colour, the icon (when not empty)
// in SkinnedIconArea and the title in white at the top beside it, then every visible control, drawn by
// its skinned control where there is one (a text view taken over by a CColorEdit in the edit's colours)
// and by the toolkit's renderer elsewhere; the key colour is left transparent (the dialog's shape).
Window::Surface RenderSkinnedDialog(const Dialog& dialog, const Window::Surface* background,
                                    const Window::Surface& icon, const SkinnedControlLookup& skinnedControlOf);
// The same with the controls a layout table made, and the texts it draws itself on top.
Window::Surface RenderSkinnedDialog(const Dialog& dialog, const Window::Surface* background,
                                    const Window::Surface& icon, const ControlLayoutTable& layout);

// Where a skinned dialog shows its icon (16 pixels square at 8, 8).
constexpr Window::Rect SkinnedIconArea{8, 8, 24, 24};

}  // namespace Kestrune::Installer
