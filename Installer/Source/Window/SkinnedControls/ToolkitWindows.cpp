/*
 * Lets the skinned controls work on a toolkit dialog, and draws that dialog with its skin. The
 * wrappers keep the dialog and a control's id, and look the control up whenever they read or
 * change it, so one that no longer exists gives neutral answers. Drawing builds up layers: key
 * colour, background, icon, title, then the controls in the dialog's order, each painted by its
 * skinned object or copied from the toolkit's own rendering. What is left of the key colour then
 * becomes transparent, and the layout's own texts go on last.
 */
#include "Installer/Source/Window/SkinnedControls/internal/ToolkitWindows.h"

#include <algorithm>

#include "Installer/Source/Window/Fonts/Fonts.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint32_t ShapeKeyPixel = 0xFFFF00FF;
constexpr std::uint32_t TitlePixel = 0xFFFFFFFF;
constexpr int TitleLeft = 10;
constexpr int TitleLeftBesideIcon = 30;
constexpr int TitleTop = 5;
constexpr int TitleBottom = 27;
// Where the toolkit's text views start their lines.
constexpr int TextViewIndent = 3;
// The caption's text is one point larger than the dialog font's, in whole points at 96 pixels an inch.
constexpr int PixelsPerInch = 96;
constexpr int PointsPerInch = 72;
// Whole-number arithmetic throughout, so each division rounds down. A text size of 11 pixels would
// be 8 points, then 9, which is 12 pixels.
constexpr double CaptionTextSize =
    (static_cast<int>(DialogTextSize) * PointsPerInch / PixelsPerInch + 1) * PixelsPerInch / PointsPerInch;

// The title in the caption font: the dialog face at its heaviest weight, one point larger (the dialog
// face itself where the system has no bold of it), centred in the caption's height, cut to the surface.
void DrawCaptionTitle(Window::Surface& target, const std::string& title, int left) {
  if (title.empty()) return;
  const Win32Font* heavy = GetSystemFont(GetFontFaceName(nullptr), true, false);
  const GlyphRun* run = GetGlyphRun(heavy, title, CaptionTextSize, true);
  if (run == nullptr || run->coverage == nullptr) return;
  // The caption band is 22 high, so a run of 14 starts at 5 + 4 = 9. A run taller than the band
  // starts above 5.
  const int top = TitleTop + (TitleBottom - TitleTop - run->height) / 2;
  target.BlendCoverage(run->coverage.get(), run->width, run->height, left, top, {TitlePixel, TitlePixel, 0, 0});
}

}  // namespace

Window::Rect DialogControlWindow::Bounds() const {
  const Control* control = dialog_.Find(id_);
  return control != nullptr ? control->rect : Window::Rect{};
}

void DialogControlWindow::SetBounds(const Window::Rect& bounds) {
  if (Control* control = dialog_.Find(id_)) control->rect = bounds;
}

// A control that isn't in the dialog counts as disabled.
bool DialogControlWindow::IsEnabled() const {
  const Control* control = dialog_.Find(id_);
  return control != nullptr && control->enabled;
}

std::string DialogControlWindow::Text() const {
  const Control* control = dialog_.Find(id_);
  return control != nullptr ? control->text : std::string();
}

bool DialogControlWindow::IsChecked() const {
  const Control* control = dialog_.Find(id_);
  return control != nullptr && control->checked;
}

// Translates the toolkit's alignment into static-control style bits. Left alignment and a missing
// control both give 0.
std::uint32_t DialogControlWindow::Style() const {
  const Control* control = dialog_.Find(id_);
  if (control == nullptr) return 0;
  switch (control->align) {
    case TextAlign::Centre: return StaticCentre;
    case TextAlign::Right: return StaticRight;
    case TextAlign::Left: return 0;
  }
  return 0;
}

void DialogControlWindow::StartTimer(int id, int milliseconds) {
  dialog_.StartTimer(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(milliseconds));
}

// The handler runs before this returns, not later from a queue, so the caller must be ready for
// the list to have scrolled by then. Without a handler the notification is dropped.
void DialogControlWindow::PostScroll(int code, int position) {
  if (scrollHandler_) scrollHandler_(code, position);
}

// The wrapper is made on the first request and kept, so asking for the same id again gives the
// same pointer. The dialog is asked first, so a control that has gone gives null even if its
// wrapper is still held.
SkinnedWindow* ToolkitDialogWindow::FindControl(int id) {
  if (dialog_.Find(id) == nullptr) return nullptr;
  std::unique_ptr<DialogControlWindow>& window = windows_[id];
  if (window == nullptr) window = std::make_unique<DialogControlWindow>(dialog_, id);
  return window.get();
}

namespace {

// The lines of the text view, scrolled, in the edit's colours over its whole field.
void PaintColouredTextView(Window::Surface& part, const Control& view, const CColorEdit& edit) {
  part.Fill(part.Bounds(), SkinColourPixel(edit.Background()));
  int contentHeight = 0;
  const Window::Rect area = ScrolledArea(view);
  // The scrolled area is in dialog coordinates; taking off the view's corner puts it in those of
  // the part.
  const int left = area.left - view.rect.left;
  const int top = area.top - view.rect.top;
  // The lines go on a surface of their own the size of the scrolled area, so a line that is half
  // scrolled out is cut there and doesn't run into the border.
  Window::Surface inner(area.Width(), area.Height());
  if (inner.IsEmpty()) return;
  inner.Fill(inner.Bounds(), SkinColourPixel(edit.Background()));
  for (const TextViewLine& line : LayOutTextView(view, &contentHeight)) {
    // A line at 40 in a list scrolled by 30 is drawn at 10. Lines above the visible part get a
    // negative y.
    const int y = line.top - view.scrollTop;
    int x = TextViewIndent;
    if (line.picture != nullptr) {
      inner.Blend(line.picture->View(), line.picture->Bounds(), x, y, 255);
      // With a picture 16 wide the text starts at 3 + 16 + 4 = 23.
      x += line.picture->Width() + 4;
    }
    DrawDialogText(inner, line.text, x, y, SkinColourPixel(edit.TextColour()));
  }
  part.Copy(inner, inner.Bounds(), left, top);
}

}  // namespace

Window::Surface RenderSkinnedDialog(const Dialog& dialog, const Window::Surface* background,
                                    const Window::Surface& icon, const SkinnedControlLookup& skinnedControlOf) {
  // The toolkit draws the controls no skinned control covers.
  const Window::Surface plain = dialog.Render();
  Window::Surface target(dialog.ClientWidth(), dialog.ClientHeight());
  target.Fill(target.Bounds(), ShapeKeyPixel);
  if (background != nullptr) target.Blend(background->View(), background->Bounds(), 0, 0, 255);
  if (!icon.IsEmpty()) {
    // A larger icon is cut to its area, not scaled down.
    const Window::Rect shown{0, 0, std::min(icon.Width(), SkinnedIconArea.Width()),
                             std::min(icon.Height(), SkinnedIconArea.Height())};
    target.Blend(icon.View(), shown, SkinnedIconArea.left, SkinnedIconArea.top, 255);
  }
  DrawCaptionTitle(target, dialog.Title(), icon.IsEmpty() ? TitleLeft : TitleLeftBesideIcon);
  for (const Control& control : dialog.Controls()) {
    if (!control.visible || control.rect.IsEmpty()) continue;
    const CKSCustomWnd* skinned = skinnedControlOf(control.id);
    if (skinned == nullptr) {
      target.Copy(plain, control.rect, control.rect.left, control.rect.top);
      continue;
    }
    Window::Surface part(control.rect.Width(), control.rect.Height());
    // The part starts as a copy of what is already drawn there, so the see-through places of a
    // skinned picture show the background and not an empty surface.
    part.Copy(target, control.rect, 0, 0);
    const auto* edit = dynamic_cast<const CColorEdit*>(skinned);
    // A colour edit gets the text-view drawing only on a control that really is a text view; on
    // another kind it paints itself like the rest.
    if (edit != nullptr && control.kind == ControlKind::TextView) {
      PaintColouredTextView(part, control, *edit);
    } else {
      skinned->Paint(part);
    }
    target.Copy(part, part.Bounds(), control.rect.left, control.rect.top);
  }
  // Runs after all the controls, since they may cover or copy key pixels. Only an exact match is
  // cleared, so art must not use this colour for anything meant to be seen.
  for (std::uint64_t i = 0; i < target.PixelCount(); ++i) {
    if (target.Pixels()[i] == ShapeKeyPixel) target.Pixels()[i] = 0;
  }
  return target;
}

Window::Surface RenderSkinnedDialog(const Dialog& dialog, const Window::Surface* background,
                                    const Window::Surface& icon, const ControlLayoutTable& layout) {
  Window::Surface target =
      RenderSkinnedDialog(dialog, background, icon, [&layout](int id) { return layout.FindControl(id); });
  // Drawn after the key colour is cleared, so the texts lie over the controls and none of their
  // pixels can be taken for the key.
  layout.DrawTexts(target);
  return target;
}

}  // namespace Kestrune::Installer
