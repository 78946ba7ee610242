// Making patches: the run-length packer, the new-style layout, and patches made by the standard bsdiff
// tool, converted and applied here and compared with the target and with bspatch's output.
#include <gtest/gtest.h>

#include <cstring>

#include "Source/Packages/util/Patch/internal/PTC_Apply_BSDIff.h"
#include "Source/Packages/util/Patch/Test/PatchTestLayout.h"
#include "Source/Packages/util/Patch/PatchWriter.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Patch {
namespace {

using namespace Testing;
using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

Bytes Concatenated(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) Append(&all, part);
  return all;
}

// Takes the bytes from `from` up to but not including `to`, which must not pass the end.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Each case is packed and expanded to exactly its own length, so a wrong run count shows up as a
// failed expansion or a difference. The fixed byte strings at the end pin down the choice of runs,
// which a round trip alone would not.
TEST(PatchWriterTest, RunLengthPackingIsExpandedBack) {
  Bytes sparse(5000, 0);
  // Index 0 is given the value 0, so the first nonzero byte is at 37, and 36 zeros separate each
  // nonzero byte from the next.
  for (std::size_t i = 0; i < sparse.size(); i += 37) sparse[i] = static_cast<std::uint8_t>(i);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"one zero", {0}},
      {"one byte", {7}},
      {"128 and 129 zeros", Concatenated({Bytes(128, 0), {1}, Bytes(129, 0)})},
      {"128 and 129 literals", Concatenated({Bytes(128, 5), {0, 0}, Bytes(129, 6)})},
      {"single zeros inside literals", {1, 0, 2, 0, 3, 0}},
      {"sparse", sparse},
      {"random", RandomBytes(3000, 9)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Bytes packed = PackRunLength(test.data.data(), test.data.size());
    Bytes expanded(test.data.size());
    ASSERT_TRUE(ExpandRunLength(packed.data(), static_cast<std::uint32_t>(packed.size()), expanded.data(),
                                static_cast<std::uint32_t>(expanded.size())));
    EXPECT_EQ(expanded, test.data);
  }
  // 1000 zeros are seven full runs of 128, or 896, and one of 104, whose byte is 103 or 0x67.
  EXPECT_EQ(PackRunLength(Bytes(1000, 0).data(), 1000), (Bytes{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x67}));
  // The lone zero stays among the literals, giving one run of three.
  EXPECT_EQ(PackRunLength(Bytes{1, 0, 2}.data(), 3), (Bytes{0x82, 1, 0, 2}));
  // Two zeros are enough to form a run of their own, written as 0x01.
  EXPECT_EQ(PackRunLength(Bytes{0, 0, 1}.data(), 3), (Bytes{0x01, 0x80, 1}));
}

TEST(PatchWriterTest, NewStyleLayout) {
  const Bytes source = Text("old"), target = Text("new!"), data = Text("transform");
  // The sizes are those of the texts "old" and "new!", which the fixture takes from the vectors
  // themselves.
  NewStyleHeader header{3, 4, {}, {}};
  std::memcpy(header.sourceMD5, MD5Of(source).data(), 16);
  std::memcpy(header.targetMD5, MD5Of(target).data(), 16);
  Bytes patch;
  ASSERT_TRUE(BuildNewStylePatch(header, TransformPackedBsdiff, data, &patch));
  // The fixture puts 0 in the word after "PTCH", where the writer puts the total, so that word is
  // filled in before comparing. The total here is 16 + 40 + 12 + 9 = 77 bytes.
  Bytes expected = NewStylePatchBytes(source, target, "BSD0", data);
  Set32(&expected, 4, static_cast<std::uint32_t>(expected.size()));  // the PTCH word: the patch's length
  EXPECT_EQ(patch, expected);
}

// One pair of files: the tool's patch, bspatch's result, and our four ways of carrying the same diff.
void CheckPair(const Bytes& source, const Bytes& target) {
  TemporaryFolder folder;
  WriteFileBytes(folder.Join("old"), source);
  WriteFileBytes(folder.Join("new"), target);
  // Starts as a failure, so a command that never sets it does not pass for a success.
  int exitCode = -1;
  RunCommand("bsdiff " + folder.Join("old") + " " + folder.Join("new") + " " + folder.Join("patch"), &exitCode);
  ASSERT_EQ(exitCode, 0);
  RunCommand("bspatch " + folder.Join("old") + " " + folder.Join("reference") + " " + folder.Join("patch"), &exitCode);
  ASSERT_EQ(exitCode, 0);
  const Bytes reference = ReadFileBytes(folder.Join("reference"));
  // Checks the tools against each other first, so a later mismatch points to the conversion or to
  // Apply.
  ASSERT_EQ(reference, target);

  const Bytes toolPatch = ReadFileBytes(folder.Join("patch"));
  Bytes bsdiff40;
  ASSERT_TRUE(ConvertBsdiffToolPatch(toolPatch.data(), toolPatch.size(), &bsdiff40));
  Bytes packedNew, packedLegacy;
  ASSERT_TRUE(PackBsdiff40(bsdiff40, 0, &packedNew));
  // The run-length bytes are the same as in `packedNew`; just the size word is 24 higher, because
  // a legacy patch counts its header there.
  ASSERT_TRUE(PackBsdiff40(bsdiff40, 24, &packedLegacy));
  NewStyleHeader header{static_cast<std::uint32_t>(source.size()), static_cast<std::uint32_t>(target.size()), {}, {}};
  std::memcpy(header.sourceMD5, MD5Of(source).data(), 16);
  std::memcpy(header.targetMD5, MD5Of(target).data(), 16);
  Bytes newPacked, newPlain;
  ASSERT_TRUE(BuildNewStylePatch(header, TransformPackedBsdiff, packedNew, &newPacked));
  ASSERT_TRUE(BuildNewStylePatch(header, TransformBsdiff, bsdiff40, &newPlain));
  const std::uint32_t crc = ZlibCRC(source);
  const std::uint32_t sourceSize = static_cast<std::uint32_t>(source.size());
  const std::uint32_t targetSize = static_cast<std::uint32_t>(target.size());
  // The same diff travels packed and plain in both container formats, so a case that fails alone
  // narrows the fault to one combination. Legacy patches choose the transform by type number, 2
  // for plain and 4 for packed.
  const struct {
    const char* name;
    Bytes patch;
  } carriers[] = {
      {"new-style BSD0", newPacked},
      {"new-style BSDP", newPlain},
      {"legacy BSDP", LegacyPatchBytes(2, crc, sourceSize, targetSize, bsdiff40)},
      {"legacy BSD0", LegacyPatchBytes(4, crc, sourceSize, targetSize, packedLegacy)},
  };
  for (const auto& carrier : carriers) {
    SCOPED_TRACE(carrier.name);
    std::unique_ptr<Patch> patch =
        CreateFromBuffer(carrier.patch.data(), static_cast<std::uint32_t>(carrier.patch.size()));
    ASSERT_NE(patch, nullptr);
    std::string text;
    EXPECT_TRUE(patch->VerifySource(source.data(), sourceSize, &text)) << text;
    // Filled with 0xEE rather than zeros, so target bytes that Apply leaves unwritten are likely
    // to show up in the comparison.
    Bytes result(patch->GetTargetSize(), 0xEE);
    ASSERT_TRUE(patch->Apply(source.data(), sourceSize, result.data(), static_cast<std::uint32_t>(result.size())));
    EXPECT_TRUE(result == target && result == reference);
  }
  // The run-length code pays off on bsdiff's mostly-zero diff block.
  EXPECT_LT(packedNew.size(), bsdiff40.size());
}

TEST(PatchWriterTest, SmallPairFromTheBsdiffTool) {
  CheckPair(Text("hello old world, hello old world"), Text("hello new and brave world, hello world"));
  // The source's one byte does not occur in the target, so nothing can be carried over unchanged.
  CheckPair(Text("x"), Text("a completely different file"));
}

TEST(PatchWriterTest, MegabytePairWithInsertedAndDeletedRuns) {
  const Bytes source = RandomBytes(1 << 20, 17);
  // Puts 3000 new bytes in front, drops 5000 at 100000, inserts 7000 at 500000 and cuts the last
  // 2000. The result is 1051576 bytes, 3000 more than the source.
  Bytes edited = Concatenated({RandomBytes(3000, 18), Slice(source, 0, 100000), Slice(source, 105000, 500000),
                               RandomBytes(7000, 19), Slice(source, 500000, source.size() - 2000)});
  // Changes single bytes inside long matching stretches, so that the diff has scattered nonzero
  // values and not just moved runs. The cast wraps 255 to 0.
  for (std::size_t i = 50000; i < edited.size(); i += 4096) edited[i] = static_cast<std::uint8_t>(edited[i] + 1);
  CheckPair(source, edited);
}

// Each case spoils one thing in a patch that the tool made, and the expected message fragment
// shows which check refused it.
TEST(PatchWriterTest, MalformedToolPatchesAreRefused) {
  TemporaryFolder folder;
  WriteFileBytes(folder.Join("old"), RandomBytes(4000, 1));
  Bytes target = RandomBytes(4000, 1);
  target[100] ^= 0x55;
  // New bytes at the end give the extra block something to carry, which the truncation case then
  // cuts into.
  Append(&target, RandomBytes(500, 2));
  WriteFileBytes(folder.Join("new"), target);
  int exitCode = -1;
  RunCommand("bsdiff " + folder.Join("old") + " " + folder.Join("new") + " " + folder.Join("patch"), &exitCode);
  ASSERT_EQ(exitCode, 0);
  const Bytes good = ReadFileBytes(folder.Join("patch"));
  Bytes badMagic = good;
  // Index 7 is the last character of the magic.
  badMagic[7] = '1';
  Bytes longControl = good;
  // The control length is at bytes 8 to 15, so 0x7F in byte 12 adds 127 times 4 GiB. Byte 15 with
  // the sign is unchanged, so the negative check does not catch it first.
  longControl[12] = 0x7F;  // control block length far past the patch
  Bytes negativeSize = good;
  // Byte 31 is the top byte of the target size and holds its sign.
  negativeSize[31] = 0x80;
  Bytes damaged = good;
  // The control block starts at byte 32. Its first eight bytes stay as they were, so the stream
  // still opens like bzip2 and fails further in.
  for (std::size_t i = 40; i < 60; ++i) damaged[i] ^= 0xA5;
  // The 31-byte slice keeps its magic and is one byte short of a header, so its length alone gets
  // it refused. The last slice cuts the extra block, because that block runs to the end of the
  // patch.
  const struct {
    const char* name;
    Bytes patch;
    const char* message;
  } cases[] = {
      {"bad magic", badMagic, "not a bsdiff patch"},
      {"header only", Slice(good, 0, 31), "not a bsdiff patch"},
      {"control block past the patch", longControl, "blocks run past the patch"},
      {"negative target size", negativeSize, "negative number"},
      {"damaged control block", damaged, "control block"},
      {"truncated extra block", Slice(good, 0, good.size() - 5), "extra block damaged"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes converted;
    EXPECT_FALSE(ConvertBsdiffToolPatch(test.patch.data(), test.patch.size(), &converted));
    const Debug::ErrorRecord* record = Debug::GetErrorChain();
    ASSERT_NE(record, nullptr);
    // Looks for a fragment, since the text begins with the function's name and may end with a
    // bzip2 code.
    EXPECT_NE(std::string(record->message).find(test.message), std::string::npos) << record->message;
  }
}

}  // namespace
}  // namespace Kestrune::Patch
