/*
 * Puts the skin on the error-list and progress dialogs, paints them and routes their input.
 * Attaching loads the background, resizes the dialog to it, adds the caption buttons and then ties
 * skinned controls to the dialog's own control windows; detaching undoes those ties in an order
 * that matters. Pointer events go to the caption buttons first and then to the dialog's own
 * controls. In the error dialog the list's scroll offset is the one source of truth: the bar asks
 * the list to move and then copies back where it stands. Rendering asks a callback for the skinned
 * control behind each control id.
 */
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

#include <atomic>

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"

namespace Kestrune::Installer {

namespace {

std::atomic<bool> skinnedDialogSwitch{false};

// Measured up from the client's bottom edge to a button's top: in a client 300 high the buttons
// start at y 257.
constexpr int ButtonFootOffset = 43;
constexpr int ListLeft = 20;
constexpr int ListTop = 52;
constexpr int ListWidth = 410;  // with the scroll bar
constexpr int ScrollBarRight = 429;
constexpr int ListHeight = 168;
constexpr SkinColour ListTextColour = 0xCCCCCC;
constexpr SkinColour ListBackground = 0x000000;
constexpr int FirstButtonX = 321;
constexpr int SecondButtonX = 200;

// The order off, over, down, disabled is relied on by LoadButtonImages, which goes by index. The
// stem "btn_ok_" gives "btn_ok_off.png" first.
std::array<std::string, 4> ButtonImageSet(const std::string& stem) {
  return {stem + "off.png", stem + "over.png", stem + "down.png", stem + "disabled.png"};
}

ButtonImages LoadButtonImages(CSkinResMng& pictures, const std::array<std::string, 4>& names) {
  return {pictures.Load(names[0]), pictures.Load(names[1]), pictures.Load(names[2]), pictures.Load(names[3])};
}

constexpr int CloseButtonFromRight = 27;
constexpr int CaptionButtonTop = 4;
// Added to the close button's offset, so in a client 450 wide close starts at x 423 and minimise
// at x 400.
constexpr int MinimiseButtonShift = 23;

// The skinned frame takes its background's size.
void SizeToBackground(Dialog& dialog, const Window::Surface* background) {
  // Without a background picture the dialog keeps the size it has.
  if (background != nullptr) dialog.Resize(background->Width(), background->Height());
}

constexpr int CaptionHeight = 27;

// The hover of each attached control follows the pointer: on while it is inside the control's window.
void TrackHover(const Window::InputEvent& event, std::initializer_list<CKSBmpWnd*> controls) {
  // Presses, releases and other events leave the hover as it was.
  if (event.kind != Window::InputEvent::Kind::PointerMove && event.kind != Window::InputEvent::Kind::PointerLeave)
    return;
  for (CKSBmpWnd* control : controls) {
    // Null entries are allowed because a caller may pass the result of a failed cast; a control
    // that is not attached has no bounds to test.
    const SkinnedWindow* window = control != nullptr ? control->AttachedWindow() : nullptr;
    if (window == nullptr) continue;
    const Window::Rect bounds = window->Bounds();
    // A leave event fails the first test, so it clears the hover whatever coordinates it carries.
    // The right and bottom edges are outside: a control from x 10 to 30 is hit from 10 to 29.
    control->SetHover(event.kind == Window::InputEvent::Kind::PointerMove && event.x >= bounds.left &&
                      event.x < bounds.right && event.y >= bounds.top && event.y < bounds.bottom);
  }
}

// Moves the window and keeps its size, so a button may be sized to its picture first and placed
// afterwards.
void PlaceAt(SkinnedWindow& window, int x, int y) {
  const Window::Rect bounds = window.Bounds();
  window.SetBounds({x, y, x + bounds.Width(), y + bounds.Height()});
}

}  // namespace

bool IsSkinnedDialogSwitchOn() { return skinnedDialogSwitch.load(); }
void SetSkinnedDialogSwitch(bool on) { skinnedDialogSwitch.store(on); }

SkinLocaleCode SkinLocaleOfProduct(const InstallerProductData& productData) {
  if (!productData.Has("ProductLocaleCode")) return SkinLocaleEnUS;
  const SkinLocaleCode code = MakeSkinLocaleCode(productData.Expand("{ProductLocaleCode}"));
  // A code of 0 counts as no locale and falls back just as missing product data does.
  return code != 0 ? code : SkinLocaleEnUS;
}

std::array<std::string, 4> ButtonImageNamesForCaption(const LocalizationTable& messages, std::string_view caption) {
  const struct {
    const char* text;
    const char* stem;
  } sets[] = {
      {"{OK}", "btn_ok_"}, {"{Install}", "btn_ok_"}, {"{Cancel}", "btn_cancel_"}, {"{RepairButton}", "btn_repair_"}};
  for (const auto& set : sets) {
    // The table's wording is compared, not the key, so the caption must already be localized from
    // the same messages. The first match wins.
    if (caption == FormatLocalized(messages, set.text)) return ButtonImageSet(set.stem);
  }
  // Four empty strings; SetupButton tests the first one to see whether there is a set.
  return {};
}

// The buttons are placed from the client width, so the dialog must have its final size before this
// runs.
void CaptionButtons::Create(Dialog& dialog, ToolkitDialogWindow& window, CSkinResMng& pictures, bool withMinimise) {
  icon_ = GetInstallerIcons().small;
  const struct {
    int id;
    CKSBmpButton* button;
    const char* stem;
    int fromRight;
  } wanted[] = {{CloseId, &close_, "btn_window_close_", CloseButtonFromRight},
                {MinimiseId, &minimise_, "btn_window_minimum_", CloseButtonFromRight + MinimiseButtonShift}};
  for (const auto& caption : wanted) {
    // A skipped minimise button stays unattached, and SkinnedControlOf then gives null for it.
    if (caption.id == MinimiseId && !withMinimise) continue;
    // A control left from an earlier attachment is used again instead of being added twice. A new
    // one starts with an empty rectangle, gets its size from SizeToBitmap and its position from
    // PlaceAt, and is left out of the tab order.
    if (dialog.Find(caption.id) == nullptr) dialog.Add(caption.id, ControlKind::Button, 0, 0, 0, 0).tabStop = false;
    SkinnedWindow* buttonWindow = window.FindControl(caption.id);
    const std::string stem = caption.stem;
    const Window::Surface* off = pictures.Load(stem + "off.png");
    // The off picture also serves as the disabled one.
    caption.button->SetImages({off, pictures.Load(stem + "over.png"), pictures.Load(stem + "down.png"), off},
                              CKSBmpButton::DialogKeyColour);
    caption.button->Attach(*buttonWindow);
    caption.button->SizeToBitmap();
    PlaceAt(*buttonWindow, dialog.ClientWidth() - caption.fromRight, CaptionButtonTop);
  }
}

void CaptionButtons::Detach() {
  close_.Detach();
  minimise_.Detach();
}

bool CaptionButtons::IsDragArea(const Dialog& dialog, int x, int y) {
  if (y < 0 || y >= CaptionHeight || x < 0 || x >= dialog.ClientWidth()) return false;
  for (const Control& control : dialog.Controls()) {
    const Window::Rect& r = control.rect;
    // Only visible controls block dragging; the strip under a hidden one still drags the window.
    if (control.visible && x >= r.left && x < r.right && y >= r.top && y < r.bottom) return false;
  }
  return true;
}

bool CaptionButtons::OnInput(Dialog& dialog, const Window::InputEvent& event) {
  // Hover is updated before the icon test and does not consume the event, so callers can go on to
  // update their own controls.
  Installer::TrackHover(event, {&close_, &minimise_});
  const Window::Rect& icon = SkinnedIconArea;
  if (icon_.IsEmpty() || event.kind != Window::InputEvent::Kind::ButtonDown || event.buttons != Window::ButtonLeft ||
      event.clicks != 2 || event.x < icon.left || event.x >= icon.right || event.y < icon.top ||
      event.y >= icon.bottom) {
    return false;
  }
  dialog.OnCloseRequest();
  return true;
}

const CKSCustomWnd* CaptionButtons::SkinnedControlOf(int id) const {
  const CKSBmpButton* button = id == CloseId ? &close_ : id == MinimiseId ? &minimise_ : nullptr;
  // Null unless the button is attached and has its off picture, the same condition on pictures
  // that CErrorDlg sets for its own buttons.
  return button != nullptr && button->AttachedWindow() != nullptr && button->Images().off != nullptr ? button : nullptr;
}

bool CaptionButtons::OnCommand(Dialog& dialog, int id) {
  if (id == CloseId) {
    dialog.OnCloseRequest();
    return true;
  }
  if (id == MinimiseId) {
    dialog.Minimise();
    return true;
  }
  return false;
}

// The order matters: the locale is set before the first picture is loaded, and the dialog is
// resized before anything is placed by its client size. Detaching first lets a call replace an
// earlier attachment.
void CErrorDlg::Attach(Dialog& dialog, const SkinWords& words, std::string_view firstCaption,
                       std::string_view secondCaption) {
  Detach();
  dialog_ = &dialog;
  window_ = std::make_unique<ToolkitDialogWindow>(dialog);
  pictures_.SetLocaleCode(SkinLocaleOfProduct(words.productData));
  background_ = pictures_.Load("pref_backgnd.png");
  SizeToBackground(dialog, background_);
  captionButtons_.Create(dialog, *window_, pictures_, false);
  if (SkinnedWindow* heading = window_->FindControl(ErrorDialogHeading)) heading->Hide();
  if (dialog.Find(ScrollBarId) == nullptr) dialog.Add(ScrollBarId, ControlKind::Frame, 0, 0, 0, 0).tabStop = false;
  SkinnedWindow* list = window_->FindControl(ListId);
  auto* barWindow = static_cast<DialogControlWindow*>(window_->FindControl(ScrollBarId));
  if (list != nullptr) {
    // The list gives up the bar's width on its right: its right edge is 20 + 410 - ScrollBarWidth.
    list->SetBounds({ListLeft, ListTop, ListLeft + ListWidth - ScrollBarWidth, ListTop + ListHeight});
    edit_.Attach(*list);
    edit_.SetFrameless(true);
    edit_.SetColours(ListTextColour, ListBackground);
  }
  barWindow->SetBounds({ScrollBarRight - ScrollBarWidth, ListTop, ScrollBarRight, ListTop + ListHeight});
  // The handler keeps a pointer to this object, so the object must stay in place while the bar's
  // window can call it.
  barWindow->SetScrollHandler([this](int code, int position) { OnBarScroll(code, position); });
  bar_.Attach(*barWindow);
  // A page is what the list shows, so the thumb's last place is the list's end.
  const Control* shown = dialog.Find(ListId);
  // Read after the list has its new bounds, because the page is the height of the area that
  // scrolls; the full list height stands in when there is no list.
  bar_.SetPageSize(shown != nullptr ? ScrolledArea(*shown).Height() : ListHeight, false);
  // Gives the bar its first range and position from the list as it stands now.
  OnTextViewScrolled();
  SetupButtons(*window_, words, firstCaption, secondCaption);
}

void CErrorDlg::SetupButtons(SkinnedDialogWindow& dialog, const SkinWords& words, std::string_view firstCaption,
                             std::string_view secondCaption) {
  // Set here as well as in Attach, because this method is public and can be called with another
  // dialog window, without Attach having run.
  pictures_.SetLocaleCode(SkinLocaleOfProduct(words.productData));
  if (SkinnedWindow* second = dialog.FindControl(DialogSecondButton)) {
    // An empty caption hides the second button and leaves it without a skin; the first button is
    // set up whatever its caption.
    if (secondCaption.empty()) {
      second->Hide();
    } else {
      SetupButton(buttons_[1], *second, words.messages, secondCaption);
      PlaceAt(*second, SecondButtonX, dialog.ClientHeight() - ButtonFootOffset);
    }
  }
  if (SkinnedWindow* first = dialog.FindControl(DialogFirstButton)) {
    SetupButton(buttons_[0], *first, words.messages, firstCaption);
    PlaceAt(*first, FirstButtonX, dialog.ClientHeight() - ButtonFootOffset);
  }
}

void CErrorDlg::SetupButton(CKSBmpButton& button, SkinnedWindow& window, const LocalizationTable& messages,
                            std::string_view caption) {
  button.Attach(window);
  const std::array<std::string, 4> names = ButtonImageNamesForCaption(messages, caption);
  // A caption with no picture set loads nothing.
  if (!names[0].empty()) button.SetImages(LoadButtonImages(pictures_, names), CKSBmpButton::DialogKeyColour);
  button.SizeToBitmap();
  button.SetCornerRadius(CKSBmpButton::DialogCornerRadius);
}

// The controls let go of their windows before window_, which handed them out, is destroyed, and
// the pictures are released after the controls are detached. Works with nothing attached too, as
// on the first Attach.
void CErrorDlg::Detach() {
  captionButtons_.Detach();
  for (CKSBmpButton& button : buttons_) button.Detach();
  bar_.Detach();
  edit_.Detach();
  // A drag cut short by detaching must not carry over to the next dialog.
  barHeld_ = false;
  window_.reset();
  dialog_ = nullptr;
  background_ = nullptr;
  pictures_.ReleaseAll();
}

void CErrorDlg::OnTextViewScrolled() {
  const Control* list = dialog_ != nullptr ? dialog_->Find(ListId) : nullptr;
  if (list == nullptr) return;
  // The range is the height of the whole text in pixels, so bar positions and the list's scrollTop
  // share one unit and need no scaling.
  bar_.SetRange(0, dialog_->TextViewContentHeight(*list), false);
  bar_.SetPos(list->scrollTop, true);
}

// Turns each bar action into a distance in pixels from the current offset, negative for up, since
// the list is scrolled by a distance and not to a place.
void CErrorDlg::OnBarScroll(int code, int position) {
  const Control* list = dialog_ != nullptr ? dialog_->Find(ListId) : nullptr;
  if (list == nullptr) return;
  const int line = DialogLineHeight();
  const int page = ScrolledArea(*list).Height();
  int pixels = 0;
  switch (code) {
    case ScrollLineUp: pixels = -line; break;
    case ScrollLineDown: pixels = line; break;
    case ScrollPageUp: pixels = -page; break;
    case ScrollPageDown: pixels = page; break;
    case ScrollThumbTrack:
    // The thumb gives an absolute position: with the list at 40 and the thumb at 100 the list
    // moves by 60.
    case ScrollThumbPosition: pixels = position - list->scrollTop; break;
    default: return;
  }
  dialog_->ScrollTextView(ListId, pixels);
  // The bar is set from the list's resulting offset, not from the one asked for, so the two agree
  // wherever the list stopped.
  OnTextViewScrolled();
}

bool CErrorDlg::OnInput(const Window::InputEvent& event) {
  if (dialog_ != nullptr && captionButtons_.OnInput(*dialog_, event)) return true;
  Installer::TrackHover(event, {&buttons_[0], &buttons_[1]});
  const SkinnedWindow* window = bar_.AttachedWindow();
  if (window == nullptr) return false;
  const Window::Rect bounds = window->Bounds();
  // The bar works in its own coordinates; during a drag these can be negative or beyond its size.
  const int x = event.x - bounds.left;
  const int y = event.y - bounds.top;
  switch (event.kind) {
    case Window::InputEvent::Kind::ButtonDown:
      if (event.buttons != Window::ButtonLeft || x < 0 || y < 0 || x >= bounds.Width() || y >= bounds.Height())
        return false;
      barHeld_ = true;
      bar_.OnLeftButtonDown(x, y);
      return true;
    // The bar sees moves outside its bounds too, but the event counts as taken only while the bar
    // is held.
    case Window::InputEvent::Kind::PointerMove: bar_.OnMouseMove(x, y); return barHeld_;
    case Window::InputEvent::Kind::ButtonUp:
      // A release matters only after a press on the bar, and then it ends the drag even when the
      // pointer has left the bar.
      if (!barHeld_) return false;
      barHeld_ = false;
      bar_.OnLeftButtonUp(x, y);
      return true;
    default: return false;
  }
}

const CKSCustomWnd* CErrorDlg::SkinnedControlOf(int id) const {
  // Caption buttons are looked up first; their ids differ from those below, so the order changes
  // no result.
  if (const CKSCustomWnd* caption = captionButtons_.SkinnedControlOf(id)) return caption;
  switch (id) {
    case ListId: return &edit_;
    case ScrollBarId: return &bar_;
    case DialogFirstButton:
    case DialogSecondButton: {
      const CKSBmpButton& button = buttons_[id == DialogFirstButton ? 0 : 1];
      // A caption without pictures keeps the plain button.
      return button.Images().off != nullptr ? &button : nullptr;
    }
    default: return nullptr;
  }
}

Window::Surface CErrorDlg::Render() const {
  // An empty surface when no dialog is attached.
  if (dialog_ == nullptr) return {};
  return RenderSkinnedDialog(*dialog_, background_, captionButtons_.Icon(),
                             [this](int id) { return SkinnedControlOf(id); });
}

void CProgressDlg::Attach(Dialog& dialog, const InstallerProductData& productData, bool patchNote) {
  Detach();
  dialog_ = &dialog;
  window_ = std::make_unique<ToolkitDialogWindow>(dialog);
  pictures_.SetLocaleCode(SkinLocaleOfProduct(productData));
  // The same patchNote value chooses the background and the layout, which keeps the two matched.
  background_ = pictures_.Load(patchNote ? "main_backgnd_patchnote.png" : "main_backgnd.png");
  SizeToBackground(dialog, background_);
  layout_.Reset();
  layout_.SetLayout(ProgressDialogLayout(patchNote), background_);
  // The first button starts as Cancel; SetOkButton swaps its pictures later.
  const ButtonImages cancel = LoadButtonImages(pictures_, ButtonImageSet("btn_cancel_"));
  const ControlImageSet sets[] = {
      {DialogFirstButton, {cancel.off, cancel.over, cancel.down, cancel.disabled, nullptr, nullptr}},
      {ProgressDialogBar, {pictures_.Load("progressbar.png"), pictures_.Load("progressbar_empty.png")}},
  };
  layout_.AddImageSets(sets);
  captionButtons_.Create(dialog, *window_, pictures_, true);
  layout_.SkinDialog(*window_);
  // The bar may be absent from the layout, hence the test.
  if (CKSProgressBar* bar = ProgressBar()) bar->SetRange(0, BarRange, false);
}

Window::Surface CProgressDlg::Render() const {
  if (dialog_ == nullptr) return {};
  Window::Surface target = RenderSkinnedDialog(*dialog_, background_, captionButtons_.Icon(), [this](int id) {
    const CKSCustomWnd* caption = captionButtons_.SkinnedControlOf(id);
    return caption != nullptr ? caption : layout_.FindControl(id);
  });
  // Drawn last so that the layout's texts lie over the background and the controls.
  layout_.DrawTexts(target);
  return target;
}

void CProgressDlg::OnInput(const Window::InputEvent& event) {
  if (dialog_ != nullptr && captionButtons_.OnInput(*dialog_, event)) return;
  // The cast gives null when the button is missing or is not a bitmap control, and TrackHover
  // skips null.
  Installer::TrackHover(event, {dynamic_cast<CKSBmpWnd*>(layout_.FindControl(DialogFirstButton))});
}

void CProgressDlg::SetOkButton() {
  // Only the pictures change: the button keeps its id, so its command still arrives as
  // DialogFirstButton.
  layout_.SetButtonImages(DialogFirstButton, LoadButtonImages(pictures_, ButtonImageSet("btn_ok_")));
}

// Follows the same order as CErrorDlg::Detach: controls first, then the window, then the pictures.
// The background pointer is cleared so that Background() gives null afterwards.
void CProgressDlg::Detach() {
  captionButtons_.Detach();
  layout_.ReleaseControls();
  window_.reset();
  dialog_ = nullptr;
  pictures_.ReleaseAll();
  background_ = nullptr;
}

CKSProgressBar* CProgressDlg::ProgressBar() const {
  // Null when the layout has no control under this id or one of another type, so callers must test
  // the result.
  return dynamic_cast<CKSProgressBar*>(layout_.FindControl(ProgressDialogBar));
}

}  // namespace Kestrune::Installer
