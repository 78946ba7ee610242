// Runs the built vdatool's patch commands (from KESTRUNE_BIN) against the bsdiff and bspatch tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Source/Packages/util/Patch/Test/PatchTestLayout.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Patch::Testing;
using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

// Runs vdatool with `arguments`; returns its exit code and standard error in *errors.
int RunTool(const std::string& arguments, std::string* errors = nullptr) {
  return Kestrune::Testing::RunBuiltProgram("vdatool", arguments, errors);
}

// Copies the half-open range from `from` up to but not including `to`, so Slice(patch, 0, 4) is
// four bytes. It checks nothing: `from` must not exceed `to`, nor `to` the size.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// A folder holding "old", "new", the bsdiff tool's "bsdiff" patch between them and our wrapped "patch".
struct WrappedPair {
  TemporaryFolder folder;
  std::string Path(const char* name) const { return folder.Join(name); }

  // Returns void because ASSERT_EQ leaves the function with a plain return. That ends Make alone,
  // not the test that called it.
  void Make(const Bytes& source, const Bytes& target) {
    WriteFileBytes(Path("old"), source);
    WriteFileBytes(Path("new"), target);
    // Starts at a failing value, so the check below passes only if RunCommand stores a 0.
    int exitCode = -1;
    RunCommand("bsdiff " + Path("old") + " " + Path("new") + " " + Path("bsdiff"), &exitCode);
    ASSERT_EQ(exitCode, 0);
    std::string errors;
    ASSERT_EQ(
        RunTool("patch wrap --bsdiff " + Path("bsdiff") + " " + Path("old") + " " + Path("new") + " " + Path("patch"),
                &errors),
        0)
        << errors;
  }
};

TEST(VdaToolPatchTest, WrappedBsdiffPatchesReproduceTheTarget) {
  const Bytes megabyte = RandomBytes(1 << 20, 21);
  // Keeps the first 200000 bytes, adds 9000 new ones and resumes at 260000, which drops 60000
  // bytes. With the last 100 cut too, the result is 997476 bytes long.
  Bytes edited = Slice(megabyte, 0, 200000);
  Append(&edited, RandomBytes(9000, 22));                           // inserted run
  Append(&edited, Slice(megabyte, 260000, megabyte.size() - 100));  // deleted run, cut tail
  // Changes 100 lone bytes, from index 1000 to 991693, inside runs that otherwise match, so the
  // patch must carry small differences as well as moved blocks.
  for (std::size_t i = 1000; i < edited.size(); i += 10007) edited[i] ^= 0x5A;
  const struct {
    const char* name;
    Bytes source, target;
    bool program;  // the output is executable
  } cases[] = {
      {"small", Text("The quick brown fox jumps over the lazy dog."), Text("The quick red fox jumped over the dog."),
       false},
      {"1 MiB with inserted and deleted runs", megabyte, edited, false},
      {"a script", Text("#!/bin/sh\necho 1.0\n"), Text("#!/bin/sh\necho 1.1\n"), true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new folder for each case, so no output of an earlier case can be mistaken for this one's.
    WrappedPair pair;
    pair.Make(test.source, test.target);
    int exitCode = -1;
    // The standard tool applies its own unwrapped patch to give an independent result. It takes
    // the old file, the new file and then the patch, while vdatool takes the patch first.
    RunCommand("bspatch " + pair.Path("old") + " " + pair.Path("reference") + " " + pair.Path("bsdiff"), &exitCode);
    ASSERT_EQ(exitCode, 0);
    std::string errors;
    ASSERT_EQ(RunTool("patch apply " + pair.Path("patch") + " " + pair.Path("old") + " " + pair.Path("out"), &errors),
              0)
        << errors;
    const Bytes out = ReadFileBytes(pair.Path("out"));
    EXPECT_TRUE(out == test.target);
    EXPECT_TRUE(out == ReadFileBytes(pair.Path("reference")));
    // Only the script case expects the owner's execute bit on the output; the other two expect it
    // to be clear.
    const auto mode = std::filesystem::status(pair.Path("out")).permissions();
    EXPECT_EQ((mode & std::filesystem::perms::owner_exec) != std::filesystem::perms::none, test.program);
    // The wrapped patch carries the sizes and digests of the pair (md5sum as the reference).
    const Bytes patch = ReadFileBytes(pair.Path("patch"));
    // Must be an ASSERT: the code below indexes up to byte 39 and would run past the end of a
    // shorter file.
    ASSERT_GE(patch.size(), 56u);
    EXPECT_EQ(Slice(patch, 0, 4), Text("PTCH"));
    std::string hex;
    // Bytes 24 to 39 hold the source's MD5; two digits each make the 32 that md5sum prints.
    for (std::size_t i = 24; i < 40; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", patch[i]);
      hex += digits;
    }
    // md5sum prints the digest, two spaces, the path as given and a newline, so the path must be
    // spelled the same way on both sides.
    EXPECT_EQ(hex + "  " + pair.Path("old") + "\n", RunCommand("md5sum " + pair.Path("old")));
  }
}

TEST(VdaToolPatchTest, LegacyPatchesApply) {
  TemporaryFolder folder;
  const WorkedExample example;
  // Three kinds of legacy patch for one source. The COPY patch carries its whole target, the four
  // bytes "copy", while the other two carry the same bsdiff data, plain and packed, and so must
  // give the same target.
  const struct {
    const char* name;
    Bytes patch;
    Bytes target;
  } cases[] = {
      {"COPY", LegacyPatchBytes(1, ZlibCRC(example.source), 5, 4, Text("copy")), Text("copy")},
      {"BSDP", LegacyPatchBytes(2, ZlibCRC(example.source), 5, 10, example.bsdiff40), example.target},
      {"BSD0", LegacyPatchBytes(4, ZlibCRC(example.source), 5, 10, PackedBsdiff(example.bsdiff40, 24)), example.target},
  };
  WriteFileBytes(folder.Join("old"), example.source);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // "patch" and "out" are overwritten in each round; the ASSERT on the exit code keeps an old
    // "out" from being compared after a failed run.
    WriteFileBytes(folder.Join("patch"), test.patch);
    std::string errors;
    ASSERT_EQ(
        RunTool("patch apply " + folder.Join("patch") + " " + folder.Join("old") + " " + folder.Join("out"), &errors),
        0)
        << errors;
    EXPECT_EQ(ReadFileBytes(folder.Join("out")), test.target);
  }
}

TEST(VdaToolPatchTest, MismatchesAndBadInputFailWithAMessage) {
  WrappedPair pair;
  const Bytes source = RandomBytes(20000, 5);
  Bytes target = source;
  // One flipped bit keeps the rest of the block similar to the source.
  target[777] ^= 1;
  Append(&target, RandomBytes(100, 8));  // an extra block, so the patch ends in literal target bytes
  pair.Make(source, target);
  const WorkedExample example;
  // As long as "old", so the source size in the header fits and the MD5 has to tell the two apart.
  WriteFileBytes(pair.Path("wrong"), RandomBytes(20000, 6));
  // States 20000 to fit the length of "wrong", which leaves the CRC as the thing that fails.
  WriteFileBytes(pair.Path("legacy"), LegacyPatchBytes(2, ZlibCRC(example.source), 20000, 10, example.bsdiff40));
  WriteFileBytes(pair.Path("short"), Bytes(23, 0));
  // 20000 bytes, while the bsdiff patch makes 20100, so wrapping it for this target must fail.
  WriteFileBytes(pair.Path("other"), RandomBytes(20000, 7));
  // The same patch with a flipped byte in its transform data: it still applies, to a wrong result.
  Bytes damaged = ReadFileBytes(pair.Path("patch"));
  damaged.back() ^= 0x01;
  WriteFileBytes(pair.Path("damaged"), damaged);
  // Starts with a space so that it can follow the last path directly.
  const std::string out = " " + pair.Path("out");
  const struct {
    const char* name;
    std::string arguments;
    // A fragment of the expected error text, since full messages can hold paths of the temporary
    // folder.
    const char* message;
  } cases[] = {
      {"new-style patch, wrong source", "patch apply " + pair.Path("patch") + " " + pair.Path("wrong") + out,
       "(MD5 mismatch: expected 0x"},
      {"legacy patch, wrong source", "patch apply " + pair.Path("legacy") + " " + pair.Path("wrong") + out,
       "(CRC mismatch: expected 0x"},
      {"damaged transform", "patch apply " + pair.Path("damaged") + " " + pair.Path("old") + out,
       "is not the patch's target"},
      {"too short to be a patch", "patch apply " + pair.Path("short") + " " + pair.Path("old") + out,
       "Failed to read old-style header - too short?"},
      {"missing patch file", "patch apply " + pair.Path("none") + " " + pair.Path("old") + out, "cannot open"},
      {"wrap onto a target the patch does not make",
       "patch wrap --bsdiff " + pair.Path("bsdiff") + " " + pair.Path("old") + " " + pair.Path("other") + out,
       "does not turn"},
      {"wrap of something that is not a bsdiff patch",
       "patch wrap --bsdiff " + pair.Path("short") + " " + pair.Path("old") + " " + pair.Path("new") + out,
       "not a usable bsdiff patch"},
      {"wrap without --bsdiff",
       "patch wrap " + pair.Path("bsdiff") + " " + pair.Path("old") + " " + pair.Path("new") + out, "usage:"},
      {"unknown command", "patch mend", "usage:"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::string errors;
    // An EXPECT, so that the message is still checked, and the remaining cases still run, after a
    // wrong exit code.
    EXPECT_EQ(RunTool(test.arguments, &errors), 1);
    EXPECT_NE(errors.find(test.message), std::string::npos) << errors;
  }
}

}  // namespace
