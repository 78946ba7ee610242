// A first-in first-out queue under its own lock: the job pools' pending and finished queues and the
// installer's status queue (jobs push from pool threads, the waiting thread pops).
//
// Thread safety: every operation may be called from any thread; each takes the queue's lock for that one
// operation only and never takes another lock while holding it.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "Source/System/Thread/Synchronization.h"

namespace Kestrune::Util {

template <typename Element>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() { Thread::InitLock(&lock_); }
  // Destroys the remaining elements (a raw pointer element is dropped without any release).
  ~ThreadSafeQueue() { Thread::DeleteLock(&lock_); }
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  // Appends a copy at the back.
  void Push(const Element& element) {
    Thread::LockGuard guard(&lock_);
    elements_.push_back(element);
  }

  // The first element, used after the lock is left. REQUIRES: the queue is not empty, and only the
  // caller removes elements while it uses the reference.
  Element& Front() {
    Thread::LockGuard guard(&lock_);
    return elements_.front();
  }

  // Removes the first element; false when the queue was empty.
  bool Pop() {
    Thread::LockGuard guard(&lock_);
    if (elements_.empty()) return false;
    elements_.pop_front();
    return true;
  }

  // Stores the first element in `out` and removes it; false (out untouched) when the queue was empty.
  // What `out` held is released after the lock is left.
  bool TryPop(Element& out) {
    Element taken;
    {
      Thread::LockGuard guard(&lock_);
      if (elements_.empty()) return false;
      taken = std::move(elements_.front());
      elements_.pop_front();
    }
    out = std::move(taken);
    return true;
  }

  // Destroys every element, after the lock is left.
  void Clear() {
    std::deque<Element> removed;
    {
      Thread::LockGuard guard(&lock_);
      removed.swap(elements_);
    }
  }

  std::size_t Size() {
    Thread::LockGuard guard(&lock_);
    return elements_.size();
  }
  bool IsEmpty() { return Size() == 0; }

 private:
  Thread::CriticalSection lock_;
  std::deque<Element> elements_;
};

}  // namespace Kestrune::Util
