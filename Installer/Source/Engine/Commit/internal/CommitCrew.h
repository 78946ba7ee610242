// The commit crew: the helper threads of one commit, and the disk work the commit hands them (the volume
// syncs and the flushes of the new files). The commit's disk work runs side by side: each volume sync,
// flush, folder sync or move mostly waits for the disk or for the kernel's lock of one folder, and the
// disk serves many requests at once (a journaling file system joins the flushes that wait together into
// one commit), so the cost is about one pass over the disk, not one round trip per object.
//
// Thread safety: one thread (the committing one) makes the crew and calls Run and the functions below;
// the work Run is handed runs on every helper at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Source/System/Thread/Thread.h"

namespace Kestrune::Installer {

// One crew of helpers serves every batch of a commit.
constexpr std::size_t CrewThreads = 64;

struct CrewBatch;

// The helper threads of one commit: started once and handed each batch in turn. The calling thread tells
// the progress while they work; it works itself only when no helper could start, so a helper that
// cannot start only costs speed.
class CommitCrew {
 public:
  explicit CommitCrew(std::size_t helpers);
  ~CommitCrew();
  CommitCrew(const CommitCrew&) = delete;
  CommitCrew& operator=(const CommitCrew&) = delete;

  // Returns when `work` has been done for every item below `count`; `tell` gets the items done so far
  // and those under way, at least every CommitProgressMilliseconds.
  void Run(std::size_t count, const std::function<void(std::size_t)>& work,
           const std::function<void(std::size_t done, std::size_t underWay)>& tell);

 private:
  static std::int32_t Serve(void* argument);

  std::mutex lock_;  // guards the fields below
  std::condition_variable handedOut_;
  std::condition_variable finished_;
  CrewBatch* batch_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t working_ = 0;  // helpers still at the current round
  bool stopping_ = false;
  std::vector<Thread::ThreadRecord*> helpers_;
};

// The commit's share of its work while it flushes: the files flushed of all, and for the flushes under
// way a share that grows with the time they have taken (half of what is left of them every second), so
// that a display keeps moving while a few large files reach the disk. Never the whole before the end.
class FlushProgress {
 public:
  FlushProgress(std::size_t total, const std::function<void(float)>& report) : total_(total), report_(report) {}

  void Tell(std::size_t done, std::size_t underWay);

 private:
  const std::size_t total_;
  const std::function<void(float)>& report_;
  std::size_t lastDone_ = static_cast<std::size_t>(-1);
  std::uint64_t since_ = 0;
};

// Syncs once each volume that holds one of the folders, the volumes side by side; per folder, whether its
// volume was synced so, which makes the contents of the files in it and its own entries durable. `tell`
// gets the volumes synced and those under way.
std::vector<char> SyncVolumesOf(const std::vector<std::string>& folders, CommitCrew& crew,
                                const std::function<void(std::size_t done, std::size_t underWay)>& tell);

// Per path, whether the file opened, reached the disk and closed; `progress` counts `before` files done
// ahead of these.
std::vector<char> FlushAll(const std::vector<const std::string*>& paths, FlushProgress& progress, std::size_t before,
                           CommitCrew& crew);

}  // namespace Kestrune::Installer
