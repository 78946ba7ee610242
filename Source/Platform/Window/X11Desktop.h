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

namespace Kestrune::Window {

// Gives the window the class `className` (the class part of WM_CLASS; the instance part stays the
// program's). REQUIRES: the window is not shown yet (window managers read the class when they take it).
void SetX11WindowClass(SDL_Window* window, const std::string& className);

// Tells the window manager which of its actions it may offer for the window: moving, minimising and
// closing always, resizing and maximising as given. REQUIRES: the window is not shown yet.
void LimitX11WindowActions(SDL_Window* window, bool resizable, bool maximisable);

// SDL wakes its waiting loop by sending an event to one of its windows; one sent from another thread
// just as that window is destroyed fails with BadWindow, which would end the process. From now on such
// an error is let pass; every other error goes where it went before. Before SDL's video starts, which
// keeps the handler it finds. Harmless off X11.
void LetX11WakeUpsToGoneWindowsPass();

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

}  // namespace Kestrune::Window
