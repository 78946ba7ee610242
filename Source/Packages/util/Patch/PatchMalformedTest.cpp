// Malformed patches: every size field a patch states is checked against the bytes that are there. Each
// case must fail (null from the reader or false from Apply) with an error record saying why, and must
// stay inside its buffers (these tests run under AddressSanitizer in CI).
#include <gtest/gtest.h>

#include "Source/Packages/util/Patch/internal/PTC_Apply_BSDIff.h"
#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/util/Patch/Test/PatchTestLayout.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Patch {
namespace {

using namespace Testing;

// Reading expects CreateFromBuffer to return null. Applying expects a patch to come back and its
// Apply to return false, which is how faults inside the transform data show up.
enum class FailsAt { Reading, Applying };

struct Case {
  const char* name;
  Bytes patch;
  std::size_t targetSize;
  FailsAt stage;
  std::string message;  // part of the newest error record
};

// Overwrites four bytes in a copy, leaving the caller's bytes and the other offsets as they were.
// A 64-bit BSDIFF40 length takes two such words: at 76 lies the low half of the control length, at
// 80 the high half with its sign bit.
Bytes Mutated(Bytes bytes, std::size_t at, std::uint32_t value) {
  Set32(&bytes, at, value);
  return bytes;
}

// The size must not exceed that of `bytes`, or the end iterator would lie past the vector.
Bytes Cut(const Bytes& bytes, std::size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// The worked example's source with BSDIFF40 data for a target of `targetSize` bytes, new style.
Bytes Wrapped(const Bytes& bsdiff40, std::size_t targetSize, const char* tag = "BSDP") {
  // The zero-filled target only gives the headers a size and a digest. The cases built on it fail
  // in the readers or in the transform, so no output has to match that digest.
  const WorkedExample example;
  return NewStylePatchBytes(example.source, Bytes(targetSize), tag, bsdiff40);
}

// Keeps the CRC and the source size of 5 right, so that a case reaches the checks on the data
// behind the legacy header.
Bytes LegacyFor(std::uint8_t type, const Bytes& data, std::uint32_t targetSize = 10) {
  const WorkedExample example;
  return LegacyPatchBytes(type, ZlibCRC(example.source), 5, targetSize, data);
}

// Bytes from `at` onwards move back, so offsets into the unchanged patch hold only before `at`. At
// 16 the new bytes land between PTCH and MD5_, where the walk meets them first.
Bytes Inserted(Bytes bytes, std::size_t at, const Bytes& more) {
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), more.begin(), more.end());
  return bytes;
}

// Builds a bare chunk header of 8 bytes, tag and size, with no payload to back the size. A size of
// 4 is smaller than the header itself, and a walk that went by it would land inside the same
// chunk.
Bytes UnknownChunk(std::uint32_t size) {
  Bytes chunk;
  PutText(&chunk, "ZZZZ");
  Put32(&chunk, size);
  return chunk;
}

// Control entries are add length, copy length and seek. The negative ones are chosen so that the
// sums still look right: -1 + 3 and 3 - 1 both give the target size of 2, so a check of the sum
// alone would miss them. The entries {0, 0, 5} and {0, 0, -5} write nothing, so the target byte is
// still missing when the control block ends.
std::vector<Case> Cases() {
  const WorkedExample example;
  const Bytes& bsdiff = example.bsdiff40;
  // Its sizes are consistent, so a case that overwrites one or two fields leaves the others right
  // and its message points to one check.
  const Bytes good = Wrapped(bsdiff, 10);
  // Offsets in `good`: PTCH 0, MD5_ 16 (size at 20), XFRM 56 (size at 60), BSDIFF40 data at 68 (its
  // control length at 76, diff length at 84, target size at 92).
  const std::uint32_t xfrmSize = static_cast<std::uint32_t>(12 + bsdiff.size());
  // The size word at offset 0 gives the unpacked size. In a legacy patch it also counts the
  // 24-byte patch header, hence the 24 on the next line, and a word below 24 would underflow once
  // the header is taken off.
  const Bytes packed = PackedBsdiff(bsdiff, 0);
  const Bytes legacyPacked = PackedBsdiff(bsdiff, 24);
  // Several numbers are picked for how they wrap in 32 bits. An XFRM size of 0xFFFFFFFF at offset
  // 56 would end at 55, an unknown chunk of 0xFFFFFFF0 at offset 16 would send the walk back to 0
  // and round again, and control and diff lengths of 0x80000000 each would add up to 0. Ends and
  // sums therefore have to be compared without wrapping.
  return {
      // Chunks.
      {"XFRM size 0", Mutated(good, 60, 0), 10, FailsAt::Reading, "transform chunk shorter than 12 bytes"},
      {"XFRM size 11", Mutated(good, 60, 11), 10, FailsAt::Reading, "transform chunk shorter than 12 bytes"},
      {"XFRM one byte past the patch", Mutated(good, 60, xfrmSize + 1), 10, FailsAt::Reading,
       "transform chunk runs past the end of the patch"},
      {"XFRM size wraps 32 bits", Mutated(good, 60, 0xFFFFFFFF), 10, FailsAt::Reading,
       "transform chunk runs past the end of the patch"},
      {"XFRM header cut", Cut(good, 64), 10, FailsAt::Reading, "transform chunk runs past the end of the patch"},
      {"MD5_ size 39", Mutated(good, 20, 39), 10, FailsAt::Reading, "MD5 chunk shorter than 40 bytes"},
      {"MD5_ size 0", Mutated(good, 20, 0), 10, FailsAt::Reading, "MD5 chunk shorter than 40 bytes"},
      {"MD5_ chunk cut", Cut(good, 46), 10, FailsAt::Reading, "MD5 chunk runs past the end of the patch"},
      {"PTCH chunk cut", Cut(good, 12), 10, FailsAt::Reading, "PTCH chunk runs past the end of the patch"},
      {"chunk size below its header", Inserted(good, 16, UnknownChunk(4)), 10, FailsAt::Reading,
       "couldn't find MD5 chunk"},
      {"chunk size past the patch", Inserted(good, 16, UnknownChunk(0xFFFFFFF0)), 10, FailsAt::Reading,
       "couldn't find MD5 chunk"},
      // BSDIFF40 header.
      {"BSDIFF40 data of 31 bytes", Wrapped(Cut(bsdiff, 31), 10), 10, FailsAt::Applying, "shorter than the header"},
      {"no BSDIFF40 magic", Mutated(good, 68, 0x46464944), 10, FailsAt::Applying, "no BSDIFF40 magic"},
      {"negative control length", Mutated(good, 80, 0x80000000), 10, FailsAt::Applying, "negative length"},
      {"negative target size", Mutated(good, 96, 0x80000000), 10, FailsAt::Applying, "negative length"},
      {"control length past the data", Mutated(good, 76, 0xFFFFFFFF), 10, FailsAt::Applying,
       "control and diff blocks run past the data"},
      {"control and diff lengths wrap 32 bits", Mutated(Mutated(good, 76, 0x80000000), 84, 0x80000000), 10,
       FailsAt::Applying, "control and diff blocks run past the data"},
      {"header target size differs", Mutated(good, 92, 11), 10, FailsAt::Applying, "target size 11, not 10"},
      // Control entries.
      {"negative add length", Wrapped(Bsdiff40(2, {{-1, 3, 0}}, {}, {1, 2, 3}), 2), 2, FailsAt::Applying,
       "negative length in a control entry"},
      {"negative copy length", Wrapped(Bsdiff40(2, {{3, -1, 0}}, {1, 2, 3}, {}), 2), 2, FailsAt::Applying,
       "negative length in a control entry"},
      {"add past the target", Wrapped(Bsdiff40(2, {{3, 0, 0}}, {1, 2, 3}, {}), 2), 2, FailsAt::Applying,
       "add length runs past the target"},
      {"largest add length", Wrapped(Bsdiff40(2, {{0x7FFFFFFF, 0, 0}}, {1, 2}, {}), 2), 2, FailsAt::Applying,
       "add length runs past the target"},
      {"copy past the target", Wrapped(Bsdiff40(2, {{1, 2, 0}}, {1}, {1, 2}), 2), 2, FailsAt::Applying,
       "copy length runs past the target"},
      {"diff block too short", Wrapped(Bsdiff40(4, {{4, 0, 0}}, {1, 2}, {3, 4}), 4), 4, FailsAt::Applying,
       "diff block too short"},
      {"extra block too short", Wrapped(Bsdiff40(4, {{0, 4, 0}}, {}, {1, 2}), 4), 4, FailsAt::Applying,
       "extra block too short"},
      {"control entry cut", Mutated(Wrapped(Bsdiff40(1, {{1, 0, 0}}, {1}, {}), 1), 76, 8), 1, FailsAt::Applying,
       "control block too short"},
      {"control entries left over", Wrapped(Bsdiff40(1, {{1, 0, 0}, {0, 0, 0}}, {1}, {}), 1), 1, FailsAt::Applying,
       "blocks not used up"},
      {"diff bytes left over", Wrapped(Bsdiff40(1, {{1, 0, 0}}, {1, 2}, {}), 1), 1, FailsAt::Applying,
       "blocks not used up"},
      {"extra bytes left over", Wrapped(Bsdiff40(1, {{1, 0, 0}}, {1}, {9}), 1), 1, FailsAt::Applying,
       "blocks not used up"},
      {"entries that make no progress run out", Wrapped(Bsdiff40(1, {{0, 0, 5}, {0, 0, -5}}, {}, {}), 1), 1,
       FailsAt::Applying, "control block too short"},
      // Run-length packing.
      {"legacy BSD0 size word 23 underflows", LegacyFor(4, Mutated(legacyPacked, 0, 23)), 10, FailsAt::Applying,
       "size word 23 below 24"},
      {"legacy BSD0 size word 0", LegacyFor(4, Mutated(legacyPacked, 0, 0)), 10, FailsAt::Applying,
       "size word 0 below 24"},
      {"BSD0 size word larger than the runs",
       Wrapped(Mutated(packed, 0, static_cast<std::uint32_t>(bsdiff.size() + 9)), 10, "BSD0"), 10, FailsAt::Applying,
       "blocks not used up"},
      {"BSD0 size word 0xFFFFFFFF", Wrapped(Mutated(packed, 0, 0xFFFFFFFF), 10, "BSD0"), 10, FailsAt::Applying,
       "blocks not used up"},
      {"BSD0 size word below the header", Wrapped(Mutated(packed, 0, 31), 10, "BSD0"), 10, FailsAt::Applying,
       "data shorter than the header"},
      {"BSD0 literal run cut", Wrapped(Cut(packed, packed.size() - 1), 10, "BSD0"), 10, FailsAt::Applying,
       "run-length data ends early"},
      {"BSD0 runs end inside the header", Wrapped(Cut(packed, 20), 10, "BSD0"), 10, FailsAt::Applying,
       "run-length data ends early"},
      {"BSD0 runs end inside the control block", Wrapped(Cut(packed, 50), 10, "BSD0"), 10, FailsAt::Applying,
       "run-length data ends early"},
      {"BSD0 without its size word", Wrapped({1, 2, 3}, 10, "BSD0"), 10, FailsAt::Applying, "no size word"},
      // Legacy.
      {"legacy BSDP of 31 bytes", LegacyFor(2, {1, 2, 3, 4, 5, 6, 7}), 10, FailsAt::Applying, "patch of 31 bytes"},
      {"legacy BSD0 of 31 bytes", LegacyFor(4, {1, 2, 3, 4, 5, 6, 7}), 10, FailsAt::Applying, "patch of 31 bytes"},
      {"legacy COPY shorter than its target", LegacyFor(1, {1, 2, 3}, 5), 5, FailsAt::Applying,
       "3 bytes of copy data for a target of 5"},
      {"legacy COPY longer than its target", LegacyFor(1, {1, 2, 3, 4, 5, 6}, 5), 5, FailsAt::Applying,
       "6 bytes of copy data for a target of 5"},
      {"legacy source size differs", LegacyPatchBytes(2, ZlibCRC(example.source), 6, 10, bsdiff), 10, FailsAt::Applying,
       "patch wants 6 and 10"},
  };
}

TEST(PatchMalformedTest, EveryCaseFailsWithARecord) {
  const WorkedExample example;
  for (const Case& test : Cases()) {
    SCOPED_TRACE(test.name);
    // Without this, a record left by the case before could satisfy the check of the message below.
    Debug::SetErrorChain(nullptr);
    std::unique_ptr<Patch> patch = CreateFromBuffer(test.patch.data(), static_cast<std::uint32_t>(test.patch.size()));
    if (test.stage == FailsAt::Reading) {
      EXPECT_EQ(patch, nullptr);
    } else {
      ASSERT_NE(patch, nullptr);
      Bytes target(test.targetSize);
      EXPECT_FALSE(patch->Apply(example.source.data(), static_cast<std::uint32_t>(example.source.size()), target.data(),
                                static_cast<std::uint32_t>(target.size())));
    }
    const Debug::ErrorRecord* record = Debug::GetErrorChain();
    ASSERT_NE(record, nullptr);
    EXPECT_NE(std::string(record->message).find(test.message), std::string::npos) << record->message;
    EXPECT_EQ(Debug::GetLastErrorCode(), 1006);
  }
}

// Cuts each patch at all lengths from 0 up to its full size, so the cut falls once at every byte
// of the headers, the size words and the transform data. A failure may come from the reader or
// from Apply; either will do here.
TEST(PatchMalformedTest, EveryTruncationFails) {
  const WorkedExample example;
  const std::uint32_t crc = ZlibCRC(example.source);
  const struct {
    const char* name;
    Bytes patch;
  } patches[] = {
      {"new-style BSDP", NewStylePatchBytes(example.source, example.target, "BSDP", example.bsdiff40)},
      {"new-style BSD0", NewStylePatchBytes(example.source, example.target, "BSD0", PackedBsdiff(example.bsdiff40, 0))},
      {"legacy BSDP", LegacyPatchBytes(2, crc, 5, 10, example.bsdiff40)},
      {"legacy BSD0", LegacyPatchBytes(4, crc, 5, 10, PackedBsdiff(example.bsdiff40, 24))},
      {"legacy COPY", LegacyPatchBytes(1, crc, 5, 10, example.target)},
  };
  for (const auto& test : patches) {
    SCOPED_TRACE(test.name);
    // The full size is included: there the patch must apply, which shows that the cut alone makes
    // the shorter ones fail.
    for (std::size_t size = 0; size <= test.patch.size(); ++size) {
      // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the cut.
      const Bytes cut = Cut(test.patch, size);
      std::unique_ptr<Patch> patch = CreateFromBuffer(cut.data(), static_cast<std::uint32_t>(cut.size()));
      Bytes target(example.target.size());
      const bool applied = patch != nullptr && patch->Apply(example.source.data(), 5, target.data(), 10);
      EXPECT_EQ(applied, size == test.patch.size()) << size;
      if (!applied) {
        EXPECT_NE(Debug::GetErrorChain(), nullptr);
      } else {
        EXPECT_EQ(target, example.target);
      }
    }
  }
}

TEST(PatchMalformedTest, FarSeeksReadNothingOutsideTheSource) {
  // Seeks of the largest magnitude put the source position far before and after the source; the add
  // step then takes the diff bytes as they are.
  const WorkedExample example;
  // The source position goes 0, then 2 + 0x7FFFFFFF = 2^31 + 1, which no longer fits a signed
  // 32-bit integer. After entry 2 it is 2^31 + 3 - 0x7FFFFFFF = 4, so entry 3 adds nothing and
  // only seeks back once more, to 5 - 2^31. The add lengths 2 + 2 + 0 + 2 use up the six diff
  // bytes and fill the target of 6.
  const Bytes data =
      Bsdiff40(6, {{2, 0, 0x7FFFFFFF}, {2, 0, -0x7FFFFFFF}, {0, 0, -0x7FFFFFFF}, {2, 0, 0}}, {1, 2, 3, 4, 5, 6}, {});
  Bytes target(6);
  ASSERT_TRUE(
      ApplyBsdiff40(data.data(), static_cast<std::uint32_t>(data.size()), example.source.data(), 5, target.data(), 6));
  // Entry 1 adds at source 0, entry 2 at 2^31 + 1, entry 4 at 5 - 2^31.
  EXPECT_EQ(target, (Bytes{11, 22, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace Kestrune::Patch
