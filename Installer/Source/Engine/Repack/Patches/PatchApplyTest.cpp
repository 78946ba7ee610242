/*
 * Checks ApplyPatchStep, PatchNeedsSource and CheckLargePatchRoute against answers worked out
 * independently of them. Two tests diff real files with bsdiff, wrap the raw patch with vdatool
 * and compare the applied output with what bspatch makes of the same raw patch. Two more build
 * patch bytes in memory and state the result or the error text, and the last passes only input
 * names. The fixture's folder links the external tools: WrappedPatch leaves a ".ref" file there
 * that ExpectSameAsBspatch reads, so it has to run first for the same name.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Repack/Patches/PatchApply.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/util/Patch/Test/PatchTestLayout.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using namespace Kestrune::Patch::Testing;
using Kestrune::String::DynamicBuffer;
using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

// Takes the capacity as the length of the result, so the comparisons also fail when the buffer is
// larger than the bytes produced. A capacity of 0 gives an empty vector.
Bytes Contents(const DynamicBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Capacity()); }

class PatchApplyTest : public ::testing::Test {
 protected:
  InstallerStatus Apply(const char* name, const Bytes& patch, const Bytes& source, DynamicBuffer& output,
                        const Bytes& expectedMD5 = {}) {
    // The input holds bare pointers into the caller's vectors, which outlive the call because they
    // are taken by reference. An empty expectedMD5 becomes null, the form for "no digest given".
    PatchStepInput input;
    input.name = name;
    input.patch = patch.data();
    input.patchSize = patch.size();
    input.source = source.data();
    input.sourceSize = source.size();
    input.expectedMD5 = expectedMD5.empty() ? nullptr : expectedMD5.data();
    return ApplyPatchStep(messages_, input, output);
  }

  // bsdiff between two files of the folder, wrapped by the archive tool; bspatch's result in "<to>.ref".
  Bytes WrappedPatch(const std::string& from, const std::string& to) {
    // Both names derive from `to`, so a second call with the same `to` replaces the patch files of
    // the first.
    const std::string raw = folder_.Join(to + ".bsdiff"), wrapped = folder_.Join(to + ".patch");
    int exitCode = -1;
    RunCommand("bsdiff " + folder_.Join(from) + " " + folder_.Join(to) + " " + raw, &exitCode);
    // EXPECT rather than ASSERT: googletest's fatal checks return without a value, which a
    // function returning Bytes cannot do.
    EXPECT_EQ(exitCode, 0);
    std::string errors;
    EXPECT_EQ(
        Kestrune::Testing::RunBuiltProgram(
            "vdatool", "patch wrap --bsdiff " + raw + " " + folder_.Join(from) + " " + folder_.Join(to) + " " + wrapped,
            &errors),
        0)
        << errors;
    // bspatch reads the raw patch, not the wrapped one, so the reference does not depend on the
    // wrapping or on the code under test.
    RunCommand("bspatch " + folder_.Join(from) + " " + folder_.Join(to + ".ref") + " " + raw, &exitCode);
    EXPECT_EQ(exitCode, 0);
    return ReadFileBytes(wrapped);
  }

  // cmp of the output against bspatch's result for `to`.
  void ExpectSameAsBspatch(const DynamicBuffer& output, const std::string& to) {
    WriteFileBytes(folder_.Join(to + ".out"), Contents(output));
    int exitCode = -1;
    RunCommand("cmp " + folder_.Join(to + ".out") + " " + folder_.Join(to + ".ref"), &exitCode);
    EXPECT_EQ(exitCode, 0) << to;
  }

  TemporaryFolder folder_;
  // The test's own message table: every message renders its keys.
  MessageTable messages_;
};

// Keeps the first third, puts 7000 random bytes in place of the stretch up to the middle, and
// drops the last 50 bytes. 200000 bytes become 66666 + 7000 + 99950 = 173616. The input needs
// roughly 100 bytes or more, or the second range would end before it begins.
Bytes Edited(const Bytes& bytes, std::uint32_t seed) {
  Bytes edited(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 3));
  Append(&edited, RandomBytes(7000, seed));
  edited.insert(edited.end(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), bytes.end() - 50);
  // XOR with a value that is not 0 changes the byte whatever it was, so the kept stretches also
  // differ from the source at scattered places (500, 10473, ...).
  for (std::size_t i = 500; i < edited.size(); i += 9973) edited[i] ^= 0x3C;
  return edited;
}

TEST_F(PatchApplyTest, WrappedBsdiffPatchesGiveWhatBspatchGives) {
  KESTRUNE_REQUIRE_TOOLS("bsdiff", "bspatch");
  const Bytes big = RandomBytes(1 << 20, 5);
  const struct {
    const char* name;
    Bytes source, target;
  } cases[] = {
      {"small text", Text("Light the beacon at the top of the tower."), Text("Light both beacons at the tower top.")},
      {"1 MiB with inserted, deleted and flipped bytes", big, Edited(big, 6)},
      {"grown and shrunk", RandomBytes(5000, 7), RandomBytes(3000, 7)},
  };
  // The cases share the names "old" and "new", so both files must be rewritten before WrappedPatch
  // diffs them.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    WriteFileBytes(folder_.Join("old"), test.source);
    WriteFileBytes(folder_.Join("new"), test.target);
    const Bytes patch = WrappedPatch("old", "new");
    EXPECT_TRUE(PatchNeedsSource(patch.data(), patch.size()));
    DynamicBuffer output;
    const InstallerStatus status = Apply("new.patch", patch, test.source, output);
    // Fatal, so that a failed step is reported with its own message and not as a cmp difference;
    // it also ends the test for the cases after it.
    ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    ExpectSameAsBspatch(output, "new");
  }
}

// A chain applies its patches in order, each to the result of the one before.
TEST_F(PatchApplyTest, AChainOfWrappedPatchesGivesWhatBspatchGivesStepByStep) {
  KESTRUNE_REQUIRE_TOOLS("bsdiff", "bspatch");
  // Each version is edited from the one before, with sizes 200000, 173616 and 151630, so neither
  // patch fits the other's source.
  const Bytes first = RandomBytes(200000, 11), second = Edited(first, 12), third = Edited(second, 13);
  WriteFileBytes(folder_.Join("v1"), first);
  WriteFileBytes(folder_.Join("v2"), second);
  WriteFileBytes(folder_.Join("v3"), third);
  const Bytes patch12 = WrappedPatch("v1", "v2"), patch23 = WrappedPatch("v2", "v3");

  DynamicBuffer middle, last;
  ASSERT_EQ(Apply("v2.patch", patch12, first, middle).GetLevel(), StatusOk);
  // The second step reads the first step's real output, not `second`, so an error in the first
  // would carry into the chain.
  ASSERT_EQ(Apply("v3.patch", patch23, Contents(middle), last).GetLevel(), StatusOk);
  ExpectSameAsBspatch(middle, "v2");
  ExpectSameAsBspatch(last, "v3");
  // Out of order, the second patch finds a source it was not made for.
  DynamicBuffer wrong;
  const InstallerStatus status = Apply("v3.patch", patch23, first, wrong);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_NE(status.GetMessage().find("(MD5 mismatch: expected 0x"), std::string::npos) << status.GetMessage();
}

// The mismatch text as documented: both digests in upper-case hex.
std::string Mismatch(const std::uint8_t* expected, const std::uint8_t* actual) {
  // Two digits per byte with a leading zero, so 0x0A gives "0A" and 16 bytes give 32 digits. The
  // array's third char holds the terminating null.
  const auto hex = [](const std::uint8_t* digest) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02X", digest[i]);
      text += digits;
    }
    return text;
  };
  return "(MD5 mismatch: expected 0x" + hex(expected) + ", actual 0x" + hex(actual) + ".)";
}

// New-style patches of the documented layout.
Bytes NewStyle(const Bytes& source, const Bytes& target, const char* tag, const Bytes& data) {
  return NewStylePatchBytes(source, target, tag, data);
}

// Takes the patch by value, so the caller's bytes stay intact for its other cases, and changes
// only the declared size.
Bytes WithTargetSize(Bytes patch, std::uint32_t size) {
  Set32(&patch, 12, size);  // the "PTCH" chunk's target size
  return patch;
}

TEST_F(PatchApplyTest, HostilePatchesAreClearErrorsAndLeaveNoOutput) {
  const WorkedExample example;
  const Bytes bsd0 = NewStyle(example.source, example.target, "BSD0", PackedBsdiff(example.bsdiff40, 0));
  Bytes wrongTargetDigest = bsd0;
  wrongTargetDigest[40] ^= 0xFF;  // first byte of the target MD5
  // The altered digest is what the patch now claims for its target. The error must therefore show
  // these 16 bytes as expected and the real target's MD5 as actual.
  const Bytes carried(wrongTargetDigest.begin() + 40, wrongTargetDigest.begin() + 56);
  const Bytes plain = Text("plain bytes, no patch at all");
  const Bytes otherDigest = MD5Of(Text("something else"));
  // Sizes are expected as unsigned decimals: 0xFFFFFFF0 reads 4294967280, not a negative number.
  // The unknown tag is reported as a little-endian number: "ABCD" is 0x44434241, or 1145258561. In
  // the legacy cases the first argument selects the transform (1 COPY, 2 BSDP) and the fourth is
  // the target size, so 1 << 30 appears as 1073741824.
  const struct {
    const char* name;
    Bytes patch, source, expectedMD5;
    // The text expected after the heading. It may stop early, as "(CRC mismatch: expected 0x"
    // does, because only the start of the message is compared.
    std::string reason;
  } cases[] = {
      {"new-style patch cut inside its transform",
       Bytes(bsd0.begin(), bsd0.end() - 5),
       example.source,
       {},
       "(Damaged patch.)"},
      {"new-style patch cut after its size chunk",
       Bytes(bsd0.begin(), bsd0.begin() + 16),
       example.source,
       {},
       "(Damaged patch.)"},
      {"new-style target size far beyond its transform data",
       WithTargetSize(bsd0, 0x7FFFFFF0),
       example.source,
       {},
       "(Target size of 2147483632 bytes is more than the patch can make.)"},
      {"new-style target size beyond any file",
       WithTargetSize(bsd0, 0xFFFFFFF0),
       example.source,
       {},
       "(Target size of 4294967280 bytes is more than the patch can make.)"},
      {"legacy BSDP target size beyond its data",
       LegacyPatchBytes(2, ZlibCRC(example.source), 5, 1 << 30, example.bsdiff40),
       example.source,
       {},
       "(Target size of 1073741824 bytes is more than the patch can make.)"},
      {"legacy COPY data shorter than its target",
       LegacyPatchBytes(1, 0, 0, 10, Text("short")),
       {},
       {},
       "(Copy data of 5 bytes for a target of 10 bytes.)"},
      {"new-style COPY data longer than its target",
       NewStyle({}, Text("four"), "COPY", Text("fourteen")),
       {},
       {},
       "(Copy data of 8 bytes for a target of 4 bytes.)"},
      {"new-style patch on the wrong source",
       bsd0,
       Text("other"),
       {},
       Mismatch(MD5Of(example.source).data(), MD5Of(Text("other")).data()) + "(PTCApply_BSDiff failed.)"},
      {"legacy patch on the wrong source",
       LegacyPatchBytes(2, ZlibCRC(example.source), 5, 10, example.bsdiff40),
       Text("other"),
       {},
       "(CRC mismatch: expected 0x"},
      {"result that is not the carried target",
       wrongTargetDigest,
       example.source,
       {},
       Mismatch(carried.data(), MD5Of(example.target).data()) + "(PTCApply_BSDiff failed.)"},
      {"unknown transform",
       NewStyle(example.source, example.target, "ABCD", Text("data")),
       example.source,
       {},
       "(Unknown patch type: 1145258561.)"},
      {"CPOG data that is no Ogg stream",
       NewStyle({}, Text("wave"), "CPOG", Text("not an ogg stream")),
       {},
       {},
       "Couldn't decompress Ogg data"},
      {"bytes that are no patch, without a digest", plain, {}, {}, "(Not a patch.) (MD5 mismatch: expected 0x000000"},
      {"bytes that are no patch, with another digest", plain, {}, otherDigest, "(Not a patch.) (MD5 mismatch"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    DynamicBuffer output;
    ASSERT_TRUE(output.SetCapacity(3));  // a buffer that held an earlier result
    const InstallerStatus status = Apply("game.bin", test.patch, test.source, output, test.expectedMD5);
    EXPECT_EQ(status.GetLevel(), StatusError);
    // Starting from capacity 3 shows that a failure empties the buffer; one that was empty from
    // the start would pass even if the step never touched it.
    EXPECT_EQ(output.Capacity(), 0u);
    const std::string message = status.GetMessage();
    // The Ogg case is matched anywhere in the message and skips the status code and heading checks
    // below, which hold for the other cases.
    if (test.reason.starts_with("Couldn't")) {
      EXPECT_NE(message.find(test.reason), std::string::npos) << message;
      continue;
    }
    EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
    EXPECT_TRUE(message.starts_with("<ErrorApplyingPatchgame.bin> " + test.reason)) << message;
  }
}

TEST_F(PatchApplyTest, PatchesThatCarryTheirResultOrProveTheirBytesNeedNoSource) {
  const WorkedExample example;
  const Bytes plain = Text("the file itself");
  // The size 0 case pairs a source that does not match the patch's digest with data that is no
  // bsdiff patch, and still expects success with an empty result. PatchNeedsSource nevertheless
  // answers true for it. Plain bytes count as their own result when their MD5 equals the expected
  // one.
  const struct {
    const char* name;
    Bytes patch, source, expectedMD5, result;
    bool needsSource;
  } cases[] = {
      {"legacy COPY", LegacyPatchBytes(1, 0, 0, 4, Text("copy")), {}, {}, Text("copy"), false},
      {"new-style COPY", NewStyle({}, Text("whole"), "COPY", Text("whole")), {}, {}, Text("whole"), false},
      {"legacy BSDP",
       LegacyPatchBytes(2, ZlibCRC(example.source), 5, 10, example.bsdiff40),
       example.source,
       {},
       example.target,
       true},
      {"legacy BSD0",
       LegacyPatchBytes(4, ZlibCRC(example.source), 5, 10, PackedBsdiff(example.bsdiff40, 24)),
       example.source,
       {},
       example.target,
       true},
      {"new-style BSD0",
       NewStyle(example.source, example.target, "BSD0", PackedBsdiff(example.bsdiff40, 0)),
       example.source,
       {},
       example.target,
       true},
      {"target size 0 on any source", NewStyle(example.source, {}, "BSDP", Text("ignored")), Text("any"), {}, {}, true},
      {"bytes that are no patch, with their digest", plain, {}, MD5Of(plain), plain, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(PatchNeedsSource(test.patch.data(), test.patch.size()), test.needsSource);
    DynamicBuffer output;
    // Two bytes left from before would show up in Contents if a step failed to resize the buffer,
    // most plainly in the case with an empty result.
    ASSERT_TRUE(output.SetCapacity(2));
    const InstallerStatus status = Apply("game.bin", test.patch, test.source, output, test.expectedMD5);
    ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    EXPECT_EQ(Contents(output), test.result);
  }
}

TEST_F(PatchApplyTest, ALargePatchInputMayNotBeFollowedByFurtherPatches) {
  // Shorter lists leave the remaining names empty, which counts as no input. Only a name that is
  // not empty after `firstPatch` leads to a refusal, whether it follows directly, after a gap, or
  // at index 7.
  const struct {
    const char* name;
    std::string inputs[PatchOperationInputs];
    int firstPatch;
    bool refused;
  } cases[] = {
      {"alone", {"base.bin", "big.patch"}, 1, false},
      {"after an empty input", {"base.bin", "", "big.patch"}, 2, false},
      {"followed by a patch", {"base.bin", "big.patch", "", "", "small.patch"}, 1, true},
      {"followed by the last input", {"", "", "", "big.patch", "", "", "", "last.patch"}, 3, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The test creates none of these files, so the expected answer rests on the names and the
    // index alone, not on a measured size.
    const InstallerStatus status = CheckLargePatchRoute(messages_, test.inputs, test.firstPatch);
    EXPECT_EQ(status.GetLevel(), test.refused ? StatusError : StatusOk);
    if (test.refused) {
      // The message names the large patch itself, not the input that follows it: with firstPatch 3
      // it shows "big.patch", not "last.patch". The limit in the text is 100 MiB (100 * 1024 *
      // 1024 bytes).
      EXPECT_EQ(status.GetMessage(), "<ErrorApplyingPatch" + test.inputs[test.firstPatch] +
                                         "> (A patch input of more than 104857600 bytes cannot be followed by further "
                                         "patches.) <ContactTechSupport> (BuildPatchWorkOrder)");
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
