#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <thread>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"
#include "Source/System/Process/Process.h"
#include "Source/System/SystemChanges/SystemChanges.h"

namespace Kestrune::Installer {

namespace {

// Guards the window's existence against posting: a call that saw the window is queued before the
// closing steps end the loop, and the loop runs every queued call before it returns.
std::mutex windowLock;
std::thread::id uiThread;

// The instance lock, held until the installer shuts down (or, however it ends, until the process does).
// Never destroyed: a lock still held at exit is let go by the system, not by a destructor that would run
// after the process platform it calls is gone.
Process::OwnerLock& InstanceLock() {
  static Process::OwnerLock* const lock = new Process::OwnerLock();
  return *lock;
}

// How long a second start waits for the first one's window to appear.
constexpr std::uint32_t OtherInstanceWindowWaitMilliseconds = 10000;

std::string InstanceLockName(const std::string& className) {
  std::string name = className;
  for (char& c : name) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return name + ".lock";
}

}  // namespace

bool InstallerWindow::CreateMainWindow(const MainWindowObjects& objects) {
  if (title_.empty()) title_ = FormatLocalized("{Installer}");
  std::lock_guard<std::mutex> hold(windowLock);
  objects_.emplace(objects);
  Window::WindowOptions options;
  options.title = title_;
  options.width = clientWidth_;
  options.height = clientHeight_;
  options.className = GetDesktopWindowClass(objects.productData);
  options.icon = &GetInstallerIcons().large;
  if (!objects.backend.CreateWindow(options, this)) return false;
  objects.backend.Show(true);
  uiThread = std::this_thread::get_id();
  created_ = true;
  presented_ = false;
  // A window made again after one was closed has its own closing steps to run.
  closed_ = false;
  resting_ = false;
  everyFrame_ = content_ != nullptr;
  if (content_ != nullptr) objects.backend.StartTimer(FrameTimerId, FrameTimerMilliseconds);
  return true;
}

void InstallerWindow::SetClientSize(int width, int height) {
  clientWidth_ = width;
  clientHeight_ = height;
  backBuffer_ = Window::Surface(width, height);
  if (created_) objects_->backend.SetClientSize(width, height);
}

void InstallerWindow::Present(const std::vector<Window::Rect>& dirty) {
  if (!created_) return;
  objects_->backend.Present(backBuffer_, dirty);
  if (presented_) return;
  presented_ = true;
  for (const auto& [function, argument] : afterFirstPresent_) CallAfterFirstPresent(function, argument);
  afterFirstPresent_.clear();
}

void InstallerWindow::CallAfterFirstPresent(UICall function, void* argument) {
  if (!presented_) {
    afterFirstPresent_.emplace_back(function, argument);
    return;
  }
  // After the present, not within it: the picture goes to the screen before the call holds the thread.
  objects_->backend.Post([this, function, argument] {
    if (!created_) return;
    function(argument);
    OnUICallDone();
  });
}

void InstallerWindow::SetTitle(const std::string& title) {
  title_ = title;
  if (created_) objects_->backend.SetTitle(title);
}

void InstallerWindow::OnClose() {
  if (closeGuard_ != nullptr && closeGuard_->IsInstallRunning()) {
    closeGuard_->RequestCancel();
    return;
  }
  RunClosingSteps();
}

void InstallerWindow::OnTimer(std::uint32_t id) {
  if (id == FrameTimerId) RunFrame();
}

void InstallerWindow::RunFrame() {
  if (content_ == nullptr || !created_) return;
  content_->OnFrame();
  ScheduleFrame();
}

void InstallerWindow::ScheduleFrame() {
  if (!created_ || closed_ || content_ == nullptr) return;
  if (frameNeed_ < 0) {
    objects_->backend.StopTimer(FrameTimerId);
    everyFrame_ = false;
    return;
  }
  // Seen, the window ticks at most once a frame; nobody sees a frame of a resting one, so what waits
  // is done at once.
  const std::int64_t period =
      resting_ ? std::max<std::int64_t>(frameNeed_, 1) : std::max<std::int64_t>(frameNeed_, FrameTimerMilliseconds);
  const bool everyFrame = !resting_ && period == FrameTimerMilliseconds;
  // A timer that ticks every frame already is left to tick on.
  if (everyFrame && everyFrame_) return;
  objects_->backend.StartTimer(FrameTimerId, static_cast<std::uint32_t>(period));
  everyFrame_ = everyFrame;
}

void InstallerWindow::Rest(bool resting) {
  if (resting == resting_ || content_ == nullptr || !created_) return;
  resting_ = resting;
  RunFrame();
}

// The call does nothing: a window whose timer does not tick every frame ticks after every call.
void InstallerWindow::RequestFrame() {
  CallOnUIThread([](void*) {}, nullptr, false);
}

void InstallerWindow::OnUICallDone() {
  if (!everyFrame_) RunFrame();
}

void InstallerWindow::OnInput(const Window::InputEvent& event) {
  if (content_ != nullptr) content_->OnInput(event);
  if (event.kind == Window::InputEvent::Kind::Visibility) {
    Rest(!event.visible);
  } else if (!everyFrame_) {
    // What the input started (a page, a hover's picture) moves from the next frame on.
    RunFrame();
  }
}

Window::HitArea InstallerWindow::HitTest(int x, int y) {
  return content_ != nullptr ? content_->HitTest(x, y) : Window::HitArea::Client;
}

void InstallerWindow::RunClosingSteps() {
  if (closed_ || !objects_) return;
  closed_ = true;
  Conditions& conditions = objects_->conditions;
  if (conditions.Test("PromptForRestart")) {
    conditions.Set("PromptForRestart", false);
    ShowRestartRequiredBox(FormatLocalized("{Win32_GenericRestartMessage}"));
  }
  objects_->installerData.ReleaseIndex();
  std::lock_guard<std::mutex> hold(windowLock);
  objects_->backend.StopTimer(FrameTimerId);
  objects_->backend.DestroyWindow();
  created_ = false;
  afterFirstPresent_.clear();
  objects_->backend.Quit(0);
}

InstallerWindow& GetInstallerWindow() {
  static InstallerWindow window;
  return window;
}

std::string GetWindowClassName(const InstallerProductData& productData) {
  for (const char* name : {"ApplicationName", "DisplayProductName", "ProductName"}) {
    if (productData.Has(name)) {
      return productData.Expand(std::string("(Kestrune Entertainment) {") + name + "} Installer");
    }
  }
  return {};
}

std::string GetDesktopWindowClass(const InstallerProductData& productData) {
  const std::string name = GetWindowClassName(productData);
  // The vendor's part leads the name in parentheses.
  const std::size_t closed = name.starts_with('(') ? name.find(')') : std::string::npos;
  std::vector<std::string> words;
  std::string word;
  const auto endWord = [&] {
    if (!word.empty() && (words.empty() || words.back() != word)) words.push_back(word);
    word.clear();
  };
  for (char c : name.substr(closed == std::string::npos ? 0 : closed + 1)) {
    // Letters of every script stay (their UTF-8 bytes are all above ASCII); other signs split words.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || static_cast<unsigned char>(c) >= 0x80) {
      word += c;
    } else {
      endWord();
    }
  }
  endWord();
  std::string joined;
  for (const std::string& each : words) joined += (joined.empty() ? "" : "-") + each;
  return joined;
}

bool CallOnUIThread(UICall function, void* argument, bool wait) {
  return GetInstallerWindow().CallOnUIThread(function, argument, wait);
}

// What a call run on the UI thread changed is shown by the next frame; a window that rests, which has
// none coming, ticks once for it (what the call queued: a page, a sound).
bool InstallerWindow::CallOnUIThread(UICall function, void* argument, bool wait) {
  if (wait && std::this_thread::get_id() == uiThread && Exists()) {
    function(argument);
    return true;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard<std::mutex> hold(windowLock);
    if (!Exists()) return false;
    if (wait) {
      objects_->backend.Post([this, function, argument, &done] {
        function(argument);
        done.set_value();
        OnUICallDone();
      });
    } else {
      objects_->backend.Post([this, function, argument] {
        function(argument);
        OnUICallDone();
      });
    }
  }
  if (wait) finished.wait();
  return true;
}

bool RunOnNewThread(Thread::ThreadProcedure function, void* argument) {
  return Thread::CreateDetachedThread(function, argument, "Kestrune Installer Call");
}

int RunMessageLoop(Window::WindowBackend& backend) {
  uiThread = std::this_thread::get_id();
  return backend.RunMessageLoop();
}

void QuitInstaller() { Window::GetWindowBackend().RequestClose(); }

void EndModalDialog() { Window::GetWindowBackend().EndModalDialog(); }

bool IsAnotherInstanceRunning(Process::ProcessPlatform& processes, OperatingSystem::OperatingSystemPlatform& system,
                              const InstallerProductData& productData) {
  static bool decided = false;
  if (decided) return false;
  decided = true;
  const std::string className = GetWindowClassName(productData);
  if (className.empty()) return false;
  const std::string folder = GetLockFolder(system);
  if (folder.empty()) return false;
  const std::string path = folder + InstanceLockName(className);
  // A non-destructive run excludes the others as any run does, and leaves no lock file behind.
  const Process::OwnerLockFile file =
      IsNonDestructiveRun() ? Process::OwnerLockFile::OpenOrCreateTemporary : Process::OwnerLockFile::OpenOrCreate;
  if (InstanceLock().Take(processes, path.c_str(), file, 0) != Process::OwnerLockResult::Held) return false;
  // The person started the installer again: the running one's window comes forward instead. It may
  // be still starting, so its window is waited for a while; not finding it changes nothing.
  Window::GetWindowBackend().BringWindowOfClassToFront(GetDesktopWindowClass(productData),
                                                       OtherInstanceWindowWaitMilliseconds);
  return true;
}

void ReleaseInstanceLock() { InstanceLock().Release(); }

void ShowRestartRequiredBox(const std::string& message) {
  const int answer =
      ShowResultBox(InstallerStatus(StatusInformation, message), FormatLocalized("{Win32_RestartRequired}"),
                    FormatLocalized("{Yes}").c_str(), FormatLocalized("{No}").c_str(), 2);
  if (answer == 1) RestartWindows();
}

bool RestartWindows() { return SystemChanges::GetSystemChanges().RequestRestart(); }

}  // namespace Kestrune::Installer
