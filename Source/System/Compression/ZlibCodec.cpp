#include <libdeflate.h>
#include <zlib.h>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/Thread/ThreadLocalStorage.h"

namespace System_TComp {
namespace {

voidpf ArenaAllocate(voidpf workspace, uInt items, uInt size) {
  return CodecWorkspaceAllocate(static_cast<CodecWorkspace*>(workspace), items, size);
}

void ArenaRelease(voidpf workspace, voidpf block) {
  CodecWorkspaceRelease(static_cast<CodecWorkspace*>(workspace), block);
}

// A stream whose state comes from the calling thread's workspace, started afresh.
z_stream ArenaStream() {
  z_stream stream{};
  CodecWorkspace* workspace = GetThreadCodecWorkspace();
  ResetCodecWorkspace(workspace);
  stream.zalloc = ArenaAllocate;
  stream.zfree = ArenaRelease;
  stream.opaque = workspace;
  return stream;
}

// Small blocks need only a small window (and so little state).
int WindowBitsFor(std::uint32_t inputLength) {
  int bits = 8;
  while (bits < 15 && inputLength > (1u << bits)) ++bits;
  return bits;
}

int ZlibLevel(std::uint8_t level) {
  if (level == 1) return 9;
  if (level == 2) return 1;
  return Z_DEFAULT_COMPRESSION;
}

// A whole block's size is known, so it inflates in one libdeflate call. Its decompressor is costly to
// set up, so each thread keeps one for all its blocks; like the codec workspace it comes from the
// program's allocator and goes with the thread.
Kestrune::ThreadLocalStorage::ThreadLocalSlot decompressorSlot;

void* CreateDecompressor(void*) {
  static const bool allocatorSet = [] {
    libdeflate_set_memory_allocator(Kestrune::Memory::AllocateBlock, Kestrune::Memory::FreeBlock);
    return true;
  }();
  (void)allocatorSet;  // the allocator must be in place before the first decompressor exists
  return libdeflate_alloc_decompressor();
}

void DestroyDecompressor(void* decompressor) {
  libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(decompressor));
}

libdeflate_decompressor* ThreadDecompressor() {
  return static_cast<libdeflate_decompressor*>(Kestrune::ThreadLocalStorage::GetOrCreateValue(
      &decompressorSlot, CreateDecompressor, nullptr, DestroyDecompressor));
}

}  // namespace

void ZlibCompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                  std::uint32_t inputLength, std::uint8_t level) {
  z_stream stream = ArenaStream();
  if (deflateInit2(&stream, ZlibLevel(level), Z_DEFLATED, WindowBitsFor(inputLength), 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return;
  stream.next_in = input;
  stream.avail_in = inputLength;
  stream.next_out = output;
  stream.avail_out = *outputLength;
  if (deflate(&stream, Z_FINISH) == Z_STREAM_END) *outputLength = static_cast<std::uint32_t>(stream.total_out);
  deflateEnd(&stream);
}

bool ZlibDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                    std::uint32_t inputLength) {
  libdeflate_decompressor* decompressor = ThreadDecompressor();
  if (decompressor == nullptr)
    return Kestrune::Debug::Fail(Kestrune::Debug::ErrorNotEnoughMemory, Kestrune::Debug::FacilityArchive,
                                 "%s - out of memory", "System_TComp::ZlibDecompress");
  std::size_t produced = 0;
  if (libdeflate_zlib_decompress(decompressor, input, inputLength, output, *outputLength, &produced) !=
      LIBDEFLATE_SUCCESS)
    return false;
  *outputLength = static_cast<std::uint32_t>(produced);
  return true;
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length) {
  return libdeflate_crc32(crc, data, length);
}

std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
  return static_cast<std::uint32_t>(crc32_combine64(first, second, static_cast<std::int64_t>(secondLength)));
}

std::uint32_t Adler32(std::uint32_t adler, const void* data, std::size_t length) {
  return data == nullptr ? 1 : libdeflate_adler32(adler, data, length);
}

}  // namespace System_TComp
