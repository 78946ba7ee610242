/*
 * Owns the process-wide file-system stack and moves it from unbuilt to built to empty. The top
 * record tells the state: the lazy layer before the first request, the standard layers or layers
 * pushed on them while running, null after shutdown or a failed build. A first request enters
 * through the lazy layer, which builds under the lock and then dispatches again from the new top.
 * Pushes build first as well, and shutdown is final because a build starts only from the lazy
 * layer.
 */
#include "Source/System/File/FileSystemLayer.h"

#include <mutex>

#include "Source/System/File/HostFileLayer.h"
#include "Source/System/Module/ModuleRegistry.h"

namespace Kestrune::File {
namespace {

bool BuildAndDispatch(FileSystemLayer* through, FileRequest* request);

constinit FileSystemLayer LazyInitFileSystemLayer =
    Layer::MakeUniformTemplate(&LazyInitFileSystemLayer, &BuildAndDispatch);
constinit FileSystemStack processStack{&LazyInitFileSystemLayer};
// Serialises the build, pushes and shutdown; dispatching never takes it.
std::mutex stackChangeLock;
// Guarded by stackChangeLock. Only the pointer is kept, so the template must stay alive for as
// long as PushStreamingLayer may be called.
const FileSystemLayer* streamingLayerTemplate = nullptr;

// The standard stack is chained aside and becomes the top in one step: a request of another thread
// meanwhile still meets the lazy layer, which waits for this build.
void BuildLocked() {
  // Any other top means already built or shut down, so repeated calls do nothing and an emptied
  // stack stays empty.
  if (processStack.Top() != &LazyInitFileSystemLayer) return;
  FileSystemStack built;
  // The first push ends up at the bottom, so the null layer must precede the host layer. When the
  // second push fails, Release gives back the first record.
  if (built.Push(NullFileSystemLayer) == nullptr || built.Push(HostFile::HostFileSystemLayer) == nullptr) {
    built.Release();
    // Were the lazy layer left on top, BuildAndDispatch would send the request back to itself for
    // as long as building failed. With an empty stack the request fails instead.
    processStack.SetTop(nullptr);
    return;
  }
  processStack.SetTop(built.Top());
}

// Threads that lose the race wait in InitFileSystemStack, find the top changed and go on. Dispatch
// starts at processStack's top because the lazy record has no layers below it.
bool BuildAndDispatch(FileSystemLayer*, FileRequest* request) {
  InitFileSystemStack();
  return processStack.Dispatch(request);
}

bool NullShutdown(FileSystemLayer*, FileRequest*) { return true; }
bool NullFail(FileSystemLayer*, FileRequest*) { return false; }

// `self` is the address of the final object, since the local record is only copied out. Shutdown,
// code 120, goes to slot (120 - 8) / 4 = 28.
constexpr FileSystemLayer MakeNullLayer(const FileSystemLayer* self) {
  FileSystemLayer layer = Layer::MakeUniformTemplate(self, &NullFail);
  layer.slots[Layer::SlotIndex(OperationShutdown)] = &NullShutdown;
  return layer;
}

// The caller holds stackChangeLock. The Empty test keeps a layer from becoming a stack of its own
// after shutdown or a failed build.
bool PushLocked(const FileSystemLayer& layerTemplate) {
  BuildLocked();
  return !processStack.Empty() && processStack.Push(layerTemplate) != nullptr;
}

// Registers module "Kestrune::File" and holds one use of it until static destruction; its shutdown
// takes the stack down after every user of files is gone.
struct FileModuleRegistration : Using::ScopedUse {
  FileModuleRegistration() : ScopedUse(FileModule) {
    Using::SetModuleShutdown(FileModule, &ShutdownFileSystemStack);
    for (const char* used : {"Kestrune::Memory", "Kestrune::ThreadLocalStorage", "Kestrune::Inode"})
      Using::AddModuleDependency(FileModule, used);
  }
} fileModuleRegistration;

}  // namespace

constinit const FileSystemLayer NullFileSystemLayer = MakeNullLayer(&NullFileSystemLayer);

const char* OperationName(std::uint32_t code) {
  // Indexed by slot, so the order must follow the operation codes: Read, code 80, is entry 18. A
  // name left out at the end would be a null pointer.
  static constexpr const char* names[FileOperationCount] = {"SetWorkingDirectory",
                                                            "Close",
                                                            "Unused",
                                                            "GetWorkingDirectory",
                                                            "Enumerate",
                                                            "GetType",
                                                            "Flush",
                                                            "GetInfo",
                                                            "GetFreeSpace",
                                                            "GetPosition",
                                                            "GetRootLength",
                                                            "IsAbsolutePath",
                                                            "IsReadOnly",
                                                            "MakeAbsolutePath",
                                                            "CreateDirectory",
                                                            "Move",
                                                            "Copy",
                                                            "Open",
                                                            "Read",
                                                            "ReadAt",
                                                            "RemoveDirectory",
                                                            "Reopen",
                                                            "SetSize",
                                                            "SetInfo",
                                                            "SetPosition",
                                                            "Delete",
                                                            "Write",
                                                            "WriteAt",
                                                            "Shutdown",
                                                            "SyncFolder",
                                                            "SyncVolume"};
  // The remainder test rejects codes between two operations: 82 would otherwise round down to slot
  // 18 and pass for "Read".
  if (code < Layer::FirstOperationCode || code > OperationSyncVolume || code % 4 != 0) return "?";
  return names[Layer::SlotIndex(code)];
}

FileSystemStack& GetFileSystemStack() { return processStack; }

void InitFileSystemStack() {
  std::lock_guard lock(stackChangeLock);
  BuildLocked();
}

bool PushLayer(const FileSystemLayer& layerTemplate) {
  std::lock_guard lock(stackChangeLock);
  return PushLocked(layerTemplate);
}

void ShutdownFileSystemStack() {
  std::lock_guard lock(stackChangeLock);
  if (processStack.Top() == &LazyInitFileSystemLayer) {
    processStack.SetTop(nullptr);  // never built: nothing to shut down or free
    return;
  }
  if (processStack.Empty()) return;
  FileRequest request{};
  request.operation = OperationShutdown;
  // Runs before Release because the handlers are reached through the records. The result is
  // ignored, so the records are freed even when a layer reports failure. The lock is held here and
  // is not recursive: a Shutdown handler must not push layers or call InitFileSystemStack.
  processStack.Dispatch(&request);
  processStack.Release();
}

void RegisterStreamingLayer(const FileSystemLayer* layerTemplate) {
  std::lock_guard lock(stackChangeLock);
  streamingLayerTemplate = layerTemplate;
}

bool PushStreamingLayer() {
  std::lock_guard lock(stackChangeLock);
  // With no template registered, this returns before PushLocked and does not even build the stack.
  return streamingLayerTemplate != nullptr && PushLocked(*streamingLayerTemplate);
}

}  // namespace Kestrune::File
