// One set of MD5 lanes (Hash/MD5Lanes.h) shared by the threads that check files side by side, such as
// the jobs of a worker pool: each caller hands in its bytes and waits for its digest; when enough
// streams wait at once, one caller runs them all in the lanes while their owners wait, so their MD5
// costs a fraction of the cores one stream each would take. No thread of its own: a caller alone, or
// a stream too short to share, is hashed by the scalar code on the caller's thread.
// Thread safety: Update and Digest may be called from any number of threads at once.
#pragma once

#include "Source/System/Hash/MD5Lanes.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Kestrune::Hash {

class SharedMD5Lanes {
 public:
  // Streams shorter than this are not worth a lane: the scalar code hashes them at once. Below it the
  // scalar code takes less time (some 25 microseconds) than waiting for another thread to run the lanes
  // and being woken by it, which also leaves the waiting core idle.
  static constexpr std::size_t SmallestShared = 16384;
  // A lane runs at most this many blocks before new streams may join (64 KiB a lane).
  static constexpr std::size_t SliceBlocks = 1024;
  // A set of 4 or 8 lanes takes about as long as three blocks of the scalar code (Bench/Hash): fewer
  // streams go through the scalar code one after the other, and wait for the thread that runs them
  // rather than start another.
  static constexpr std::size_t FewestForLanes = 3;

  explicit SharedMD5Lanes(const MD5LaneKernel& kernel);
  SharedMD5Lanes(const SharedMD5Lanes&) = delete;
  SharedMD5Lanes& operator=(const SharedMD5Lanes&) = delete;

  // Appends `length` bytes at `data` to `context`, leaving it as MD5Update would. The calling thread
  // runs the lanes, over its stream and the others waiting, whenever no other thread does or enough
  // wait for another set; otherwise it waits while another thread runs its stream. REQUIRES: no other
  // thread uses `context`.
  void Update(MD5Context* context, const void* data, std::size_t length);
  // Writes the MD5 of `length` bytes at `data` (MD5Digest's) into `digest`.
  void Digest(const void* data, std::size_t length, std::uint8_t digest[MD5DigestSize]);

 private:
  struct Waiting {
    MD5LaneStream stream;  // whole blocks only
    bool claimed;          // in a set of lanes being run
  };

  // Claims the caller's stream and other unclaimed ones for one slice, or nothing when another thread
  // runs the lanes and too few wait for another set. REQUIRES: lock_ held.
  std::size_t Claim(Waiting* own, Waiting** batch);
  // Runs the batch's next slice, in the lanes or one stream after the other. Called without the lock.
  void RunSlice(Waiting* const* batch, std::size_t count);

  const MD5LaneKernel& kernel_;
  std::mutex lock_;
  std::condition_variable changed_;  // a stream finished or was released
  std::vector<Waiting*> waiting_;
  std::size_t laneSetsRunning_ = 0;  // threads running a slice
};

}  // namespace Kestrune::Hash
