// A modal loop that a test runs until what it waits for has happened, with a bound: a wait that passes
// the bound fails the case, naming what it waited for, and ends instead of hanging the run. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Window::Testing {

// Far above what any wait of a dialog test takes on a loaded machine: passing it is a fault.
inline constexpr std::chrono::milliseconds ModalWaitBound{60000};

// Runs the backend's modal loop until `done` says so, or until something else ends the loop (EndModalDialog,
// a quit), for at most `bound`. A loop still waiting then fails the case with "... waited for <what>" and is
// left. True when the loop ended within the bound.
inline bool RunBoundedModalLoop(WindowBackend& backend, const std::string& what, const std::function<bool()>& done,
                                std::chrono::milliseconds bound = ModalWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::atomic<bool> passed{false};
  std::atomic<bool> ended{false};
  // The loop asks `done` only after a piece of work: this wakes it while nothing else does, so the
  // bound holds when no work arrives.
  std::thread watchdog([&] {
    while (!ended.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::chrono::steady_clock::now() >= deadline) passed.store(true);
      backend.Post([] {});
    }
  });
  bool finished = false;
  backend.RunModalLoop([&] { return (finished = done()) || passed.load(); });
  ended.store(true);
  watchdog.join();
  if (passed.load() && !finished) {
    ADD_FAILURE() << "the modal loop waited " << bound.count() << " ms for " << what << ", which did not happen";
    return false;
  }
  return true;
}

}  // namespace Kestrune::Window::Testing
