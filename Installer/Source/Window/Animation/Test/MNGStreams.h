// PNG and MNG streams made chunk by chunk for tests: each chunk a length, a type, the data and the CRC
// of type and data, so a test states the few chunks that matter and gets a stream libmng reads.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace Kestrune::Installer::Testing {

using Bytes = std::vector<std::uint8_t>;

inline void AppendWord(Bytes& bytes, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
}

inline Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes bytes;
  for (std::uint32_t word : words) AppendWord(bytes, word);
  return bytes;
}

inline Bytes Chunk(const char (&type)[5], const Bytes& data = {}) {
  Bytes bytes;
  AppendWord(bytes, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  bytes.insert(bytes.end(), typed.begin(), typed.end());
  AppendWord(bytes, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
  return bytes;
}

inline Bytes Stream(std::initializer_list<Bytes> chunks) {
  Bytes bytes = {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& chunk : chunks) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  return bytes;
}

// The animation's header: its size, 1000 ticks a second, no counts given.
inline Bytes AnimationHeader(std::uint32_t width, std::uint32_t height) {
  return Chunk("MHDR", Words({width, height, 1000, 0, 0, 0, 0}));
}

inline Bytes ImageHeader(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour) {
  Bytes data = Words({width, height});
  data.insert(data.end(), {depth, colour, 0, 0, 0});
  return Chunk("IHDR", data);
}

// A red RGBA image of the size, as one IHDR, IDAT, IEND run.
inline Bytes RedImage(std::uint32_t width, std::uint32_t height) {
  Bytes rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);  // no filter
    for (std::uint32_t x = 0; x < width; ++x) rows.insert(rows.end(), {0xFF, 0, 0, 0xFF});
  }
  Bytes packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()));
  packed.resize(packedSize);
  Bytes image = ImageHeader(width, height, 8, 6);
  const Bytes data = Chunk("IDAT", packed);
  const Bytes end = Chunk("IEND");
  image.insert(image.end(), data.begin(), data.end());
  image.insert(image.end(), end.begin(), end.end());
  return image;
}

// A LOOP chunk of nest level 0 with the iteration count.
inline Bytes Loop(std::uint32_t iterations) {
  Bytes data = {0};
  AppendWord(data, iterations);
  return Chunk("LOOP", data);
}

// A FRAM chunk that gives every later frame the delay (in ticks).
inline Bytes Frame(std::uint32_t delay) {
  Bytes data = {1, 0, 2, 0, 0, 0};
  AppendWord(data, delay);
  return Chunk("FRAM", data);
}

// A DEFI chunk that defines the object and does not show it.
inline Bytes Hidden(std::uint16_t object) {
  return Chunk("DEFI", {static_cast<std::uint8_t>(object >> 8), static_cast<std::uint8_t>(object), 1, 0});
}

// At the end go back to the chunks after the TERM for ever (action 3 repeats them, action 2 shows their
// first frame), with no delay between the runs.
inline Bytes RepeatForEver(std::uint8_t action = 3) {
  Bytes data = {action, 0};
  AppendWord(data, 0);
  AppendWord(data, 0x7FFFFFFF);
  return Chunk("TERM", data);
}

}  // namespace Kestrune::Installer::Testing
