// Layered services: the allocator stack, the file-system stack and the archive store's per-file IO stack
// are all chains of layer records. A layer record is a table of operation slots; a request names its
// operation in its first word, and code c is served by slot (c - 8) / 4. A pushed layer is a heap copy
// of a static template, and pushing packs the slots so that the handlers of each operation stay
// contiguous from the top of the stack while empty slots collect at the bottom. A handler that passes a
// request on calls Forward() with the record it was called through.
//
// Thread safety: Dispatch() and Forward() only read the chain. Push() and Release() change it and
// REQUIRE external synchronisation (or a single thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <utility>

namespace Kestrune::Layer {

// Operation codes start at 8 and step by 4; SlotIndex and OperationCode turn one into the other.
constexpr std::uint32_t FirstOperationCode = 8;
constexpr std::size_t SlotIndex(std::uint32_t code) { return (code - FirstOperationCode) / 4; }
constexpr std::uint32_t OperationCode(std::size_t slot) {
  return FirstOperationCode + 4 * static_cast<std::uint32_t>(slot);
}

// The plain layer record. Stacks that need more per-layer fields (a flag word, say) define their own
// record with the members identity, next and slots and use the same functions.
template <typename Request, std::size_t SlotCount>
struct LayerRecord {
  using RequestType = Request;
  using Handler = bool (*)(LayerRecord* through, Request* request);
  static constexpr std::size_t Slots = SlotCount;

  const LayerRecord* identity;  // the static template this record was copied from
  LayerRecord* next;            // the layer below, null at the bottom
  Handler slots[SlotCount];     // null = empty
};

// Builds a layer template of any record kind: `self` is the template's own address (its identity), each
// pair fills the slot of its operation code, every other slot stays empty and every other field zero.
template <typename Record>
constexpr Record MakeTemplate(const Record* self,
                              std::initializer_list<std::pair<std::uint32_t, typename Record::Handler>> handlers) {
  Record layer{};
  layer.identity = self;
  for (const auto& [code, handler] : handlers) layer.slots[SlotIndex(code)] = handler;
  return layer;
}

// A template whose every slot holds `handler`.
template <typename Record>
constexpr Record MakeUniformTemplate(const Record* self, typename Record::Handler handler) {
  Record layer{};
  layer.identity = self;
  for (auto& slot : layer.slots) slot = handler;
  return layer;
}

// Calls the slot for the request's code on `record`. False when there is no record, the code names no
// slot, or the slot is empty.
template <typename Record>
bool Dispatch(Record* record, typename Record::RequestType* request) {
  if (record == nullptr) return false;
  std::uint32_t code = request->operation;
  if (code < FirstOperationCode || (code - FirstOperationCode) % 4 != 0) return false;
  std::size_t slot = SlotIndex(code);
  if (slot >= Record::Slots || record->slots[slot] == nullptr) return false;
  return record->slots[slot](record, request);
}

// Passes a request to the layer below the record a handler was called through.
template <typename Record>
bool Forward(Record* through, typename Record::RequestType* request) {
  return through != nullptr && Dispatch(through->next, request);
}

// Moves every handler of `slot` one record up from `from` downwards, leaving the bottom slot empty.
template <typename Record>
void PackSlot(Record* from, std::size_t slot) {
  Record* record = from;
  while (record->next != nullptr) {
    record->slots[slot] = record->next->slots[slot];
    record = record->next;
  }
  record->slots[slot] = nullptr;
}

// A stack of layers: one top pointer. Instances are constant-initialised so that a process-wide stack
// can serve requests made before any dynamic initialiser runs.
template <typename Record>
class LayerStack {
 public:
  using Request = typename Record::RequestType;

  constexpr LayerStack() = default;
  constexpr explicit LayerStack(Record* initialTop) : top_(initialTop) {}
  LayerStack(const LayerStack&) = delete;
  LayerStack& operator=(const LayerStack&) = delete;

  // The top is read and replaced as one atomic word, so a chain built aside and then made the top in one
  // step is seen whole by every thread that dispatches (the allocator stack's first build).
  Record* Top() const { return top_.load(std::memory_order_acquire); }
  void SetTop(Record* top) { top_.store(top, std::memory_order_release); }
  bool Empty() const { return Top() == nullptr; }

  bool Dispatch(Request* request) const { return Layer::Dispatch(Top(), request); }

  // Copies `layerTemplate` to a record from the C heap (never through the allocator stack, which may be
  // what is being built), makes it the top and packs the slots. Returns the new top, or null when the
  // record could not be allocated (the stack is then unchanged).
  Record* Push(const Record& layerTemplate) {
    void* memory = std::malloc(sizeof(Record));
    if (memory == nullptr) return nullptr;
    Record* record = new (memory) Record(layerTemplate);
    record->next = Top();
    for (std::size_t slot = 0; slot < Record::Slots; ++slot) {
      if (record->slots[slot] == nullptr) PackSlot(record, slot);
    }
    SetTop(record);
    return record;
  }

  // Frees every pushed record and leaves the stack empty. Only records made by Push() may be on it.
  void Release() {
    while (Record* top = Top()) {
      SetTop(top->next);
      top->~Record();
      std::free(top);
    }
  }

 private:
  std::atomic<Record*> top_{nullptr};
};

}  // namespace Kestrune::Layer
