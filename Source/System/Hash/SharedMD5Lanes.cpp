#include "Source/System/Hash/SharedMD5Lanes.h"

#include <algorithm>

namespace Kestrune::Hash {

SharedMD5Lanes::SharedMD5Lanes(const MD5LaneKernel& kernel) : kernel_(kernel) {}

std::size_t SharedMD5Lanes::Claim(Waiting* own, Waiting** batch) {
  std::size_t unclaimed = 0;
  for (const Waiting* waiting : waiting_) unclaimed += waiting->claimed ? 0 : 1;
  // One thread runs whatever waits, so streams gather while it runs; a second thread starts only for
  // enough streams to fill a set of lanes that pays for itself.
  if (unclaimed == 0 || (laneSetsRunning_ != 0 && unclaimed < FewestForLanes)) return 0;
  const std::size_t lanes = std::min(kernel_.laneCount, MostMD5Lanes);
  std::size_t count = 0;
  if (!own->claimed) batch[count++] = own;
  for (Waiting* waiting : waiting_) {
    if (count == lanes) break;
    if (!waiting->claimed && waiting != own) batch[count++] = waiting;
  }
  for (std::size_t i = 0; i < count; ++i) batch[i]->claimed = true;
  ++laneSetsRunning_;
  return count;
}

void SharedMD5Lanes::RunSlice(Waiting* const* batch, std::size_t count) {
  MD5LaneStream* streams[MostMD5Lanes];
  std::size_t step = SliceBlocks;
  for (std::size_t i = 0; i < count; ++i) {
    streams[i] = &batch[i]->stream;
    step = std::min(step, WholeBlocksLeft(*streams[i]));
  }
  if (count >= FewestForLanes) {
    AdvanceMD5Lanes(kernel_, std::span(streams, count), step);
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
    AdvanceMD5Lanes(AvailableMD5LaneKernels()[0], std::span(streams + i, 1), step);
}

void SharedMD5Lanes::Update(MD5Context* context, const void* data, std::size_t length) {
  if (length < SmallestShared) {
    MD5Update(context, data, length);
    return;
  }
  // The lanes take whole blocks from a context with nothing buffered: the scalar code completes a
  // partial block first and keeps what is left behind the last whole one.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t buffered = (context->bitCount[0] >> 3) % 64;
  const std::size_t head = buffered == 0 ? 0 : 64 - buffered;
  MD5Update(context, bytes, head);
  const std::size_t whole = (length - head) / 64 * 64;
  Waiting own{{*context, bytes + head, whole}, false};
  std::unique_lock<std::mutex> hold(lock_);
  waiting_.push_back(&own);
  // A claimed stream is another thread's to advance (outside the lock): only its flag is read then.
  while (own.claimed || own.stream.remaining != 0) {
    Waiting* batch[MostMD5Lanes];
    const std::size_t count = Claim(&own, batch);
    if (count == 0) {
      changed_.wait(hold);
      continue;
    }
    hold.unlock();
    RunSlice(batch, count);
    hold.lock();
    --laneSetsRunning_;
    for (std::size_t i = 0; i < count; ++i) {
      batch[i]->claimed = false;
      if (batch[i]->stream.remaining == 0) waiting_.erase(std::find(waiting_.begin(), waiting_.end(), batch[i]));
    }
    // Owners of finished streams return; the others may take over the lanes when this caller leaves.
    changed_.notify_all();
  }
  hold.unlock();
  *context = own.stream.context;
  MD5Update(context, bytes + head + whole, length - head - whole);
}

void SharedMD5Lanes::Digest(const void* data, std::size_t length, std::uint8_t digest[MD5DigestSize]) {
  MD5Context context;
  MD5Init(&context);
  Update(&context, data, length);
  MD5Final(&context, digest);
}

}  // namespace Kestrune::Hash
