// The installer's one window and the UI thread around it: creating it, its title and size, running a
// function on the UI thread from any thread, the message loop, the single-instance rule, and closing
// (with the restart question when the install asked for a restart). The window lives in the window
// backend (the headless one unless another was installed); the pages draw into its back buffer, a
// surface of the client size, and present it.
//
// Thread safety: CallOnUIThread, RunOnNewThread and QuitInstaller may be called from any thread; all
// else on the UI thread (the thread that runs the message loop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Source/System/Thread/Thread.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::OperatingSystem {
class OperatingSystemPlatform;
}

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class Conditions;
class InstallerData;
class InstallerProductData;

// What closing the window asks of a running install: while one runs, closing only asks it to stop.
class InstallCloseGuard {
 public:
  virtual ~InstallCloseGuard() = default;
  virtual bool IsInstallRunning() = 0;
  virtual void RequestCancel() = 0;
};

// What the window shows and how it answers input; the page front end installs it.
class WindowContent {
 public:
  virtual ~WindowContent() = default;
  // The frame timer ticked.
  virtual void OnFrame() = 0;
  virtual void OnInput(const Window::InputEvent& event) = 0;
  // Where the point of the client area belongs (the page's caption is the drag area).
  virtual Window::HitArea HitTest(int x, int y) = 0;
};

// The frame timer 'Anim': every 16 ms while the window exists and has content, as long as its content
// needs frames (SetNextFrameNeed after each frame: something on the page moves). Otherwise the window
// ticks when the content asked for a tick by then, after a call run on the UI thread or input, and when
// RequestFrame asks: a still page or a window nobody sees (which rests: no frame is drawn, what waits is
// done at once) wakes only for what matters.
inline constexpr std::uint32_t FrameTimerId = 0x416E696D;
inline constexpr std::uint32_t FrameTimerMilliseconds = 16;

// What the window works with from its making on: the window system it lives in, the product data its
// class is named from, the conditions its closing reads (the restart question), and the installer data
// whose index its closing lets go. Each outlives the window.
struct MainWindowObjects {
  Window::WindowBackend& backend;
  const InstallerProductData& productData;
  Conditions& conditions;
  InstallerData& installerData;
};

using UICall = void (*)(void* argument);

class InstallerWindow : public Window::WindowEvents {
 public:
  // Makes the window in `objects.backend` with the class name of GetWindowClassName and the title
  // "{Installer}" (localized) unless one was set. False when the backend cannot make it.
  bool CreateMainWindow(const MainWindowObjects& objects);
  bool Exists() const { return created_; }

  // A new client size (the window keeps its centre); the back buffer takes the size, cleared.
  void SetClientSize(int width, int height);
  int GetClientWidth() const { return clientWidth_; }
  int GetClientHeight() const { return clientHeight_; }
  void SetTitle(const std::string& title);
  const std::string& GetTitle() const { return title_; }

  // What the pages draw into: premultiplied pixels of the client size.
  Window::Surface& GetBackBuffer() { return backBuffer_; }
  // Shows the back buffer; only the dirty rectangles changed (none: all of it).
  void Present(const std::vector<Window::Rect>& dirty = {});
  // Runs function(argument) on the UI thread once the window has shown its first picture: posted by the
  // first Present, or posted now when that was made already. Nothing runs for a window that closes
  // before the call's turn comes. REQUIRES: the window exists.
  void CallAfterFirstPresent(UICall function, void* argument);
  // Drops the pointer moves and left-button input queued for the window and not delivered yet.
  void FlushMouseMessages() {
    if (created_) objects_->backend.FlushPointerInput();
  }
  // False while the window cannot be seen (minimised, hidden, covered): drawing it then is wasted.
  bool IsVisible() const { return created_ && objects_->backend.IsVisible(); }
  // True while the window exists and one of the installer's windows has the input focus.
  bool IsInFront() const { return created_ && objects_->backend.IsInFront(); }

  // The content's word, after a frame, on when it needs the next one: in that many milliseconds, 0 at
  // once (the next frame where the window is seen), negative only when something happens (input, a call,
  // a request, being seen again). 0 until the content says otherwise.
  void SetNextFrameNeed(std::int64_t milliseconds) { frameNeed_ = milliseconds; }
  // A frame soon, also while the timer does not tick every frame (something was queued for the next
  // tick). Any thread.
  void RequestFrame();
  // True while nobody sees the window, so that it ticks only when asked.
  bool IsResting() const { return resting_; }
  // A call was run on the UI thread (CallOnUIThread): a window not ticking every frame ticks for it.
  void OnUICallDone();

  // The content the window shows (it must outlive the window); none: the window only presents.
  void SetContent(WindowContent* content) { content_ = content; }

  // The guard closing consults (it must outlive the window); none: closing always closes.
  void SetCloseGuard(InstallCloseGuard* guard) { closeGuard_ = guard; }

  // A close request: while an install runs it asks the install to stop and the window stays; otherwise
  // the closing steps.
  void OnClose() override;
  void OnTimer(std::uint32_t id) override;
  void OnInput(const Window::InputEvent& event) override;
  Window::HitArea HitTest(int x, int y) override;

  // Asks the restart question when "PromptForRestart" is set (clearing it), releases the installer data
  // index, destroys the window and ends the message loop with 0. Runs once for a window made; later
  // calls, and calls before the window was ever made, do nothing.
  void RunClosingSteps();

  // CallOnUIThread on this window.
  bool CallOnUIThread(UICall function, void* argument, bool wait);

 private:
  // A frame of the content; while the window rests, the next one as the content asks.
  void RunFrame();
  void ScheduleFrame();
  void Rest(bool resting);

  bool created_ = false;
  bool presented_ = false;  // since it was made
  std::vector<std::pair<UICall, void*>> afterFirstPresent_;
  bool resting_ = false;
  bool everyFrame_ = false;  // the frame timer ticks every frame
  std::int64_t frameNeed_ = 0;
  bool closed_ = false;
  // Those CreateMainWindow was given last (none before it).
  std::optional<MainWindowObjects> objects_;
  std::string title_;
  int clientWidth_ = 0;
  int clientHeight_ = 0;
  Window::Surface backBuffer_;
  InstallCloseGuard* closeGuard_ = nullptr;
  WindowContent* content_ = nullptr;
};

InstallerWindow& GetInstallerWindow();

// "(Kestrune Entertainment) <name> Installer" with the product data's ApplicationName, else its
// DisplayProductName, else its ProductName; empty when it defines none of them.
std::string GetWindowClassName(const InstallerProductData& productData);
// The class desktops know the installer's windows by (WM_CLASS on X: task bars group and match by it): the
// words of the class name without its vendor's part in parentheses, joined by '-', with a word that
// comes twice in a row (a product name that ends with "Installer") taken once: "Ashfall-Keep-Installer".
// Empty when the class name is.
std::string GetDesktopWindowClass(const InstallerProductData& productData);

// Runs function(argument) on the UI thread. With `wait`, returns after the call (at once, calling it
// directly, when made on the UI thread); without, returns at once. False, without calling, when there is
// no window to run it. The main window's (GetInstallerWindow).
bool CallOnUIThread(UICall function, void* argument, bool wait);
// Starts function(argument) on a new thread of its own, keeping no handle.
bool RunOnNewThread(Thread::ThreadProcedure function, void* argument);
// Delivers the calls and window events of `backend` (the main window's) until the closing steps end the
// loop; returns the exit code.
int RunMessageLoop(Window::WindowBackend& backend);
// Asks the window to close, as its close button does.
void QuitInstaller();
// Ends the modal dialog open over the main window, if any.
void EndModalDialog();

// True when another installer of this product already runs on this machine: it holds the product's
// instance lock (named after the product data's class name), taken through `processes`. Decided once per
// process (later calls are false); false when the class name is empty.
bool IsAnotherInstanceRunning(Process::ProcessPlatform& processes, OperatingSystem::OperatingSystemPlatform& system,
                              const InstallerProductData& productData);
// Lets go of the instance lock at shutdown (a lock file a non-destructive run made goes with it).
void ReleaseInstanceLock();

// The Yes/No question "{Win32_RestartRequired}" with the message; Yes restarts the machine. Unattended
// runs answer No.
void ShowRestartRequiredBox(const std::string& message);
bool RestartWindows();

}  // namespace Kestrune::Installer
