// Runs the built vdatool (from KESTRUNE_BIN) on files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

// Runs vdatool with `arguments`; returns its exit code and standard error in *errors.
int RunTool(const std::string& arguments, std::string* errors = nullptr) {
  return Kestrune::Testing::RunBuiltProgram("vdatool", arguments, errors);
}

// Builds the same text on every run. The lines repeat after 97 of them, which gives the codecs
// something to shrink, and the last line is cut so that the result has exactly `size` bytes.
std::vector<std::uint8_t> Text(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) text += "line " + std::to_string(line % 97) + " of the sample\n";
  return std::vector<std::uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

// Goes through the program both ways for each case and looks at the block in between, so a block
// that was stored when it should have been compressed is noticed even though it would unpack
// correctly.
TEST(VdaToolBlockTest, CompressThenDecompressGivesTheFileBack) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* types;
    // With -2 the block must be smaller than the input, but which of the given types won is left
    // open.
    int expectedType;  // -1: stored
  } cases[] = {
      {"text as zlib", Text(20000), "--type 0x02", 0x02},
      {"text as bzip2", Text(20000), "--type 0x10", 0x10},
      {"text as lzma", Text(20000), "--type 18", 0x12},
      {"zeros as sparse", std::vector<std::uint8_t>(5000, 0), "--type 0x20", 0x20},
      {"zeros as sparse then zlib", std::vector<std::uint8_t>(100000, 0), "--type 0x22", 0x22},
      {"random stays stored", Kestrune::Testing::RandomBytes(3000, 4), "--type 0x02 --type 0x12", -1},
      {"smallest of several", Text(20000), "--type 0x20 --type 0x02 --type 0x12 --level 1", -2},
      {"empty file", {}, "--type 0x02", -1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new folder for each case, so that no output of an earlier case can be mistaken for this
    // one's.
    TemporaryFolder folder;
    WriteFileBytes(folder.Join("in"), test.data);
    std::string errors;
    ASSERT_EQ(
        RunTool(std::string("block compress ") + test.types + " " + folder.Join("in") + " " + folder.Join("block"),
                &errors),
        0)
        << errors;
    const std::vector<std::uint8_t> block = ReadFileBytes(folder.Join("block"));
    // A stored block is the input itself, with no type byte in front; a compressed one starts with
    // the byte of its type.
    if (test.expectedType == -1) {
      EXPECT_EQ(block, test.data);
    } else {
      ASSERT_LT(block.size(), test.data.size());
      if (test.expectedType >= 0) {
        EXPECT_EQ(block[0], test.expectedType);
      }
    }
    if (test.data.empty()) continue;  // an empty block has nothing to decompress
    ASSERT_EQ(RunTool("block decompress " + folder.Join("block") + " " + folder.Join("out") + " " +
                          std::to_string(test.data.size()),
                      &errors),
              0)
        << errors;
    EXPECT_EQ(ReadFileBytes(folder.Join("out")), test.data);
  }
}

// A SIZE that differs from the block's content fails for every codec: smaller must never give the first
// part of the content as if it were the whole. Besides our own blocks, an LZMA block around xz's stream
// of unknown size (an end marker instead of a size).
TEST(VdaToolBlockTest, DecompressingToAnotherSizeFails) {
  TemporaryFolder folder;
  const std::vector<std::uint8_t> data = Text(20000);
  WriteFileBytes(folder.Join("in"), data);
  // Starts at a failing value, so the check below cannot pass unless the command really reported
  // 0. A machine without xz fails this test rather than skipping it.
  int exitCode = -1;
  Kestrune::Testing::RunCommand("xz --format=lzma -c < " + folder.Join("in") + " > " + folder.Join("xz.lzma"),
                                &exitCode);
  ASSERT_EQ(exitCode, 0);
  std::vector<std::uint8_t> xzBlock = {0x12, 0x00};  // LZMA, then the stream's filter byte
  const std::vector<std::uint8_t> xzStream = ReadFileBytes(folder.Join("xz.lzma"));
  xzBlock.insert(xzBlock.end(), xzStream.begin(), xzStream.end());
  // The first three names double as the --type argument; "xz" picks the block put together above.
  for (const char* type : {"0x02", "0x10", "0x12", "xz"}) {
    SCOPED_TRACE(type);
    std::string errors;
    if (std::string(type) == "xz") {
      WriteFileBytes(folder.Join("block"), xzBlock);
    } else {
      ASSERT_EQ(
          RunTool(std::string("block compress --type ") + type + " " + folder.Join("in") + " " + folder.Join("block"),
                  &errors),
          0)
          << errors;
    }
    // Unpacking with the right size comes first: it shows that the block is good, so the failures
    // below can only come from the size.
    ASSERT_EQ(RunTool("block decompress " + folder.Join("block") + " " + folder.Join("out") + " " +
                          std::to_string(data.size()),
                      &errors),
              0)
        << errors;
    EXPECT_EQ(ReadFileBytes(folder.Join("out")), data);
    // For the 20000 bytes of the sample these are 19999, 10000, 1 and 20001: just short, far
    // short, almost nothing and one too many.
    for (std::size_t size : {data.size() - 1, data.size() / 2, std::size_t{1}, data.size() + 1}) {
      SCOPED_TRACE(size);
      EXPECT_EQ(
          RunTool("block decompress " + folder.Join("block") + " " + folder.Join("out") + " " + std::to_string(size),
                  &errors),
          1);
      // Exit code 1 alone would also fit a usage error or a file that cannot be opened; the text
      // shows that the command got as far as decompressing.
      EXPECT_NE(errors.find("decompression failed"), std::string::npos) << errors;
    }
  }
}

// Covers each stage at which a command can give up: choosing the group, reading the options,
// opening the input and running the codec.
TEST(VdaToolBlockTest, ErrorsGoToStandardErrorWithExitCode1) {
  TemporaryFolder folder;
  WriteFileBytes(folder.Join("in"), Text(1000));
  // The zlib type byte and a valid zlib header, followed by data that cannot be inflated: the low
  // three bits of 0xFF announce a last block of the reserved type 3. The failure therefore comes
  // from inside the codec, not from the type byte.
  WriteFileBytes(folder.Join("bad"), {0x02, 0x78, 0x9C, 0xFF, 0xFF, 0xFF});
  // `message` need only occur somewhere in standard error, so a case can name just the part that
  // matters. Where the text of the library's own error is given, the case also checks that the
  // tool passes it on: unpacking the 1000 bytes of "in" with SIZE 10 must show both numbers.
  struct Case {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"", "usage:"},
      {"archive list x", "unknown command group \"archive\""},
      {"block", "usage:"},
      {"block compress " + folder.Join("in") + " " + folder.Join("out"), "usage:"},
      {"block compress --type 0x40 " + folder.Join("in") + " " + folder.Join("out"),
       "compression failed: System_TComp::Compress - Unrecognized Compression Type"},
      {"block compress --type 300 " + folder.Join("in") + " " + folder.Join("out"), "--type needs a number"},
      {"block compress --type 2 " + folder.Join("missing") + " " + folder.Join("out"), "cannot open"},
      {"block decompress " + folder.Join("in") + " " + folder.Join("out") + " 10",
       "System_TComp::Decompress - size error 10 1000 10"},
      {"block decompress " + folder.Join("bad") + " " + folder.Join("out") + " 100", "decompression failed"},
      {"block decompress " + folder.Join("in") + " " + folder.Join("out") + " many", "SIZE must be a number"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments);
    std::string errors;
    // An EXPECT rather than an ASSERT, so that a wrong exit code still lets the message be checked
    // and the remaining cases run.
    EXPECT_EQ(RunTool(test.arguments, &errors), 1);
    EXPECT_NE(errors.find(test.message), std::string::npos) << errors;
  }
}

}  // namespace
