// What the SDL2 backend asks of the X window system beyond what SDL gives it: the class of a window,
// being told when a window is fully covered, and bringing a window of another program to the front. Off X11 (another SDL video driver) each call does
// nothing.
//
// Thread safety: the UI thread only (the thread that makes the windows).
#pragma once

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Source/System/Window/Surface.h"

namespace Kestrune::Window {

// The pixels of the surface that are not fully transparent, as runs along each row (one pixel high).
std::vector<Rect> OpaqueRuns(const Surface& surface);
// Cuts the window to the runs (the X Shape extension's bounding shape); nothing when the X server has
// no such extension.
void SetX11WindowShape(SDL_Window* window, const std::vector<Rect>& runs);

// Gives the window the class `className` (the class part of WM_CLASS; the instance part stays the
// program's). REQUIRES: the window is not shown yet (window managers read the class when they take it).
void SetX11WindowClass(SDL_Window* window, const std::string& className);

// Gives the window its title as desktops read it: UTF-8 in _NET_WM_NAME and _NET_WM_ICON_NAME, and
// WM_NAME and WM_ICON_NAME as the X conventions say (Latin-1 where the title is Latin-1, else compound
// text), whatever the process's locale. SDL sets WM_NAME in the locale's encoding, which garbles a title
// of another script; call after every title SDL sets.
void SetX11WindowTitle(SDL_Window* window, const std::string& utf8);

// Tells the window manager which of its actions it may offer for the window (in its window menu too):
// moving, minimising and closing always, resizing and maximising as given; and whether it frames the
// window. REQUIRES: the window is not shown yet.
void LimitX11WindowActions(SDL_Window* window, bool resizable, bool maximisable, bool framed = true);

// Tells the window manager that the move of the window it was asked to start (a press on a drag area) is
// over: the button came up before it took the pointer, so it would never see the release and the window
// would follow the pointer until the next click. Nothing when no move runs.
void CancelX11WindowMove(SDL_Window* window);
// For an SDL_SYSWMEVENT: true when it is the left button's release (SDL drops a release whose press it
// kept to itself, such as one that started a move).
bool IsX11LeftButtonRelease(const SDL_SysWMmsg& message);

// Asks the window manager to open its window menu of the window at the screen point (x, y), as a click
// on a title bar's icon does; false when the window manager takes no such request.
bool ShowX11WindowMenu(SDL_Window* window, int x, int y);

// Has X tell the window when it becomes fully covered and when it is seen again (SDL does not ask for
// it); the news comes as SDL_SYSWMEVENT, which this turns on.
void WatchX11Coverage(SDL_Window* window);
// For an SDL_SYSWMEVENT: true when it tells that `window` was covered (*covered true) or uncovered.
bool ReadX11Coverage(const SDL_SysWMmsg& message, SDL_Window* window, bool* covered);

// Looks among the windows the window manager keeps for the first one whose class is `className`, every
// quarter of a second until one is there or `waitMilliseconds` have passed, and asks the window manager
// to activate it as a person would (restored when minimised, raised, focused). False when none came or
// there is no X display.
bool ActivateX11WindowOfClass(const std::string& className, std::uint32_t waitMilliseconds);

// Lets pass the one X error that SDL's own loop provokes and cannot avoid: a wake-up that another thread
// sends, over SDL's second connection, to a window the UI thread destroys at that moment (BadWindow on
// SendEvent). Every other error goes to the handler that was there before. Call before SDL's video
// starts: SDL chains its own handler to the one it finds and puts that one back before it closes its
// second connection, which is when such an error often arrives.
void TolerateWakeUpsToVanishedWindows();

}  // namespace Kestrune::Window
