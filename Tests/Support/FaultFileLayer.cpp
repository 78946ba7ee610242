/*
 * Puts two test layers into a file-system stack: one handler fails, corrupts or tracks the calls
 * it passes down, the other notes each call and its answer. A call to the fault layer goes first
 * through ShouldFail, which counts it and applies the rules, then through ForwardTracked, which
 * records what a power cut would undo; a read that succeeded ends with ShouldCorrupt. The handlers
 * are plain functions and reach the test's objects through the pointers below. Rules and counts
 * sit under lock_, the durability records under durabilityLock_; where both are needed,
 * durabilityLock_ is taken first.
 */
#include "Tests/Support/FaultFileLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Testing {
namespace {

using File::FileRequest;
using File::FileSystemLayer;

// Null while no such object lives. The handlers then forward requests untouched, so a pushed layer
// may stay in the stack after its object is gone.
FaultFileLayer* activeFaultLayer = nullptr;
RecordingFileLayer* activeRecordingLayer = nullptr;
bool scopedStackExists = false;

// Kinds overlap: a ReadAt is both Read and Any. An operation without a kind of its own, such as
// Close, matches Any alone.
bool IsKind(FileCallKind kind, std::uint32_t operation) {
  switch (kind) {
    case FileCallKind::Open: return operation == File::OperationOpen || operation == File::OperationReopen;
    case FileCallKind::Read: return operation == File::OperationRead || operation == File::OperationReadAt;
    case FileCallKind::Write: return operation == File::OperationWrite || operation == File::OperationWriteAt;
    case FileCallKind::Flush: return operation == File::OperationFlush || operation == File::OperationSyncVolume;
    case FileCallKind::SetSize: return operation == File::OperationSetSize;
    case FileCallKind::Move: return operation == File::OperationMove;
    case FileCallKind::Delete: return operation == File::OperationDelete;
    case FileCallKind::Any: return true;
  }
  return false;
}

bool InjectFaults(FileSystemLayer* through, FileRequest* request) {
  std::int32_t code = 0;
  if (activeFaultLayer != nullptr && activeFaultLayer->ShouldFail(request->operation, &code)) {
    // The restoring sends calls down that could leave an error of their own, so the injected code
    // is set after it.
    activeFaultLayer->ForgetUndurableAfterCut(through);
    Debug::SetLastErrorCode(code);
    Debug::PushErrorFormat(code, Debug::FacilityFileSystem, "Injected fault - %s %s",
                           File::OperationName(request->operation), request->path != nullptr ? request->path : "");
    return false;
  }
  bool forwarded = activeFaultLayer != nullptr ? activeFaultLayer->ForwardTracked(through, request)
                                               : Layer::Forward(through, request);
  if (!forwarded) return false;
  std::uint32_t byteIndex = 0;
  // Asked after the call has succeeded, so a failed read does not use up a corruption rule.
  if (activeFaultLayer != nullptr && activeFaultLayer->ShouldCorrupt(request->operation, &byteIndex) &&
      request->length > 0) {
    // The length is now what the read delivered: byteIndex 10 with 4 bytes delivered inverts byte
    // 3. The test for a length above 0 keeps length - 1 from wrapping round.
    static_cast<std::uint8_t*>(request->buffer)[std::min(byteIndex, request->length - 1)] ^= 0xFF;
  }
  return true;
}

bool RecordCall(FileSystemLayer* through, FileRequest* request) {
  RecordingFileLayer* recorder = activeRecordingLayer;
  if (recorder == nullptr) return Layer::Forward(through, request);
  // The entry is made before the call goes down, so calls made inside it get later places. The
  // recorder's lock is not held while the call runs.
  std::size_t index = recorder->Begin(*request);
  bool result = Layer::Forward(through, request);
  recorder->End(index, *request, result);
  return result;
}

// --- Requests to the layers below the fault layer (they never see the power cut) ---------------------

// The host form of a program path: one key for every spelling of a file's name.
std::string HostPathOf(const char* path) {
  HostFile::HostPath host;
  return path != nullptr && HostFile::ResolvePath(path, &host) == HostFile::PathResult::Ok ? std::string(host.text)
                                                                                           : std::string();
}

// "/a/b" gives "/a"; "/a" and a path without a slash give "/". The result must match the host form
// of a synced folder's path letter for letter.
std::string FolderOf(const std::string& hostPath) {
  std::string::size_type slash = hostPath.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : hostPath.substr(0, slash);
}

bool SendBelow(FileSystemLayer* through, FileRequest* request) { return Layer::Forward(through, request); }

// A query that fails counts as missing too.
bool ExistsBelow(FileSystemLayer* through, const std::string& path) {
  FileRequest request{};
  request.operation = File::OperationGetType;
  request.path = path.c_str();
  return SendBelow(through, &request) && request.embeddedInfo.type != File::FileTypeMissing;
}

// No value means the file could not be opened; an empty vector means it is there and empty.
std::optional<std::vector<std::uint8_t>> ReadBelow(FileSystemLayer* through, const std::string& path) {
  FileRequest open{};
  open.operation = File::OperationOpen;
  open.path = path.c_str();
  open.mode = File::OpenRead | File::OpenShareRead | File::OpenShareWrite | File::OpenExisting;
  if (!SendBelow(through, &open)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (bool more = true; more;) {
    FileRequest read{};
    read.operation = File::OperationReadAt;
    read.file = open.file;
    read.buffer = chunk;
    read.length = sizeof chunk;
    // Each read starts where the bytes gathered so far end, so short reads leave no gaps. A file
    // of 70000 bytes read in full chunks comes as 65536 and 4464, and the next read ends the loop.
    read.value = bytes.size();
    more = SendBelow(through, &read) && read.length > 0;
    if (more) bytes.insert(bytes.end(), chunk, chunk + read.length);
  }
  FileRequest close{};
  close.operation = File::OperationClose;
  close.file = open.file;
  SendBelow(through, &close);
  return bytes;
}

void WriteBelow(FileSystemLayer* through, const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FileRequest open{};
  open.operation = File::OperationOpen;
  open.path = path.c_str();
  // Truncating drops whatever lies past the kept bytes; for empty contents it is the whole job,
  // and no write is sent.
  open.mode = File::OpenWrite | File::OpenTruncate;
  if (!SendBelow(through, &open)) return;
  FileRequest write{};
  write.operation = File::OperationWriteAt;
  write.file = open.file;
  write.buffer = const_cast<std::uint8_t*>(bytes.data());
  write.length = static_cast<std::uint32_t>(bytes.size());
  if (!bytes.empty()) SendBelow(through, &write);
  FileRequest close{};
  close.operation = File::OperationClose;
  close.file = open.file;
  SendBelow(through, &close);
}

// A write past the end fills the gap with zeros: 3 bytes at offset 4 of a 2-byte file make 7
// bytes, with bytes 2 and 3 zero.
void ApplyWrite(std::vector<std::uint8_t>* contents, std::uint64_t offset, const void* data, std::uint32_t length) {
  if (contents->size() < offset + length) contents->resize(offset + length, 0);
  std::memcpy(contents->data() + offset, data, length);
}

// Each template takes its own address. constinit has the compiler refuse it unless it is
// initialised at compile time, so no start-up code can meet it unfinished.
constinit const FileSystemLayer FaultLayerTemplate = Layer::MakeUniformTemplate(&FaultLayerTemplate, &InjectFaults);
constinit const FileSystemLayer RecordingLayerTemplate =
    Layer::MakeUniformTemplate(&RecordingLayerTemplate, &RecordCall);

}  // namespace

// The old top is saved before the first Push, which already makes this stack the process's own.
ScopedFileSystemStack::ScopedFileSystemStack() : previousTop_(File::GetFileSystemStack().Top()) {
  EXPECT_FALSE(scopedStackExists) << "only one ScopedFileSystemStack at a time";
  scopedStackExists = true;
  EXPECT_TRUE(Push(File::NullFileSystemLayer) && Push(HostFile::HostFileSystemLayer));
}

ScopedFileSystemStack::~ScopedFileSystemStack() {
  // The old top goes back first, so the process's file API no longer points into the layers when
  // they are released.
  File::GetFileSystemStack().SetTop(previousTop_);
  stack_.Release();
  scopedStackExists = false;
}

bool ScopedFileSystemStack::Push(const File::FileSystemLayer& layerTemplate) {
  if (stack_.Push(layerTemplate) == nullptr) return false;
  // The process must be told after each push, as its top would otherwise stay at the layer below.
  // A failed push leaves it as it was.
  File::GetFileSystemStack().SetTop(stack_.Top());
  return true;
}

FaultFileLayer::FaultFileLayer(ScopedFileSystemStack& stack) {
  EXPECT_EQ(activeFaultLayer, nullptr) << "only one FaultFileLayer at a time";
  EXPECT_TRUE(stack.Push(FaultLayerTemplate));
  activeFaultLayer = this;
}

FaultFileLayer::~FaultFileLayer() { activeFaultLayer = nullptr; }

void FaultFileLayer::FailNthCall(FileCallKind kind, int n, std::int32_t code) {
  std::lock_guard guard(lock_);
  // The rule stores the calls that still pass: n = 3 gives 2, so two calls go by and the third
  // fires it.
  rules_.push_back(Rule{kind, n - 1, code, false, nullptr});
}

void FaultFileLayer::RunAtNthCall(FileCallKind kind, int n, std::function<void()> action) {
  std::lock_guard guard(lock_);
  rules_.push_back(Rule{kind, n - 1, 0, false, std::move(action)});
}

void FaultFileLayer::CutPowerAfter(FileCallKind kind, int n, std::int32_t code) {
  std::lock_guard guard(lock_);
  // Stores n itself, not n - 1: with n = 2 two calls pass and the third meets the cut; with 0 the
  // very next one does.
  rules_.push_back(Rule{kind, n, code, true, nullptr});
}

void FaultFileLayer::CorruptNthRead(int n, std::uint32_t byteIndex) {
  std::lock_guard guard(lock_);
  corruptions_.push_back(Corruption{n - 1, byteIndex});
}

bool FaultFileLayer::ShouldCorrupt(std::uint32_t operation, std::uint32_t* byteIndex) {
  if (!IsKind(FileCallKind::Read, operation)) return false;
  std::lock_guard guard(lock_);
  bool corrupts = false;
  // The loop goes on after a hit so that the other rules count this read as well. When two fall
  // due together, the earlier one picks the byte and both are used up.
  for (auto rule = corruptions_.begin(); rule != corruptions_.end();) {
    if (rule->remaining-- > 0) {
      ++rule;
      continue;
    }
    if (!corrupts) {
      corrupts = true;
      *byteIndex = rule->byteIndex;
    }
    rule = corruptions_.erase(rule);
  }
  return corrupts;
}

int FaultFileLayer::Count(FileCallKind kind) const {
  std::lock_guard guard(lock_);
  return counts_[static_cast<int>(kind)];
}

int FaultFileLayer::InjectedFailures() const {
  std::lock_guard guard(lock_);
  return injectedFailures_;
}

bool FaultFileLayer::PowerIsCut() const {
  std::lock_guard guard(lock_);
  return powerCut_;
}

std::string FaultFileLayer::PathOf(File::FileHandle file) {
  // The tracked path comes first because a move updates it. Handles not in the map, such as those
  // opened before the layer, fall back on the path they carry.
  auto found = openFiles_.find(file);
  if (found != openFiles_.end()) return found->second.path;
  return file != nullptr ? HostPathOf(file->path) : std::string();
}

void FaultFileLayer::KeepDurableContents(FileSystemLayer* through, const std::string& path) {
  // The first change since the last flush takes the snapshot. Later ones must not replace it, or
  // data never flushed would pass for durable.
  if (path.empty() || durableContents_.count(path) != 0) return;
  std::optional<std::vector<std::uint8_t>> contents = ReadBelow(through, path);
  if (contents.has_value()) durableContents_.emplace(path, std::move(*contents));
}

void FaultFileLayer::ForgetUndurableAfterCut(FileSystemLayer* through) {
  std::lock_guard guard(durabilityLock_);
  // PowerIsCut takes lock_ while durabilityLock_ is held, so code holding lock_ must never ask for
  // durabilityLock_.
  if (!PowerIsCut() || undurableForgotten_) return;
  undurableForgotten_ = true;
  // Contents go back before names, because they are filed under the files' present names, which
  // the undoing below takes away.
  for (const auto& [path, contents] : durableContents_) WriteBelow(through, path, contents);
  // Newest first, so that chains unwind: after a to b and b to c, c goes back to b and then b to
  // a. A created file is deleted once the later renames are undone.
  for (auto name = unsyncedNames_.rbegin(); name != unsyncedNames_.rend(); ++name) {
    FileRequest undo{};
    undo.operation = name->from.empty() ? File::OperationDelete : File::OperationMove;
    undo.path = name->path.c_str();
    undo.secondPath = name->from.c_str();
    SendBelow(through, &undo);
  }
  durableContents_.clear();
  unsyncedNames_.clear();
}

// The bookkeeping of one call is done under the lock before and after it, never while it runs: a call
// may come back through the top of the stack (the host layer's SetSize asks for the position).
bool FaultFileLayer::ForwardTracked(FileSystemLayer* through, FileRequest* request) {
  // A Close is let through by the cut, so when it is the first call to meet it, the files are put
  // back here, before the handle goes.
  ForgetUndurableAfterCut(through);
  const std::uint32_t operation = request->operation;
  const File::FileHandle file = request->file;
  std::string path;
  bool existed = true;
  bool writeThrough = false;
  // Taken now because the layers below may write their answers into the request.
  std::uint64_t offset = request->value;
  {
    std::lock_guard guard(durabilityLock_);
    switch (operation) {
      case File::OperationOpen:
        // An open without write access changes nothing; its path stays empty, which keeps it out
        // of the records below.
        if ((request->mode & File::OpenWrite) == 0) break;
        path = HostPathOf(request->path);
        existed = ExistsBelow(through, path);
        // Truncation destroys the old bytes, so they must be read before the open goes down.
        if (existed && (request->mode & (File::OpenCreateAlways | File::OpenTruncate)) != 0)
          KeepDurableContents(through, path);
        break;
      case File::OperationWrite:
      case File::OperationWriteAt: {
        path = PathOf(file);
        auto open = openFiles_.find(file);
        writeThrough = open != openFiles_.end() ? open->second.writeThrough
                                                : file != nullptr && (file->mode & File::OpenWriteThrough) != 0;
        if (!writeThrough) {
          KeepDurableContents(through, path);
        } else if (operation == File::OperationWrite) {
          FileRequest position{};
          position.operation = File::OperationGetPosition;
          position.file = file;
          SendBelow(through, &position);
          offset = position.value;
        }
        break;
      }
      case File::OperationSetSize: KeepDurableContents(through, PathOf(file)); break;
      case File::OperationFlush: path = PathOf(file); break;
      case File::OperationMove:
      case File::OperationDelete:
      case File::OperationSyncFolder: path = HostPathOf(request->path); break;
    }
  }
  // The destination as it was named, before the move gives it the file.
  const std::string destination = operation == File::OperationMove ? HostPathOf(request->secondPath) : std::string();
  // A failed call changes no records: after a failed flush, for instance, the kept contents stay
  // and a cut still brings them back.
  if (!SendBelow(through, request)) return false;
  std::lock_guard guard(durabilityLock_);
  switch (operation) {
    case File::OperationOpen:
      if (path.empty()) break;
      openFiles_[request->file] = OpenFile{path, (request->mode & File::OpenWriteThrough) != 0};
      // A new file starts with empty durable contents and an unsynced name. Syncing its folder
      // settles the name alone, so without a flush it comes back empty.
      if (!existed) {
        unsyncedNames_.push_back(UnsyncedName{path, "", FolderOf(path)});
        durableContents_.emplace(path, std::vector<std::uint8_t>{});
      }
      break;
    // Without this, a later handle at the same address could be taken for this file.
    case File::OperationClose: openFiles_.erase(file); break;
    case File::OperationWrite:
    case File::OperationWriteAt:
      // A write-through write is durable at once: it goes into the kept contents too.
      if (writeThrough) {
        // With nothing kept, the file has no unflushed change to undo and the write needs no
        // record. Otherwise "new" at offset 4 turns a kept "old data" into "old newa".
        auto kept = durableContents_.find(path);
        if (kept != durableContents_.end()) ApplyWrite(&kept->second, offset, request->buffer, request->length);
      }
      break;
    // The present bytes are now the durable ones; the next change takes a fresh snapshot of them.
    case File::OperationFlush: durableContents_.erase(path); break;
    case File::OperationMove: {
      // Kept contents and open handles follow the file to its new name, so a later write through
      // an old handle is tracked under the right path.
      auto kept = durableContents_.find(path);
      if (kept != durableContents_.end()) {
        durableContents_[destination] = std::move(kept->second);
        durableContents_.erase(path);
      }
      for (auto& [handle, open] : openFiles_)
        if (open.path == path) open.path = destination;
      unsyncedNames_.push_back(UnsyncedName{destination, path, FolderOf(destination)});
      break;
    }
    case File::OperationDelete:
      durableContents_.erase(path);
      // Undoing a name that was deleted could hit another file made under it since.
      std::erase_if(unsyncedNames_, [&path](const UnsyncedName& name) { return name.path == path; });
      break;
    case File::OperationSyncFolder:
      std::erase_if(unsyncedNames_, [&path](const UnsyncedName& name) { return name.folder == path; });
      break;
    case File::OperationSyncVolume:
      durableContents_.clear();
      unsyncedNames_.clear();
      break;
  }
  return true;
}

bool FaultFileLayer::ShouldFail(std::uint32_t operation, std::int32_t* code) {
  // Actions are moved out of their rules and run without lock_, since they may make file calls or
  // add rules, and both take that lock.
  std::vector<std::function<void()>> actions;
  std::unique_lock guard(lock_);
  // An action happens at its call for every thread: a call of another thread that comes while one runs
  // waits for it (the acting thread's own calls go on, so an action may use the layer).
  actionDone_.wait(guard, [this] { return actors_.empty() || actors_.count(std::this_thread::get_id()) != 0; });
  // The verdict is fixed before the actions run, so a rule an action adds first counts at a later
  // call.
  const bool fails = DecideCall(operation, code, actions);
  if (actions.empty()) return fails;
  const auto actor = actors_.insert(std::this_thread::get_id());
  guard.unlock();
  for (const std::function<void()>& action : actions) action();
  guard.lock();
  // Erases one entry, not all of this thread's: an action's own call may run another action, and
  // the end of the inner one must not let other threads in.
  actors_.erase(actor);
  actionDone_.notify_all();
  return fails;
}

bool FaultFileLayer::DecideCall(std::uint32_t operation, std::int32_t* code,
                                std::vector<std::function<void()>>& actions) {
  for (int kind = 0; kind <= static_cast<int>(FileCallKind::Any); ++kind)
    if (IsKind(static_cast<FileCallKind>(kind), operation)) ++counts_[kind];
  bool fails = false;
  for (auto rule = rules_.begin(); rule != rules_.end();) {
    if (!IsKind(rule->kind, operation)) {
      ++rule;
      continue;
    }
    // Each rule of a matching kind counts down on its own, even when another rule already fails
    // this call.
    if (rule->remaining-- > 0) {
      ++rule;
      continue;
    }
    if (rule->action) {
      actions.push_back(std::move(rule->action));
    } else if (rule->cutsPower) {
      powerCut_ = true;
      powerCutCode_ = rule->code;
    } else if (!fails) {
      fails = true;
      *code = rule->code;
    }
    rule = rules_.erase(rule);
  }
  bool survivesPowerCut = operation == File::OperationClose || operation == File::OperationShutdown;
  // A cut that fired in the loop above fails this same call. A failure rule's own code wins over
  // the cut's, and such a rule can fail even a Close.
  if (powerCut_ && !survivesPowerCut && !fails) {
    fails = true;
    *code = powerCutCode_;
  }
  // Includes each call refused after the cut, but not those that merely ran an action.
  if (fails) ++injectedFailures_;
  return fails;
}

RecordingFileLayer::RecordingFileLayer(ScopedFileSystemStack& stack) {
  EXPECT_EQ(activeRecordingLayer, nullptr) << "only one RecordingFileLayer at a time";
  EXPECT_TRUE(stack.Push(RecordingLayerTemplate));
  activeRecordingLayer = this;
}

RecordingFileLayer::~RecordingFileLayer() { activeRecordingLayer = nullptr; }

std::vector<RecordedCall> RecordingFileLayer::Calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::vector<RecordedCall> RecordingFileLayer::CallsOf(std::uint32_t operation) const {
  std::lock_guard guard(lock_);
  std::vector<RecordedCall> matching;
  for (const RecordedCall& call : calls_)
    if (call.operation == operation) matching.push_back(call);
  return matching;
}

void RecordingFileLayer::Clear() {
  std::lock_guard guard(lock_);
  calls_.clear();
}

std::size_t RecordingFileLayer::Begin(const FileRequest& request) {
  std::lock_guard guard(lock_);
  // The paths are copied, as the request's pointers need not outlive the call. Until End fills in
  // the answer, the entry shows a false result and length 0.
  calls_.push_back(RecordedCall{request.operation, request.path != nullptr ? request.path : "",
                                request.secondPath != nullptr ? request.secondPath : "", request.mode, request.length,
                                request.value, false, 0});
  // An index stays right when calls of other threads make the vector grow; a reference might not.
  return calls_.size() - 1;
}

void RecordingFileLayer::End(std::size_t index, const FileRequest& request, bool result) {
  std::lock_guard guard(lock_);
  calls_[index].result = result;
  calls_[index].lengthAfter = request.length;
}

}  // namespace Kestrune::Testing
