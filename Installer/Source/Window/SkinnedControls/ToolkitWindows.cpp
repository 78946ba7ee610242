#include "Installer/Source/Window/SkinnedControls/ToolkitWindows.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint32_t ShapeKeyPixel = 0xFFFF00FF;
constexpr std::uint32_t TitlePixel = 0xFFFFFFFF;
constexpr int TitleLeft = 10;
constexpr int TitleTop = 5;
constexpr int TitleBottom = 27;

}  // namespace

Window::Rect DialogControlWindow::Bounds() const {
  const Control* control = dialog_.Find(id_);
  return control != nullptr ? control->rect : Window::Rect{};
}

void DialogControlWindow::SetBounds(const Window::Rect& bounds) {
  if (Control* control = dialog_.Find(id_)) control->rect = bounds;
}

bool DialogControlWindow::IsEnabled() const {
  const Control* control = dialog_.Find(id_);
  return control != nullptr && control->enabled;
}

std::string DialogControlWindow::Text() const {
  const Control* control = dialog_.Find(id_);
  return control != nullptr ? control->text : std::string();
}

void DialogControlWindow::StartTimer(int id, int milliseconds) {
  dialog_.StartTimer(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(milliseconds));
}

void DialogControlWindow::PostScroll(int code, int position) {
  if (scrollHandler_) scrollHandler_(code, position);
}

SkinnedWindow* ToolkitDialogWindow::FindControl(int id) {
  if (dialog_.Find(id) == nullptr) return nullptr;
  std::unique_ptr<DialogControlWindow>& window = windows_[id];
  if (window == nullptr) window = std::make_unique<DialogControlWindow>(dialog_, id);
  return window.get();
}

Window::Surface RenderSkinnedDialog(const Dialog& dialog, const Window::Surface* background,
                                    const ControlLayoutTable& layout) {
  // The toolkit draws the controls no skinned control covers.
  Window::Surface plain = dialog.Render();
  Window::Surface target(dialog.ClientWidth(), dialog.ClientHeight());
  target.Fill(target.Bounds(), ShapeKeyPixel);
  if (background != nullptr) target.Blend(background->View(), background->Bounds(), 0, 0, 255);
  DrawDialogText(target, dialog.Title(), TitleLeft, TitleTop + (TitleBottom - TitleTop - DialogLineHeight()) / 2,
                 TitlePixel);
  for (const Control& control : dialog.Controls()) {
    if (!control.visible || control.rect.IsEmpty()) continue;
    const CKSCustomWnd* skinned = layout.FindControl(control.id);
    if (skinned == nullptr) {
      target.Copy(plain, control.rect, control.rect.left, control.rect.top);
      continue;
    }
    Window::Surface part(control.rect.Width(), control.rect.Height());
    part.Copy(target, control.rect, 0, 0);
    skinned->Paint(part);
    target.Copy(part, part.Bounds(), control.rect.left, control.rect.top);
  }
  layout.DrawTexts(target);
  for (std::uint64_t i = 0; i < target.PixelCount(); ++i) {
    if (target.Pixels()[i] == ShapeKeyPixel) target.Pixels()[i] = 0;
  }
  return target;
}

}  // namespace Kestrune::Installer
