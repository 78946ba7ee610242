// The backend with a real window, on SDL2. Window work happens on the main thread only; other threads
// reach the loop through a registered user event that wakes it for their posted calls.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "Source/Platform/Window/internal/X11Desktop.h"
#include "Source/System/Time/Time.h"
#include "Source/System/Window/MessageLoop.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Window {

namespace {

// The width limit of a dialog whose height alone is limited (SDL takes both or none).
constexpr int UnlimitedWidth = 16384;
// How long a dialog shown for the first time waits for its frame to be known, looking how often.
constexpr std::uint64_t FrameWaitMilliseconds = 200;
constexpr std::uint32_t FrameLookMilliseconds = 5;

// Straight-alpha ARGB copy of a surface for SDL (icons, cursors); null when SDL cannot make one.
SDL_Surface* MakeSdlSurface(const Surface& picture) {
  SDL_Surface* made =
      SDL_CreateRGBSurfaceWithFormat(0, picture.Width(), picture.Height(), 32, SDL_PIXELFORMAT_ARGB8888);
  if (made == nullptr) return nullptr;
  for (int y = 0; y < picture.Height(); ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(made->pixels) + y * made->pitch);
    for (int x = 0; x < picture.Width(); ++x) row[x] = StraightPixel(picture.Pixel(x, y));
  }
  return made;
}

// The window manager's icon of the window (_NET_WM_ICON on X); none keeps the system's.
void SetIcon(SDL_Window* window, const Surface* picture) {
  if (picture == nullptr || picture->IsEmpty()) return;
  if (SDL_Surface* icon = MakeSdlSurface(*picture)) {
    SDL_SetWindowIcon(window, icon);
    SDL_FreeSurface(icon);
  }
}

// The bits of `state` the table names, each as the table maps it.
std::uint32_t MapBits(std::uint32_t state, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> table) {
  std::uint32_t mapped = 0;
  for (const auto& [from, to] : table) {
    if ((state & from) != 0) mapped |= to;
  }
  return mapped;
}

std::uint32_t ButtonBits(std::uint32_t state) {
  return MapBits(state,
                 {{SDL_BUTTON_LMASK, ButtonLeft}, {SDL_BUTTON_RMASK, ButtonRight}, {SDL_BUTTON_MMASK, ButtonMiddle}});
}

std::uint32_t ModifierBits(std::uint16_t mod) {
  return MapBits(mod, {{KMOD_SHIFT, ModifierShift}, {KMOD_CTRL, ModifierControl}, {KMOD_ALT, ModifierAlt}});
}

std::uint32_t ButtonOf(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return ButtonLeft;
    case SDL_BUTTON_RIGHT: return ButtonRight;
    case SDL_BUTTON_MIDDLE: return ButtonMiddle;
    default: return 0;
  }
}

class Sdl : public LoopingBackend<WindowBackend> {
 public:
  explicit Sdl(std::uint32_t wakeEvent) : wakeEvent_(wakeEvent) {
    // Whoever measures what the window costs (the benchmarks) may have each present written down, with
    // its count and the wall-clock milliseconds, one line each.
    if (const char* path = std::getenv("INSTALLER_PRESENT_LOG"); path != nullptr && *path != '\0') {
      presentLog_ = std::fopen(path, "w");
      if (presentLog_ != nullptr) std::setvbuf(presentLog_, nullptr, _IOLBF, 0);
    }
  }
  ~Sdl() override {
    if (presentLog_ != nullptr) std::fclose(presentLog_);
    while (!dialogs_.empty()) DestroyDialog(dialogs_.begin()->first);
    DestroyWindow();
    for (const auto& [id, cursor] : cursors_) SDL_FreeCursor(cursor);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // The last user also ends what SDL started for it (its D-Bus connection and threads).
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  }
  Sdl(const Sdl&) = delete;
  Sdl& operator=(const Sdl&) = delete;

  bool CreateWindow(const WindowOptions& options, WindowEvents* events) override {
    if (window_ != nullptr) return false;
    window_ = MakeWindow(options.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width, options.height,
                         SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN, nullptr);
    if (window_ == nullptr) return false;
    events_ = events;
    SetIcon(window_, options.icon);
    desktopClass_ = options.className;
    SetX11WindowClass(window_, desktopClass_);
    // The window is a fixed-size popup: its window menu offers to move, minimise and close it.
    LimitX11WindowActions(window_, false, false, false);
    WatchX11Coverage(window_);
    mainWindowId_ = SDL_GetWindowID(window_);
    SDL_SetWindowHitTest(window_, HitTest, this);
    hidden_ = covered_ = false;
    return true;
  }
  void DestroyWindow() override {
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    window_ = nullptr;
    events_ = nullptr;
    timers_.Clear();
  }
  bool HasWindow() const override { return window_ != nullptr; }
  void SetTitle(const std::string& title) override {
    if (window_ != nullptr) SetWindowTitle(window_, title);
  }
  void SetClientSize(int width, int height) override {
    if (window_ == nullptr) return;
    int x = 0, y = 0, oldWidth = 0, oldHeight = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    SDL_GetWindowSize(window_, &oldWidth, &oldHeight);
    // On X, SDL raises a window whose size it sets, which would bury the dialogs over it (the progress
    // dialog under the next page of the same size): a size that stays is left alone.
    if (width == oldWidth && height == oldHeight) return;
    SDL_SetWindowSize(window_, std::max(width, 1), std::max(height, 1));
    SDL_SetWindowPosition(window_, x + (oldWidth - width) / 2, y + (oldHeight - height) / 2);
  }
  void Show(bool shown) override {
    if (window_ == nullptr) return;
    if (shown) {
      SDL_ShowWindow(window_);
    } else {
      SDL_HideWindow(window_);
    }
  }
  void Minimise() override {
    if (window_ != nullptr) SDL_MinimizeWindow(window_);
  }
  void SetPosition(int x, int y) override {
    if (window_ != nullptr) SDL_SetWindowPosition(window_, x, y);
  }
  void GetPosition(int* x, int* y) const override {
    *x = *y = 0;
    if (window_ != nullptr) SDL_GetWindowPosition(window_, x, y);
  }
  Rect GetWorkArea() const override {
    const int display = window_ != nullptr ? std::max(SDL_GetWindowDisplayIndex(window_), 0) : 0;
    SDL_Rect bounds{0, 0, 0, 0};
    if (SDL_GetDisplayUsableBounds(display, &bounds) != 0) SDL_GetDisplayBounds(display, &bounds);
    return {bounds.x, bounds.y, bounds.x + bounds.w, bounds.y + bounds.h};
  }
  bool ShowWindowMenu(int x, int y) override {
    if (window_ == nullptr) return false;
    int left = 0, top = 0;
    SDL_GetWindowPosition(window_, &left, &top);
    return ShowX11WindowMenu(window_, left + x, top + y);
  }

  void Present(const Surface& surface, const std::vector<Rect>& dirty) override {
    PresentTo(window_, surface, dirty);
    ++presents_;
    if (presentLog_ != nullptr) {
      std::fprintf(presentLog_, "%llu %lld\n", static_cast<unsigned long long>(presents_),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
    }
  }
  std::uint64_t GetPresentCount() const override { return presents_; }
  void FlushPointerInput() override {
    if (window_ == nullptr) return;
    // What the display sent is taken in first, then the main window's pointer events leave the queue.
    SDL_PumpEvents();
    SDL_FilterEvents(
        [](void* data, SDL_Event* event) -> int {
          const std::uint32_t window = *static_cast<std::uint32_t*>(data);
          const bool left = event->type == SDL_MOUSEBUTTONDOWN || event->type == SDL_MOUSEBUTTONUP;
          if (event->type == SDL_MOUSEMOTION) return event->motion.windowID == window ? 0 : 1;
          if (left) return event->button.windowID == window && event->button.button == SDL_BUTTON_LEFT ? 0 : 1;
          return 1;
        },
        &mainWindowId_);
  }
  bool IsVisible() const override { return !hidden_ && !covered_; }

  bool BringWindowOfClassToFront(const std::string& className, std::uint32_t waitMilliseconds) override {
    return ActivateX11WindowOfClass(className, waitMilliseconds);
  }

  DialogId CreateDialog(const DialogOptions& options, WindowEvents* events) override {
    SDL_Window* window =
        MakeWindow(options.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width, options.height,
                   SDL_WINDOW_HIDDEN | (options.resizable ? SDL_WINDOW_RESIZABLE : 0) |
                       (options.frameless ? SDL_WINDOW_BORDERLESS : 0),
                   "_NET_WM_WINDOW_TYPE_DIALOG");
    if (window == nullptr) return 0;
    if (options.frameless) SDL_SetWindowHitTest(window, DialogHitTest, events);
    if (options.resizable) {
      SDL_SetWindowMinimumSize(window, std::max(options.minimumWidth, 1), std::max(options.minimumHeight, 1));
      if (options.maximumHeight > 0) SDL_SetWindowMaximumSize(window, UnlimitedWidth, options.maximumHeight);
    }
    LimitX11WindowActions(window, options.resizable, options.resizable && options.maximisable, !options.frameless);
    // The task bar groups the dialogs with the window they belong to.
    SetX11WindowClass(window, desktopClass_);
    SetIcon(window, options.icon);
    const DialogId dialog = AddDialogToLoop(events);
    dialogs_[dialog] = {window, options.owner, options.modal, options.frameless, {}};
    return dialog;
  }
  void DestroyDialog(DialogId dialog) override {
    if (SDL_Window* window = DialogWindow(dialog)) SDL_DestroyWindow(window);
    RemoveDialogFromLoop(dialog);
    dialogs_.erase(dialog);
  }
  void SetDialogTitle(DialogId dialog, const std::string& title) override {
    if (SDL_Window* window = DialogWindow(dialog)) SetWindowTitle(window, title);
  }
  void ShowDialog(DialogId dialog, bool shown) override {
    SDL_Window* window = DialogWindow(dialog);
    if (window == nullptr) return;
    if (!shown) {
      SDL_HideWindow(window);
      return;
    }
    const bool opening = !IsShown(window);
    if (opening) PlaceOverOwner(dialog);
    SDL_ShowWindow(window);
    // The frame the window manager puts around the window is known only once it is shown: the dialog
    // is placed again with its frame taken into account.
    if (opening && AwaitFrame(window)) PlaceOverOwner(dialog);
    SDL_RaiseWindow(window);
  }
  void MinimiseDialog(DialogId dialog) override {
    if (SDL_Window* window = DialogWindow(dialog)) SDL_MinimizeWindow(window);
  }
  void PresentDialog(DialogId dialog, const Surface& surface) override {
    auto found = dialogs_.find(dialog);
    if (found == dialogs_.end()) return;
    // A frameless dialog is cut to what it draws: its fully transparent pixels show what is behind.
    if (found->second.frameless) {
      std::vector<Rect> shape = OpaqueRuns(surface);
      if (shape != found->second.shape) {
        SetX11WindowShape(found->second.window, shape);
        found->second.shape = std::move(shape);
      }
    }
    PresentTo(found->second.window, surface, {});
  }
  bool IsInFront() const override { return inFront_.load(); }

  void PresentTo(SDL_Window* window, const Surface& surface, const std::vector<Rect>& dirty) {
    SDL_Surface* target = window != nullptr ? SDL_GetWindowSurface(window) : nullptr;
    if (target == nullptr || surface.IsEmpty()) return;
    const Rect shown{0, 0, std::min(surface.Width(), target->w), std::min(surface.Height(), target->h)};
    std::vector<SDL_Rect> updated;
    for (const Rect& asked : dirty.empty() ? std::vector<Rect>{shown} : dirty) {
      const Rect area{std::max(asked.left, 0), std::max(asked.top, 0), std::min(asked.right, shown.right),
                      std::min(asked.bottom, shown.bottom)};
      if (area.IsEmpty()) continue;
      // Premultiplied colour on an opaque window is the colour over black: the words go as they are.
      SDL_ConvertPixels(area.Width(), area.Height(), SDL_PIXELFORMAT_ARGB8888, surface.Row(area.top) + area.left,
                        surface.Width() * 4, target->format->format,
                        static_cast<std::uint8_t*>(target->pixels) + area.top * target->pitch +
                            area.left * target->format->BytesPerPixel,
                        target->pitch);
      updated.push_back({area.left, area.top, area.Width(), area.Height()});
    }
    if (!updated.empty()) SDL_UpdateWindowSurfaceRects(window, updated.data(), static_cast<int>(updated.size()));
  }

  void WaitForWork(std::int64_t milliseconds) override {
    SDL_Event event;
    // SDL's own timeouts are ints; a long wait is taken in parts.
    const bool arrived =
        milliseconds < 0
            ? SDL_WaitEvent(&event) != 0
            : SDL_WaitEventTimeout(&event, static_cast<int>(std::min<std::int64_t>(milliseconds, 1000))) != 0;
    if (!arrived) return;
    do {
      Deliver(event);
    } while (SDL_PollEvent(&event) != 0);
  }
  void WakeLoop() override {
    SDL_Event wake{};
    wake.type = wakeEvent_;
    SDL_PushEvent(&wake);
  }

  CursorId CreateCursor(const Surface& picture, int hotX, int hotY) override {
    if (picture.IsEmpty()) return 0;
    SDL_Surface* image = MakeSdlSurface(picture);
    SDL_Cursor* cursor = image != nullptr ? SDL_CreateColorCursor(image, hotX, hotY) : nullptr;
    SDL_FreeSurface(image);
    if (cursor == nullptr) return 0;
    cursors_[nextCursor_] = cursor;
    return nextCursor_++;
  }
  void SetCursor(CursorId id) override {
    auto found = cursors_.find(id);
    if (found == cursors_.end() && (id == ArrowCursor || id == WaitCursor)) {
      SDL_Cursor* system = SDL_CreateSystemCursor(id == ArrowCursor ? SDL_SYSTEM_CURSOR_ARROW : SDL_SYSTEM_CURSOR_WAIT);
      if (system == nullptr) return;
      found = cursors_.emplace(id, system).first;
    }
    if (found != cursors_.end()) SDL_SetCursor(found->second);
  }

  void SetClipboardText(const std::string& utf8) override { SDL_SetClipboardText(utf8.c_str()); }
  std::string GetClipboardText() override {
    char* held = SDL_GetClipboardText();
    std::string text = held != nullptr ? held : "";
    SDL_free(held);
    return text;
  }

  void SetTextInputArea(const Rect& caret) override {
    SDL_Rect area{caret.left, caret.top, caret.Width(), caret.Height()};
    SDL_SetTextInputRect(&area);
  }

  std::uint64_t GetMilliseconds() const override { return Time::GetMilliseconds(); }

 private:
  static SDL_HitTestResult SDLCALL DialogHitTest(SDL_Window*, const SDL_Point* point, void* events) {
    return static_cast<WindowEvents*>(events)->HitTest(point->x, point->y) == HitArea::Drag ? SDL_HITTEST_DRAGGABLE
                                                                                            : SDL_HITTEST_NORMAL;
  }
  static SDL_HitTestResult SDLCALL HitTest(SDL_Window*, const SDL_Point* point, void* data) {
    auto* self = static_cast<Sdl*>(data);
    if (self->events_ == nullptr) return SDL_HITTEST_NORMAL;
    return self->events_->HitTest(point->x, point->y) == HitArea::Drag ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
  }

  // A window as SDL makes it for drawing on: SDL may make the window anew the first time its surface is
  // asked for (to draw through its renderer), which drops every property set on the old one, so the
  // surface is asked for before anything else is set. `type` names the window type (null: normal).
  static SDL_Window* MakeWindow(const std::string& title, int x, int y, int width, int height, std::uint32_t flags,
                                const char* type) {
    if (type != nullptr) SDL_SetHint(SDL_HINT_X11_WINDOW_TYPE, type);
    SDL_Window* window = SDL_CreateWindow(title.c_str(), x, y, std::max(width, 1), std::max(height, 1), flags);
    if (window != nullptr) {
      SDL_GetWindowSurface(window);
      SetX11WindowTitle(window, title);
    }
    if (type != nullptr) SDL_ResetHint(SDL_HINT_X11_WINDOW_TYPE);
    return window;
  }

  static void SetWindowTitle(SDL_Window* window, const std::string& title) {
    SDL_SetWindowTitle(window, title.c_str());
    SetX11WindowTitle(window, title);
  }

  // Whether the window has a frame from the window manager, after waiting a little for SDL to learn
  // it from the events that follow a first show (without a window manager it never comes).
  static bool AwaitFrame(SDL_Window* window) {
    const std::uint64_t until = SDL_GetTicks64() + FrameWaitMilliseconds;
    for (;;) {
      SDL_PumpEvents();
      int top = 0, left = 0, bottom = 0, right = 0;
      SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right);
      if (top != 0 || left != 0 || bottom != 0 || right != 0) return true;
      if (SDL_GetTicks64() >= until) return false;
      SDL_Delay(FrameLookMilliseconds);
    }
  }

  static bool IsShown(SDL_Window* window) {
    const std::uint32_t flags = window != nullptr ? SDL_GetWindowFlags(window) : 0;
    return (flags & (SDL_WINDOW_SHOWN | SDL_WINDOW_HIDDEN)) == SDL_WINDOW_SHOWN;
  }

  SDL_Window* DialogWindow(DialogId dialog) const {
    auto found = dialogs_.find(dialog);
    return found != dialogs_.end() ? found->second.window : nullptr;
  }

  // The window the dialog belongs over: its owner, or when that is hidden the owner's owner, up to the
  // main window; null when none of them is shown.
  SDL_Window* ShownOwner(DialogId dialog) const {
    for (DialogId owner = dialogs_.at(dialog).owner; owner != 0;) {
      auto found = dialogs_.find(owner);
      if (found == dialogs_.end()) break;
      if (IsShown(found->second.window)) return found->second.window;
      owner = found->second.owner;
    }
    return IsShown(window_) ? window_ : nullptr;
  }

  // Centred over the window it belongs over and kept above it by the window manager (a transient of
  // it); centred on the screen without one.
  void PlaceOverOwner(DialogId dialog) {
    SDL_Window* window = dialogs_.at(dialog).window;
    SDL_Window* owner = ShownOwner(dialog);
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    if (owner == nullptr) {
      SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
      return;
    }
    int x = 0, y = 0, ownerWidth = 0, ownerHeight = 0;
    SDL_GetWindowPosition(owner, &x, &y);
    SDL_GetWindowSize(owner, &ownerWidth, &ownerHeight);
    SDL_SetWindowPosition(window, x + (ownerWidth - width) / 2, y + (ownerHeight - height) / 2);
    SDL_SetWindowModalFor(window, owner);
  }

  // While a modal dialog is shown, the installer's window that takes the focus (a click on the page
  // under it) gives it to the newest such dialog and brings that forward.
  void ForwardFocusToModalDialog(std::uint32_t windowId) {
    for (auto dialog = dialogs_.rbegin(); dialog != dialogs_.rend(); ++dialog) {
      const OpenDialog& open = dialog->second;
      if (!open.modal || !IsShown(open.window)) continue;
      if (SDL_GetWindowID(open.window) != windowId) SDL_RaiseWindow(open.window);
      return;
    }
  }

  // The events of the window an SDL event belongs to: a dialog's, else the main window's.
  WindowEvents* EventsOf(const SDL_Event& event) const {
    std::uint32_t windowId = 0;
    switch (event.type) {
      case SDL_MOUSEMOTION: windowId = event.motion.windowID; break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: windowId = event.button.windowID; break;
      case SDL_MOUSEWHEEL: windowId = event.wheel.windowID; break;
      case SDL_KEYDOWN: windowId = event.key.windowID; break;
      case SDL_TEXTINPUT: windowId = event.text.windowID; break;
      case SDL_TEXTEDITING: windowId = event.edit.windowID; break;
      case SDL_WINDOWEVENT: windowId = event.window.windowID; break;
      default: break;
    }
    for (const auto& [dialog, open] : dialogs_) {
      if (SDL_GetWindowID(open.window) == windowId) return DialogEvents(dialog);
    }
    return events_;
  }

  void Deliver(const SDL_Event& event) {
    if (event.type == wakeEvent_) return;
    EndWindowMoveWithTheButton(event);
    if (event.type == SDL_SYSWMEVENT) {
      bool covered = false;
      if (window_ != nullptr && event.syswm.msg != nullptr && ReadX11Coverage(*event.syswm.msg, window_, &covered)) {
        ChangeVisibility([&] { covered_ = covered; });
      }
      return;
    }
    if (event.type == SDL_WINDOWEVENT &&
        (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || event.window.event == SDL_WINDOWEVENT_FOCUS_LOST)) {
      inFront_ = event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
      if (inFront_) ForwardFocusToModalDialog(event.window.windowID);
    }
    WindowEvents* events = EventsOf(event);
    if (events == nullptr) return;
    InputEvent input;
    switch (event.type) {
      case SDL_MOUSEMOTION:
        input.kind = InputEvent::Kind::PointerMove;
        input.x = event.motion.x;
        input.y = event.motion.y;
        input.buttons = ButtonBits(event.motion.state);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        input.kind = event.type == SDL_MOUSEBUTTONDOWN ? InputEvent::Kind::ButtonDown : InputEvent::Kind::ButtonUp;
        input.x = event.button.x;
        input.y = event.button.y;
        input.buttons = ButtonOf(event.button.button);
        input.clicks = event.button.clicks;
        break;
      case SDL_MOUSEWHEEL:
        input.kind = InputEvent::Kind::Wheel;
        input.wheel = event.wheel.y;
        SDL_GetMouseState(&input.x, &input.y);
        break;
      case SDL_KEYDOWN:
        input.kind = InputEvent::Kind::KeyDown;
        input.key = static_cast<std::uint32_t>(event.key.keysym.sym);
        input.modifiers = ModifierBits(event.key.keysym.mod);
        // Control with a letter key names the key's Latin letter under any layout, so Ctrl+A, C, X and V
        // edit a field whatever alphabet the keyboard types.
        if ((input.modifiers & ModifierControl) != 0 && input.key >= 0x80 &&
            event.key.keysym.scancode >= SDL_SCANCODE_A && event.key.keysym.scancode <= SDL_SCANCODE_Z) {
          input.key = 'a' + static_cast<std::uint32_t>(event.key.keysym.scancode - SDL_SCANCODE_A);
        }
        input.character = (input.key >= 0x20 && input.key < 0x7F) ? static_cast<char32_t>(input.key) : 0;
        break;
      case SDL_TEXTINPUT:
        input.kind = InputEvent::Kind::TextInput;
        input.text = event.text.text;
        break;
      case SDL_TEXTEDITING:
        // An input method's composition so far; it commits through SDL_TEXTINPUT.
        input.kind = InputEvent::Kind::TextEditing;
        input.text = event.edit.text;
        break;
      case SDL_WINDOWEVENT:
        if (!Translate(event.window, events, &input)) return;
        break;
      default: return;
    }
    events->OnInput(input);
  }

  // A press on a drag area has the window manager move the window until the button comes up. A release
  // that reaches the window came before the window manager took the pointer (a tap, the press and the
  // release at one instant): it never sees that release, so it is told the move is over.
  void EndWindowMoveWithTheButton(const SDL_Event& event) {
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_HIT_TEST) {
      movingWindowId_ = event.window.windowID;
      return;
    }
    // A press that reaches a window is no move's (SDL keeps those to itself).
    if (event.type == SDL_MOUSEBUTTONDOWN) movingWindowId_ = 0;
    // SDL drops the release of a press it kept, so the release is read as X sent it.
    if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr || movingWindowId_ == 0 ||
        !IsX11LeftButtonRelease(*event.syswm.msg)) {
      return;
    }
    if (SDL_Window* window = SDL_GetWindowFromID(movingWindowId_)) CancelX11WindowMove(window);
    movingWindowId_ = 0;
  }

  // Applies the change to the main window's state; when that makes it visible or unseen, tells the
  // window (which draws nothing while it cannot be seen, and all of it when it can again).
  template <class Change>
  void ChangeVisibility(Change change) {
    const bool was = IsVisible();
    change();
    if (IsVisible() == was || events_ == nullptr) return;
    InputEvent input;
    input.kind = InputEvent::Kind::Visibility;
    input.visible = IsVisible();
    events_->OnInput(input);
  }

  // The window events that are input; a close request, exposure and the main window's showing and
  // hiding are handled here. False when nothing is to be delivered.
  bool Translate(const SDL_WindowEvent& event, WindowEvents* events, InputEvent* input) {
    const bool main = window_ != nullptr && event.windowID == mainWindowId_;
    switch (event.event) {
      case SDL_WINDOWEVENT_CLOSE: events->OnClose(); return false;
      case SDL_WINDOWEVENT_EXPOSED:
        if (SDL_Window* window = SDL_GetWindowFromID(event.windowID)) SDL_UpdateWindowSurface(window);
        return false;
      case SDL_WINDOWEVENT_SHOWN:
      case SDL_WINDOWEVENT_RESTORED:
      case SDL_WINDOWEVENT_MAXIMIZED:
      case SDL_WINDOWEVENT_HIDDEN:
      case SDL_WINDOWEVENT_MINIMIZED:
        if (main) {
          const bool hidden = event.event == SDL_WINDOWEVENT_HIDDEN || event.event == SDL_WINDOWEVENT_MINIMIZED;
          ChangeVisibility([&] { hidden_ = hidden; });
        }
        return false;
      case SDL_WINDOWEVENT_LEAVE: input->kind = InputEvent::Kind::PointerLeave; return true;
      case SDL_WINDOWEVENT_ENTER: {
        // The pointer came in without moving (a window over it went away): where it is, as a move.
        input->kind = InputEvent::Kind::PointerMove;
        input->buttons = ButtonBits(SDL_GetMouseState(&input->x, &input->y));
        return true;
      }
      case SDL_WINDOWEVENT_FOCUS_GAINED:
      case SDL_WINDOWEVENT_FOCUS_LOST:
        input->kind = InputEvent::Kind::Focus;
        input->focused = event.event == SDL_WINDOWEVENT_FOCUS_GAINED;
        return true;
      case SDL_WINDOWEVENT_SIZE_CHANGED:
        input->kind = InputEvent::Kind::Resized;
        input->width = event.data1;
        input->height = event.data2;
        return true;
      case SDL_WINDOWEVENT_MOVED:
        input->kind = InputEvent::Kind::Moved;
        input->x = event.data1;
        input->y = event.data2;
        return true;
      default: return false;
    }
  }

  const std::uint32_t wakeEvent_;
  SDL_Window* window_ = nullptr;
  std::map<CursorId, SDL_Cursor*> cursors_;
  struct OpenDialog {
    SDL_Window* window = nullptr;
    DialogId owner = 0;
    bool modal = false;
    bool frameless = false;
    std::vector<Rect> shape;  // a frameless dialog's, as last set
  };
  std::map<DialogId, OpenDialog> dialogs_;
  std::atomic<bool> inFront_{true};
  CursorId nextCursor_ = WaitCursor + 1;
  // The main window: minimised or hidden, fully covered by other windows.
  bool hidden_ = false;
  bool covered_ = false;
  std::uint32_t mainWindowId_ = 0;
  // The window whose drag area was last pressed, until the left button's release reaches us (0: none).
  std::uint32_t movingWindowId_ = 0;
  std::string desktopClass_;  // the main window's class, which its dialogs share
  std::uint64_t presents_ = 0;
  std::FILE* presentLog_ = nullptr;
};

// Without a screen SDL falls back to drivers that show nothing: a window there would wait for a person
// who cannot see it. A driver asked for by name (SDL_VIDEODRIVER) is taken as it is.
bool ShowsNothing(const char* driver) {
  const std::string_view name = driver != nullptr ? driver : "";
  return SDL_GetHint(SDL_HINT_VIDEODRIVER) == nullptr && (name == "offscreen" || name == "dummy");
}

}  // namespace

std::unique_ptr<WindowBackend> MakeSdlWindowBackend(std::string* reason) {
  // The window surface goes to the screen as SDL's X11 driver puts it there itself (shared memory),
  // not through an OpenGL texture: without a graphics card that OpenGL is a software rasteriser with a
  // thread per core, and each present cost tens of times what the copy does. The environment's
  // SDL_FRAMEBUFFER_ACCELERATION, when set, still decides.
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  TolerateWakeUpsToVanishedWindows();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *reason = SDL_GetError();
    return nullptr;
  }
  if (ShowsNothing(SDL_GetCurrentVideoDriver())) {
    *reason = "neither DISPLAY nor WAYLAND_DISPLAY names a screen";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  const std::uint32_t wakeEvent = SDL_RegisterEvents(1);
  if (wakeEvent == static_cast<std::uint32_t>(-1)) {
    *reason = "no user event is left to wake the window loop";
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  return std::make_unique<Sdl>(wakeEvent);
}

}  // namespace Kestrune::Window
