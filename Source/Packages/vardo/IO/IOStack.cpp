#include "Source/Packages/vardo/IO/internal/IOStack.h"

#include <atomic>
#include <new>

#include "Source/Packages/vardo/Repair/internal/DeltaFiles.h"  // the delta layer kinds
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/Thread/Synchronization.h"

namespace System_Vardo {

using Kestrune::Debug::FacilityArchive;
using Kestrune::Debug::Fail;

namespace {

constexpr char ManagerModule[] = "System_Vardo::IOStackManager";

bool NullFail(IOStackLayer*, IORequest*) { return false; }

constexpr IOStackLayer MakeNullLayer(const IOStackLayer* self) {
  IOStackLayer layer{0, self, nullptr, {}};
  for (IOStackHandler& slot : layer.slots) slot = &NullFail;
  return layer;
}

// The layer kinds in the order they are stacked, bottom first. The first three are alternatives (the
// archive file wins over memory, memory over the base file). `pushes` lists what the bit adds, bottom
// first.
struct LayerKind {
  std::uint32_t flag;
  const IOStackLayer* pushes[2];
};

constexpr LayerKind BackingKinds[] = {
    {IOLayerArchiveFile, {&ArchiveFileIOLayer, nullptr}},
    {IOLayerMemory, {&MemoryIOLayer, nullptr}},
    {IOLayerBaseFile, {&BaseFileIOLayer, nullptr}},
};

// Above the backing layer.
constexpr LayerKind UpperKinds[] = {
    {IOLayerDelta, {&DeltaIOLayer, nullptr}},  // delta files (Repair/DeltaFiles.h)
    {IOLayerFileChecksum, {&FileChecksumIOLayer, nullptr}},
    {IOLayerUnbuffered, {&UnbufferedIOLayer, nullptr}},
    {IOLayerWriteVerify, {&WriteVerifyIOLayer, &IOAlignUnit}},  // the block cache above the verified writes
    {IOLayerMetadata, {&MetadataIOLayer, nullptr}},             // delta files (Repair/DeltaFiles.h)
    {IOLayerMD5Chunk, {&MD5ChunkIOLayer, nullptr}},
    {IOLayerLocking, {&LockingIOLayer, nullptr}},  // always the top
};

using Stack = Kestrune::Layer::LayerStack<IOStackLayer>;

struct Node {
  std::uint32_t key;
  Stack stack;
  std::atomic<Node*> next{nullptr};
};

// Pushes one template and keeps the top's flag word the OR of every layer below.
bool PushLayer(Stack& stack, const IOStackLayer& layerTemplate) {
  IOStackLayer* top = stack.Push(layerTemplate);
  if (top == nullptr) return false;
  if (top->next != nullptr) top->flags |= top->next->flags;
  return true;
}

bool PushKind(Stack& stack, const LayerKind& kind) {
  for (const IOStackLayer* layerTemplate : kind.pushes) {
    if (layerTemplate != nullptr && !PushLayer(stack, *layerTemplate)) return false;
  }
  return true;
}

void FreeNode(Node* node) {
  node->stack.Release();
  delete node;
}

Node* BuildStack(std::uint32_t flags) {
  Node* node = new (std::nothrow) Node;
  if (node == nullptr) {
    Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "IOStackManager::BuildStack - out of memory");
    return nullptr;
  }
  node->key = flags;
  bool built = PushLayer(node->stack, NullIOLayer);
  for (const LayerKind& kind : BackingKinds) {
    if ((flags & kind.flag) != 0) {
      built = built && PushKind(node->stack, kind);
      break;
    }
  }
  for (const LayerKind& kind : UpperKinds) {
    if ((flags & kind.flag) != 0) built = built && PushKind(node->stack, kind);
  }
  if (!built) {
    FreeNode(node);
    Fail(Kestrune::Debug::ErrorNotEnoughMemory, FacilityArchive, "IOStackManager::BuildStack - out of memory");
    return nullptr;
  }
  return node;
}

struct Manager {
  std::atomic<Node*> head{nullptr};
  Kestrune::Thread::CriticalSection lock;
};

Kestrune::Thread::OnceFlag managerOnce;
Manager* manager = nullptr;

Manager* Instance() {
  Kestrune::Thread::RunOnce(&managerOnce, [] {
    manager = new Manager;
    Kestrune::Thread::InitLock(&manager->lock);
  });
  return manager;
}

// Registers the manager's module and holds one use of it until static destruction.
struct ManagerModuleRegistration : Kestrune::Using::ScopedUse {
  ManagerModuleRegistration() : ScopedUse(ManagerModule) {
    Kestrune::Using::SetModuleShutdown(ManagerModule, &IOStackManager::Shutdown);
    Kestrune::Using::AddModuleDependency(ManagerModule, "Kestrune::Memory");
  }
} managerModuleRegistration;

}  // namespace

constinit const IOStackLayer NullIOLayer = MakeNullLayer(&NullIOLayer);

IOStackLayer* IOStackManager::GetStack(std::uint32_t flags) {
  Manager* stacks = Instance();
  Node* last = nullptr;
  for (Node* node = stacks->head.load(std::memory_order_acquire); node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    if (node->key == flags) return node->stack.Top();
    last = node;
  }
  Node* built = BuildStack(flags);
  if (built == nullptr) return nullptr;
  Node* found = nullptr;
  {
    Kestrune::Thread::LockGuard guard(&stacks->lock);
    // Only the list's end can have changed since the walk above: another thread may have appended the
    // same flag set meanwhile.
    std::atomic<Node*>* link = last != nullptr ? &last->next : &stacks->head;
    for (Node* node = link->load(std::memory_order_acquire); node != nullptr;
         node = link->load(std::memory_order_acquire)) {
      if (node->key == flags) {
        found = node;
        break;
      }
      link = &node->next;
    }
    if (found == nullptr) {
      link->store(built, std::memory_order_release);
      found = built;
      built = nullptr;
    }
  }
  if (built != nullptr) FreeNode(built);
  return found->stack.Top();
}

void IOStackManager::Shutdown() {
  if (!managerOnce.ready.load()) return;
  Node* node = manager->head.exchange(nullptr);
  while (node != nullptr) {
    Node* next = node->next.load();
    FreeNode(node);
    node = next;
  }
  Kestrune::Thread::DeleteLock(&manager->lock);
  delete manager;
  manager = nullptr;
  Kestrune::Thread::ResetOnce(&managerOnce);
}

}  // namespace System_Vardo
