#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <algorithm>
#include <cstring>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Codecs.h"

namespace System_TComp {
namespace {

constexpr std::uint8_t NoFilter = 0;
constexpr std::uint32_t LargestDictionary = 64u << 20;
// The block header's size field when the writer did not know the size.
constexpr std::uint64_t UnknownLzmaSize = ~std::uint64_t{0};

// The SDK's allocation hooks over the calling thread's workspace.
struct ArenaAllocator {
  ISzAlloc hooks;  // first, so that the SDK's hook pointer is the object's address
  CodecWorkspace* workspace;
};

void* ArenaAllocate(void* allocator, size_t size) {
  return CodecWorkspaceAllocate(static_cast<ArenaAllocator*>(allocator)->workspace, 1, size);
}

void ArenaRelease(void* allocator, void* block) {
  CodecWorkspaceRelease(static_cast<ArenaAllocator*>(allocator)->workspace, block);
}

// Every LZMA call starts the workspace afresh.
ArenaAllocator ThreadArenaAllocator() {
  CodecWorkspace* workspace = GetThreadCodecWorkspace();
  ResetCodecWorkspace(workspace);
  return {{ArenaAllocate, ArenaRelease}, workspace};
}

// The SDK's sequential input stream over a memory buffer.
struct CInStreamMemory {
  ISeqInStream stream;  // first, see ArenaAllocator
  const std::uint8_t* data;
  std::uint64_t length;
  std::uint64_t position;

  CInStreamMemory(const std::uint8_t* buffer, std::uint64_t bufferLength)
      : stream{Read}, data(buffer), length(bufferLength), position(0) {}

  static SRes Read(void* self, void* buffer, size_t* size) {
    auto* in = static_cast<CInStreamMemory*>(self);
    std::uint64_t count = std::min<std::uint64_t>(*size, in->length - in->position);
    if (count != 0) std::memcpy(buffer, in->data + in->position, count);
    in->position += count;
    *size = count;
    return SZ_OK;
  }
};

// The SDK's sequential output stream over a memory buffer; a write that does not fit is refused whole
// and remembered.
struct COutStreamMemory {
  ISeqOutStream stream;  // first, see ArenaAllocator
  std::uint8_t* data;
  std::uint64_t capacity;
  std::uint64_t position;
  bool overflow;

  COutStreamMemory(std::uint8_t* buffer, std::uint64_t bufferCapacity)
      : stream{Write}, data(buffer), capacity(bufferCapacity), position(0), overflow(false) {}

  static size_t Write(void* self, const void* buffer, size_t size) {
    auto* out = static_cast<COutStreamMemory*>(self);
    if (size > out->capacity - out->position) {
      out->overflow = true;
      return 0;
    }
    if (size != 0) std::memcpy(out->data + out->position, buffer, size);
    out->position += size;
    return size;
  }

  bool Put(const void* buffer, size_t size) { return Write(this, buffer, size) == size; }
};

std::uint32_t DictionarySizeFor(std::uint64_t inputLength) {
  std::uint32_t size = 1;
  while (size <= inputLength && size < LargestDictionary) size <<= 1;
  return size;
}

}  // namespace

int LzmaBlockCompress(const std::uint8_t* input, std::uint64_t inputLength, std::uint8_t* output,
                      std::uint64_t outputCapacity, std::uint64_t* outputLength) {
  ArenaAllocator allocator = ThreadArenaAllocator();
  CLzmaEncHandle encoder = LzmaEnc_Create(&allocator.hooks);
  if (encoder == nullptr) return -1;

  CLzmaEncProps properties;
  LzmaEncProps_Init(&properties);
  properties.algo = 2;  // the SDK treats every value but 0 as its normal (optimising) parser
  properties.fb = 64;
  properties.dictSize = DictionarySizeFor(inputLength);

  COutStreamMemory out(output, outputCapacity);
  CInStreamMemory in(input, inputLength);
  std::uint8_t header[LzmaBlockHeaderSize];
  SizeT propertySize = LZMA_PROPS_SIZE;
  int result = -1;
  if (LzmaEnc_SetProps(encoder, &properties) == SZ_OK &&
      LzmaEnc_WriteProperties(encoder, header + 1, &propertySize) == SZ_OK) {
    header[0] = NoFilter;
    for (int i = 0; i < 8; ++i) header[6 + i] = static_cast<std::uint8_t>(inputLength >> (8 * i));
    if (out.Put(header, sizeof header) &&
        LzmaEnc_Encode(encoder, &out.stream, &in.stream, nullptr, &allocator.hooks, &allocator.hooks) == SZ_OK) {
      *outputLength = out.position;
      result = 0;
    } else {
      result = out.overflow ? 1 : -1;
    }
  }
  LzmaEnc_Destroy(encoder, &allocator.hooks, &allocator.hooks);
  return result;
}

void LzmaCompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                  std::uint32_t inputLength, std::uint8_t) {
  std::uint64_t produced = 0;
  *outputLength = LzmaBlockCompress(input, inputLength, output, *outputLength, &produced) == 0
                      ? static_cast<std::uint32_t>(produced)
                      : inputLength;
}

bool LzmaBlockDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                         std::uint32_t inputLength) {
  if (inputLength < LzmaBlockHeaderSize || input[0] != NoFilter) return false;
  CLzmaProps properties;
  if (LzmaProps_Decode(&properties, input + 1, LZMA_PROPS_SIZE) != SZ_OK) return false;
  std::uint64_t declared = 0;
  for (int i = 0; i < 8; ++i) declared |= std::uint64_t{input[6 + i]} << (8 * i);
  const bool sizeKnown = declared != UnknownLzmaSize;
  // A block holding more than the room is refused, as the other codecs refuse it: a decode that stops
  // where the room ends would pass off the first part as the whole.
  if (sizeKnown && declared > *outputLength) return false;

  // LzmaDecode takes its probability table through the hooks, so from the arena when it fits.
  ArenaAllocator allocator = ThreadArenaAllocator();
  SizeT produced = sizeKnown ? static_cast<SizeT>(declared) : *outputLength;
  SizeT consumed = inputLength - LzmaBlockHeaderSize;
  ELzmaStatus status;
  // Finishing at the end: a stream of unknown size must reach its end marker within the room, else the
  // decoder reports the data after the room as an error.
  if (LzmaDecode(output, &produced, input + LzmaBlockHeaderSize, &consumed, input + 1, LZMA_PROPS_SIZE, LZMA_FINISH_END,
                 &status, &allocator.hooks) != SZ_OK)
    return false;
  const bool ended = status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK;
  if (!ended || (sizeKnown && produced != declared)) return false;
  *outputLength = static_cast<std::uint32_t>(produced);
  return true;
}

}  // namespace System_TComp
