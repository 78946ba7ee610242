// One set of MD5 lanes (Hash/MD5Lanes.h) shared by the threads that check files side by side, such as
// the jobs of a worker pool: each caller hands in its bytes and waits for its digest, and whoever
// runs the lanes runs every waiting stream in them, so the pool's MD5 costs a fraction of the cores the
// callers would spend one stream each. No thread of its own: a caller alone, or a stream too short to
// share, is hashed at once by the scalar code on the caller's thread.
// Thread safety: Digest may be called from any number of threads at once.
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
  // Streams shorter than this are not worth a lane: the scalar code hashes them at once.
  static constexpr std::size_t SmallestShared = 4096;
  // A lane runs at most this many blocks before new streams may join (64 KiB a lane).
  static constexpr std::size_t SliceBlocks = 1024;

  explicit SharedMD5Lanes(const MD5LaneKernel& kernel);
  SharedMD5Lanes(const SharedMD5Lanes&) = delete;
  SharedMD5Lanes& operator=(const SharedMD5Lanes&) = delete;

  // Appends `length` bytes at `data` to `context`, leaving it as MD5Update would. While it waits the
  // calling thread runs the lanes whenever no other thread does (or when enough streams wait to fill
  // another set), over its stream and any others. REQUIRES: no other thread uses `context`.
  void Update(MD5Context* context, const void* data, std::size_t length);
  // Writes the MD5 of `length` bytes at `data` (MD5Digest's) into `digest`.
  void Digest(const void* data, std::size_t length, std::uint8_t digest[MD5DigestSize]);

 private:
  struct Waiting {
    MD5LaneStream stream;  // whole blocks only
    bool claimed;          // in a set of lanes being run
  };

  // Claims the caller's stream and the other unclaimed ones for one run of the lanes, or nothing when
  // another thread runs them and too few wait to fill another set. REQUIRES: lock_ held.
  std::size_t Claim(Waiting* own, Waiting** batch);
  // Runs the batch's next slice. Called without the lock.
  void RunSlice(Waiting* const* batch, std::size_t count);

  const MD5LaneKernel& kernel_;
  std::mutex lock_;
  std::condition_variable changed_;  // a stream finished or was released
  std::vector<Waiting*> waiting_;
  std::size_t running_ = 0;  // threads running lanes
};

}  // namespace Kestrune::Hash
