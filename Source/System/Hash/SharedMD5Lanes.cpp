#include "Source/System/Hash/SharedMD5Lanes.h"

#include <algorithm>

namespace Kestrune::Hash {

SharedMD5Lanes::SharedMD5Lanes(const MD5LaneKernel& kernel) : kernel_(kernel) {}

std::size_t SharedMD5Lanes::Claim(Waiting* own, Waiting** batch) {
  std::size_t unclaimed = 0;
  for (const Waiting* waiting : waiting_) unclaimed += waiting->claimed ? 0 : 1;
  const std::size_t lanes = std::min(kernel_.laneCount, MostMD5Lanes);
  if (unclaimed == 0 || (running_ != 0 && unclaimed < lanes)) return 0;
  std::size_t count = 0;
  if (!own->claimed) batch[count++] = own;
  for (Waiting* waiting : waiting_) {
    if (count == lanes) break;
    if (!waiting->claimed && waiting != own) batch[count++] = waiting;
  }
  for (std::size_t i = 0; i < count; ++i) batch[i]->claimed = true;
  ++running_;
  return count;
}

void SharedMD5Lanes::RunSlice(Waiting* const* batch, std::size_t count) {
  MD5LaneStream* streams[MostMD5Lanes];
  std::size_t step = SliceBlocks;
  for (std::size_t i = 0; i < count; ++i) {
    streams[i] = &batch[i]->stream;
    step = std::min(step, WholeBlocksLeft(*streams[i]));
  }
  // A stream alone gains nothing from the lanes.
  AdvanceMD5Lanes(count == 1 ? AvailableMD5LaneKernels()[0] : kernel_, std::span(streams, count), step);
  for (std::size_t i = 0; i < count; ++i) {
    if (WholeBlocksLeft(*streams[i]) == 0) FinishMD5LaneStream(streams[i], batch[i]->digest);
  }
}

void SharedMD5Lanes::Digest(const void* data, std::size_t length, std::uint8_t digest[MD5DigestSize]) {
  if (length < SmallestShared) {
    MD5Digest(length, data, digest);
    return;
  }
  Waiting own{StartMD5LaneStream(data, length), digest, false, false};
  std::unique_lock<std::mutex> hold(lock_);
  waiting_.push_back(&own);
  while (!own.done) {
    Waiting* batch[MostMD5Lanes];
    const std::size_t count = Claim(&own, batch);
    if (count == 0) {
      changed_.wait(hold);
      continue;
    }
    hold.unlock();
    RunSlice(batch, count);
    hold.lock();
    --running_;
    for (std::size_t i = 0; i < count; ++i) {
      batch[i]->claimed = false;
      if (batch[i]->stream.remaining != 0) continue;
      batch[i]->done = true;
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), batch[i]));
    }
    // Owners of finished streams return; the others may take over the lanes when this caller leaves.
    changed_.notify_all();
  }
}

}  // namespace Kestrune::Hash
