/*
 * Both layers start as templates whose every slot passes the request down, and then have single
 * slots replaced. The throttle lets a read finish below, books its bytes and duration in one
 * process-wide debt and sleeps off what is due before returning. The read-only layer answers
 * changing requests itself with an error code, so they never reach the layers below, and narrows
 * the opens it lets through.
 */
#include "Source/System/FileLayers/internal/UtilityFileLayers.h"

#include <mutex>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::File {
namespace {

bool PassDown(FileSystemLayer* through, FileRequest* request) { return Layer::Forward(through, request); }

// --- Read throttle ---

std::mutex throttleLock;
// Guarded by throttleLock.
ReadThrottle processThrottle;

bool ThrottledRead(FileSystemLayer* through, FileRequest* request) {
  Time::Timestamp start = Time::GetTimestamp();
  bool result = Layer::Forward(through, request);
  std::int64_t elapsed = Time::GetTimestamp() - start;
  std::uint32_t sleep;
  {
    std::lock_guard lock(throttleLock);
    // The length is taken after the read, when it holds the bytes really delivered. A failed read
    // books no bytes, so its time only lowers the debt.
    sleep = processThrottle.Account(result ? request->length : 0, elapsed);
  }
  // The sleep comes after the lock is released, so other readers can book meanwhile.
  if (sleep > 0) Thread::Sleep(sleep);
  return result;
}

bool EndShutdown(FileSystemLayer*, FileRequest*) { return true; }

constexpr FileSystemLayer MakeReadThrottleLayer(const FileSystemLayer* self) {
  FileSystemLayer layer = Layer::MakeUniformTemplate(self, &PassDown);
  layer.slots[Layer::SlotIndex(OperationRead)] = &ThrottledRead;
  layer.slots[Layer::SlotIndex(OperationReadAt)] = &ThrottledRead;
  layer.slots[Layer::SlotIndex(OperationShutdown)] = &EndShutdown;
  return layer;
}

// --- Read only ---

constexpr std::uint32_t ChangingOpenModes = OpenWrite | OpenCreateAlways | OpenTruncate | OpenCreateNew;

// Returns false so that a handler can set the code and refuse in one statement.
bool Refuse(std::int32_t code) {
  Debug::SetLastErrorCode(code);
  return false;
}

bool RefuseWrite(FileSystemLayer*, FileRequest*) { return Refuse(Debug::ErrorWriteFailed); }
bool RefuseChange(FileSystemLayer*, FileRequest*) { return Refuse(Debug::ErrorFailed); }

// An open for reading still creates a missing file unless it asks for an existing one.
bool OpenForReading(FileSystemLayer* through, FileRequest* request) {
  if ((request->mode & ChangingOpenModes) != 0) return Refuse(Debug::ErrorOpenFailed);
  request->mode |= OpenExisting;
  return Layer::Forward(through, request);
}

// A reopen keeps the file's own mode, so it is judged by that.
bool ReopenForReading(FileSystemLayer* through, FileRequest* request) {
  // A request without a file is passed down for the layers below to answer.
  if (request->file != nullptr && (request->file->mode & ChangingOpenModes) != 0) return Refuse(Debug::ErrorOpenFailed);
  return Layer::Forward(through, request);
}

// Slots not named here pass down, so a new operation that changes files needs its own entry or it
// would go through.
constexpr FileSystemLayer MakeReadOnlyLayer(const FileSystemLayer* self) {
  FileSystemLayer layer = Layer::MakeUniformTemplate(self, &PassDown);
  for (FileOperation write : {OperationWrite, OperationWriteAt, OperationSetSize})
    layer.slots[Layer::SlotIndex(write)] = &RefuseWrite;
  for (FileOperation change : {OperationSetInfo, OperationDelete, OperationMove, OperationCopy,
                               OperationCreateDirectory, OperationRemoveDirectory})
    layer.slots[Layer::SlotIndex(change)] = &RefuseChange;
  layer.slots[Layer::SlotIndex(OperationOpen)] = &OpenForReading;
  layer.slots[Layer::SlotIndex(OperationReopen)] = &ReopenForReading;
  return layer;
}

constinit const FileSystemLayer ReadOnlyLayerTemplate = MakeReadOnlyLayer(&ReadOnlyLayerTemplate);

}  // namespace

constinit const FileSystemLayer ReadThrottleFileSystemLayer = MakeReadThrottleLayer(&ReadThrottleFileSystemLayer);

std::uint32_t ReadThrottle::Account(std::uint64_t bytes, std::int64_t elapsedNanoseconds) {
  // Multiplying before dividing keeps the fraction: 683 bytes give 12,006,046 ns. The product fits
  // for up to about 9.2 billion bytes.
  debt_ += static_cast<std::int64_t>(bytes) * Time::NanosecondsPerSecond / BytesPerSecond - elapsedNanoseconds;
  // Without this floor, one stalled read would let a long run of later reads go unthrottled.
  if (debt_ < -MaxCreditNanoseconds) debt_ = -MaxCreditNanoseconds;
  if (debt_ <= SleepThresholdNanoseconds) return 0;
  std::int64_t milliseconds = debt_ / 1'000'000;
  // The part below a millisecond stays owed: of 12,006,046 ns, 12 ms are slept and 6,046 ns
  // remain.
  debt_ -= milliseconds * 1'000'000;
  return static_cast<std::uint32_t>(milliseconds);
}

FileSystemLayer ReadOnlyFileSystemLayer::Build() { return ReadOnlyLayerTemplate; }

}  // namespace Kestrune::File
