/*
 * Rebuilds a target buffer from a source buffer and patch data, in plain or run-length packed
 * BSDIFF40 form or as a straight copy. ApplyTransform picks the form from a chunk's tag; both
 * BSDIFF40 forms then check the same header, split the data into control, diff and extra blocks,
 * and run one shared control loop over them. The loop is a template over the block type: one kind
 * points into memory, the other expands its bytes as they are asked for. Failures surface as a
 * false return, and by then the target may already be partly written.
 */
#include "Source/Packages/util/Patch/internal/PTC_Apply_BSDIff.h"

#include <algorithm>
#include <cstring>

#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/util/Patch/internal/PatchErrors.h"
#include "Source/System/Hash/ByteOrder.h"

namespace Kestrune::Patch {
namespace {

using Detail::PatchErrorFileInvalid;
using Detail::PatchFailure;
using Hash::Detail::LoadLittle32;

constexpr char BsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

// The packed path and the shared control loop report through here too, so the function name in the
// message does not tell which entry point was running.
bool BsdiffFailure(const char* reason) {
  return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ApplyBsdiff40 - %s", reason);
}

// A header field: sign in the top bit of the 8 bytes, magnitude in the low 32 bits. False when negative.
bool ReadHeaderNumber(const std::uint8_t* field, std::uint32_t* value) {
  const std::uint32_t magnitude = LoadLittle32(field);
  // Bytes 4 to 6 and the low seven bits of byte 7 are ignored, so a magnitude over 32 bits is cut
  // rather than refused. Minus zero passes as 0.
  const bool negative = (field[7] & 0x80) != 0;
  *value = magnitude;
  return !negative || magnitude == 0;
}

// A control number: sign in bit 31, magnitude in the other 31 bits.
std::int64_t ReadControlNumber(const std::uint8_t* field) {
  const std::uint32_t word = LoadLittle32(field);
  // Widened to 64 bits before the sign is applied, so the negation cannot overflow. For example,
  // 0x80000005 gives -5 and 0x80000000 gives 0.
  const std::int64_t magnitude = word & 0x7FFFFFFFu;
  return (word & 0x80000000u) != 0 ? -magnitude : magnitude;
}

struct BsdiffLayout {
  std::uint32_t controlLength = 0;
  std::uint32_t diffLength = 0;
  std::uint32_t extraLength = 0;
};

// Checks the 32-byte header of BSDIFF40 data `length` bytes long and finds its blocks.
bool ReadBsdiffHeader(const std::uint8_t* header, std::uint32_t length, std::uint32_t targetSize,
                      BsdiffLayout* layout) {
  if (std::memcmp(header, BsdiffMagic, sizeof BsdiffMagic) != 0) return BsdiffFailure("no BSDIFF40 magic");
  std::uint32_t headerTargetSize = 0;
  if (!ReadHeaderNumber(header + 8, &layout->controlLength) || !ReadHeaderNumber(header + 16, &layout->diffLength) ||
      !ReadHeaderNumber(header + 24, &headerTargetSize))
    return BsdiffFailure("negative length in the header");
  // The control loop writes up to the caller's targetSize, so a header made for another size is
  // refused before anything is written.
  if (headerTargetSize != targetSize)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ApplyBsdiff40 - target size %u, not %u",
                        headerTargetSize, targetSize);
  // Summed in 64 bits because the lengths come from the data: 32 + 0xFFFFFFF0 + 0x20 would wrap to
  // 48 in 32 bits and pass. Once this holds, the subtraction below cannot go under zero.
  if (std::uint64_t{BsdiffHeaderSize} + layout->controlLength + layout->diffLength > length)
    return BsdiffFailure("control and diff blocks run past the data");
  // The header has no field for the extra block; it is whatever follows the other two. With length
  // 100, control 24 and diff 10 it gets 34 bytes.
  layout->extraLength = length - BsdiffHeaderSize - layout->controlLength - layout->diffLength;
  return true;
}

// A block of BSDIFF40 data held in memory.
class PlainBlock {
 public:
  PlainBlock(const std::uint8_t* bytes, std::uint32_t length) : bytes_(bytes), left_(length) {}
  std::uint32_t Left() const { return left_; }
  // REQUIRES: count <= Left().
  bool Take(std::uint8_t* out, std::uint32_t count) {
    std::memcpy(out, bytes_, count);
    bytes_ += count;
    left_ -= count;
    return true;
  }

 private:
  const std::uint8_t* bytes_;
  std::uint32_t left_;
};

// The run-length expansion of packed bytes, produced front to back without holding it all.
class RunLengthReader {
 public:
  RunLengthReader(const std::uint8_t* packed, std::uint32_t length) : packed_(packed), length_(length) {}

  // The next `count` expanded bytes into `out`, or skipped when `out` is null. False when the packed
  // bytes end first (a literal run is only read as far as it is needed).
  bool Next(std::uint8_t* out, std::uint32_t count) {
    // Runs and requests need not line up: a run cut short by one call carries on in the next
    // through runLeft_ and literal_. On failure, the bytes produced so far stay in `out`.
    while (count > 0) {
      if (runLeft_ == 0) {
        if (in_ == length_) return false;
        const std::uint8_t code = packed_[in_++];
        // The low seven bits hold the run length less one, so a run is 1 to 128 bytes. Code 0x05
        // stands for six zero bytes and takes no further input; 0x83 is followed by four literal
        // bytes.
        runLeft_ = (code & 0x7Fu) + 1;
        literal_ = (code & 0x80u) != 0;
      }
      const std::uint32_t step = std::min(count, runLeft_);
      if (literal_) {
        // in_ never passes length_, so the subtraction cannot wrap. With four packed bytes left in
        // a literal run of ten, a request for four succeeds and one for five fails.
        if (step > length_ - in_) return false;
        if (out != nullptr) std::memcpy(out, packed_ + in_, step);
        in_ += step;
      } else if (out != nullptr) {
        std::memset(out, 0, step);
      }
      if (out != nullptr) out += step;
      runLeft_ -= step;
      count -= step;
    }
    return true;
  }

 private:
  const std::uint8_t* packed_;
  std::uint32_t length_;
  std::uint32_t in_ = 0;
  std::uint32_t runLeft_ = 0;  // bytes of the current run not yet produced
  bool literal_ = false;
};

// A block of run-length packed BSDIFF40 data: a reader placed at the block's start.
class PackedBlock {
 public:
  // The reader is copied, so each block advances on its own even though all of them read the same
  // packed bytes.
  PackedBlock(const RunLengthReader& reader, std::uint32_t length) : reader_(reader), left_(length) {}
  std::uint32_t Left() const { return left_; }
  // REQUIRES: count <= Left().
  bool Take(std::uint8_t* out, std::uint32_t count) {
    // Left() counts expanded bytes as the header declares them; the packed data can still run out
    // earlier, which is what a false return reports.
    left_ -= count;
    return reader_.Next(out, count);
  }

 private:
  RunLengthReader reader_;
  std::uint32_t left_;
};

// target[i] += source[sourcePosition + i] for the i in [0, count) whose source byte exists.
void AddSource(std::uint8_t* target, std::uint32_t count, const std::uint8_t* source, std::uint32_t sourceSize,
               std::int64_t sourcePosition) {
  // Clips the range at both ends of the source. With sourcePosition -3, count 10 and sourceSize 5,
  // first is 3 and end is 8, so target[3..7] gets source[0..4] added and the other bytes keep
  // their plain diff values.
  const std::int64_t first = std::max<std::int64_t>(0, -sourcePosition);
  const std::int64_t end = std::min<std::int64_t>(count, std::int64_t{sourceSize} - sourcePosition);
  if (first >= end) return;
  std::uint8_t* to = target + first;
  const std::uint8_t* from = source + (sourcePosition + first);
  for (std::int64_t i = 0; i < end - first; ++i) to[i] = static_cast<std::uint8_t>(to[i] + from[i]);
}

// The control loop of BSDIFF40 over its three blocks.
template <typename Block>
bool ApplyBlocks(Block& control, Block& diff, Block& extra, const std::uint8_t* source, std::uint32_t sourceSize,
                 std::uint8_t* target, std::uint32_t targetSize) {
  // A null buffer is accepted only with size zero, where nothing is read from or written to it.
  if ((source == nullptr && sourceSize != 0) || (target == nullptr && targetSize != 0))
    return BsdiffFailure("missing source or target buffer");
  std::uint32_t targetPosition = 0;
  // Signed and 64 bits wide because seeks may take it before the source's start or past its end;
  // AddSource does the clipping.
  std::int64_t sourcePosition = 0;
  // An entry with zero add and copy lengths makes no progress in the target, but the loop still
  // ends because each pass uses up control bytes.
  while (targetPosition < targetSize) {
    std::uint8_t entry[BsdiffControlEntrySize];
    if (control.Left() < BsdiffControlEntrySize) return BsdiffFailure("control block too short");
    // Only a packed block can fail here, since PlainBlock::Take returns true for any count. The
    // Left() check before each Take meets its precondition.
    if (!control.Take(entry, BsdiffControlEntrySize)) return BsdiffFailure("run-length data ends early");
    const std::int64_t add = ReadControlNumber(entry);
    const std::int64_t copy = ReadControlNumber(entry + 4);
    const std::int64_t seek = ReadControlNumber(entry + 8);
    if (add < 0 || copy < 0) return BsdiffFailure("negative length in a control entry");

    // targetPosition never exceeds targetSize, so the unsigned difference is the room left. This
    // check must come before the Take, which writes straight into the target.
    if (add > targetSize - targetPosition) return BsdiffFailure("add length runs past the target");
    if (add > diff.Left()) return BsdiffFailure("diff block too short");
    const std::uint32_t addLength = static_cast<std::uint32_t>(add);
    // The diff bytes land in the target first, and AddSource then adds the source to them in
    // place, modulo 256.
    if (!diff.Take(target + targetPosition, addLength)) return BsdiffFailure("run-length data ends early");
    AddSource(target + targetPosition, addLength, source, sourceSize, sourcePosition);
    targetPosition += addLength;

    if (copy > targetSize - targetPosition) return BsdiffFailure("copy length runs past the target");
    if (copy > extra.Left()) return BsdiffFailure("extra block too short");
    const std::uint32_t copyLength = static_cast<std::uint32_t>(copy);
    if (!extra.Take(target + targetPosition, copyLength)) return BsdiffFailure("run-length data ends early");
    targetPosition += copyLength;

    // Extra bytes do not move the source position. An entry of add 4, copy 2, seek -1 moves the
    // target on by 6 and the source by 3.
    sourcePosition += add + seek;
  }
  // Leftover bytes in any block mean failure even though the target is full. With targetSize 0 the
  // loop never runs, so all three blocks must be empty.
  if (control.Left() != 0 || diff.Left() != 0 || extra.Left() != 0) return BsdiffFailure("blocks not used up");
  return true;
}

}  // namespace

bool ApplyBsdiff40(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* source, std::uint32_t sourceSize,
                   std::uint8_t* target, std::uint32_t targetSize) {
  BsdiffLayout layout;
  if (data == nullptr || length < BsdiffHeaderSize) return BsdiffFailure("data shorter than the header");
  if (!ReadBsdiffHeader(data, length, targetSize, &layout)) return false;
  const std::uint8_t* control = data + BsdiffHeaderSize;
  PlainBlock controlBlock(control, layout.controlLength);
  PlainBlock diffBlock(control + layout.controlLength, layout.diffLength);
  PlainBlock extraBlock(control + layout.controlLength + layout.diffLength, layout.extraLength);
  return ApplyBlocks(controlBlock, diffBlock, extraBlock, source, sourceSize, target, targetSize);
}

bool ExpandRunLength(const std::uint8_t* packed, std::uint32_t packedLength, std::uint8_t* output,
                     std::uint32_t outputLength) {
  RunLengthReader reader(packed, packedLength);
  // Only as much input is used as outputLength needs; packed bytes beyond that are ignored and do
  // not cause failure.
  if (!reader.Next(output, outputLength))
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ExpandRunLength - packed data ends before %u bytes",
                        outputLength);
  return true;
}

bool ApplyPackedBsdiff40(const std::uint8_t* data, std::uint32_t length, std::uint32_t sizeBias,
                         const std::uint8_t* source, std::uint32_t sourceSize, std::uint8_t* target,
                         std::uint32_t targetSize) {
  if (data == nullptr || length < 4)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ApplyPackedBsdiff40 - no size word");
  const std::uint32_t sizeWord = LoadLittle32(data);
  // Keeps the subtraction below from wrapping to a huge expanded length.
  if (sizeWord < sizeBias)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ApplyPackedBsdiff40 - size word %u below %u", sizeWord,
                        sizeBias);
  const std::uint32_t expandedLength = sizeWord - sizeBias;
  if (expandedLength < BsdiffHeaderSize) return BsdiffFailure("data shorter than the header");

  // Three readers walk the expansion, one per block, so that it never has to be held whole.
  RunLengthReader controlReader(data + 4, length - 4);
  std::uint8_t header[BsdiffHeaderSize];
  BsdiffLayout layout;
  if (!controlReader.Next(header, BsdiffHeaderSize)) return BsdiffFailure("run-length data ends early");
  if (!ReadBsdiffHeader(header, expandedLength, targetSize, &layout)) return false;
  // Copying a reader keeps its place even in the middle of a run. With control length 24 and diff
  // length 10, the three readers start at expanded offsets 32, 56 and 66.
  RunLengthReader diffReader = controlReader;
  if (!diffReader.Next(nullptr, layout.controlLength)) return BsdiffFailure("run-length data ends early");
  RunLengthReader extraReader = diffReader;
  // The extra block is not walked ahead of time, so packed data that ends inside it is noticed
  // only in the control loop, after target bytes have been written.
  if (!extraReader.Next(nullptr, layout.diffLength)) return BsdiffFailure("run-length data ends early");
  PackedBlock controlBlock(controlReader, layout.controlLength);
  PackedBlock diffBlock(diffReader, layout.diffLength);
  PackedBlock extraBlock(extraReader, layout.extraLength);
  return ApplyBlocks(controlBlock, diffBlock, extraBlock, source, sourceSize, target, targetSize);
}

bool ApplyTransform(const std::uint8_t* chunk, std::uint32_t sourceSize, std::uint32_t targetSize, std::uint8_t* target,
                    const std::uint8_t* source) {
  // The chunk's size word counts its own header too. There is no buffer length here to compare it
  // with, so the caller must make sure that chunkSize bytes are readable at `chunk`.
  const std::uint32_t chunkSize = LoadLittle32(chunk + 4);
  const std::uint32_t tag = LoadLittle32(chunk + 8);
  if (chunkSize < TransformChunkHeaderSize)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ApplyTransform - chunk size %u below %u", chunkSize,
                        TransformChunkHeaderSize);
  const std::uint8_t* data = chunk + TransformChunkHeaderSize;
  const std::uint32_t dataLength = chunkSize - TransformChunkHeaderSize;
  switch (tag) {
    case TransformPackedBsdiff: return ApplyPackedBsdiff40(data, dataLength, 0, source, sourceSize, target, targetSize);
    case TransformBsdiff: return ApplyBsdiff40(data, dataLength, source, sourceSize, target, targetSize);
    case TransformCopy:
      // A copy needs equal sizes; a mismatch leaves the switch and ends in the general error
      // below, which reports both sizes.
      if (sourceSize != targetSize) break;
      if (sourceSize != 0 && (source == nullptr || target == nullptr))
        return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ApplyTransform - missing source or target");
      // memmove allows source and target to overlap.
      if (sourceSize != 0) std::memmove(target, source, sourceSize);
      return true;
    case TransformCopyUnpacked: return false;
    default: break;
  }
  return PatchFailure(PatchErrorFileInvalid, "%s - apply patch error %u %u %u %u", "Kestrune::Patch::ApplyTransform",
                      tag, dataLength, targetSize, sourceSize);
}

}  // namespace Kestrune::Patch
