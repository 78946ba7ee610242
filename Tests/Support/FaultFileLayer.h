// File-system stacks for tests. A test builds its own stack (ScopedFileSystemStack: null and host
// layers), which the process's file API uses while it lives, and pushes layers on it: a fault layer that
// fails chosen calls, corrupts chosen reads or cuts the power, and a recording layer that sees every
// call. Nothing below them knows they are there. Leaving the scope brings back the process's own stack.
//
// The power cut forgets what a disk forgets, as SQLite's crash test and leveldb's FaultInjectionTestEnv
// do: every file changed through the layer goes back to what it held when it was last flushed (Flush,
// or writes through a write-through handle), and a file created or renamed through the layer since its
// folder was last synced (SyncFolder) is gone again, or back under its old name. Deletions are kept. A
// SyncVolume that succeeds makes everything durable: the layer takes all its paths for one volume.
//
// Thread safety: the layers may be used from several threads (their state is locked), but building,
// pushing and leaving a stack REQUIRE that no other thread uses files at the time. Only one stack, one
// fault layer and one recording layer may exist at a time in a process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::Testing {

class ScopedFileSystemStack {
 public:
  ScopedFileSystemStack();
  ~ScopedFileSystemStack();
  ScopedFileSystemStack(const ScopedFileSystemStack&) = delete;
  ScopedFileSystemStack& operator=(const ScopedFileSystemStack&) = delete;

  // Pushes a copy of the template on top (packing the slots, as the process stack does).
  bool Push(const File::FileSystemLayer& layerTemplate);
  File::FileSystemLayer* Top() const { return stack_.Top(); }

 private:
  File::FileSystemStack stack_;
  File::FileSystemLayer* previousTop_;
};

// Kinds of calls the fault layer counts: Open (Open, Reopen), Read (Read, ReadAt), Write (Write,
// WriteAt), Flush (Flush, SyncVolume), SetSize, Move, Delete, or Any call at all.
enum class FileCallKind { Open, Read, Write, Flush, SetSize, Move, Delete, Any };

class FaultFileLayer {
 public:
  // Pushes the layer on `stack`. Once the object is gone the layer passes everything on.
  explicit FaultFileLayer(ScopedFileSystemStack& stack);
  ~FaultFileLayer();
  FaultFileLayer(const FaultFileLayer&) = delete;
  FaultFileLayer& operator=(const FaultFileLayer&) = delete;

  // The nth call of the kind from now on (1 = the next one) fails with `code`, once.
  void FailNthCall(FileCallKind kind, int n, std::int32_t code);
  // Runs `action` when the nth call of the kind from now on (1 = the next one) arrives, on the thread that
  // makes it, before the call goes on (it does not fail): a test can so change the world in the middle
  // of a job, say ask for a stop between two blocks. Other threads' calls that come meanwhile wait for it.
  void RunAtNthCall(FileCallKind kind, int n, std::function<void()> action);
  // The nth read from now on (1 = the next one) succeeds but delivers byte `byteIndex` of its data
  // inverted (the last byte when it delivers fewer), once: the disk returning other bytes than it was
  // given. A read that delivers nothing uses the rule up all the same.
  void CorruptNthRead(int n, std::uint32_t byteIndex);
  // The next n calls of the kind pass; from then on every call of every kind fails with `code`, as if
  // the machine had lost power. At the cut the files lose what was not yet durable (above). Close and
  // Shutdown still pass, so that handles are released.
  void CutPowerAfter(FileCallKind kind, int n, std::int32_t code);
  // Calls of the kind seen so far, failed ones included.
  int Count(FileCallKind kind) const;
  int InjectedFailures() const;
  bool PowerIsCut() const;

  // Decides one call; true (with *code) when it must fail. Used by the layer's handler.
  bool ShouldFail(std::uint32_t operation, std::int32_t* code);
  // After a read that succeeded: true (with *byteIndex) when its data must be corrupted.
  bool ShouldCorrupt(std::uint32_t operation, std::uint32_t* byteIndex);
  // Passes a call on to the layers below `through`, keeping track of what is not yet durable. Used by
  // the layer's handler.
  bool ForwardTracked(File::FileSystemLayer* through, File::FileRequest* request);
  // Once the power is cut: puts back the files as the disk would have kept them (once). Used by the
  // layer's handler.
  void ForgetUndurableAfterCut(File::FileSystemLayer* through);

 private:
  // A file created or renamed (from `from`) whose folder has not been synced since.
  struct UnsyncedName {
    std::string path;
    std::string from;  // empty for a file created
    std::string folder;
  };
  struct OpenFile {
    std::string path;
    bool writeThrough;
  };
  // Counts the call and applies the rules it meets: true (with *code) when it must fail; the actions of
  // action rules that fired go to `actions`, to be run once the lock is let go. REQUIRES: lock_ held.
  bool DecideCall(std::uint32_t operation, std::int32_t* code, std::vector<std::function<void()>>& actions);
  // REQUIRES: durabilityLock_ held.
  void KeepDurableContents(File::FileSystemLayer* through, const std::string& path);
  std::string PathOf(File::FileHandle file);

  std::mutex durabilityLock_;
  // The contents each changed file held when last flushed, by host path.
  std::map<std::string, std::vector<std::uint8_t>> durableContents_;
  std::vector<UnsyncedName> unsyncedNames_;  // oldest first
  std::map<File::FileHandle, OpenFile> openFiles_;
  bool undurableForgotten_ = false;

  struct Rule {
    FileCallKind kind;
    int remaining;  // calls of the kind still to pass before the rule fires
    std::int32_t code;
    bool cutsPower;
    std::function<void()> action;  // set: run instead of failing the call
  };
  mutable std::mutex lock_;
  std::vector<Rule> rules_;
  std::multiset<std::thread::id> actors_;  // the threads running an action now
  std::condition_variable actionDone_;
  struct Corruption {
    int remaining;  // reads still to pass untouched
    std::uint32_t byteIndex;
  };
  std::vector<Corruption> corruptions_;
  int counts_[static_cast<int>(FileCallKind::Any) + 1] = {};
  int injectedFailures_ = 0;
  bool powerCut_ = false;
  std::int32_t powerCutCode_ = 0;
};

struct RecordedCall {
  std::uint32_t operation;  // File::FileOperation
  std::string path;
  std::string secondPath;
  std::uint32_t mode;
  std::uint32_t length;  // as asked
  std::uint64_t value;   // as asked
  bool result;
  std::uint32_t lengthAfter;  // as answered
};

class RecordingFileLayer {
 public:
  // Pushes the layer on `stack`. Once the object is gone the layer passes everything on unrecorded.
  explicit RecordingFileLayer(ScopedFileSystemStack& stack);
  ~RecordingFileLayer();
  RecordingFileLayer(const RecordingFileLayer&) = delete;
  RecordingFileLayer& operator=(const RecordingFileLayer&) = delete;

  // Every call so far in the order it arrived (a call made inside another comes after it).
  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsOf(std::uint32_t operation) const;
  void Clear();

  // Used by the layer's handler.
  std::size_t Begin(const File::FileRequest& request);
  void End(std::size_t index, const File::FileRequest& request, bool result);

 private:
  mutable std::mutex lock_;
  std::vector<RecordedCall> calls_;
};

}  // namespace Kestrune::Testing
