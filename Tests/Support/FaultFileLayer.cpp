#include "Tests/Support/FaultFileLayer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Testing {
namespace {

using File::FileRequest;
using File::FileSystemLayer;

FaultFileLayer* activeFaultLayer = nullptr;
RecordingFileLayer* activeRecordingLayer = nullptr;
bool scopedStackExists = false;

bool IsKind(FileCallKind kind, std::uint32_t operation) {
  switch (kind) {
    case FileCallKind::Open:
      return operation == File::OperationOpen || operation == File::OperationReopen;
    case FileCallKind::Read:
      return operation == File::OperationRead || operation == File::OperationReadAt;
    case FileCallKind::Write:
      return operation == File::OperationWrite || operation == File::OperationWriteAt;
    case FileCallKind::Flush:
      return operation == File::OperationFlush;
    case FileCallKind::SetSize:
      return operation == File::OperationSetSize;
    case FileCallKind::Move:
      return operation == File::OperationMove;
    case FileCallKind::Delete:
      return operation == File::OperationDelete;
    case FileCallKind::Any:
      return true;
  }
  return false;
}

bool InjectFaults(FileSystemLayer* through, FileRequest* request) {
  std::int32_t code = 0;
  if (activeFaultLayer != nullptr && activeFaultLayer->ShouldFail(request->operation, &code)) {
    Debug::SetLastErrorCode(code);
    Debug::PushErrorFormat(code, Debug::FacilityFileSystem, "Injected fault - %s %s",
                           File::OperationName(request->operation), request->path != nullptr ? request->path : "");
    return false;
  }
  if (!Layer::Forward(through, request)) return false;
  std::uint32_t byteIndex = 0;
  if (activeFaultLayer != nullptr && activeFaultLayer->ShouldCorrupt(request->operation, &byteIndex) &&
      request->length > 0) {
    static_cast<std::uint8_t*>(request->buffer)[std::min(byteIndex, request->length - 1)] ^= 0xFF;
  }
  return true;
}

bool RecordCall(FileSystemLayer* through, FileRequest* request) {
  RecordingFileLayer* recorder = activeRecordingLayer;
  if (recorder == nullptr) return Layer::Forward(through, request);
  std::size_t index = recorder->Begin(*request);
  bool result = Layer::Forward(through, request);
  recorder->End(index, *request, result);
  return result;
}

constinit const FileSystemLayer FaultLayerTemplate = Layer::MakeUniformTemplate(&FaultLayerTemplate, &InjectFaults);
constinit const FileSystemLayer RecordingLayerTemplate = Layer::MakeUniformTemplate(&RecordingLayerTemplate, &RecordCall);

}  // namespace

ScopedFileSystemStack::ScopedFileSystemStack() : previousTop_(File::GetFileSystemStack().Top()) {
  EXPECT_FALSE(scopedStackExists) << "only one ScopedFileSystemStack at a time";
  scopedStackExists = true;
  EXPECT_TRUE(Push(File::NullFileSystemLayer) && Push(HostFile::HostFileSystemLayer));
}

ScopedFileSystemStack::~ScopedFileSystemStack() {
  File::GetFileSystemStack().SetTop(previousTop_);
  stack_.Release();
  scopedStackExists = false;
}

bool ScopedFileSystemStack::Push(const File::FileSystemLayer& layerTemplate) {
  if (stack_.Push(layerTemplate) == nullptr) return false;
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
  rules_.push_back(Rule{kind, n - 1, code, false});
}

void FaultFileLayer::CutPowerAfter(FileCallKind kind, int n, std::int32_t code) {
  std::lock_guard guard(lock_);
  rules_.push_back(Rule{kind, n, code, true});
}

void FaultFileLayer::CorruptNthRead(int n, std::uint32_t byteIndex) {
  std::lock_guard guard(lock_);
  corruptions_.push_back(Corruption{n - 1, byteIndex});
}

bool FaultFileLayer::ShouldCorrupt(std::uint32_t operation, std::uint32_t* byteIndex) {
  if (!IsKind(FileCallKind::Read, operation)) return false;
  std::lock_guard guard(lock_);
  bool corrupts = false;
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

bool FaultFileLayer::ShouldFail(std::uint32_t operation, std::int32_t* code) {
  std::lock_guard guard(lock_);
  for (int kind = 0; kind <= static_cast<int>(FileCallKind::Any); ++kind)
    if (IsKind(static_cast<FileCallKind>(kind), operation)) ++counts_[kind];
  bool fails = false;
  for (auto rule = rules_.begin(); rule != rules_.end();) {
    if (!IsKind(rule->kind, operation)) {
      ++rule;
      continue;
    }
    if (rule->remaining-- > 0) {
      ++rule;
      continue;
    }
    if (rule->cutsPower) {
      powerCut_ = true;
      powerCutCode_ = rule->code;
    } else if (!fails) {
      fails = true;
      *code = rule->code;
    }
    rule = rules_.erase(rule);
  }
  bool survivesPowerCut = operation == File::OperationClose || operation == File::OperationShutdown;
  if (powerCut_ && !survivesPowerCut && !fails) {
    fails = true;
    *code = powerCutCode_;
  }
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
  calls_.push_back(RecordedCall{request.operation, request.path != nullptr ? request.path : "",
                                request.secondPath != nullptr ? request.secondPath : "", request.mode,
                                request.length, request.value, false, 0});
  return calls_.size() - 1;
}

void RecordingFileLayer::End(std::size_t index, const FileRequest& request, bool result) {
  std::lock_guard guard(lock_);
  calls_[index].result = result;
  calls_[index].lengthAfter = request.length;
}

}  // namespace Kestrune::Testing
