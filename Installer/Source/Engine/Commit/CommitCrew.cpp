// The commit crew: its helper threads, the progress of its flushes, its volume syncs and batch flushes.
#include "Installer/Source/Engine/Commit/internal/CommitCrew.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Source/System/File/File.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer {

// One batch of the crew: items 0 to count - 1, each done once by whoever takes it.
struct CrewBatch {
  std::size_t count;
  const std::function<void(std::size_t)>& work;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
};

namespace {

// Files are opened and closed in batches on the calling thread, so that the opens, flushes and closes
// reach the file stack in a fixed order of kinds, and only a batch is open at once.
constexpr std::size_t FlushBatchFiles = 256;

void WorkSome(CrewBatch& batch) {
  for (std::size_t at; (at = batch.next.fetch_add(1)) < batch.count;) {
    batch.work(at);
    batch.done.fetch_add(1);
  }
}

}  // namespace

CommitCrew::CommitCrew(std::size_t helpers) {
  for (std::size_t count = 0; count < helpers; ++count) {
    Thread::ThreadRecord* helper = nullptr;
    if (!Thread::CreateThread(&CommitCrew::Serve, this, &helper, "CommitCrew")) break;
    helpers_.push_back(helper);
  }
}

CommitCrew::~CommitCrew() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  handedOut_.notify_all();
  for (Thread::ThreadRecord* helper : helpers_) {
    Thread::WaitForThread(helper);
    Thread::ReleaseThread(helper);
  }
}

void CommitCrew::Run(std::size_t count, const std::function<void(std::size_t)>& work,
                     const std::function<void(std::size_t done, std::size_t underWay)>& tell) {
  CrewBatch batch{count, work};
  {
    std::lock_guard lock(lock_);
    batch_ = &batch;
    ++round_;
    working_ = helpers_.size();
  }
  handedOut_.notify_all();
  if (helpers_.empty()) WorkSome(batch);
  std::unique_lock lock(lock_);
  while (!finished_.wait_for(lock, std::chrono::milliseconds(CommitProgressMilliseconds),
                             [this] { return working_ == 0; })) {
    const std::size_t done = batch.done.load();
    const std::size_t started = std::min(batch.next.load(), batch.count);
    lock.unlock();
    tell(done, started - std::min(started, done));
    lock.lock();
  }
}

// A helper takes part in every round: the next one is handed out only when all have finished this one.
std::int32_t CommitCrew::Serve(void* argument) {
  auto& crew = *static_cast<CommitCrew*>(argument);
  std::unique_lock lock(crew.lock_);
  for (std::uint64_t served = 0;; served = crew.round_) {
    crew.handedOut_.wait(lock, [&] { return crew.stopping_ || crew.round_ != served; });
    if (crew.stopping_) return 0;
    CrewBatch& batch = *crew.batch_;
    lock.unlock();
    WorkSome(batch);
    lock.lock();
    if (--crew.working_ == 0) crew.finished_.notify_one();
  }
}

void FlushProgress::Tell(std::size_t done, std::size_t underWay) {
  const std::uint64_t now = Time::GetMilliseconds();
  if (done != lastDone_) {
    lastDone_ = done;
    since_ = now;
  }
  const double waited = static_cast<double>(now - since_) / 1000.0;
  const double started = static_cast<double>(underWay) * (1.0 - std::pow(0.5, waited));
  if (total_ != 0) report_(static_cast<float>((static_cast<double>(done) + started) / static_cast<double>(total_)));
}

std::vector<char> SyncVolumesOf(const std::vector<std::string>& folders, CommitCrew& crew,
                                const std::function<void(std::size_t done, std::size_t underWay)>& tell) {
  std::vector<std::uint64_t> volumeOf(folders.size(), 0);  // 0: the volume is not known
  std::map<std::uint64_t, std::size_t> volumes;            // the volume, and the first folder on it
  for (std::size_t at = 0; at < folders.size(); ++at) {
    File::FileInfo info{};
    if (!File::GetPathInfo(folders[at].c_str(), &info) || info.volume == 0) continue;
    volumeOf[at] = info.volume;
    volumes.emplace(info.volume, at);
  }
  std::vector<std::pair<std::uint64_t, std::size_t>> each(volumes.begin(), volumes.end());
  std::vector<char> synced(each.size(), 0);
  crew.Run(
      each.size(), [&](std::size_t at) { synced[at] = File::SyncVolume(folders[each[at].second].c_str()); }, tell);
  std::set<std::uint64_t> syncedVolumes;
  for (std::size_t at = 0; at < each.size(); ++at)
    if (synced[at]) syncedVolumes.insert(each[at].first);
  std::vector<char> covered(folders.size(), 0);
  for (std::size_t at = 0; at < folders.size(); ++at) covered[at] = syncedVolumes.count(volumeOf[at]) != 0;
  return covered;
}

std::vector<char> FlushAll(const std::vector<const std::string*>& paths, FlushProgress& progress, std::size_t before,
                           CommitCrew& crew) {
  std::vector<char> flushed(paths.size(), 0);
  for (std::size_t start = 0; start < paths.size(); start += FlushBatchFiles) {
    const std::size_t count = std::min(FlushBatchFiles, paths.size() - start);
    std::vector<File::FileHandle> files(count, nullptr);
    for (std::size_t at = 0; at < count; ++at) {
      if (!File::OpenPath(paths[start + at]->c_str(), File::OpenRead | File::OpenShareRead | File::OpenExisting,
                          &files[at]))
        files[at] = nullptr;
    }
    std::vector<char> batchFlushed(count, 0);
    crew.Run(
        count, [&](std::size_t at) { batchFlushed[at] = files[at] != nullptr && File::Flush(files[at]); },
        [&](std::size_t done, std::size_t underWay) { progress.Tell(before + start + done, underWay); });
    for (std::size_t at = 0; at < count; ++at)
      flushed[start + at] = files[at] != nullptr && File::Close(files[at]) && batchFlushed[at];
    progress.Tell(before + start + count, 0);
  }
  return flushed;
}

}  // namespace Kestrune::Installer
