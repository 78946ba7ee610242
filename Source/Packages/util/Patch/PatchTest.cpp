// Readers, transforms and checks of the patch package on patches laid out by hand (PatchTestLayout.h).
#include <gtest/gtest.h>

#include <cstring>

#include "Source/Packages/util/Patch/internal/PTC_Apply_BSDIff.h"
#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/util/Patch/Test/PatchTestLayout.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Patch {
namespace {

using namespace Testing;

// Parses through CreatePatch rather than CreateFromBuffer, because it also hands back the reader's
// explanation in `text`. The buffer points into `bytes` without a copy, and the const_cast is
// there because its data pointer is not const.
std::unique_ptr<Patch> Read(const Bytes& bytes, std::string* text) {
  auto buffer = std::make_unique<PatchBuffer>();
  buffer->data = const_cast<std::uint8_t*>(bytes.data());
  buffer->present = buffer->total = static_cast<std::uint32_t>(bytes.size());
  return CreatePatch(std::move(buffer), text);
}

std::string NewestErrorMessage() {
  const Debug::ErrorRecord* record = Debug::GetErrorChain();
  return record != nullptr ? record->message : "";
}

// Applies `patch` to `source` into a target of `targetSize` bytes.
bool ApplyTo(const Bytes& patch, const Bytes& source, std::size_t targetSize, Bytes* target) {
  std::unique_ptr<Patch> parsed = CreateFromBuffer(patch.data(), static_cast<std::uint32_t>(patch.size()));
  if (parsed == nullptr) return false;
  // The 0xEE fill makes a byte that Apply never wrote show up when the result is compared.
  target->assign(targetSize, 0xEE);
  return parsed->Apply(source.data(), static_cast<std::uint32_t>(source.size()), target->data(),
                       static_cast<std::uint32_t>(target->size()));
}

// Type bytes are matched as whole values, not as bit flags: 3 has the bits of both 1 and 2 and
// still gives TransformNone, as do 0, 8 and 255.
TEST(PatchTest, LegacyTypeByteNamesTheTransform) {
  const struct {
    std::uint8_t type;
    std::uint32_t tag;
  } cases[] = {{1, TransformCopy},         {2, TransformBsdiff},   {3, TransformNone},
               {4, TransformPackedBsdiff}, {16, TransformCopyOgg}, {32, TransformCopyUnpacked},
               {0, TransformNone},         {8, TransformNone},     {255, TransformNone}};
  for (const auto& test : cases) EXPECT_EQ(TransformTagFromType(test.type), test.tag) << int{test.type};
  EXPECT_EQ(TransformBsdiff, 0x50445342u);  // "BSDP", first character in the low byte
}

// The explanation has to reach the caller's text word for word and the newest error record as a
// part of its message, and CreateFromBuffer, which returns no text, has to refuse the same bytes.
TEST(PatchTest, ReadersExplainWhatIsWrong) {
  Bytes missingMD5 = PatchChunkBytes(0, 1, 1);
  Append(&missingMD5, TransformChunkBytes("COPY", {}));
  Bytes missingTransform = PatchChunkBytes(0, 1, 1);
  Append(&missingTransform, MD5ChunkBytes(Bytes(16, 1), Bytes(16, 2)));
  // A legacy patch without data is its 24-byte header alone. It is read successfully at the end,
  // which pins the limit between 23 bytes and 24.
  Bytes twentyFour = LegacyPatchBytes(1, 0, 0, 0, {});
  const struct {
    const char* name;
    Bytes patch;
    const char* text;
  } cases[] = {
      {"23 bytes", Bytes(23, 0), "Failed to read old-style header - too short?"},
      {"empty", {}, "Failed to read old-style header - too short?"},
      // Starts like a new-style patch, so the legacy reader is not tried (it would report the header size).
      {"PTCH without MD5_", missingMD5, "New style patch - couldn't find MD5 chunk"},
      {"PTCH, MD5_ without XFRM", missingTransform, "New style patch - couldn't find transform chunk"},
      {"legacy header size 25", LegacyPatchBytes(1, 0, 0, 0, {}, 25), "Old style patch - header size mismatch"},
      {"legacy version 3", LegacyPatchBytes(1, 0, 0, 0, {}, 24, 3), "Old style patch - version mismatch"},
      {"legacy type 3", LegacyPatchBytes(3, 0, 0, 0, {}), "Old style patch - Invalid flag for transform type"},
      {"legacy type 0", LegacyPatchBytes(0, 0, 0, 0, {}), "Old style patch - Invalid flag for transform type"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::string text;
    EXPECT_EQ(Read(test.patch, &text), nullptr);
    EXPECT_EQ(text, test.text);
    EXPECT_NE(NewestErrorMessage().find(test.text), std::string::npos);
    EXPECT_EQ(CreateFromBuffer(test.patch.data(), static_cast<std::uint32_t>(test.patch.size())), nullptr);
  }
  std::string text;
  EXPECT_NE(Read(twentyFour, &text), nullptr) << text;
}

// Reading only reports the header fields. The sizes 1234 and 5678 do not fit the 15 bytes of data,
// and that must not matter until the patch is applied.
TEST(PatchTest, LegacyPatchDescribesItself) {
  const Bytes data = Text("transform bytes");
  const Bytes bytes = LegacyPatchBytes(2, 0xCAFEF00D, 1234, 5678, data);
  std::string text;
  std::unique_ptr<Patch> patch = Read(bytes, &text);
  ASSERT_NE(patch, nullptr) << text;
  EXPECT_STREQ(patch->GetTypeName(), "legacy");
  EXPECT_EQ(patch->GetTransformType(), MakeTag("BSDP"));
  EXPECT_EQ(patch->GetSourceSize(), 1234u);
  EXPECT_EQ(patch->GetTargetSize(), 5678u);
  EXPECT_EQ(patch->GetHeaderSize(), 24u);
  std::uint32_t length;
  const std::uint8_t* transform = patch->GetTransformData(&length);
  ASSERT_EQ(length, data.size());
  EXPECT_EQ(Bytes(transform, transform + length), data);
}

TEST(PatchTest, NewStylePatchDescribesItself) {
  const Bytes data = Text("transform bytes");
  // The PTCH word is not a chunk length: the walk steps over the chunk by 16 whatever it says.
  Bytes bytes = PatchChunkBytes(0xFFFFFFFF, 111, 222);
  Append(&bytes, MD5ChunkBytes(Bytes(16, 1), Bytes(16, 2)));
  Append(&bytes, TransformChunkBytes("BSD0", data));
  std::string text;
  std::unique_ptr<Patch> patch = Read(bytes, &text);
  ASSERT_NE(patch, nullptr) << text;
  EXPECT_STREQ(patch->GetTypeName(), "v2patch");
  EXPECT_EQ(patch->GetTransformType(), MakeTag("BSD0"));
  EXPECT_EQ(patch->GetSourceSize(), 111u);
  EXPECT_EQ(patch->GetTargetSize(), 222u);
  // The header size covers the chunks up to the transform data: PTCH 16, MD5_ 40 and the tag, size
  // and type of XFRM 12, so the data begins at 68.
  EXPECT_EQ(patch->GetHeaderSize(), 16u + 40u + 12u);
  std::uint32_t length;
  const std::uint8_t* transform = patch->GetTransformData(&length);
  ASSERT_EQ(length, data.size());
  EXPECT_EQ(Bytes(transform, transform + length), data);
}

// The size a patch makes is read from its leading bytes alone, the transform data cut off.
TEST(PatchTest, TheTargetSizeIsReadFromTheLeadingBytes) {
  Bytes newStyle = PatchChunkBytes(0, 111, 222);
  Append(&newStyle, MD5ChunkBytes(Bytes(16, 1), Bytes(16, 2)));
  const Bytes newStyleHeaders = newStyle;
  Append(&newStyle, TransformChunkBytes("BSD0", Bytes(1000, 7)));
  const Bytes legacy = LegacyPatchBytes(2, 0xCAFEF00D, 1234, 5678, Bytes(1000, 7));
  // `targetSize` counts only when `read` is true. In the 80-byte case the XFRM chunk states 1012
  // bytes and 24 of them are there, so the function must get by without checking the transform's
  // size; at 40 bytes the MD5_ chunk is cut after 24 of its 40 bytes and the read fails.
  struct Case {
    const char* name;
    Bytes leading;
    bool read;
    std::uint32_t targetSize;
  } cases[] = {
      {"new style, cut in the transform", Bytes(newStyle.begin(), newStyle.begin() + 80), true, 222},
      {"new style, the headers only", newStyleHeaders, true, 222},
      {"new style without its MD5 chunk", Bytes(newStyle.begin(), newStyle.begin() + 40), false, 0},
      {"legacy, cut after its header", Bytes(legacy.begin(), legacy.begin() + 24), true, 5678},
      {"legacy header cut short", Bytes(legacy.begin(), legacy.begin() + 23), false, 0},
      {"legacy version 3", LegacyPatchBytes(1, 0, 0, 9, {}, 24, 3), false, 0},
      {"no patch", Text("plain bytes of a whole replacement file"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t targetSize = 0;
    EXPECT_EQ(ReadPatchTargetSize(c.leading.data(), static_cast<std::uint32_t>(c.leading.size()), &targetSize), c.read);
    if (c.read) {
      EXPECT_EQ(targetSize, c.targetSize);
    }
  }
}

// A chunk's size counts its own 8-byte header: the unknown chunk states 20 and carries 12 bytes of
// filler. Stepping by anything else would miss the chunk after it. One copy lies before MD5_ and
// one before XFRM, since both have to be found past it.
TEST(PatchTest, UnknownChunksBetweenTheKnownOnesAreSteppedOver) {
  Bytes bytes = PatchChunkBytes(0, 3, 3);
  Bytes unknown;
  PutText(&unknown, "ZZZZ");
  Put32(&unknown, 20);
  unknown.resize(20, 0xAB);
  Append(&bytes, unknown);
  // Both digests are those of "abc" because a new-style COPY makes the target from the source.
  Append(&bytes, MD5ChunkBytes(MD5Of(Text("abc")), MD5Of(Text("abc"))));
  Append(&bytes, unknown);
  Append(&bytes, TransformChunkBytes("COPY", {}));
  Bytes target;
  EXPECT_TRUE(ApplyTo(bytes, Text("abc"), 3, &target));
  EXPECT_EQ(target, Text("abc"));
}

// The same BSDIFF40 data goes through the two readers and the two transforms, then straight into
// ApplyBsdiff40, so a failure in one wrapping alone points to the wrapper and not to the diff
// code.
TEST(PatchTest, WorkedBsdiffExampleAppliesInEveryWrapping) {
  const WorkedExample example;
  const std::uint32_t crc = ZlibCRC(example.source);
  const std::uint32_t sourceSize = static_cast<std::uint32_t>(example.source.size());
  const std::uint32_t targetSize = static_cast<std::uint32_t>(example.target.size());
  const struct {
    const char* name;
    Bytes patch;
  } cases[] = {
      {"legacy BSDP", LegacyPatchBytes(2, crc, sourceSize, targetSize, example.bsdiff40)},
      {"legacy BSD0", LegacyPatchBytes(4, crc, sourceSize, targetSize, PackedBsdiff(example.bsdiff40, 24))},
      {"new-style BSDP", NewStylePatchBytes(example.source, example.target, "BSDP", example.bsdiff40)},
      {"new-style BSD0", NewStylePatchBytes(example.source, example.target, "BSD0", PackedBsdiff(example.bsdiff40, 0))},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes target;
    EXPECT_TRUE(ApplyTo(test.patch, example.source, example.target.size(), &target)) << NewestErrorMessage();
    EXPECT_EQ(target, example.target);
  }
  Bytes target(example.target.size());
  EXPECT_TRUE(ApplyBsdiff40(example.bsdiff40.data(), static_cast<std::uint32_t>(example.bsdiff40.size()),
                            example.source.data(), sourceSize, target.data(), targetSize));
  EXPECT_EQ(target, example.target);
}

// The example's header states 10 bytes, so buffers of 9 and 11 must be refused. The check has to
// come before the first write: the 0xEE fill must be intact afterwards, up to the last byte.
TEST(PatchTest, BsdiffWithAnotherTargetSizeFailsBeforeWriting) {
  const WorkedExample example;
  for (const std::size_t size : {example.target.size() - 1, example.target.size() + 1}) {
    Bytes target(size, 0xEE);
    EXPECT_FALSE(ApplyBsdiff40(example.bsdiff40.data(), static_cast<std::uint32_t>(example.bsdiff40.size()),
                               example.source.data(), static_cast<std::uint32_t>(example.source.size()), target.data(),
                               static_cast<std::uint32_t>(size)));
    EXPECT_EQ(target, Bytes(size, 0xEE));
    EXPECT_EQ(Debug::GetLastErrorCode(), 1006);
  }
}

// A code byte with the high bit set copies (code & 0x7F) + 1 literal bytes, so 0x83 copies 3 + 1 =
// 4; without it, code + 1 zeros are written. {0x01, 0x80, 9, 0x00} thus gives two zeros, the
// literal 9 and one zero.
TEST(PatchTest, RunLengthCodeExpands) {
  const struct {
    const char* name;
    Bytes packed;
    Bytes expanded;
  } cases[] = {
      {"0x83 copies four literal bytes", {0x83, 1, 2, 3, 4}, {1, 2, 3, 4}},
      {"0x03 writes four zero bytes", {0x03}, {0, 0, 0, 0}},
      {"0x7F writes 128 zeros", {0x7F}, Bytes(128, 0)},
      {"runs in a row", {0x01, 0x80, 9, 0x00}, {0, 0, 9, 0}},
      {"a zero run is cut at the end", {0x81, 7, 8, 0x7F}, {7, 8, 0, 0, 0}},
      {"a literal run is cut at the end", {0x83, 1, 2, 3, 4}, {1, 2}},
      {"bytes after the end are not read", {0x81, 5, 6, 0xFF}, {5, 6}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The size of the output decides where expansion ends. For {0x81, 7, 8, 0x7F} and 5 bytes, two
    // literals are copied and only 3 of the 128 zeros fit, which still counts as success.
    Bytes output(test.expanded.size(), 0xEE);
    EXPECT_TRUE(ExpandRunLength(test.packed.data(), static_cast<std::uint32_t>(test.packed.size()), output.data(),
                                static_cast<std::uint32_t>(output.size())));
    EXPECT_EQ(output, test.expanded);
  }
  // Packed bytes that end before the output is full: a truncated patch.
  Bytes output(4);
  // The first promises four literals and holds two, the second yields two zeros of the four bytes
  // wanted, and the third has no code at all.
  for (const Bytes& packed : {Bytes{0x83, 1, 2}, Bytes{0x01}, Bytes{}}) {
    EXPECT_FALSE(ExpandRunLength(packed.data(), static_cast<std::uint32_t>(packed.size()), output.data(), 4));
    EXPECT_EQ(Debug::GetLastErrorCode(), 1006);
  }
}

// A new-style COPY takes the target from the source and needs equal sizes, while a legacy copy
// takes it from the bytes the patch carries and uses the source only for the checks.
TEST(PatchTest, CopyTransforms) {
  const Bytes source = Text("the source stays as it is");
  const Bytes own = Text("the legacy copy carries its data");
  Bytes target;
  // New style: the source itself, when the sizes agree.
  EXPECT_TRUE(ApplyTo(NewStylePatchBytes(source, source, "COPY", {}), source, source.size(), &target));
  EXPECT_EQ(target, source);
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(ApplyTo(NewStylePatchBytes(source, source, "COPY", Text("xy")), source, source.size() + 1, &target));
  // The numbers are the transform tag, the data length, the target size and the source size.
  // 1498435395 is 0x59504F43, "COPY" with its first character in the low byte; then come the 2
  // bytes of "xy", a target of 26 and a source of 25.
  EXPECT_EQ(NewestErrorMessage(), "Kestrune::Patch::ApplyTransform - apply patch error 1498435395 2 26 25");
  EXPECT_EQ(Debug::GetLastErrorCode(), 1006);
  // Legacy: the patch's own data.
  for (const std::uint8_t type : {1, 16}) {
    const Bytes patch = LegacyPatchBytes(type, ZlibCRC(source), static_cast<std::uint32_t>(source.size()),
                                         static_cast<std::uint32_t>(own.size()), own);
    EXPECT_TRUE(ApplyTo(patch, source, own.size(), &target)) << NewestErrorMessage();
    EXPECT_EQ(target, own);
  }
}

// The sources match and the sizes agree, so the refusal has to come from the transform. Legacy
// type 32 fails even with three bytes of data for a three-byte target, which type 1 would copy.
TEST(PatchTest, TransformsThatAreNotAppliedHere) {
  const Bytes source = Text("abc");
  Bytes target;
  EXPECT_FALSE(ApplyTo(NewStylePatchBytes(source, source, "COUP", Text("data")), source, 3, &target));
  EXPECT_FALSE(ApplyTo(LegacyPatchBytes(32, ZlibCRC(source), 3, 3, Text("abc")), source, 3, &target));
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(ApplyTo(NewStylePatchBytes(source, source, "CPOG", Text("data")), source, 3, &target));
  // 1196380227 is 0x474F5043, the tag "CPOG" with its first character in the low byte, followed by
  // 4 data bytes and the two sizes of 3.
  EXPECT_EQ(NewestErrorMessage(), "Kestrune::Patch::ApplyTransform - apply patch error 1196380227 4 3 3");
}

TEST(PatchTest, VerifySourceReportsTheDigests) {
  const Bytes source = Text("expected source");
  const Bytes other = Text("another source!");
  std::string text;
  std::unique_ptr<Patch> legacy =
      Read(LegacyPatchBytes(1, ZlibCRC(source), static_cast<std::uint32_t>(source.size()), 0, {}), &text);
  ASSERT_NE(legacy, nullptr) << text;
  EXPECT_TRUE(legacy->VerifySource(source.data(), static_cast<std::uint32_t>(source.size()), &text));
  EXPECT_FALSE(legacy->VerifySource(other.data(), static_cast<std::uint32_t>(other.size()), &text));
  char expected[80];
  std::snprintf(expected, sizeof expected, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", ZlibCRC(source),
                ZlibCRC(other));
  EXPECT_EQ(text, expected);
  // An empty source is a mismatch too: the CRC-32 of no bytes is 0, hence the eight zeros expected
  // below.
  EXPECT_FALSE(legacy->VerifySource(nullptr, 0, &text));
  std::snprintf(expected, sizeof expected, "(CRC mismatch: expected 0x%08x, actual 0x00000000.)", ZlibCRC(source));
  EXPECT_EQ(text, expected);

  // `other` is the target here, so handing it to VerifySource also shows that the source digest is
  // compared and not the target's.
  std::unique_ptr<Patch> newStyle = Read(NewStylePatchBytes(source, other, "COPY", {}), &text);
  ASSERT_NE(newStyle, nullptr) << text;
  EXPECT_TRUE(newStyle->VerifySource(source.data(), static_cast<std::uint32_t>(source.size()), &text));
  EXPECT_FALSE(newStyle->VerifySource(other.data(), static_cast<std::uint32_t>(other.size()), &text));
  // md5sum of the two texts.
  EXPECT_EQ(text, "(MD5 mismatch: expected 0x" + std::string("75DB79B775DCD5C04BFA7B3101E09229") + ", actual 0x" +
                      "FFCBA807556F2EC9C90A3709A7BFD817" + ".)");
}

TEST(PatchTest, LegacyApplyChecksSizesAndCRC) {
  const WorkedExample example;
  const std::uint32_t crc = ZlibCRC(example.source);
  const Bytes patch = LegacyPatchBytes(2, crc, 5, 10, example.bsdiff40);
  Bytes target;
  Debug::SetErrorChain(nullptr);
  Bytes damaged = example.source;
  // One flipped bit keeps the size at 5, so that the CRC is what fails.
  damaged[2] ^= 1;
  EXPECT_FALSE(ApplyTo(patch, damaged, 10, &target));
  char expected[120];
  std::snprintf(expected, sizeof expected,
                "Kestrune::Patch::LegacyPatch::Apply - (CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc,
                ZlibCRC(damaged));
  EXPECT_EQ(NewestErrorMessage(), expected);
  EXPECT_FALSE(ApplyTo(patch, Bytes(example.source.begin(), example.source.end() - 1), 10, &target));
  EXPECT_FALSE(ApplyTo(patch, example.source, 9, &target));
  // A larger target than the header's is accepted by the legacy check, but BSDIFF40 wants the exact size.
  EXPECT_FALSE(ApplyTo(patch, example.source, 11, &target));
}

// A stream over bytes that records how far the patch was read.
class CountingStream final : public IStream {
 public:
  explicit CountingStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(bytes_.size()); }
  bool Read(std::uint32_t offset, void* destination, std::uint32_t count) override {
    // The sum is taken in 64 bits, because offset + count could wrap in 32 and slip past the end
    // check. A refused read copies nothing and leaves furthest_ as it was.
    if (failing_ || std::uint64_t{offset} + count > bytes_.size()) return false;
    std::memcpy(destination, bytes_.data() + offset, count);
    furthest_ = std::max<std::uint64_t>(furthest_, std::uint64_t{offset} + count);
    return true;
  }
  // End offset of the furthest successful read, not a total of bytes: reading 40 bytes at 16 gives
  // 56, and reading them again changes nothing.
  std::uint64_t furthest_ = 0;
  // While set, reads fail but GetSize still answers, like a source that breaks off after it was
  // opened.
  bool failing_ = false;

 private:
  Bytes bytes_;
};

TEST(PatchTest, StreamedPatchIsPulledOnDemand) {
  const WorkedExample example;
  for (const Bytes& bytes : {NewStylePatchBytes(example.source, example.target, "BSDP", example.bsdiff40),
                             LegacyPatchBytes(2, ZlibCRC(example.source), 5, 10, example.bsdiff40)}) {
    // Declared before the patch, so it is destroyed after it; FromStream gets only a pointer to
    // the stream.
    CountingStream stream(bytes);
    std::string text;
    std::unique_ptr<Patch> patch = CreatePatch(PatchBuffer::FromStream(&stream), &text);
    ASSERT_NE(patch, nullptr) << text;
    EXPECT_LT(stream.furthest_, bytes.size());  // the readers pull the headers only
    Bytes target(10);
    EXPECT_TRUE(patch->Apply(example.source.data(), 5, target.data(), 10)) << NewestErrorMessage();
    EXPECT_EQ(target, example.target);
    EXPECT_EQ(stream.furthest_, bytes.size());
  }
}

// A stream can fail at two points: after the headers were read, when Apply and GetTransformData
// must report it, and at the first read, when CreatePatch returns null and leaves a text.
TEST(PatchTest, FailingStreamFailsCleanly) {
  const WorkedExample example;
  CountingStream stream(NewStylePatchBytes(example.source, example.target, "BSDP", example.bsdiff40));
  std::string text;
  std::unique_ptr<Patch> patch = CreatePatch(PatchBuffer::FromStream(&stream), &text);
  ASSERT_NE(patch, nullptr) << text;
  stream.failing_ = true;
  Bytes target(10);
  EXPECT_FALSE(patch->Apply(example.source.data(), 5, target.data(), 10));
  // Starts at 7 so that the 0 checked below must have been written by the call.
  std::uint32_t length = 7;
  EXPECT_EQ(patch->GetTransformData(&length), nullptr);
  EXPECT_EQ(length, 0u);

  CountingStream broken(NewStylePatchBytes(example.source, example.target, "BSDP", example.bsdiff40));
  broken.failing_ = true;
  EXPECT_EQ(CreatePatch(PatchBuffer::FromStream(&broken), &text), nullptr);
  EXPECT_FALSE(text.empty());
}

// The patch is 72 bytes long: PTCH at 0, MD5_ at 16 and XFRM at 56 with 12 + 4 bytes.
TEST(PatchTest, ChunkWalks) {
  const Bytes source = Text("source"), target = Text("target!");
  const Bytes bytes = NewStylePatchBytes(source, target, "BSDP", Text("data"));
  const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());

  ChunkHeader header;
  // Both input and result: the walk starts here and, on success, leaves the offset of the chunk it
  // found, so it is set anew before each further walk.
  std::uint32_t position = 0;
  ASSERT_TRUE(FindPatchChunk(&header, &position, bytes.data(), size, ChunkTransform));
  EXPECT_EQ(position, 56u);
  EXPECT_EQ(header.size, 16u);
  position = 0;
  ASSERT_TRUE(FindPatchChunk(&header, &position, bytes.data(), size, ChunkPatch));
  EXPECT_EQ(position, 0u);
  position = 3;  // not a chunk start: whatever the bytes there say, the walk stays inside the patch
  FindPatchChunk(&header, &position, bytes.data(), size, ChunkTransform);
  position = 0;
  EXPECT_FALSE(FindPatchChunk(&header, &position, bytes.data(), size, MakeTag("NONE")));
  // A walk that finds nothing must not leave the position at some chunk it passed.
  EXPECT_EQ(position, 0u);

  CountingStream stream(bytes);
  MD5Chunk md5;
  ASSERT_TRUE(FindPatchMD5Chunk(&stream, &md5));
  EXPECT_EQ(md5.header.size, 40u);
  EXPECT_EQ(Bytes(md5.source, md5.source + 16), MD5Of(source));
  EXPECT_EQ(Bytes(md5.target, md5.target + 16), MD5Of(target));
  CountingStream legacy(LegacyPatchBytes(1, 0, 0, 4, Text("abcd")));
  EXPECT_FALSE(FindPatchMD5Chunk(&legacy, &md5));

  NewStyleHeader parsed;
  ASSERT_TRUE(ReadNewStyleHeader(bytes.data(), size, &parsed));
  EXPECT_EQ(parsed.sourceSize, 6u);
  EXPECT_EQ(parsed.targetSize, 7u);
  EXPECT_EQ(Bytes(parsed.targetMD5, parsed.targetMD5 + 16), MD5Of(target));
  // The leading chunks are enough: a first write of a delta holds them before the transform arrives.
  EXPECT_TRUE(ReadNewStyleHeader(bytes.data(), 56, &parsed));
  std::string text;
  // MD5_ ends at 16 + 40 = 56, so at 55 its last byte is missing.
  EXPECT_FALSE(ReadNewStyleHeader(bytes.data(), 55, &parsed, &text));
  EXPECT_EQ(text, "New style patch - MD5 chunk runs past the end of the patch");
}

}  // namespace
}  // namespace Kestrune::Patch
