/*
 * Reaches past SDL to Xlib for window class, title, shape, allowed actions, coverage news and
 * activation requests. The calls that take an SDL window first ask SDL for its X11 handles and do
 * nothing when another video system is in use, then work on SDL's own connection. Requests to the
 * window manager all go out as client messages through one helper, while lasting facts are written
 * as window properties. Activation by class is the exception: it opens a connection of its own and
 * polls the window manager's list. X error handlers belong to the whole process, so the two kinds
 * used here each remember the handler they replace.
 */
#include "Source/Platform/Window/internal/X11Desktop.h"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cstring>
#include <thread>
#include <vector>

namespace Kestrune::Window {

namespace {

constexpr auto LookInterval = std::chrono::milliseconds(250);
// The source of an activation request that a person made through a task bar or pager: window managers
// grant it whatever has the focus now.
constexpr long RequestFromPager = 2;

// SDL names no driver until its video has started, so this is false before then, even on an X
// desktop.
bool IsX11() {
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver != nullptr && std::strcmp(driver, "x11") == 0;
}

// A window the list names may be gone by the time it is read: such errors are expected, not fatal.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// Swaps the process-wide error handler for the length of a scope. Xlib reports errors late, so the
// owner must sync the connection before the scope ends, or a leftover error reaches the restored
// handler.
class IgnoringErrors {
 public:
  IgnoringErrors() : previous_(XSetErrorHandler(IgnoreError)) {}
  ~IgnoringErrors() { XSetErrorHandler(previous_); }
  IgnoringErrors(const IgnoringErrors&) = delete;
  IgnoringErrors& operator=(const IgnoringErrors&) = delete;

 private:
  int (*previous_)(Display*, XErrorEvent*);
};

// The input extension's id of the pointer that stands for every mouse.
constexpr long CorePointerDevice = 2;

// Whether the window manager names `atom` among the requests and properties it handles (_NET_SUPPORTED).
bool IsSupported(Display* display, Atom atom) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  bool supported = false;
  // The length is counted in 32-bit units and is large enough to fetch the whole list in one read.
  // A missing property, or one of another type, still returns Success, hence the checks on data,
  // type and format.
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTED", False), 0,
                         0x7FFFFFFF, False, XA_ATOM, &type, &format, &count, &left, &data) == Success &&
      data != nullptr && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    supported = std::find(atoms, atoms + count, atom) != atoms + count;
  }
  // Stands outside the test above because a property of the wrong type can still come with a
  // buffer to free.
  if (data != nullptr) XFree(data);
  return supported;
}

// Returns a snapshot, empty when the property is missing or unreadable. A window in it may vanish
// before the caller asks about it.
std::vector<::Window> ManagedWindows(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::vector<::Window> windows;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_CLIENT_LIST", False), 0,
                         0x7FFFFFFF, False, XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
      data != nullptr && type == XA_WINDOW && format == 32) {
    // Format 32 arrives as longs, whatever their width.
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    windows.assign(ids, ids + count);
  }
  if (data != nullptr) XFree(data);
  return windows;
}

// Compares the class part exactly, case included. A window that has no class, or is already gone,
// counts as no match.
bool HasClass(Display* display, ::Window window, const std::string& className) {
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  const bool matches = hint.res_class != nullptr && className == hint.res_class;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return matches;
}

::Window FindWindowOfClass(Display* display, const std::string& className) {
  for (::Window window : ManagedWindows(display)) {
    if (HasClass(display, window, className)) return window;
  }
  return 0;
}

// A request about the window to the window manager: a client message of `type` with its five numbers.
void SendToWindowManager(Display* display, ::Window window, const char* type, std::initializer_list<long> data) {
  // Zeroed first, so numbers the caller leaves out are sent as 0: {2, 0} arrives as 2, 0, 0, 0, 0.
  // The message holds five longs, so `data` must have no more than five.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  int at = 0;
  for (long value : data) event.xclient.data.l[at++] = value;
  // Sent to the root window with the substructure masks, because that is where a window manager
  // listens. It is only queued here; callers flush or sync.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void RequestActivation(Display* display, ::Window window) {
  SendToWindowManager(display, window, "_NET_ACTIVE_WINDOW", {RequestFromPager, CurrentTime});
}

int (*errorsBeforeUs)(Display*, XErrorEvent*) = nullptr;

// Both codes must match: a BadWindow from any other request still goes to the earlier handler,
// which may end the program.
int TolerateVanishedWakeUpTarget(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow && error->request_code == X_SendEvent) return 0;
  return errorsBeforeUs != nullptr ? errorsBeforeUs(display, error) : 0;
}

}  // namespace

void TolerateWakeUpsToVanishedWindows() {
  // Storing our own handler as the earlier one would make it call itself without end on the first
  // error it passes on.
  auto* previous = XSetErrorHandler(TolerateVanishedWakeUpTarget);
  // Made again (a second backend): what was there before is already ours.
  if (previous != TolerateVanishedWakeUpTarget) errorsBeforeUs = previous;
}

void SetX11WindowClass(SDL_Window* window, const std::string& className) {
  SDL_SysWMinfo info;
  // SDL reads the version to learn which layout of the structure the caller was built with, so it
  // must be set before the query.
  SDL_VERSION(&info.version);
  if (className.empty() || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  XClassHint held{nullptr, nullptr};
  // WM_CLASS holds both parts and is written as a whole, so the instance is read first and put
  // back. When nothing can be read, the instance becomes empty.
  const bool read = XGetClassHint(display, info.info.x11.window, &held) != 0;
  std::string instance = read && held.res_name != nullptr ? held.res_name : "";
  std::string wanted = className;
  XClassHint hint{instance.data(), wanted.data()};
  XSetClassHint(display, info.info.x11.window, &hint);
  XFlush(display);
  if (held.res_name != nullptr) XFree(held.res_name);
  if (held.res_class != nullptr) XFree(held.res_class);
}

void SetX11WindowTitle(SDL_Window* window, const std::string& utf8) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  const ::Window xwindow = info.info.x11.window;
  const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  // These carry the exact UTF-8 bytes for window managers that know the newer properties; the
  // older pair set below serves the rest.
  for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
    XChangeProperty(display, xwindow, XInternAtom(display, name, False), utf8String, 8, PropModeReplace, bytes,
                    static_cast<int>(utf8.size()));
  }
  // The standard style gives STRING where every letter is Latin-1 and COMPOUND_TEXT otherwise.
  std::string text = utf8;
  char* list[] = {text.data()};
  XTextProperty property{};
  // A positive result counts characters that could not be converted, yet the property is still
  // made and must be freed. Only negative results are failures.
  if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &property) >= Success) {
    XSetWMName(display, xwindow, &property);
    XSetWMIconName(display, xwindow, &property);
    XFree(property.value);
  }
  XFlush(display);
}

// Any alpha above zero counts as opaque. A row with alphas 0, 255, 255, 0, 128, 0 gives runs from
// 1 to 3 and from 4 to 5, the right edge excluded. Runs come out top to bottom, then left to
// right, an order SetX11WindowShape relies on.
std::vector<Rect> OpaqueRuns(const Surface& surface) {
  std::vector<Rect> runs;
  for (int y = 0; y < surface.Height(); ++y) {
    const std::uint32_t* row = surface.Row(y);
    for (int x = 0; x < surface.Width();) {
      if ((row[x] >> 24) == 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < surface.Width() && (row[x] >> 24) != 0) ++x;
      runs.push_back({start, y, x, y + 1});
    }
  }
  return runs;
}

// Replaces the window's outline with the union of the runs; an empty list leaves no visible area.
// Without the shape extension the window keeps its rectangle.
void SetX11WindowShape(SDL_Window* window, const std::vector<Rect>& runs) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  int eventBase = 0, errorBase = 0;
  if (!XShapeQueryExtension(display, &eventBase, &errorBase)) return;
  std::vector<XRectangle> rectangles;
  rectangles.reserve(runs.size());
  for (const Rect& run : runs) {
    rectangles.push_back({static_cast<short>(run.left), static_cast<short>(run.top),
                          static_cast<unsigned short>(run.Width()), static_cast<unsigned short>(run.Height())});
  }
  // YXBanded promises the server rectangles sorted by row, then by column, with equal tops and
  // heights within a row. Runs in another order would break that promise.
  XShapeCombineRectangles(display, info.info.x11.window, ShapeBounding, 0, 0, rectangles.data(),
                          static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
  XFlush(display);
}

void LimitX11WindowActions(SDL_Window* window, bool resizable, bool maximisable, bool framed) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  // The Motif window manager hints: flags, functions, decorations, input mode, status.
  constexpr long FunctionsGiven = 1, DecorationsGiven = 2;
  constexpr long Resize = 2, Move = 4, Minimise = 8, Maximise = 16, Close = 32;
  constexpr long AllDecorations = 1;
  // Resizable but not maximisable gives 4 + 8 + 32 + 2 = 46 for the functions. Xlib takes format
  // 32 data as longs, so the array must stay long even where that is 64 bits wide.
  const long hints[5] = {FunctionsGiven | DecorationsGiven,
                         Move | Minimise | Close | (resizable ? Resize : 0) | (maximisable ? Maximise : 0),
                         framed ? AllDecorations : 0, 0, 0};
  Display* display = info.info.x11.display;
  const Atom name = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, info.info.x11.window, name, name, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(display);
}

void CancelX11WindowMove(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  // _NET_WM_MOVERESIZE with the action _NET_WM_MOVERESIZE_CANCEL, from a normal program.
  constexpr long CancelMove = 11, FromProgram = 1;
  SendToWindowManager(display, info.info.x11.window, "_NET_WM_MOVERESIZE", {0, 0, CancelMove, Button1, FromProgram});
  XFlush(display);
}

// The subsystem is checked first because the message is a union: the X11 event may be read only
// when X11 filled it.
bool IsX11LeftButtonRelease(const SDL_SysWMmsg& message) {
  return message.subsystem == SDL_SYSWM_X11 && message.msg.x11.event.type == ButtonRelease &&
         message.msg.x11.event.xbutton.button == Button1;
}

bool ShowX11WindowMenu(SDL_Window* window, int x, int y) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
  Display* display = info.info.x11.display;
  const Atom request = XInternAtom(display, "_GTK_SHOW_WINDOW_MENU", False);
  // Asked before the pointer is let go, so a false result leaves any grab as it was. True means
  // only that the request was sent.
  if (!IsSupported(display, request)) return false;
  // The window manager takes the pointer for its menu, which a button still held for us would keep.
  XUngrabPointer(display, CurrentTime);
  SendToWindowManager(display, info.info.x11.window, "_GTK_SHOW_WINDOW_MENU", {CorePointerDevice, x, y});
  XFlush(display);
  return true;
}

void WatchX11Coverage(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  XWindowAttributes attributes;
  // XSelectInput replaces this connection's whole mask for the window, so the present one is read
  // first; without it SDL would stop getting its input events.
  if (XGetWindowAttributes(display, info.info.x11.window, &attributes) == 0) return;
  // SDL's own choice of events stays; this adds to it.
  XSelectInput(display, info.info.x11.window, attributes.your_event_mask | VisibilityChangeMask);
  XFlush(display);
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

// False leaves `covered` untouched: the message was of another kind or about another window. A
// partly covered window reads as uncovered.
bool ReadX11Coverage(const SDL_SysWMmsg& message, SDL_Window* window, bool* covered) {
  if (message.subsystem != SDL_SYSWM_X11 || message.msg.x11.event.type != VisibilityNotify) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
  const XVisibilityEvent& event = message.msg.x11.event.xvisibility;
  if (event.window != info.info.x11.window) return false;
  *covered = event.state == VisibilityFullyObscured;
  return true;
}

bool ActivateX11WindowOfClass(const std::string& className, std::uint32_t waitMilliseconds) {
  if (className.empty() || !IsX11()) return false;
  // A connection of its own: the program may have no window yet through which to reach SDL's.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  ::Window found = 0;
  {
    IgnoringErrors ignoring;
    // Looks before it checks the time, so a wait of 0 still gives one look. With 300 the looks
    // fall at about 0, 250 and 500 ms, so the call can outlast the wait by nearly one interval.
    while ((found = FindWindowOfClass(display, className)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(LookInterval);
    }
    if (found != 0) RequestActivation(display, found);
    // Every error of the look comes back before the handler is given back.
    XSync(display, False);
  }
  XCloseDisplay(display);
  // True means a window was found and the request sent; whether it comes to the front is up to the
  // window manager.
  return found != 0;
}

}  // namespace Kestrune::Window
