// The patch package: reads patches in their two formats, checks a source against a patch and applies
// the patch's transform to the source to produce the target.
//
// A legacy patch is a 24-byte header followed by its transform data. A new-style patch is a chain of
// tagged chunks: "PTCH" (sizes), "MD5_" (source and target digests) and "XFRM" (the transform), in this
// order. Transforms are named by four-character tags; "BSDP" and "BSD0" (run-length packed) carry
// BSDIFF40 data, applied by PTC_Apply_BSDIff.h.
//
// Every size a patch states is checked against the bytes that are really there: a malformed patch fails
// (null or false, with an error record) and never makes a read or write outside a buffer.
//
// Thread safety: a patch object is used by one thread at a time; the free functions are reentrant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Source/System/Hash/MD5.h"

namespace Kestrune::Patch {

// A four-character tag as the patch stores it: the first character in the low byte.
constexpr std::uint32_t MakeTag(const char (&text)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(text[0])} | std::uint32_t{static_cast<std::uint8_t>(text[1])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(text[2])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(text[3])} << 24;
}

enum TransformTag : std::uint32_t {
  TransformNone = 0,
  TransformCopy = MakeTag("COPY"),
  TransformBsdiff = MakeTag("BSDP"),        // BSDIFF40 data
  TransformPackedBsdiff = MakeTag("BSD0"),  // BSDIFF40 data under the run-length code
  TransformCopyOgg = MakeTag("CPOG"),       // the installer's own; applied here as a copy of the data
  TransformCopyUnpacked = MakeTag("COUP"),  // the installer's own; never applied here
};

enum ChunkTag : std::uint32_t {
  ChunkPatch = MakeTag("PTCH"),
  ChunkMD5 = MakeTag("MD5_"),
  ChunkTransform = MakeTag("XFRM"),
};

// Chunk sizes of the new-style format. The "PTCH" chunk is always 16 bytes: its second word is not a
// chunk size (this package writes the whole patch's length there and never reads it).
constexpr std::uint32_t ChunkHeaderSize = 8;
constexpr std::uint32_t PatchChunkSize = 16;
constexpr std::uint32_t MD5ChunkSize = 40;
constexpr std::uint32_t TransformChunkHeaderSize = 12;
// The legacy header.
constexpr std::uint32_t LegacyHeaderSize = 24;
constexpr std::uint8_t LegacyVersion = 4;

// The legacy header's type byte to a transform tag: 1 COPY, 2 BSDP, 4 BSD0, 16 CPOG, 32 COUP, anything
// else TransformNone.
std::uint32_t TransformTagFromType(std::uint8_t type);

// Source of patch bytes that are not in memory yet.
class IStream {
 public:
  virtual ~IStream() = default;
  // The patch's whole length.
  virtual std::uint32_t GetSize() = 0;
  // Reads exactly `count` bytes at `offset`; false when it cannot.
  virtual bool Read(std::uint32_t offset, void* destination, std::uint32_t count) = 0;
};

// The stream that has nothing: size 0, every read fails. One shared instance serves every patch whose
// bytes are all in memory.
class NullStream final : public IStream {
 public:
  static NullStream* Shared();
  std::uint32_t GetSize() override { return 0; }
  bool Read(std::uint32_t, void*, std::uint32_t) override { return false; }
};

// The bytes of one patch, owned by its patch object. `data` has room for `total` bytes of which the first
// `present` are filled; the rest are pulled from `stream` when first needed.
struct PatchBuffer {
  std::uint32_t present = 0;
  std::uint8_t* data = nullptr;
  std::uint32_t total = 0;
  bool ownsData = false;                   // data came from new[] and is freed with the record
  IStream* stream = NullStream::Shared();  // not owned: the creator keeps it alive while the patch lives

  PatchBuffer() = default;
  PatchBuffer(const PatchBuffer&) = delete;
  PatchBuffer& operator=(const PatchBuffer&) = delete;
  ~PatchBuffer();

  // A buffer for the whole patch behind `stream`, nothing present yet. Null, with an error record, when
  // the memory cannot be had.
  static std::unique_ptr<PatchBuffer> FromStream(IStream* stream);

  // Makes bytes [0, end) present, reading the missing part from the stream. False, with an error record,
  // when `end` lies beyond the patch or the stream fails (nothing is marked present then).
  bool Pull(std::uint32_t end);
};

// A parsed patch. Made by CreatePatch or CreateFromBuffer; destroying it frees its PatchBuffer.
class Patch {
 public:
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;
  virtual ~Patch();

  virtual std::uint32_t GetSourceSize() const = 0;
  virtual std::uint32_t GetTargetSize() const = 0;
  // The transform's tag (TransformTag); first character in the low byte.
  virtual std::uint32_t GetTransformType() const = 0;
  // "legacy" or "v2patch".
  virtual const char* GetTypeName() const = 0;
  // The transform's data (pulled first) and its length; null with length 0 when it cannot be pulled.
  virtual const std::uint8_t* GetTransformData(std::uint32_t* length) = 0;
  // Offset of the transform data in the patch.
  virtual std::uint32_t GetHeaderSize() const = 0;
  // Applies the transform to `source` (`sourceSize` bytes; null only when empty) into the `targetSize`
  // bytes of `target`. False, with an error record, on any mismatch or malformed data; `target` may then
  // hold partial output. A legacy patch checks the source's size and CRC-32 itself; a new-style patch
  // does not check digests: callers use VerifySource and compare the result with the "MD5_" chunk.
  virtual bool Apply(const std::uint8_t* source, std::uint32_t sourceSize, std::uint8_t* target,
                     std::uint32_t targetSize) = 0;
  // Checks a source against the patch: legacy by CRC-32, new style by the source MD5. On a mismatch
  // `text` gets "(CRC mismatch: expected 0x%08x, actual 0x%08x.)" or
  // "(MD5 mismatch: expected 0x%s, actual 0x%s.)" (32 upper-case hex digits each).
  virtual bool VerifySource(const std::uint8_t* data, std::uint32_t size, std::string* text) = 0;

 protected:
  explicit Patch(std::unique_ptr<PatchBuffer> buffer);
  std::unique_ptr<PatchBuffer> buffer_;
};

// Reads a patch: the new-style reader first; when that finds no "PTCH" chunk, the legacy reader. Null on
// failure, with the reason in `errorText` ("Unknown patch type!" when neither reader says more) and
// pushed as an error record; the buffer is freed then.
std::unique_ptr<Patch> CreatePatch(std::unique_ptr<PatchBuffer> buffer, std::string* errorText);

// CreatePatch over the caller's `size` bytes, which must stay alive and unchanged while the patch lives.
// The reason of a failure is left only on the error chain.
std::unique_ptr<Patch> CreateFromBuffer(const void* data, std::uint32_t size);

// "(MD5 mismatch: expected 0x%s, actual 0x%s.)" with both digests as 32 upper-case hex digits.
std::string MD5MismatchText(const std::uint8_t expected[Hash::MD5DigestSize],
                            const std::uint8_t actual[Hash::MD5DigestSize]);

// The 8 bytes that start every chunk.
struct ChunkHeader {
  std::uint32_t tag;
  std::uint32_t size;  // includes the header; not a size for "PTCH"
};

// The chunk walk over a patch held in memory: from `*position`, steps chunk by chunk ("PTCH" by 16
// bytes, any other chunk by its size) until a chunk tagged `tag` starts. On success `*position` is that
// chunk's offset and `header` its first 8 bytes. False (position unchanged) when a header would lie
// beyond the patch or a chunk size is below 8 (0 included). Only the header is known to be in the patch.
bool FindPatchChunk(ChunkHeader* header, std::uint32_t* position, const std::uint8_t* patch, std::uint32_t patchSize,
                    std::uint32_t tag);

// The "MD5_" chunk of a new-style patch.
struct MD5Chunk {
  ChunkHeader header;
  std::uint8_t source[Hash::MD5DigestSize];
  std::uint8_t target[Hash::MD5DigestSize];
};

// The chunk walk from offset 0 over a patch that is read through a stream (a delta's stored patch data),
// then the digests behind the found "MD5_" header. False when there is no whole "MD5_" chunk.
bool FindPatchMD5Chunk(IStream* stream, MD5Chunk* chunk);

// What the "PTCH" and "MD5_" chunks of a new-style patch say.
struct NewStyleHeader {
  std::uint32_t sourceSize;
  std::uint32_t targetSize;
  std::uint8_t sourceMD5[Hash::MD5DigestSize];
  std::uint8_t targetMD5[Hash::MD5DigestSize];
};

// Reads the "PTCH" and then the "MD5_" chunk from the leading `size` bytes of a new-style patch (both must
// lie whole in them). False, with `errorText` set when given, otherwise.
bool ReadNewStyleHeader(const std::uint8_t* patch, std::uint32_t size, NewStyleHeader* header,
                        std::string* errorText = nullptr);

// The size of the file a patch makes, from its leading `size` bytes: the new-style "PTCH" and "MD5_"
// chunks or the legacy header must lie whole in them, the transform data need not. False when the bytes
// start no patch either reader takes.
constexpr std::uint32_t PatchTargetSizeLeadingBytes = 256;  // enough for the headers of any patch written here
bool ReadPatchTargetSize(const std::uint8_t* leading, std::uint32_t size, std::uint32_t* targetSize);

}  // namespace Kestrune::Patch
