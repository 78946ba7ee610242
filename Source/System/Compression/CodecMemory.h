// Memory of the codecs. The zlib encoder and the LZMA coders take their state from CodecWorkspace, a
// per-thread arena that every such stage call starts afresh; the zlib decoder keeps one decompressor per
// thread. So decoding a sector normally touches no heap.
// ScratchBuffer is the dispatcher's work area: on the stack for blocks up to StackScratchSize bytes.
//
// Thread safety: a workspace belongs to its thread; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_TComp {

constexpr std::uint32_t CodecWorkspaceSize = 300000;
constexpr std::size_t StackScratchSize = 16384;

struct CodecWorkspace {
  std::uint8_t arena[CodecWorkspaceSize];
  std::uint32_t fill;  // offset of the first free arena byte
};

// The calling thread's workspace, created on first use and freed when the thread ends; null when it
// could not be allocated (the codecs then take everything from the heap).
CodecWorkspace* GetThreadCodecWorkspace();

// Gives up every arena block handed out so far. A null workspace is ignored.
void ResetCodecWorkspace(CodecWorkspace* workspace);

// count * size bytes, rounded up to 16 so that every block is 16-byte aligned: from the arena while it
// has room, otherwise from the heap. Null when neither can serve the request.
void* CodecWorkspaceAllocate(CodecWorkspace* workspace, std::size_t count, std::size_t size);

// Arena blocks are given back by the next reset; a heap block is freed here. Null is ignored.
void CodecWorkspaceRelease(CodecWorkspace* workspace, void* block);

// Heap blocks of the codecs (through the program's allocator).
void* AllocateCodecBlock(std::size_t size);
void FreeCodecBlock(void* block);
// How many heap blocks the codecs have asked for on the calling thread: what shows that a workload
// outgrows the arena or the stack scratch.
std::uint64_t CodecHeapBlockCount();

// A work area of a given size for one call: on the stack up to StackScratchSize bytes, else on the heap.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(std::size_t size);
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // Null when a heap block was needed and could not be had.
  std::uint8_t* Data() { return data_; }

 private:
  std::uint8_t stack_[StackScratchSize];
  std::uint8_t* data_;
};

// True when the byte ranges [a, a + aLength) and [b, b + bLength) share a byte.
bool RangesOverlap(const void* a, std::size_t aLength, const void* b, std::size_t bLength);

}  // namespace System_TComp
