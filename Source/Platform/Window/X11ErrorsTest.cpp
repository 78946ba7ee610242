// An X error that SDL's loop provokes on its own (a wake-up sent to a window destroyed at that moment)
// must not end the program, whether it arrives while SDL's video runs or as SDL closes its connections.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/XvfbServer.h"

// Last: Xlib's macros (None, Bool, Status) would break the test framework's templates.
#include <X11/Xlib.h>

// The display stack SDL loads (libX11, libdbus and the input-method modules) keeps process-wide state it
// never frees; leak checks of our own code run in every other test, on the headless paths.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// Sends a client message to a window id the server never gave out and waits for the server's answer: the
// BadWindow error it brings goes to the process's X error handler (Xlib's default one ends the program).
void WakeAWindowThatIsGone() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = 0x1FFFFF;  // another client's id range: never one of ours
  event.xclient.format = 32;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
}

TEST(X11Errors, AWakeUpToAVanishedWindowEndsNothingWhileSdlRunsOrAfterItStops) {
  KESTRUNE_REQUIRE_TOOLS("Xvfb");
  Kestrune::Testing::XvfbServer xvfb;
  std::string whyNot;
  ASSERT_TRUE(xvfb.Start(320, 240, &whyNot)) << whyNot;
  Kestrune::Testing::ScopedEnvironment display("DISPLAY", xvfb.Display());
  Kestrune::Testing::ScopedEnvironment video("SDL_VIDEODRIVER", "x11");
  for (int round = 0; round < 2; ++round) {  // a second backend after the first one stopped SDL's video
    auto backend = Kestrune::Window::MakeSdlWindowBackend(&whyNot);
    ASSERT_NE(backend, nullptr) << whyNot;
    ASSERT_NO_FATAL_FAILURE(WakeAWindowThatIsGone());
    backend.reset();
    ASSERT_NO_FATAL_FAILURE(WakeAWindowThatIsGone());
  }
}

}  // namespace
