/*
 * Parses a patch held in a PatchBuffer and produces a Patch object that can check a source and
 * build the target from it. CreatePatch offers one buffer first to the new-style reader and then
 * to the legacy reader; the one that succeeds moves the buffer into a V2Patch or a LegacyPatch.
 * Chunk parsing is written once as templates over small reader functors, so the same walk serves
 * pulled buffers, plain memory and streams. A PatchBuffer fills strictly from front to back:
 * parsing pulls just the headers, and the transform data follows when Apply or GetTransformData
 * asks for it.
 */
#include "Source/Packages/util/Patch/Patch.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "Source/Packages/util/Patch/internal/PTC_Apply_BSDIff.h"
#include "Source/Packages/util/Patch/internal/PatchErrors.h"
#include "Source/System/Hash/ByteOrder.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Patch {
namespace {

using Detail::PatchErrorFileInvalid;
using Detail::PatchErrorNotEnoughMemory;
using Detail::PatchFailure;
using Hash::Detail::LoadLittle32;

constexpr char LegacyTypeName[] = "legacy";
// A legacy BSDIFF40 patch is at least this long; the transforms check their own data besides.
constexpr std::uint32_t SmallestLegacyBsdiffPatch = 32;
constexpr char NewStyleTypeName[] = "v2patch";

// A null pointer counts as an empty source whatever `size` says: the result is 0, which is also
// the CRC-32 of zero bytes.
std::uint32_t SourceCRC(const std::uint8_t* data, std::uint32_t size) {
  return data == nullptr ? 0 : static_cast<std::uint32_t>(crc32_z(0, data, size));
}

// Writes the high nibble first, so byte 0x3A becomes "3A" and a 16-byte digest gives 32
// characters.
std::string HexDigest(const std::uint8_t digest[Hash::MD5DigestSize]) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < Hash::MD5DigestSize; ++i) {
    text += Digits[digest[i] >> 4];
    text += Digits[digest[i] & 0x0F];
  }
  return text;
}

std::string CRCMismatchText(std::uint32_t expected, std::uint32_t actual) {
  // The finished text is 55 characters plus the terminator, since a 32-bit value under %08x takes
  // exactly 8 digits. Longer wording needs a larger array or snprintf cuts it off.
  char text[64];
  std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", expected, actual);
  return text;
}

// The chunk walk over any reader of patch bytes: read(offset, destination, count) -> bool, which the
// walk calls only for ranges inside the patch's `total` bytes.
template <typename ReadBytes>
bool WalkToChunk(ReadBytes& read, std::uint32_t total, std::uint32_t tag, std::uint32_t* position, ChunkHeader* found) {
  // The offset is 64 bits wide so that a huge chunk size cannot wrap it. At offset 16, a size of
  // 0xFFFFFFFF gives 4294967311, which ends the loop; in 32 bits it would come out as 15 and the
  // walk would go backwards.
  std::uint64_t at = *position;
  while (at + ChunkHeaderSize <= total) {
    std::uint8_t bytes[ChunkHeaderSize];
    if (!read(static_cast<std::uint32_t>(at), bytes, ChunkHeaderSize)) return false;
    const ChunkHeader header{LoadLittle32(bytes), LoadLittle32(bytes + 4)};
    // The chunk at the starting position is tested too, so searching again for the same tag from a
    // found position returns the same chunk. A match is reported before its size is looked at:
    // callers must check `found->size` and the chunk's end themselves.
    if (header.tag == tag) {
      *position = static_cast<std::uint32_t>(at);
      *found = header;
      return true;
    }
    // With "PTCH" at 0 and a 40-byte "MD5_" chunk behind it, the walk visits offsets 0, 16 and 56.
    if (header.tag == ChunkPatch) {
      at += PatchChunkSize;
    } else {
      // A chunk holds at least its own header; anything smaller would walk in place or backwards.
      if (header.size < ChunkHeaderSize) return false;
      at += header.size;
    }
  }
  return false;
}

// Where the leading chunks of a new-style patch lie, and what they say.
struct HeaderChunks {
  // The search for the transform chunk resumes here, so an "XFRM" chunk placed before "MD5_" is
  // not found.
  std::uint32_t md5Position;
  NewStyleHeader header;
};

// NotNewStyle leaves the error text empty, which tells CreatePatch that the legacy reader may
// still try; Failed comes with a text and ends the attempt there.
enum class HeaderRead { NotNewStyle, Failed, Read };

// Steps 1 and 2 of the new-style reader: "PTCH", then "MD5_" after it. A failure other than a missing
// "PTCH" chunk sets `text`.
template <typename ReadBytes>
HeaderRead ReadHeaderChunks(ReadBytes& read, std::uint32_t total, HeaderChunks* chunks, std::string* text) {
  std::uint32_t position = 0;
  ChunkHeader found;
  if (!WalkToChunk(read, total, ChunkPatch, &position, &found)) return HeaderRead::NotNewStyle;
  // Sized for the larger of the two chunks; the 16 bytes of "PTCH" are read into it first and then
  // overwritten by "MD5_".
  std::uint8_t bytes[MD5ChunkSize];
  // The walk only proved that 8 header bytes are in the patch, so the remaining 8 need their own
  // bounds check before the read.
  if (std::uint64_t{position} + PatchChunkSize > total || !read(position, bytes, PatchChunkSize)) {
    *text = "New style patch - PTCH chunk runs past the end of the patch";
    return HeaderRead::Failed;
  }
  // Bytes 0 to 7 hold the tag and a word that is skipped here; the source size is at 8 and the
  // target size at 12.
  chunks->header.sourceSize = LoadLittle32(bytes + 8);
  chunks->header.targetSize = LoadLittle32(bytes + 12);

  // `position` still points at "PTCH", so the walk's first step passes over its 16 bytes.
  if (!WalkToChunk(read, total, ChunkMD5, &position, &found)) {
    *text = "New style patch - couldn't find MD5 chunk";
    return HeaderRead::Failed;
  }
  // A larger chunk is accepted: just its first 40 bytes are used, and the later walk steps over it
  // by its stated size.
  if (found.size < MD5ChunkSize) {
    *text = "New style patch - MD5 chunk shorter than 40 bytes";
    return HeaderRead::Failed;
  }
  if (std::uint64_t{position} + MD5ChunkSize > total || !read(position, bytes, MD5ChunkSize)) {
    *text = "New style patch - MD5 chunk runs past the end of the patch";
    return HeaderRead::Failed;
  }
  std::memcpy(chunks->header.sourceMD5, bytes + ChunkHeaderSize, Hash::MD5DigestSize);
  std::memcpy(chunks->header.targetMD5, bytes + ChunkHeaderSize + Hash::MD5DigestSize, Hash::MD5DigestSize);
  chunks->md5Position = position;
  return HeaderRead::Read;
}

// Reads patch bytes through a PatchBuffer, pulling them first.
struct BufferReader {
  PatchBuffer* buffer;
  bool operator()(std::uint32_t offset, std::uint8_t* destination, std::uint32_t count) const {
    // `offset + count` cannot wrap, because callers ask only for ranges inside `total`. Pulling
    // also fetches the bytes in between, as the buffer holds one unbroken prefix of the patch.
    if (!buffer->Pull(offset + count)) return false;
    std::memcpy(destination, buffer->data + offset, count);
    return true;
  }
};

// Reads patch bytes that are all in memory.
struct MemoryReader {
  const std::uint8_t* patch;
  std::uint32_t size;
  bool operator()(std::uint32_t offset, std::uint8_t* destination, std::uint32_t count) const {
    // Added in 64 bits, so an offset near the 32-bit limit cannot wrap round to a small sum and
    // pass.
    if (std::uint64_t{offset} + count > size) return false;
    std::memcpy(destination, patch + offset, count);
    return true;
  }
};

// Hands each request straight to the stream and keeps nothing, so a chunk walk costs one small
// read per chunk visited and needs no buffer for the whole patch.
struct StreamReader {
  IStream* stream;
  bool operator()(std::uint32_t offset, std::uint8_t* destination, std::uint32_t count) const {
    return stream->Read(offset, destination, count);
  }
};

// A patch with the fixed 24-byte header, whose values ReadLegacy has already taken out. That
// reader also guarantees that the buffer's `total` is at least 24, which the subtraction in
// GetTransformData depends on.
class LegacyPatch final : public Patch {
 public:
  LegacyPatch(std::unique_ptr<PatchBuffer> buffer, std::uint32_t tag, std::uint32_t sourceCRC, std::uint32_t sourceSize,
              std::uint32_t targetSize)
      : Patch(std::move(buffer)), tag_(tag), sourceCRC_(sourceCRC), sourceSize_(sourceSize), targetSize_(targetSize) {}

  std::uint32_t GetSourceSize() const override { return sourceSize_; }
  std::uint32_t GetTargetSize() const override { return targetSize_; }
  std::uint32_t GetTransformType() const override { return tag_; }
  const char* GetTypeName() const override { return LegacyTypeName; }
  std::uint32_t GetHeaderSize() const override { return LegacyHeaderSize; }

  const std::uint8_t* GetTransformData(std::uint32_t* length) override {
    *length = 0;
    // The data has no length of its own: it is everything behind the header, so the whole patch
    // must be present. A patch of 100 bytes gives 76 bytes of data.
    if (!buffer_->Pull(buffer_->total)) return nullptr;
    *length = buffer_->total - LegacyHeaderSize;
    return buffer_->data + LegacyHeaderSize;
  }

  bool Apply(const std::uint8_t* source, std::uint32_t sourceSize, std::uint8_t* target,
             std::uint32_t targetSize) override {
    // The target may be larger than needed but the source must fit exactly. For a patch from 100
    // to 90 bytes, a 128-byte target passes, while an 80-byte target or a 101-byte source is
    // refused.
    if (targetSize < targetSize_ || sourceSize != sourceSize_)
      return PatchFailure(PatchErrorFileInvalid,
                          "Kestrune::Patch::LegacyPatch::Apply - source %u and target %u bytes, patch wants %u and %u",
                          sourceSize, targetSize, sourceSize_, targetSize_);
    if ((source == nullptr && sourceSize != 0) || (target == nullptr && targetSize != 0))
      return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::LegacyPatch::Apply - missing source or target");
    // The CRC runs before the transform data is pulled, so a wrong source fails without writing to
    // the target or reading the rest of the patch.
    const std::uint32_t crc = SourceCRC(source, sourceSize);
    if (crc != sourceCRC_)
      return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::LegacyPatch::Apply - %s",
                          CRCMismatchText(sourceCRC_, crc).c_str());

    std::uint32_t length;
    const std::uint8_t* data = GetTransformData(&length);
    if (data == nullptr) return false;
    switch (tag_) {
      case TransformBsdiff:
      case TransformPackedBsdiff:
        if (buffer_->total < SmallestLegacyBsdiffPatch)
          return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::LegacyPatch::Apply - patch of %u bytes",
                              buffer_->total);
        return tag_ == TransformBsdiff
                   ? ApplyBsdiff40(data, length, source, sourceSize, target, targetSize)
                   : ApplyPackedBsdiff40(data, length, LegacyHeaderSize, source, sourceSize, target, targetSize);
      case TransformCopy:
      case TransformCopyOgg:
        // The data is the whole target: shorter data would leave target bytes the patch never gave.
        if (length != targetSize_)
          return PatchFailure(PatchErrorFileInvalid,
                              "Kestrune::Patch::LegacyPatch::Apply - %u bytes of copy data for a target of %u", length,
                              targetSize_);
        // An empty copy may come with a null target, which memcpy does not allow even for zero
        // bytes. In a target larger than `targetSize_`, the bytes behind the copy stay as they
        // were.
        if (length != 0) std::memcpy(target, data, length);
        return true;
      default:  // "COUP": the installer applies it itself
        return false;
    }
  }

  // Compares the CRC alone; the source's size is checked in Apply. `text` is left untouched on a
  // match.
  bool VerifySource(const std::uint8_t* data, std::uint32_t size, std::string* text) override {
    const std::uint32_t crc = SourceCRC(data, size);
    if (crc == sourceCRC_) return true;
    *text = CRCMismatchText(sourceCRC_, crc);
    return false;
  }

 private:
  std::uint32_t tag_;
  std::uint32_t sourceCRC_;
  std::uint32_t sourceSize_;
  std::uint32_t targetSize_;
};

// A patch made of chunks. ReadNewStyle guarantees that the transform chunk is at least 12 bytes
// long and ends inside the patch, so neither the subtraction in GetTransformData nor the sum in
// PullTransformChunk can wrap.
class V2Patch final : public Patch {
 public:
  V2Patch(std::unique_ptr<PatchBuffer> buffer, const NewStyleHeader& header, std::uint32_t transformPosition,
          std::uint32_t transformChunkSize, std::uint32_t tag)
      : Patch(std::move(buffer)),
        header_(header),
        transformPosition_(transformPosition),
        transformChunkSize_(transformChunkSize),
        tag_(tag) {}

  std::uint32_t GetSourceSize() const override { return header_.sourceSize; }
  std::uint32_t GetTargetSize() const override { return header_.targetSize; }
  std::uint32_t GetTransformType() const override { return tag_; }
  const char* GetTypeName() const override { return NewStyleTypeName; }
  // The data starts behind the chunk's 12-byte header: a transform chunk at offset 56 has its data
  // at 68.
  std::uint32_t GetHeaderSize() const override { return transformPosition_ + TransformChunkHeaderSize; }

  const std::uint8_t* GetTransformData(std::uint32_t* length) override {
    *length = 0;
    if (!PullTransformChunk()) return nullptr;
    *length = transformChunkSize_ - TransformChunkHeaderSize;
    return buffer_->data + GetHeaderSize();
  }

  bool Apply(const std::uint8_t* source, std::uint32_t sourceSize, std::uint8_t* target,
             std::uint32_t targetSize) override {
    if (!PullTransformChunk()) return false;
    // Passes the start of the chunk, header included, and not the data pointer GetTransformData
    // returns. No chunk length goes along, so the whole chunk must have been pulled before. Sizes
    // come before the pointers here, and target before source, unlike in Apply's own parameters.
    return ApplyTransform(buffer_->data + transformPosition_, sourceSize, targetSize, target, source);
  }

  bool VerifySource(const std::uint8_t* data, std::uint32_t size, std::string* text) override {
    std::uint8_t digest[Hash::MD5DigestSize];
    // With null data the length is forced to 0, so a missing source is hashed as an empty one and
    // is never read.
    Hash::MD5Digest(data == nullptr ? 0 : size, data, digest);
    if (Hash::MD5Equal(digest, header_.sourceMD5)) return true;
    *text = MD5MismatchText(header_.sourceMD5, digest);
    return false;
  }

 private:
  // The reader checked that the chunk lies inside the patch.
  bool PullTransformChunk() { return buffer_->Pull(transformPosition_ + transformChunkSize_); }

  NewStyleHeader header_;
  std::uint32_t transformPosition_;
  std::uint32_t transformChunkSize_;
  std::uint32_t tag_;
};

// The new-style reader. Null without a text when the patch has no "PTCH" chunk.
std::unique_ptr<Patch> ReadNewStyle(std::unique_ptr<PatchBuffer>& buffer, std::string* text) {
  BufferReader read{buffer.get()};
  const std::uint32_t total = buffer->total;
  HeaderChunks chunks;
  // Returning null leaves `buffer` with the caller, which is why it is taken by reference: the
  // legacy reader can go on with the bytes already pulled.
  if (ReadHeaderChunks(read, total, &chunks, text) != HeaderRead::Read) return nullptr;

  std::uint32_t position = chunks.md5Position;
  ChunkHeader found;
  if (!WalkToChunk(read, total, ChunkTransform, &position, &found)) {
    *text = "New style patch - couldn't find transform chunk";
    return nullptr;
  }
  if (found.size < TransformChunkHeaderSize) {
    *text = "New style patch - transform chunk shorter than 12 bytes";
    return nullptr;
  }
  std::uint8_t bytes[TransformChunkHeaderSize];
  // The end is checked for the whole chunk, but only its 12 header bytes are read, so a stream is
  // not asked for the transform data until it is needed. The word at offset 8 of the chunk is the
  // transform's tag.
  if (std::uint64_t{position} + found.size > total || !read(position, bytes, TransformChunkHeaderSize)) {
    *text = "New style patch - transform chunk runs past the end of the patch";
    return nullptr;
  }
  return std::make_unique<V2Patch>(std::move(buffer), chunks.header, position, found.size, LoadLittle32(bytes + 8));
}

// The transform tag of a legacy header's LegacyHeaderSize bytes; TransformNone, with `text` set, when
// the header is not one.
std::uint32_t CheckLegacyHeader(const std::uint8_t* header, std::string* text) {
  const std::uint32_t tag = TransformTagFromType(header[3]);
  // Bytes 0 and 1 form a little-endian 16-bit size, so a valid header starts with 0x18 0x00. Byte
  // 2 is the version and byte 3 the transform type; the first check to fail supplies the text.
  if ((header[0] | header[1] << 8) != LegacyHeaderSize) {
    *text = "Old style patch - header size mismatch";
  } else if (header[2] != LegacyVersion) {
    *text = "Old style patch - version mismatch";
  } else if (tag == TransformNone) {
    *text = "Old style patch - Invalid flag for transform type";
  } else {
    return tag;
  }
  return TransformNone;
}

// Where a legacy header keeps its sizes.
constexpr std::uint32_t LegacySourceSizeOffset = 8;
constexpr std::uint32_t LegacyTargetSizeOffset = 12;

std::unique_ptr<Patch> ReadLegacy(std::unique_ptr<PatchBuffer>& buffer, std::string* text) {
  if (buffer->total < LegacyHeaderSize || !buffer->Pull(LegacyHeaderSize)) {
    *text = "Failed to read old-style header - too short?";
    return nullptr;
  }
  // Points into the buffer's byte array, which stays where it is when ownership of the PatchBuffer
  // moves into the LegacyPatch below.
  const std::uint8_t* header = buffer->data;
  const std::uint32_t tag = CheckLegacyHeader(header, text);
  if (tag == TransformNone) return nullptr;
  return std::make_unique<LegacyPatch>(std::move(buffer), tag, LoadLittle32(header + 4),
                                       LoadLittle32(header + LegacySourceSizeOffset),
                                       LoadLittle32(header + LegacyTargetSizeOffset));
}

// Null data is accepted only for an empty patch, which then fails in the readers with a proper
// text. `present` must not exceed `total`, or Pull would accept ranges beyond the patch.
bool UsableBuffer(const PatchBuffer* buffer) {
  return buffer != nullptr && buffer->stream != nullptr && buffer->present <= buffer->total &&
         (buffer->data != nullptr || buffer->total == 0);
}

}  // namespace

std::uint32_t TransformTagFromType(std::uint8_t type) {
  switch (type) {
    case 1: return TransformCopy;
    case 2: return TransformBsdiff;
    case 4: return TransformPackedBsdiff;
    case 16: return TransformCopyOgg;
    case 32: return TransformCopyUnpacked;
    default: return TransformNone;
  }
}

NullStream* NullStream::Shared() {
  // Built on the first call, so a PatchBuffer created during another file's static initialization
  // still gets a usable stream.
  static NoDestructor<NullStream> shared;
  return shared.get();
}

PatchBuffer::~PatchBuffer() {
  if (ownsData) delete[] data;
}

std::unique_ptr<PatchBuffer> PatchBuffer::FromStream(IStream* stream) {
  auto buffer = std::make_unique<PatchBuffer>();
  buffer->total = stream->GetSize();
  // The nothrow form turns a failed allocation into a null pointer, so a huge size reported by the
  // stream ends in an error record and not in an exception.
  buffer->data = new (std::nothrow) std::uint8_t[buffer->total == 0 ? 1 : buffer->total];
  if (buffer->data == nullptr) {
    PatchFailure(PatchErrorNotEnoughMemory, "Kestrune::Patch::PatchBuffer::FromStream - no memory for %u bytes",
                 buffer->total);
    return nullptr;
  }
  buffer->ownsData = true;
  buffer->stream = stream;
  return buffer;
}

// With 16 bytes present, Pull(24) reads 8 bytes at offset 16. `present` moves only after a
// successful read, so a failed pull can be repeated. When all bytes are present, the stream is
// never touched: a request either returns at once or lies beyond `total`.
bool PatchBuffer::Pull(std::uint32_t end) {
  if (end <= present) return true;
  if (end > total)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::PatchBuffer::Pull - byte %u of a %u-byte patch", end,
                        total);
  if (!stream->Read(present, data + present, end - present))
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::PatchBuffer::Pull - reading %u bytes at %u failed",
                        end - present, present);
  present = end;
  return true;
}

Patch::Patch(std::unique_ptr<PatchBuffer> buffer) : buffer_(std::move(buffer)) {}

Patch::~Patch() = default;

std::unique_ptr<Patch> CreatePatch(std::unique_ptr<PatchBuffer> buffer, std::string* errorText) {
  std::string text;
  std::unique_ptr<Patch> patch;
  if (!UsableBuffer(buffer.get())) {
    text = "Patch buffer is not usable";
  } else {
    patch = ReadNewStyle(buffer, &text);
    // An empty text means that no "PTCH" chunk was found. Once the new-style reader has given a
    // reason, the legacy reader is skipped, so its header complaint cannot replace the real cause.
    if (patch == nullptr && text.empty()) patch = ReadLegacy(buffer, &text);
    if (patch == nullptr && text.empty()) text = "Unknown patch type!";
  }
  if (patch == nullptr) {
    PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::CreatePatch - %s", text.c_str());
    if (errorText != nullptr) *errorText = text;
  }
  return patch;
}

std::unique_ptr<Patch> CreateFromBuffer(const void* data, std::uint32_t size) {
  auto buffer = std::make_unique<PatchBuffer>();
  // Never written: every byte is present, so nothing is ever pulled into it.
  buffer->data = static_cast<std::uint8_t*>(const_cast<void*>(data));
  // With `present` equal to `total`, the default NullStream is never read. `ownsData` stays false,
  // so the caller's memory is not freed with the patch.
  buffer->present = size;
  buffer->total = size;
  return CreatePatch(std::move(buffer), nullptr);
}

std::string MD5MismatchText(const std::uint8_t expected[Hash::MD5DigestSize],
                            const std::uint8_t actual[Hash::MD5DigestSize]) {
  return "(MD5 mismatch: expected 0x" + HexDigest(expected) + ", actual 0x" + HexDigest(actual) + ".)";
}

// `header` and `position` are written only on success. To reach a later chunk, pass the found
// position back with another tag.
bool FindPatchChunk(ChunkHeader* header, std::uint32_t* position, const std::uint8_t* patch, std::uint32_t patchSize,
                    std::uint32_t tag) {
  MemoryReader read{patch, patchSize};
  return WalkToChunk(read, patchSize, tag, position, header);
}

bool FindPatchMD5Chunk(IStream* stream, MD5Chunk* chunk) {
  StreamReader read{stream};
  const std::uint32_t total = stream->GetSize();
  std::uint32_t position = 0;
  // The walk fills `chunk->header` as soon as the tag matches, so it may be set even when the
  // function returns false; the two digests are written only on success.
  if (!WalkToChunk(read, total, ChunkMD5, &position, &chunk->header) || chunk->header.size < MD5ChunkSize ||
      std::uint64_t{position} + MD5ChunkSize > total)
    return false;
  std::uint8_t digests[2 * Hash::MD5DigestSize];
  // Both digests are fetched in one read of 32 bytes behind the chunk header: for a chunk at 16
  // these are bytes 24 to 55.
  if (!stream->Read(position + ChunkHeaderSize, digests, sizeof digests)) return false;
  std::memcpy(chunk->source, digests, Hash::MD5DigestSize);
  std::memcpy(chunk->target, digests + Hash::MD5DigestSize, Hash::MD5DigestSize);
  return true;
}

bool ReadNewStyleHeader(const std::uint8_t* patch, std::uint32_t size, NewStyleHeader* header, std::string* errorText) {
  MemoryReader read{patch, size};
  HeaderChunks chunks;
  std::string text;
  // A Failed result already carries its text, and only NotNewStyle needs one added. `header` is
  // written only when both chunks were read whole.
  switch (ReadHeaderChunks(read, size, &chunks, &text)) {
    case HeaderRead::Read: *header = chunks.header; return true;
    case HeaderRead::NotNewStyle: text = "Not a new style patch - no PTCH chunk"; break;
    case HeaderRead::Failed: break;
  }
  if (errorText != nullptr) *errorText = text;
  return false;
}

bool ReadPatchTargetSize(const std::uint8_t* leading, std::uint32_t size, std::uint32_t* targetSize) {
  NewStyleHeader header{};
  // Any failure here leads to the legacy check, even one after "PTCH" was found. Bytes that begin
  // with "PTCH" cannot pass it, as their first two give a header size of 0x5450 and not 24.
  // Reasons are dropped, and `targetSize` is untouched on failure.
  if (ReadNewStyleHeader(leading, size, &header)) {
    *targetSize = header.targetSize;
    return true;
  }
  std::string text;
  // The length is tested first because CheckLegacyHeader reads the header bytes without knowing
  // how many there are.
  if (size < LegacyHeaderSize || CheckLegacyHeader(leading, &text) == TransformNone) return false;
  *targetSize = LoadLittle32(leading + LegacyTargetSizeOffset);
  return true;
}

}  // namespace Kestrune::Patch
