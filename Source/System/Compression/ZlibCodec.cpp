#include <zlib.h>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Codecs.h"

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
  z_stream stream = ArenaStream();
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = input;
  stream.avail_in = inputLength;
  stream.next_out = output;
  stream.avail_out = *outputLength;
  const bool finished = inflate(&stream, Z_FINISH) == Z_STREAM_END;
  if (finished) *outputLength = static_cast<std::uint32_t>(stream.total_out);
  inflateEnd(&stream);
  return finished;
}

}  // namespace System_TComp
