// Stop requests (a signal to end the installer) during the run.
#include "Installer/Source/Flow/Startup/StartupSteps.h"

#include <mutex>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer::StartupSteps {
namespace {

// The run's objects and window system while they (the engine, the window backend, the UI thread's queue)
// are there for a stop request to act on, else null; the lock keeps a request from acting while they come
// or go.
std::mutex stopRequestLock;
const ProcessObjects* stopRequestObjects = nullptr;
Window::WindowBackend* stopRequestBackend = nullptr;

// On the watch's thread. Before the window exists, the run looks at the request once it has made it.
// Every dialog open or yet to open answers as if closed, so no box holds the run up: one before the
// window ends the start-up, one during an install lets the cancel through.
void OnStopRequest() {
  const std::lock_guard<std::mutex> guard(stopRequestLock);
  if (stopRequestObjects == nullptr) return;  // IsStopRequested holds it for when they are
  stopRequestObjects->engine.RequestCancel();
  stopRequestBackend->StopModalLoops();
  CallOnUIThread(&CloseUnlessInstalling, const_cast<ProcessObjects*>(stopRequestObjects), false);
}

}  // namespace

// A stop request is a cancel: an install that runs stops at its next check, is undone, and its end
// quits the installer; without one the installer closes. The install may see the request and end before
// this runs: its end has taken the request all the same. `data` is the run's ProcessObjects.
void CloseUnlessInstalling(void* data) {
  const ProcessObjects& objects = *static_cast<const ProcessObjects*>(data);
  if (!objects.engine.IsInstallRunning() && !objects.engine.HasInstallEndedByStop()) {
    stopReason = StoppedReason;
    objects.window.RunClosingSteps();
  }
}

StopRequestWatch::StopRequestWatch(Process::ProcessPlatform& processes) : processes_(processes) {
  Process::WatchStopRequests(processes_, &OnStopRequest);
}

StopRequestWatch::~StopRequestWatch() {
  Rest();
  Process::EndStopRequestWatch(processes_);
}

void StopRequestWatch::Act(const ProcessObjects& objects, Window::WindowBackend& backend) {
  {
    const std::lock_guard<std::mutex> guard(stopRequestLock);
    stopRequestObjects = &objects;
    stopRequestBackend = &backend;
  }
  if (Process::IsStopRequested(processes_)) OnStopRequest();
}

void StopRequestWatch::Rest() {
  const std::lock_guard<std::mutex> guard(stopRequestLock);
  stopRequestObjects = nullptr;
  stopRequestBackend = nullptr;
}

}  // namespace Kestrune::Installer::StartupSteps
