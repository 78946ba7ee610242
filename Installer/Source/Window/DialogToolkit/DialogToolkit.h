// The installer's small dialog toolkit: a dialog is a list of controls laid out in dialog units (turned
// into pixels at fixed base units, so a layout is the same on every machine), drawn by one renderer with
// the window layer's surfaces and text, and shown in a dialog window of the window backend, modal (in a
// nested loop) or modeless. The toolkit handles the pointer and the keyboard (focus, Tab and Shift+Tab,
// Enter for the default button, Escape as the cancel command, Space on buttons and check boxes, the
// mnemonics of buttons and check boxes: the letter after '&' in their texts, with Alt, or alone while
// the focus is not in a control that takes letters) and a resize of a resizable dialog's window by the
// user, and tells the dialog what happened through its virtual operations. An HTML view shows an HTML
// document (HtmlView) in a scrolled field, follows its links when clicked, selects its words by a drag
// or Ctrl+A and copies them with Ctrl+C.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Window/HtmlView/HtmlDocument.h"
#include "Installer/Source/Window/TextEntry/TextEntry.h"
#include "Source/System/Window/Surface.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

// The results and commands every dialog shares.
enum DialogCommand : int {
  DialogClosed = 0,  // closed by the window's close request
  DialogOk = 1,
  DialogCancel = 2,  // also the command Escape sends
};

// The base units of the dialog font: a dialog unit is a quarter of the width and an eighth of the
// height of the font's average character.
constexpr int DialogBaseUnitX = 6;
constexpr int DialogBaseUnitY = 13;
// The pixel size the dialog texts are drawn at.
constexpr double DialogTextSize = 11;
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);
// A rectangle given as x, y, width and height in dialog units.
Window::Rect DialogUnitsToPixels(int x, int y, int width, int height);

enum class ControlKind { StaticText, Button, CheckBox, Edit, TextView, HtmlView, Tree, ProgressBar, Picture, Frame };
enum class TextAlign { Left, Centre, Right };

// A paragraph of a text view: wrapped to the view's width, with an optional picture before it.
struct TextViewParagraph {
  std::string text;
  const Window::Surface* picture = nullptr;  // owned by the caller; it must outlive the view
};

struct TreeItem {
  std::string text;
  std::string key;  // what the dialog knows the item by (a folder path)
  int depth = 0;
  bool hasChildren = false;
  bool expanded = false;
  bool filled = false;  // its children were asked for once
};

struct Control {
  int id = 0;
  ControlKind kind = ControlKind::StaticText;
  Window::Rect rect;  // pixels of the client area
  std::string text;
  TextAlign align = TextAlign::Left;
  bool visible = true;
  bool enabled = true;
  bool tabStop = true;  // buttons, check boxes, edits, text views and trees
  bool defaultButton = false;
  bool checked = false;   // check box
  std::size_t limit = 0;  // edit: the most code points it takes (0: no limit)
  // Edit: the caret, the selection and the composition. `text` stays the edit's text, which a dialog
  // may set at any time: the toolkit takes a changed text (or limit) into this state before it draws
  // or edits, and gives each edit back to `text`.
  mutable TextEntry edit{false};
  std::vector<TextViewParagraph> paragraphs;  // text view
  int scrollTop = 0;                          // text view, HTML view and tree: pixels scrolled
  std::shared_ptr<HtmlDocument> document;     // HTML view: what it shows (none: an empty view)
  LinkOpener linkOpener;                      // HTML view: where the links of its documents go
  Process::ProcessPlatform* processes{};      // HTML view: whose stop requests end its layouts
  std::vector<TreeItem> items;                // tree, in display order (children after their parent)
  int selected = -1;                          // tree: the selected item, -1 none
  int position = 0;                           // progress bar, of range
  int range = 10000;
  Window::Surface picture;  // picture
};

// How a control follows a resize of the dialog: its margins and size against a reference (the client
// area, or another control), and which of them stretch.
enum LayoutStretch : std::uint16_t {
  StretchWidth = 1,
  StretchHeight = 2,
  StretchTop = 4,
  StretchLeft = 8,
  StretchBottom = 0x10,
  StretchRight = 0x20,
};
struct DialogLayoutRow {
  int control = 0;
  int reference = 0;  // 0: the client area
  std::uint16_t stretch = 0;
  // Measured when the layout is set.
  int left = 0, width = 0, right = 0, top = 0, height = 0, bottom = 0;
};

class Dialog : public Window::WindowEvents {
 public:
  // A dialog of the client size in dialog units, its window made in `backend` (which outlives it).
  Dialog(Window::WindowBackend& backend, int widthUnits, int heightUnits);
  ~Dialog() override;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Adds a control at x, y, width, height in dialog units; returns it (valid until the next Add).
  Control& Add(int id, ControlKind kind, int x, int y, int width, int height, std::string text = {});
  Control* Find(int id);
  const Control* Find(int id) const;
  const std::vector<Control>& Controls() const { return controls_; }

  int ClientWidth() const { return width_; }
  int ClientHeight() const { return height_; }
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title);
  void SetText(int id, const std::string& text);
  void Enable(int id, bool enabled);
  void ShowControl(int id, bool visible);
  void SetFocus(int id);
  int Focus() const { return focus_; }
  // The button or check box the left button is held down on (0: none).
  int Pressed() const { return pressed_; }

  // Measures the rows against the controls as they are now; Resize then moves and sizes them.
  void SetLayout(std::vector<DialogLayoutRow> rows);
  void Resize(int width, int height);
  // Lets the user resize the dialog's window (set before it opens), and limits the client sizes Resize
  // gives (a maximum height of 0: none).
  void SetResizable(int minimumWidth, int minimumHeight, int maximumHeight = 0);
  // Lets the user maximise a resizable dialog's window too (set before it opens).
  void SetMaximisable() { maximisable_ = true; }
  // The window without the system's caption and frame (set before it opens).
  void SetFrameless() { frameless_ = true; }

  // Text views, HTML views and trees: the pixels of their content (ScrolledContentHeight), and whether
  // the end has been scrolled into view.
  int TextViewContentHeight(const Control& view) const;
  bool IsScrolledToEnd(const Control& view) const;
  void ScrollTextView(int id, int pixels);

  // Trees: replaces the children of item `parent` (-1: the roots) with `children` (depths are set
  // here), marking the parent filled and expanded.
  void SetTreeChildren(int id, int parent, const std::vector<TreeItem>& children);
  void SelectTreeItem(int id, int item);

  // Runs the dialog modally over `owner` (0: the main window) until End, the backend's EndModalDialog
  // or a quit; returns End's result, DialogClosed otherwise. -1 when the window cannot be made.
  int RunModal(Window::DialogId owner = 0);
  // Opens the dialog modeless (shown as `shown` says); false when the window cannot be made.
  bool OpenModeless(bool shown, Window::DialogId owner = 0);
  // Ends a modal run with the result, or closes a modeless dialog.
  void End(int result);
  bool IsOpen() const { return window_ != 0; }
  Window::DialogId WindowId() const { return window_; }
  void ShowWindow(bool shown);
  // Sends the open dialog's window to the task bar, as its minimise box would.
  void Minimise();
  bool IsShown() const { return shown_; }

  void StartTimer(std::uint32_t id, std::uint32_t milliseconds);
  void StopTimer(std::uint32_t id);

  // The dialog as the toolkit draws it now.
  Window::Surface Render() const;
  // What the dialog's window shows: Render, unless the dialog is dressed in a look of its own.
  virtual Window::Surface Appearance() const { return Render(); }
  // Draws and presents the dialog's Appearance when it is open.
  void Redraw();

  // An edit's state, after it took in a text (or limit) the dialog set since.
  static TextEntry& EditState(const Control& edit);

  // What the dialog does; each default does nothing except OnCloseRequest, which ends with
  // DialogClosed.
  virtual void OnInit() {}
  virtual void OnCommand(int /*id*/) {}
  virtual void OnEditChanged(int /*id*/) {}
  virtual void OnTreeExpanding(int /*id*/, int /*item*/) {}
  virtual void OnTreeSelected(int /*id*/, int /*item*/) {}
  virtual void OnTextViewScrolled(int /*id*/) {}  // text and HTML views
  virtual void OnDialogTimer(std::uint32_t /*id*/) {}
  virtual void OnDialogResized() {}  // after Resize laid the controls out again
  virtual void OnCloseRequest() { End(DialogClosed); }

  // WindowEvents, as the backend delivers them.
  void OnClose() override { OnCloseRequest(); }
  void OnTimer(std::uint32_t id) override;
  void OnInput(const Window::InputEvent& event) override;

 private:
  void HandleKey(const Window::InputEvent& event);
  bool PressMnemonic(const Window::InputEvent& event);
  void HandleClick(const Window::InputEvent& event);
  void Press(Control& control);
  // A click released at (x, y) of the dialog over the HTML view where it was pressed.
  void FollowLink(Control& view, int x, int y);
  // The point of the HTML view's document at (x, y) of the dialog, the document laid out to the view.
  static void DocumentPoint(const Control& view, int x, int y, int* documentX, int* documentY);
  void MoveFocus(int step);
  Control* FocusedEdit();
  // Runs a change of the edit's state, which says whether it took the input; then tells the dialog when
  // the text changed, and redraws. Returns what the change said.
  bool ChangeEdit(Control& edit, const std::function<bool(TextEntry&)>& change);
  void KeepTreeSelectionVisible(Control& tree);
  void ToggleTreeItem(Control& tree, int item);
  Control* ControlAt(int x, int y);
  bool OpenWindow(bool shown, Window::DialogId owner, bool modal);
  void CloseWindow();

  Window::WindowBackend& backend_;
  int width_;
  int height_;
  bool resizable_ = false;
  int minimumWidth_ = 0;
  int minimumHeight_ = 0;
  int maximumHeight_ = 0;
  bool maximisable_ = false;
  bool frameless_ = false;
  std::string title_;
  std::vector<Control> controls_;
  std::vector<DialogLayoutRow> layout_;
  int focus_ = 0;
  int pressed_ = 0;
  int selectionX_ = 0;  // a press in an HTML view: where its selection starts in the document
  int selectionY_ = 0;
  bool selecting_ = false;        // the pointer moved since, selecting
  TextEntryPointer editPointer_;  // a press in the focused edit, while the left button is held
  Window::DialogId window_ = 0;
  bool shown_ = false;
  bool modal_ = false;
  bool ended_ = false;
  int result_ = DialogClosed;
};

// What every dialog's window gets as it is made: the installer's icon (GetInstallerIcons). The dialog
// texts are in the face of the text language already (the Fonts' default face), Korean ones included.
void InitDialogCommon(Window::DialogOptions& options);

// The pixels of one tree row, and the indent of one level.
constexpr int TreeRowHeight = 17;
constexpr int TreeIndent = 19;
// The width of the scroll bar of text views and trees.
constexpr int ScrollBarWidth = 17;

// A text view's paragraphs wrapped to its width: each line with its top (pixels of the content) and the
// picture drawn at the start of its paragraph's first line.
struct TextViewLine {
  std::string text;
  int top = 0;
  const Window::Surface* picture = nullptr;
};
std::vector<TextViewLine> LayOutTextView(const Control& view, int* contentHeight);
// The inner area of a text view, HTML view or tree (inside the border, left of the scroll bar).
Window::Rect ScrolledArea(const Control& control);
// The height of what a text view, HTML view (its document laid out to the inner area) or tree scrolls.
int ScrolledContentHeight(const Control& control);
// The area an edit's text is drawn in (inside its border and margin); the text scrolls inside it.
Window::Rect EditTextArea(const Control& edit);
// The tree's items as shown (those whose parents are all expanded), in order.
std::vector<int> VisibleTreeItems(const Control& tree);

// The mnemonic of a control's text: the character after its first single '&' ("&&" shows one '&'), in
// lower case; 0 for none.
char32_t DialogMnemonic(const std::string& text);

// The lines a text wraps into at the width (pixels of DialogTextSize): at blanks, and inside a word
// only when the word alone is wider; '\n' starts a new line.
std::vector<std::string> WrapDialogText(const std::string& text, int width);
// Draws the text with its top-left at (x, y) in the colour (0xAARRGGBB), cut to the surface.
void DrawDialogText(Window::Surface& target, const std::string& text, int x, int y, std::uint32_t colour);
int MeasureDialogText(const std::string& text);
int DialogLineHeight();

}  // namespace Kestrune::Installer
