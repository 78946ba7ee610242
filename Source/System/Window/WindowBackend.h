// The window system the installer's one window lives in, declared here and defined in Source/Platform:
// a headless backend (an off-screen surface, injected input, a virtual clock; the default under tests and
// for unattended runs) and an SDL2 backend with a real window. Callers never know which one runs.
//
// The UI thread (the process's main thread) creates the window and runs the message loop; other threads
// reach it only by posting calls or a close request.
//
// Thread safety: Post, RequestClose, Quit, StopModalLoops and GetMilliseconds may be called from any
// thread; everything else only on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Source/System/Window/Surface.h"

namespace Kestrune::Window {

// Pointer buttons, as bits of InputEvent::buttons.
enum PointerButton : std::uint32_t { ButtonLeft = 1, ButtonRight = 2, ButtonMiddle = 4 };

// The keys that are not characters, as InputEvent::key names them (the values SDL gives its keys).
enum Key : std::uint32_t {
  KeyBackspace = 8,
  KeyTab = 9,
  KeyReturn = 13,
  KeyEscape = 27,
  KeySpace = 32,
  KeyDelete = 127,
  KeyInsert = 0x40000049,
  KeyHome = 0x4000004A,
  KeyPageUp = 0x4000004B,
  KeyEnd = 0x4000004D,
  KeyPageDown = 0x4000004E,
  KeyRight = 0x4000004F,
  KeyLeft = 0x40000050,
  KeyDown = 0x40000051,
  KeyUp = 0x40000052,
  KeyPadEnter = 0x40000058,
  KeyFirstSpecial = 0x40000000,  // this and every key above it is no character
};

// The modifier keys held with a key, as bits of InputEvent::modifiers.
enum KeyModifier : std::uint32_t { ModifierShift = 1, ModifierControl = 2, ModifierAlt = 4 };

struct InputEvent {
  enum class Kind {
    PointerMove,
    ButtonDown,
    ButtonUp,
    PointerLeave,
    KeyDown,
    TextInput,
    TextEditing,
    Focus,
    Moved,
    Wheel,
    Resized,
    Visibility,
  };
  Kind kind = Kind::PointerMove;
  int x = 0;  // client coordinates of the pointer; the window's screen position for Moved
  int y = 0;
  std::uint32_t buttons = 0;    // PointerMove: the buttons held; ButtonDown/Up: the one button
  std::uint32_t key = 0;        // KeyDown: the key (its character for printable keys, else a code >= 0x40000000)
  char32_t character = 0;       // KeyDown: the character the key types, 0 for none
  std::string text;             // TextInput: UTF-8; TextEditing: what the input method composes (empty: none)
  int clicks = 1;               // ButtonDown: 1 for a single click, 2 for a double, 3 for a triple one
  bool focused = false;         // Focus: gained (true) or lost
  int wheel = 0;                // Wheel: the notches turned, positive away from the user
  std::uint32_t modifiers = 0;  // KeyDown: the modifier keys held
  int width = 0;                // Resized: the new client size, which the user gave a resizable dialog
  int height = 0;
  bool visible = true;  // Visibility: the window can be seen again (false: minimised, hidden or covered)
};

// Where a point of the client area belongs: the drag area moves the window (the caption of a page).
enum class HitArea { Client, Drag };

// What the loop delivers to the window, on the UI thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // Someone asked the window to close (the system's close request, or RequestClose).
  virtual void OnClose() = 0;
  virtual void OnTimer(std::uint32_t id) = 0;
  virtual void OnInput(const InputEvent&) {}
  virtual HitArea HitTest(int /*x*/, int /*y*/) { return HitArea::Client; }
};

// A cursor the backend made; StandardCursor values name the system's own.
using CursorId = std::uint32_t;
enum StandardCursor : CursorId { ArrowCursor = 1, WaitCursor = 2 };

using DialogId = std::uint32_t;

struct DialogOptions {
  std::string title;
  int width = 0;  // client size
  int height = 0;
  DialogId owner = 0;  // 0: the main window
  // Runs in a modal loop: while it is shown, the installer's other windows hand it the focus.
  bool modal = false;
  // Whether the user may resize the window, and within which client sizes (a maximum of 0: none).
  bool resizable = false;
  int minimumWidth = 0;
  int minimumHeight = 0;
  int maximumHeight = 0;
  // Whether the window manager offers to maximise it (a resizable one only).
  bool maximisable = false;
  const Surface* icon = nullptr;  // read while the dialog is made; none: the system's default
  // Without the system's caption and frame: the dialog draws its own, and its HitTest says where the
  // window is dragged by.
  bool frameless = false;
};

struct WindowOptions {
  std::string title;
  int width = 0;  // client size
  int height = 0;
  const Surface* icon = nullptr;  // none: the system's default
  // The class of the window, by which a later run finds it (BringWindowOfClassToFront); empty: the
  // program's name.
  std::string className;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // Makes the borderless window (one at a time), centred on the work area and hidden until Show; its
  // events go to `events` until DestroyWindow. False when the window cannot be made.
  virtual bool CreateWindow(const WindowOptions& options, WindowEvents* events) = 0;
  virtual void DestroyWindow() = 0;
  virtual bool HasWindow() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // A new client size; the window keeps its centre.
  virtual void SetClientSize(int width, int height) = 0;
  virtual void Show(bool shown) = 0;
  virtual void Minimise() = 0;
  virtual void SetPosition(int x, int y) = 0;
  // The window's top-left corner on the screen.
  virtual void GetPosition(int* x, int* y) const = 0;
  // The part of the screen windows may use (without panels and task bars).
  virtual Rect GetWorkArea() const = 0;
  // Asks the window manager to open its menu of the window (the system menu: move, minimise, close;
  // resizing and maximising are never offered) at the client point (x, y). False when it takes no such
  // request; its own key for the menu (Alt+Space) opens it then.
  virtual bool ShowWindowMenu(int x, int y) = 0;

  // Shows the surface (the client size) in the window; only the dirty rectangles changed since the last
  // present (none: all of it).
  virtual void Present(const Surface& surface, const std::vector<Rect>& dirty) = 0;
  // How many presents the window had, for the tests and benchmarks that watch what an idle window costs.
  virtual std::uint64_t GetPresentCount() const = 0;
  // False while the window cannot be seen (minimised, hidden, or covered by other windows): drawing it
  // then is wasted. The window is told when this changes (a Visibility input), so it can draw what it
  // left out.
  virtual bool IsVisible() const = 0;

  // Drops the pointer moves and left-button presses and releases that wait for the main window and were
  // not delivered yet (those made while it was busy loading a page, which belong to the page before).
  virtual void FlushPointerInput() = 0;

  // Runs the call on the UI thread inside the loop, after the calls posted before it.
  virtual void Post(std::function<void()> call) = 0;
  // Delivers OnClose to the window inside the loop (nothing when there is no window by then).
  virtual void RequestClose() = 0;
  // The timer fires every `milliseconds` (of GetMilliseconds) while it runs; starting a running id
  // restarts it.
  virtual void StartTimer(std::uint32_t id, std::uint32_t milliseconds) = 0;
  virtual void StopTimer(std::uint32_t id) = 0;
  // Delivers calls, input, close requests and timers until Quit; returns Quit's exit code. Calls posted
  // before the quit still run; later ones wait for the next loop.
  virtual int RunMessageLoop() = 0;
  virtual void Quit(int exitCode) = 0;

  // Brings the window of another program whose class is `className` to the front, restored when it was
  // minimised, waiting up to `waitMilliseconds` for such a window to appear. False when none did (always
  // without a display).
  virtual bool BringWindowOfClassToFront(const std::string& className, std::uint32_t waitMilliseconds) = 0;

  // Dialog windows: each is a window of its own owned by the main window (or by another dialog), with a
  // caption and a frame, hidden until ShowDialog. Each time it is shown it opens centred on its owner and
  // stays above it (an owner that is hidden hands this to its own owner). Its input, timers and close
  // requests go to its own `events`. 0 when it cannot be made.
  virtual DialogId CreateDialog(const DialogOptions& options, WindowEvents* events) = 0;
  virtual void DestroyDialog(DialogId dialog) = 0;
  virtual void SetDialogTitle(DialogId dialog, const std::string& title) = 0;
  virtual void ShowDialog(DialogId dialog, bool shown) = 0;
  // As the window's own minimise box does: the dialog's window goes to the task bar (it stays open).
  virtual void MinimiseDialog(DialogId dialog) = 0;
  // Shows the surface (the dialog's client size) in the dialog window.
  virtual void PresentDialog(DialogId dialog, const Surface& surface) = 0;
  virtual void StartDialogTimer(DialogId dialog, std::uint32_t id, std::uint32_t milliseconds) = 0;
  virtual void StopDialogTimer(DialogId dialog, std::uint32_t id) = 0;
  // A nested loop: delivers as RunMessageLoop does until `done` says so (asked after each piece of
  // work), EndModalDialog ends it, or a quit is requested (the quit stays for the outer loop). Loops
  // nest; EndModalDialog ends the innermost.
  virtual void RunModalLoop(const std::function<bool()>& done) = 0;
  // Ends the innermost modal loop, if one runs.
  virtual void EndModalDialog() = 0;
  // The process was asked to stop, so no dialog may wait for an answer any more: every modal loop ends
  // as a quit ends it, those that run now and every one started later. The main loop goes on until a
  // quit. May be called from any thread.
  virtual void StopModalLoops() = 0;
  // True while a modal loop runs (a dialog waits for its answer).
  virtual bool IsInModalLoop() const = 0;
  // True while one of the installer's windows has the input focus (the installer is in front).
  virtual bool IsInFront() const = 0;

  // The cursor made from a picture (premultiplied, hot spot in its pixels); 0 when it cannot be made.
  // It lives as long as the backend.
  virtual CursorId CreateCursor(const Surface& picture, int hotX, int hotY) = 0;
  virtual void SetCursor(CursorId cursor) = 0;

  // The desktop's clipboard as text (UTF-8); empty when it holds none. The headless backend keeps its own.
  virtual void SetClipboardText(const std::string& utf8) = 0;
  virtual std::string GetClipboardText() = 0;

  // Where the caret of the focused text field is, in client coordinates of the window that has the
  // keyboard, so that an input method opens its candidate list beside it.
  virtual void SetTextInputArea(const Rect& caret) = 0;

  // Milliseconds on the clock that paces frames and timers (the headless backend's may be virtual).
  virtual std::uint64_t GetMilliseconds() const = 0;

  // The processor count frame rates and fades are chosen by: the machine's unless a test set another
  // (0 brings back the machine's).
  std::uint32_t GetProcessorCount() const;
  void SetProcessorCountOverride(std::uint32_t count) { processorCountOverride_ = count; }

 private:
  std::uint32_t processorCountOverride_ = 0;
};

// The headless backend's own controls, for tests and for runs without a screen.
class HeadlessWindowBackend : public WindowBackend {
 public:
  // From now on the clock stands at `start` and moves only through AdvanceClock.
  virtual void UseVirtualClock(std::uint64_t start) = 0;
  // Moves the virtual clock on; timers due by then fire inside the loop.
  virtual void AdvanceClock(std::uint64_t milliseconds) = 0;
  // Delivers the event to the window inside the loop, after the calls posted before it (unless
  // FlushPointerInput drops it first).
  virtual void InjectInput(const InputEvent& event) = 0;
  // What the window shows: the last presented frame (client size).
  virtual const Surface& GetFrame() const = 0;
  // As the system minimises, hides or covers the window and shows it again: IsVisible follows and the
  // window is told at once (a Visibility input). REQUIRES: the UI thread.
  virtual void SetVisible(bool visible) = 0;
  // Writes the shown frame as a PNG file. False when there is none or it cannot be written.
  virtual bool DumpFrame(const std::string& path) const = 0;
  virtual CursorId GetCurrentCursor() const = 0;

  // The open dialogs, oldest first, and what each shows.
  virtual std::vector<DialogId> GetDialogs() const = 0;
  virtual DialogOptions GetDialogOptions(DialogId dialog) const = 0;  // the title as it is now
  virtual bool IsDialogShown(DialogId dialog) const = 0;
  virtual const Surface& GetDialogFrame(DialogId dialog) const = 0;
  virtual bool DumpDialogFrame(DialogId dialog, const std::string& path) const = 0;
  // Where the dialog's events go (the object that made it, which the caller knows the type of); null
  // for a dialog that is not open.
  virtual WindowEvents* GetDialogEvents(DialogId dialog) const = 0;
  // Whether the dialog was minimised since it was last shown.
  virtual bool IsDialogMinimised(DialogId dialog) const = 0;
  // Delivers the event to the dialog inside the loop, after the calls posted before it.
  virtual void InjectDialogInput(DialogId dialog, const InputEvent& event) = 0;
  // Where the point of a frameless dialog's client area belongs, as a window manager would ask it
  // (Client for other dialogs).
  virtual HitArea DialogHitTest(DialogId dialog, int x, int y) const = 0;
  // Whether the installer is in front (IsInFront); a new backend is.
  virtual void SetInFront(bool inFront) = 0;
  // The client points at which the window menu was asked for (ShowWindowMenu), oldest first.
  virtual std::vector<std::pair<int, int>> GetWindowMenuRequests() const = 0;
};

std::unique_ptr<HeadlessWindowBackend> MakeHeadlessWindowBackend();
// The SDL2 backend, or null (with the reason in *reason) when no display can be opened.
std::unique_ptr<WindowBackend> MakeSdlWindowBackend(std::string* reason);

// The process's backend: the headless one unless another was installed. Both may be called from any thread.
WindowBackend& GetWindowBackend();
// Installs `backend` (it must outlive its use); null brings back the headless one. REQUIRES: no window.
void SetWindowBackend(WindowBackend* backend);

}  // namespace Kestrune::Window
