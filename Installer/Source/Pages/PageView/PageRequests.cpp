#include "Installer/Source/Pages/PageView/internal/PageRequests.h"

#include <condition_variable>

#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

struct PageRequestQueue::PageRequest {
  std::string name;
  bool wait = false;
  std::mutex lock;
  std::condition_variable served;
  bool done = false;
};

bool PageRequestQueue::Queue(const std::string& name, bool wait) {
  auto request = std::make_shared<PageRequest>();
  request->name = name;
  request->wait = wait;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    requests_.push_back(request);
  }
  if (wake_) wake_();
  if (wait) {
    std::unique_lock<std::mutex> hold(request->lock);
    request->served.wait(hold, [&] { return request->done; });
  }
  return true;
}

bool PageRequestQueue::Process(bool force) {
  std::vector<std::shared_ptr<PageRequest>> taken;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (force) closed_ = true;
    taken.swap(requests_);
  }
  if (taken.empty()) return false;
  // Only the newest page is shown; the load runs outside the queue lock, so requesters never wait on it.
  if (!force) {
    // The requester does not wait for the status: a page that cannot be shown is told as a click's.
    const InstallerStatus status = LoadPageThroughView(view_, taken.back()->name);
    if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(view_.Host().Localization(), status);
  }
  for (const auto& request : taken) {
    std::lock_guard<std::mutex> hold(request->lock);
    request->done = true;
    request->served.notify_all();
  }
  return true;
}

bool PageRequestQueue::HasWaiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return !requests_.empty();
}

bool PageLoadGate::LoadsMustWait() const {
  return IsParsing() || IsErrorDialogOpen() || host_.Backend().IsInModalLoop();
}

void PageLoadGate::RunDeferred() {
  while (!LoadsMustWait() && !deferred_.empty()) {
    for (auto& step : TakeDeferred()) step();
  }
}

}  // namespace Kestrune::Installer
