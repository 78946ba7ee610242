// The page loads that cannot run at once: the page requests of other threads, served on the UI thread's
// next tick (PageRequestQueue), and the loads and the install start that wait while a page is being
// parsed, a box is shown or a modal dialog waits for its answer (PageLoadGate): a load then would clear
// the page being built, or the page under the dialog.
//
// Thread safety: PageRequestQueue::Queue from any thread; everything else on the UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Pages/PageView/PageHost.h"

namespace Kestrune::Installer {

class PageView;

class PageRequestQueue {
 public:
  // The requests are loaded into `view`, which owns the queue.
  explicit PageRequestQueue(PageView& view) : view_(view) {}
  PageRequestQueue(const PageRequestQueue&) = delete;
  PageRequestQueue& operator=(const PageRequestQueue&) = delete;

  // Queues the page for the UI thread's next tick; with `wait`, returns once it was served. False, at
  // once, when the queue is closed.
  bool Queue(const std::string& name, bool wait);
  // Takes the queued requests out under the lock, loads the newest outside it (unless `force`) and
  // releases every waiter; with `force` the queue closes. True when there was a request.
  bool Process(bool force);
  // True while a request waits for a tick.
  bool HasWaiting();
  // Called, on the requesting thread, with each request queued: a window that rests ticks for it.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  struct PageRequest;

  PageView& view_;
  std::function<void()> wake_;  // set before any other thread queues
  std::mutex lock_;
  std::vector<std::shared_ptr<PageRequest>> requests_;  // guarded by lock_
  bool closed_ = false;                                 // guarded by lock_
};

class PageLoadGate {
 public:
  // The host's backend tells whether a modal dialog runs its loop.
  explicit PageLoadGate(PageHost& host) : host_(host) {}

  // Parses nest (an overlay is parsed inside its page).
  void BeginParse() { ++parseDepth_; }
  void EndParse() { --parseDepth_; }
  bool IsParsing() const { return parseDepth_ != 0; }
  // A page is being parsed, the error box is open or a modal dialog runs its loop.
  bool LoadsMustWait() const;
  void DeferUntilParsed(std::function<void()> work) { deferred_.push_back(std::move(work)); }
  bool HasDeferred() const { return !deferred_.empty(); }
  std::vector<std::function<void()>> TakeDeferred() { return std::exchange(deferred_, {}); }
  // Runs what waited, in order (and what that asks for in turn), unless loads must still wait.
  void RunDeferred();

 private:
  PageHost& host_;
  int parseDepth_ = 0;
  std::vector<std::function<void()>> deferred_;
};

}  // namespace Kestrune::Installer
