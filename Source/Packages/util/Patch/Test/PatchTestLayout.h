// Test fixtures: patches laid out byte by byte from the documented formats, independent of the package's
// own writer, so that the readers are checked against the layout and not against themselves.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Source/System/Hash/MD5.h"

namespace Kestrune::Patch::Testing {

using Bytes = std::vector<std::uint8_t>;

inline void Put32(Bytes* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites the u32 at `at`.
inline void Set32(Bytes* bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void PutText(Bytes* bytes, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) bytes->push_back(static_cast<std::uint8_t>(*c));
}

inline void Append(Bytes* bytes, const Bytes& more) { bytes->insert(bytes->end(), more.begin(), more.end()); }

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A 32-bit sign-magnitude number of a control entry.
inline std::uint32_t SignMagnitude(std::int64_t value) {
  return value < 0 ? 0x80000000u | static_cast<std::uint32_t>(-value) : static_cast<std::uint32_t>(value);
}

struct ControlEntry {
  std::int64_t add, copy, seek;
};

// Plain BSDIFF40 data: header with 8-byte fields (value in the low word), 12-byte control entries.
inline Bytes Bsdiff40(std::uint32_t targetSize, std::initializer_list<ControlEntry> control, const Bytes& diff,
                      const Bytes& extra) {
  Bytes data;
  PutText(&data, "BSDIFF40");
  for (const std::uint32_t field :
       {static_cast<std::uint32_t>(12 * control.size()), static_cast<std::uint32_t>(diff.size()), targetSize}) {
    Put32(&data, field);
    Put32(&data, 0);
  }
  for (const ControlEntry& entry : control) {
    Put32(&data, SignMagnitude(entry.add));
    Put32(&data, SignMagnitude(entry.copy));
    Put32(&data, SignMagnitude(entry.seek));
  }
  Append(&data, diff);
  Append(&data, extra);
  return data;
}

// The run-length code in its plainest form: literal runs of up to 128 bytes only.
inline Bytes LiteralRuns(const Bytes& data) {
  Bytes packed;
  for (std::size_t at = 0; at < data.size(); at += 128) {
    const std::size_t run = std::min<std::size_t>(128, data.size() - at);
    packed.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
    packed.insert(packed.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + run));
  }
  return packed;
}

// "BSD0" data: size word (length + bias), then the runs.
inline Bytes PackedBsdiff(const Bytes& bsdiff40, std::uint32_t sizeBias) {
  Bytes data;
  Put32(&data, static_cast<std::uint32_t>(bsdiff40.size()) + sizeBias);
  Append(&data, LiteralRuns(bsdiff40));
  return data;
}

inline std::uint32_t ZlibCRC(const Bytes& data) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// A legacy patch: u16 header size, u8 version, u8 type, CRC-32, sizes, two reserved words, data.
inline Bytes LegacyPatchBytes(std::uint8_t type, std::uint32_t sourceCRC, std::uint32_t sourceSize,
                              std::uint32_t targetSize, const Bytes& data, std::uint16_t headerSize = 24,
                              std::uint8_t version = 4) {
  Bytes patch{static_cast<std::uint8_t>(headerSize), static_cast<std::uint8_t>(headerSize >> 8), version, type};
  Put32(&patch, sourceCRC);
  Put32(&patch, sourceSize);
  Put32(&patch, targetSize);
  Put32(&patch, 0x11111111);
  Put32(&patch, 0x22222222);
  Append(&patch, data);
  return patch;
}

inline Bytes MD5Of(const Bytes& data) {
  Bytes digest(Hash::MD5DigestSize);
  Hash::MD5Digest(data.size(), data.data(), digest.data());
  return digest;
}

inline Bytes PatchChunkBytes(std::uint32_t word, std::uint32_t sourceSize, std::uint32_t targetSize) {
  Bytes chunk;
  PutText(&chunk, "PTCH");
  Put32(&chunk, word);
  Put32(&chunk, sourceSize);
  Put32(&chunk, targetSize);
  return chunk;
}

inline Bytes MD5ChunkBytes(const Bytes& sourceMD5, const Bytes& targetMD5, std::uint32_t size = 40) {
  Bytes chunk;
  PutText(&chunk, "MD5_");
  Put32(&chunk, size);
  Append(&chunk, sourceMD5);
  Append(&chunk, targetMD5);
  return chunk;
}

inline Bytes TransformChunkBytes(const char* tag, const Bytes& data) {
  Bytes chunk;
  PutText(&chunk, "XFRM");
  Put32(&chunk, static_cast<std::uint32_t>(12 + data.size()));
  PutText(&chunk, tag);
  Append(&chunk, data);
  return chunk;
}

// A new-style patch turning `source` into `target` with the given transform.
inline Bytes NewStylePatchBytes(const Bytes& source, const Bytes& target, const char* tag, const Bytes& data) {
  Bytes patch =
      PatchChunkBytes(0, static_cast<std::uint32_t>(source.size()), static_cast<std::uint32_t>(target.size()));
  Append(&patch, MD5ChunkBytes(MD5Of(source), MD5Of(target)));
  Append(&patch, TransformChunkBytes(tag, data));
  return patch;
}

// A small hand-worked BSDIFF40 case: seeks before and past the source, a byte sum that wraps, and an
// empty copy; the target was worked out by hand from the algorithm's definition.
struct WorkedExample {
  Bytes source{10, 20, 30, 40, 50};
  Bytes diff{250, 2, 3, 4, 5, 6, 7};
  Bytes extra{100, 101, 102};
  Bytes target{4, 22, 33, 100, 101, 4, 15, 56, 7, 102};
  Bytes bsdiff40 = Bsdiff40(10, {{3, 2, -4}, {2, 0, 3}, {2, 1, 0}}, diff, extra);
};

}  // namespace Kestrune::Patch::Testing
