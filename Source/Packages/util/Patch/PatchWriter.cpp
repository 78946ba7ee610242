/*
 * Turns the output of the standard bsdiff tool into patch data for this package.
 * ConvertBsdiffToolPatch unpacks the tool's three bzip2 blocks and rewrites its control numbers in
 * 32 bits. The result goes to BuildNewStylePatch as transform data, either as it is or after
 * PackBsdiff40 has run-length coded it and put a size word in front. The functions share no state
 * beyond the error record. Lengths are added up in 64 bits and checked before they are narrowed to
 * the 32-bit words of the output.
 */
#include "Source/Packages/util/Patch/PatchWriter.h"

#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Source/Packages/util/Patch/internal/PTC_Apply_BSDIff.h"
#include "Source/Packages/util/Patch/internal/PatchErrors.h"
#include "Source/System/Hash/ByteOrder.h"

namespace Kestrune::Patch {
namespace {

using Detail::PatchErrorFileInvalid;
using Detail::PatchFailure;
using Hash::Detail::StoreLittle32;

// A run's length is stored minus one in seven bits, so 128 becomes 0x7F. A longer run would spill
// into bit 0x80, which marks literals.
constexpr std::size_t LargestRun = 128;
constexpr std::uint64_t LargestPatch = std::numeric_limits<std::uint32_t>::max();
// The bsdiff tool's header: magic, then three 8-byte numbers (control and diff block lengths as
// compressed, target size).
constexpr std::size_t ToolHeaderSize = 32;
constexpr std::size_t ToolControlEntrySize = 24;
// Our control numbers are 32-bit sign-magnitude, which leaves 31 bits for the magnitude.
constexpr std::uint64_t LargestControlNumber = 0x7FFFFFFF;
constexpr std::size_t DecompressStep = 1 << 20;

void AppendLittle32(std::vector<std::uint8_t>* bytes, std::uint32_t value) {
  std::uint8_t word[4];
  StoreLittle32(word, value);
  bytes->insert(bytes->end(), word, word + 4);
}

// The bsdiff tool's number: 8 bytes little-endian, sign in the top bit.
void ReadToolNumber(const std::uint8_t* bytes, std::uint64_t* magnitude, bool* negative) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one. Bytes 05 00 00 00
  // 00 00 00 80 give 0x8000000000000005, which is magnitude 5 and negative; this is not two's
  // complement.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  *negative = (value >> 63) != 0;
  *magnitude = value & ~(std::uint64_t{1} << 63);
}

// Returns false through PatchFailure, so a check can record its reason and leave in one statement.
bool ConvertFailure(const char* reason) {
  return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ConvertBsdiffToolPatch - %s", reason);
}

// Decompresses one bzip2 stream of at most `largest` bytes.
bool DecompressBlock(const std::uint8_t* packed, std::size_t packedSize, std::uint64_t largest,
                     std::vector<std::uint8_t>* block, const char* name) {
  // Zeroed allocator fields make bzip2 use malloc and free.
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ConvertBsdiffToolPatch - bzip2 start failed");
  // bzip2 takes unsigned int counts; the tool's blocks are far below that.
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(packed));
  stream.avail_in =
      static_cast<unsigned int>(std::min<std::size_t>(packedSize, std::numeric_limits<unsigned int>::max()));
  block->clear();
  int result = BZ_OK;
  std::uint64_t produced = 0;
  while (result == BZ_OK) {
    // Also keeps the subtraction below from wrapping, and makes each step at least one byte. With
    // `largest` 10 the first step is 11 bytes: a block of 10 ends with one byte to spare, a longer
    // one fills all 11 and is refused.
    if (produced > largest) break;
    // One byte past the limit is room enough to see that a block is too large.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(DecompressStep, largest + 1 - produced));
    block->resize(static_cast<std::size_t>(produced) + step);
    // Set again each round, because the resize may have moved the buffer.
    stream.next_out = reinterpret_cast<char*>(block->data() + produced);
    stream.avail_out = static_cast<unsigned int>(step);
    result = BZ2_bzDecompress(&stream);
    produced = (std::uint64_t{stream.total_out_hi32} << 32) | stream.total_out_lo32;
    // No input left while output room remains means that the stream was cut short. Without this
    // the loop would go round forever on BZ_OK. A full output buffer gets another round, since
    // bzip2 may still hold bytes to deliver.
    if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0) result = BZ_UNEXPECTED_EOF;
  }
  BZ2_bzDecompressEnd(&stream);
  block->resize(static_cast<std::size_t>(std::min(produced, largest)));
  // Must come before the stream check: leaving the loop at the limit can leave `result` at BZ_OK,
  // which would be reported as damage.
  if (produced > largest)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ConvertBsdiffToolPatch - %s block too large", name);
  if (result != BZ_STREAM_END)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::ConvertBsdiffToolPatch - %s block damaged (%d)", name,
                        result);
  return true;
}

}  // namespace

// Alternates between zero runs and literal runs, each led by one byte. For 5 0 6 0 0 the first
// zero stays in the literal run because 6 follows it, and the pair at the end becomes a zero run:
// 82 05 00 06 01.
std::vector<std::uint8_t> PackRunLength(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> packed;
  packed.reserve(size / 64 + 16);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t start = at;
    if (data[at] == 0) {
      while (at < size && at - start < LargestRun && data[at] == 0) ++at;
      packed.push_back(static_cast<std::uint8_t>(at - start - 1));
      continue;
    }
    // A single zero stays in the literal run: a zero run of one costs as much and ends the literal run.
    while (at < size && at - start < LargestRun && !(data[at] == 0 && (at + 1 == size || data[at + 1] == 0))) ++at;
    // The run holds at least one byte, since the byte at `start` is not zero, so the outer loop
    // advances. A full run of 128 is written as 0xFF.
    packed.push_back(static_cast<std::uint8_t>(0x80 | (at - start - 1)));
    packed.insert(packed.end(), data + start, data + at);
  }
  return packed;
}

bool PackBsdiff40(const std::vector<std::uint8_t>& bsdiff40, std::uint32_t sizeBias,
                  std::vector<std::uint8_t>* packed) {
  // Added in 64 bits so that the bias cannot wrap the sum. With a bias of 24 the longest data that
  // fits is 4294967271 bytes.
  if (std::uint64_t{bsdiff40.size()} + sizeBias > LargestPatch)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::PackBsdiff40 - %zu bytes do not fit the size word",
                        bsdiff40.size());
  // `packed` must not be the input vector, which is read after this.
  packed->clear();
  AppendLittle32(packed, static_cast<std::uint32_t>(bsdiff40.size() + sizeBias));
  const std::vector<std::uint8_t> runs = PackRunLength(bsdiff40.data(), bsdiff40.size());
  packed->insert(packed->end(), runs.begin(), runs.end());
  return true;
}

bool ConvertBsdiffToolPatch(const std::uint8_t* patch, std::size_t size, std::vector<std::uint8_t>* bsdiff40) {
  if (size < ToolHeaderSize || std::memcmp(patch, "BSDIFF40", 8) != 0) return ConvertFailure("not a bsdiff patch");
  std::uint64_t controlPacked, diffPacked, targetSize;
  bool negativeControl, negativeDiff, negativeTarget;
  ReadToolNumber(patch + 8, &controlPacked, &negativeControl);
  ReadToolNumber(patch + 16, &diffPacked, &negativeDiff);
  ReadToolNumber(patch + 24, &targetSize, &negativeTarget);
  // The sign bit alone decides, so a negative zero is refused too.
  if (negativeControl || negativeDiff || negativeTarget) return ConvertFailure("negative number in the header");
  if (targetSize > LargestPatch) return ConvertFailure("target of 4 GiB or more");
  // Subtracts rather than adds, so huge header values cannot wrap. In a patch of 100 bytes with a
  // control block of 40, the diff block may take up to 28. The second test relies on the first
  // having passed.
  if (controlPacked > size - ToolHeaderSize || diffPacked > size - ToolHeaderSize - controlPacked)
    return ConvertFailure("blocks run past the patch");

  const std::uint8_t* controlStart = patch + ToolHeaderSize;
  const std::uint8_t* diffStart = controlStart + controlPacked;
  const std::uint8_t* extraStart = diffStart + diffPacked;
  // The header has no length for the extra block; it takes whatever is left.
  const std::size_t extraPacked = size - ToolHeaderSize - controlPacked - diffPacked;
  // Every control entry of the tool covers at least one new target byte, bar one.
  std::vector<std::uint8_t> control, diff, extra;
  if (!DecompressBlock(controlStart, controlPacked, ToolControlEntrySize * (targetSize + 1), &control, "control") ||
      !DecompressBlock(diffStart, diffPacked, targetSize, &diff, "diff") ||
      !DecompressBlock(extraStart, extraPacked, targetSize, &extra, "extra"))
    return false;
  // Whole entries also mean whole 8-byte numbers, which the conversion loop below relies on to
  // stay inside the block.
  if (control.size() % ToolControlEntrySize != 0) return ConvertFailure("control block cut inside an entry");

  const std::uint64_t entries = control.size() / ToolControlEntrySize;
  // Halving each number halves the block: 48 bytes from the tool are two entries, or 24 bytes
  // here.
  const std::uint64_t controlLength = entries * BsdiffControlEntrySize;
  if (BsdiffHeaderSize + controlLength + diff.size() + extra.size() > LargestPatch)
    return ConvertFailure("converted patch of 4 GiB or more");

  // Failures above leave the caller's vector untouched; one in the control loop below leaves it
  // partly filled.
  bsdiff40->clear();
  bsdiff40->reserve(static_cast<std::size_t>(BsdiffHeaderSize + controlLength + diff.size() + extra.size()));
  const char magic[] = "BSDIFF40";
  // Copies eight characters, leaving out the terminating null.
  bsdiff40->insert(bsdiff40->end(), magic, magic + 8);
  for (const std::uint64_t length : {controlLength, std::uint64_t{diff.size()}, targetSize}) {
    AppendLittle32(bsdiff40, static_cast<std::uint32_t>(length));
    AppendLittle32(bsdiff40, 0);
  }
  for (std::size_t at = 0; at < control.size(); at += 8) {
    std::uint64_t magnitude;
    bool negative;
    ReadToolNumber(control.data() + at, &magnitude, &negative);
    if (magnitude > LargestControlNumber) return ConvertFailure("control number does not fit 31 bits");
    // Minus 5 becomes 0x80000005, while a negative zero is written as plain zero.
    AppendLittle32(bsdiff40, static_cast<std::uint32_t>(magnitude) | (negative && magnitude != 0 ? 0x80000000u : 0));
  }
  bsdiff40->insert(bsdiff40->end(), diff.begin(), diff.end());
  bsdiff40->insert(bsdiff40->end(), extra.begin(), extra.end());
  return true;
}

bool BuildNewStylePatch(const NewStyleHeader& header, std::uint32_t transformTag,
                        const std::vector<std::uint8_t>& transformData, std::vector<std::uint8_t>* patch) {
  const std::uint64_t total =
      PatchChunkSize + MD5ChunkSize + TransformChunkHeaderSize + std::uint64_t{transformData.size()};
  if (total > LargestPatch)
    return PatchFailure(PatchErrorFileInvalid, "Kestrune::Patch::BuildNewStylePatch - patch of %llu bytes",
                        static_cast<unsigned long long>(total));
  patch->clear();
  patch->reserve(static_cast<std::size_t>(total));
  AppendLittle32(patch, ChunkPatch);
  // This word counts the whole patch, unlike the size words of the two chunks after it, which
  // count their own chunk.
  AppendLittle32(patch, static_cast<std::uint32_t>(total));
  AppendLittle32(patch, header.sourceSize);
  AppendLittle32(patch, header.targetSize);
  AppendLittle32(patch, ChunkMD5);
  AppendLittle32(patch, MD5ChunkSize);
  patch->insert(patch->end(), header.sourceMD5, header.sourceMD5 + Hash::MD5DigestSize);
  patch->insert(patch->end(), header.targetMD5, header.targetMD5 + Hash::MD5DigestSize);
  AppendLittle32(patch, ChunkTransform);
  AppendLittle32(patch, static_cast<std::uint32_t>(TransformChunkHeaderSize + transformData.size()));
  AppendLittle32(patch, transformTag);
  patch->insert(patch->end(), transformData.begin(), transformData.end());
  return true;
}

}  // namespace Kestrune::Patch
