// The skinned controls drawn from bitmaps: CKSBmpWnd (a window that shows part of a background
// picture), CKSBmpButton (a push button or check box with one picture per state), CKSStatic (a text on
// the background) and CKSProgressBar (a fill picture over an empty one, as far as the position goes).
// Pictures are surfaces their owner keeps (the skin resource manager of the dialog); a control only
// points at them, and draws nothing where one is missing. UI thread only.
#pragma once

#include <cstdint>

#include "Installer/Source/Window/SkinnedControls/internal/SkinDC.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinnedControl.h"

namespace Kestrune::Installer {

class CKSBmpWnd : public CKSCustomWnd {
 public:
  // The background and the point of it that lies under the control's top-left corner; a negative
  // point (both) copies the background from its origin.
  void SetBitmap(const Window::Surface* background, int sourceX, int sourceY);
  const Window::Surface* Background() const { return background_; }
  // Gives the window the size of its picture (the background here).
  virtual void SizeToBitmap();
  // Draws the background's part under the control at the origin of `target`.
  void PaintBackground(Window::Surface& target) const;
  // The pointer is on the control (hover) or has left it; a change draws the control again.
  void SetHover(bool hover);
  bool IsHovering() const { return hover_; }

 protected:
  void SizeTo(const Window::Surface* picture);

 private:
  bool hover_ = false;
  const Window::Surface* background_ = nullptr;
  int sourceX_ = 0;
  int sourceY_ = 0;
};

// Item states of a button being drawn.
enum ButtonItemState : std::uint32_t { ButtonItemSelected = 0x1, ButtonItemDisabled = 0x4, ButtonItemFocus = 0x10 };

struct ButtonImages {
  const Window::Surface* off = nullptr;
  const Window::Surface* over = nullptr;
  const Window::Surface* down = nullptr;
  const Window::Surface* disabled = nullptr;
};

// How a button draws its caption: first `shadowSize` x `shadowSize` copies in the shadow colour at
// (shadowOffset - i, shadowOffset - j), then, with the outline, one at each of the eight neighbouring
// pixels in the outline colour, then the text in the colour of the state (moved by the pressed shift
// while pressed).
struct ButtonCaptionStyle {
  int shadowOffset = 3;
  int shadowSize = 2;  // used within 0 to 5
  bool outline = true;
  SkinColour shadow = 0x000000;
  SkinColour outlineColour = 0x050B0E;
  SkinColour normal = 0x519AAE;
  int pressedShiftX = 2;
  int pressedShiftY = 1;
  SkinColour hover = 0x519AAE;
  SkinColour pressed = 0x519AAE;
  SkinColour disabled = 0x7F7F7F;
};

class CKSBmpButton : public CKSBmpWnd {
 public:
  static constexpr SkinColour SampleKeyColour = 0xFFFF;  // the key is the picture's own top-left pixel
  // What the skinned dialogs give their buttons.
  static constexpr SkinColour DialogKeyColour = 0xFF00FF;
  static constexpr int DialogCornerRadius = 5;

  void SetImages(const ButtonImages& images, SkinColour keyColour);
  void SetCheckImages(const Window::Surface* checked, const Window::Surface* disabledChecked);
  const ButtonImages& Images() const { return images_; }
  SkinColour KeyColour() const { return keyColour_; }
  // The corner cut (a window region, which has no stand-in here).
  void SetCornerRadius(int radius);
  void SetChecked(bool checked) { checked_ = checked; }
  // Checked by SetChecked or by its window (a toolkit check box that is ticked).
  bool IsChecked() const;
  // The window's text drawn over the pictures in the caption style.
  void SetDrawCaption(bool draw) { drawCaption_ = draw; }
  void SetCaptionStyle(const ButtonCaptionStyle& style) { captionStyle_ = style; }

  // The picture for the item state: disabled, else down while pressed, else over while the mouse is
  // on it, else off. Null without an off picture: the button is then not drawn.
  const Window::Surface* StateImage(std::uint32_t itemState) const;
  // The window takes the off picture's size.
  void SizeToBitmap() override;
  // Background, state picture, the caption when it is drawn and the check mark's picture; false
  // (nothing drawn) without an off picture.
  bool DrawItem(Window::Surface& target, std::uint32_t itemState) const;
  // The item state of the window as its toolkit has it: disabled, held down (selected), focused.
  std::uint32_t WindowItemState() const;
  // DrawItem in the window's item state.
  void Paint(Window::Surface& target) const override;

 private:
  void DrawCaption(Window::Surface& target, std::uint32_t itemState) const;

  ButtonImages images_;
  SkinColour keyColour_ = SampleKeyColour;
  const Window::Surface* checkedImage_ = nullptr;
  const Window::Surface* disabledCheckedImage_ = nullptr;
  bool checked_ = false;
  int cornerRadius_ = 0;
  bool drawCaption_ = false;
  ButtonCaptionStyle captionStyle_;
};

// Static-control styles and text-layout flags the skinned static reads and sets.
enum StaticStyle : std::uint32_t {
  StaticCentre = 0x1,
  StaticRight = 0x2,
  StaticSingleLineStyles = 0xC,
  StaticPathEllipsis = 0x8000,
  StaticEllipsisStyles = 0xC000,
};

class CKSStatic : public CKSBmpWnd {
 public:
  void SetColours(SkinColour text, SkinColour background);
  void SetExtraTextFlags(std::uint32_t flags) { extraFlags_ = flags; }
  void SetAlwaysUnderline(bool underline) { alwaysUnderline_ = underline; }
  // Underlines the text while the pointer is on it.
  void SetHoverUnderline(bool underline) { hoverUnderline_ = underline; }
  bool IsUnderlined() const { return alwaysUnderline_ || (hoverUnderline_ && IsHovering()); }
  SkinColour TextColour() const;  // the disabled colour for a disabled window
  SkinColour BackgroundColour() const { return backgroundColour_; }
  bool AlwaysUnderline() const { return alwaysUnderline_; }
  // How the text is laid out for a static of the style.
  std::uint32_t TextLayoutFlags(std::uint32_t style) const;
  // The background (the background colour where there is no background picture), then the window's
  // text in the text colour, laid out as TextLayoutFlags gives for the window's style, underlined when
  // IsUnderlined.
  void Paint(Window::Surface& target) const override;

 private:
  SkinColour textColour_ = 0xFFFFFF;
  SkinColour backgroundColour_ = 0;
  std::uint32_t extraFlags_ = 0;
  bool alwaysUnderline_ = false;
  bool hoverUnderline_ = false;
};

class CKSProgressBar : public CKSBmpWnd {
 public:
  // The inner rectangle is where the fill goes; an empty one becomes the whole client area when the
  // bar is sized to its picture.
  void SetImages(const Window::Surface* fill, const Window::Surface* empty, const Window::Rect& inner);
  void SetRange(int low, int high, bool redraw);
  // True when the fill edge moved (the bar was invalidated).
  bool SetPos(int position);
  int GetPos() const { return position_; }
  // The x where the fill ends: the inner left plus the inner width scaled by the position's share of the
  // range; the inner left for an empty range.
  int FillEdge() const { return fillEdge_; }
  void SizeToBitmap() override;
  // Background, the empty picture, then the fill picture up to the fill edge; nothing without both.
  void Paint(Window::Surface& target) const override;

 private:
  bool UpdateFillEdge();

  const Window::Surface* fill_ = nullptr;
  const Window::Surface* empty_ = nullptr;
  Window::Rect inner_;
  int low_ = 0;
  int high_ = 100;
  int position_ = 0;
  int fillEdge_ = -1;
};

}  // namespace Kestrune::Installer
