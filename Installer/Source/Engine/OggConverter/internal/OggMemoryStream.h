// The Ogg bytes as libvorbisfile reads them: a position over a block in memory, behind the four
// callbacks of its file interface (fread, fseek, fclose and ftell semantics). Internal to the converter;
// declared here for its tests.
#pragma once

#include <ogg/os_types.h>

#include <cstddef>
#include <cstdint>

namespace Kestrune::Installer {

struct OggMemoryStream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;  // never beyond size
};

// Copies up to `count` whole elements from the position on and advances past them; returns the count.
std::size_t OggMemoryRead(void* buffer, std::size_t elementSize, std::size_t count, void* stream);
// Moves to offset from the start (origin SEEK_SET), the position (SEEK_CUR) or the end (SEEK_END); any
// other origin stays. A target before the start or beyond the end is -1, the position unchanged;
// otherwise 0.
int OggMemorySeek(void* stream, ogg_int64_t offset, int origin);
int OggMemoryClose(void* stream);
long OggMemoryTell(void* stream);

}  // namespace Kestrune::Installer
