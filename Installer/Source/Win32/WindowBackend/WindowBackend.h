// The window system the installer's one window lives in. The UI thread (the process's main thread)
// creates the window and runs the message loop; every other thread reaches it only by posting a call
// or a close request. The headless backend has no screen: it delivers posted calls, close requests and
// timers, which is all an unattended install needs. A backend with a real window implements the same
// interface, so callers never change.
//
// Thread safety: Post, RequestClose and Quit may be called from any thread; everything else only on
// the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kestrune::Installer {

// What the loop delivers to the window, on the UI thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // Someone asked the window to close (the close button, or RequestClose).
  virtual void OnClose() = 0;
  virtual void OnTimer(std::uint32_t id) = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // Makes the window (one at a time); its events go to `events` until DestroyWindow.
  virtual bool CreateWindow(const std::string& title, int width, int height, WindowEvents* events) = 0;
  virtual void DestroyWindow() = 0;
  virtual bool HasWindow() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetClientSize(int width, int height) = 0;

  // Runs the call on the UI thread inside the loop, after the calls posted before it.
  virtual void Post(std::function<void()> call) = 0;
  // Delivers OnClose to the window inside the loop (nothing when there is no window by then).
  virtual void RequestClose() = 0;
  // The timer fires every `milliseconds` while it runs; starting a running id restarts it.
  virtual void StartTimer(std::uint32_t id, std::uint32_t milliseconds) = 0;
  virtual void StopTimer(std::uint32_t id) = 0;

  // Delivers calls, close requests and timers until Quit; returns Quit's exit code. Calls posted before
  // the quit still run; later ones wait for the next loop.
  virtual int RunMessageLoop() = 0;
  virtual void Quit(int exitCode) = 0;

  // Ends the modal dialog that is open over the window, if any (nothing to end without a window).
  virtual void EndModalDialog() = 0;
};

// The backend without a screen.
std::unique_ptr<WindowBackend> MakeHeadlessWindowBackend();

// The process's backend: the headless one unless another was installed.
WindowBackend& GetWindowBackend();
// Installs `backend` (it must outlive its use); null brings back the headless one. REQUIRES: no window.
void SetWindowBackend(WindowBackend* backend);

}  // namespace Kestrune::Installer
