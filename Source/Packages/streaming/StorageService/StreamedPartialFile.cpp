#include "Source/Packages/streaming/StorageService/StreamedPartialFile.h"

#include <algorithm>

namespace Kestrune::Storage {

StreamedPartialFile::StreamedPartialFile(std::shared_ptr<StreamedFileParts> parts, Streaming::RequestQueue& queue)
    : parts_(std::move(parts)), queue_(queue) {}

StreamedPartialFile::~StreamedPartialFile() {
  for (const auto& request : requests_) request->Abandon();
}

bool StreamedPartialFile::IsRangePresent(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->IsRangePresent(offset, size);
}

bool StreamedPartialFile::MarkRangeMissing(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->MarkRangeMissing(offset, size);
}

bool StreamedPartialFile::MarkRangeAvailable(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->MarkRangeAvailable(offset, size);
}

std::shared_ptr<Streaming::StreamRequest> StreamedPartialFile::FindLocked(std::uint64_t offset,
                                                                          std::uint64_t size) const {
  for (const auto& request : requests_) {
    if (request->Offset() == offset && request->Size() == size) return request;
  }
  return nullptr;
}

void StreamedPartialFile::ForgetLocked(const std::shared_ptr<Streaming::StreamRequest>& request) {
  requests_.erase(std::remove(requests_.begin(), requests_.end(), request), requests_.end());
}

RangeState StreamedPartialFile::RequestRange(std::uint64_t offset, std::uint64_t size) {
  DiskPartialFile& disk = *parts_->disk;
  if (offset > disk.GetDataSize() || size > disk.GetDataSize() - offset) return RangeState::Refused;
  if (disk.IsRangePresent(offset, size)) return RangeState::Present;
  if (disk.IsReadOnly() || parts_->source == nullptr) return RangeState::Refused;
  std::lock_guard<std::mutex> guard(lock_);
  // Requests that ended and were never waited for go; a new call asks afresh.
  requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                 [](const auto& request) { return request->State() != RangeState::Queued; }),
                  requests_.end());
  if (FindLocked(offset, size) != nullptr) return RangeState::Queued;
  std::shared_ptr<StreamedFileParts> parts = parts_;
  auto request = std::make_shared<Streaming::StreamRequest>(
      offset, size, [parts, offset, size] { return parts->disk->RequestRange(offset, size); });
  if (!queue_.Push(request)) return RangeState::Refused;
  requests_.push_back(std::move(request));
  return RangeState::Queued;
}

RangeState StreamedPartialFile::WaitForRange(std::uint64_t offset, std::uint64_t size, std::uint32_t milliseconds) {
  std::shared_ptr<Streaming::StreamRequest> request;
  {
    std::lock_guard<std::mutex> guard(lock_);
    request = FindLocked(offset, size);
  }
  if (request == nullptr) {
    RangeState state = RequestRange(offset, size);
    if (state != RangeState::Queued) return state;
    std::lock_guard<std::mutex> guard(lock_);
    request = FindLocked(offset, size);
    if (request == nullptr) return IsRangePresent(offset, size) ? RangeState::Present : RangeState::Refused;
  }
  RangeState state = request->Wait(milliseconds);
  if (state != RangeState::Queued) {
    std::lock_guard<std::mutex> guard(lock_);
    ForgetLocked(request);
  }
  return state;
}

void StreamedPartialFile::AbandonRange(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  if (std::shared_ptr<Streaming::StreamRequest> request = FindLocked(offset, size)) {
    request->Abandon();
    ForgetLocked(request);
  }
}

bool StreamedPartialFile::PrepareRead(std::uint64_t offset, std::uint64_t size) {
  return parts_->disk->PrepareRead(offset, size);
}

}  // namespace Kestrune::Storage
