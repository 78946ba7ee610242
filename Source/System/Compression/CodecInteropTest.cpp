// The codecs against tools no one here wrote: python3's zlib, bzip2, xz and the dynamite explode tool
// read what the dispatcher writes, and the dispatcher reads what they write.
#include "Source/System/Compression/Compression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/Test/TestCorpus.h"
#include "Source/System/Compression/Test/TestEncoders.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_TComp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

struct Sample {
  Testing::CorpusKind kind;
  std::size_t size;
};

constexpr Sample Samples[] = {{Testing::CorpusKind::Text, 130},     {Testing::CorpusKind::Text, 4096},
                              {Testing::CorpusKind::Text, 65537},   {Testing::CorpusKind::Zeros, 65537},
                              {Testing::CorpusKind::Islands, 4096}, {Testing::CorpusKind::Random, 4096}};

std::string SampleName(const Sample& sample) {
  return std::string(Testing::CorpusKindName(sample.kind)) + " " + std::to_string(sample.size);
}

// Runs a shell command line and fails the test unless it exits with 0.
void RunTool(const std::string& commandLine) {
  int exitCode = -1;
  RunCommand(commandLine + " 2>&1", &exitCode);
  ASSERT_EQ(exitCode, 0) << commandLine;
}

// The payload of a block compressed with one request, which must have won.
Bytes CompressedPayload(const Bytes& input, std::uint8_t type) {
  Bytes block(input.size());
  std::uint32_t length = static_cast<std::uint32_t>(block.size());
  bool needsChecksum;
  const CompressionRequest request = {type, 0};
  EXPECT_TRUE(Compress(block.data(), &length, &needsChecksum, input.data(), static_cast<std::uint32_t>(input.size()), 1,
                       &request));
  EXPECT_LT(length, input.size());
  EXPECT_EQ(block[0], type);
  return Bytes(block.begin() + 1, block.begin() + length);
}

Bytes DecompressWithType(std::uint8_t type, const Bytes& payload, std::size_t size) {
  Bytes block(payload.size() + 1, type);
  std::copy(payload.begin(), payload.end(), block.begin() + 1);
  Bytes output(size);
  std::uint32_t length = static_cast<std::uint32_t>(size);
  EXPECT_TRUE(Decompress(output.data(), &length, block.data(), static_cast<std::uint32_t>(block.size())));
  output.resize(length);
  return output;
}

TEST(CodecInteropTest, ZlibBlocksAndPythonStreams) {
  for (const Sample& sample : Samples) {
    if (sample.kind == Testing::CorpusKind::Random) continue;  // zlib cannot shrink it
    SCOPED_TRACE(SampleName(sample));
    TemporaryFolder folder;
    const Bytes input = Testing::MakeCorpus(sample.kind, sample.size);
    WriteFileBytes(folder.Join("input"), input);
    WriteFileBytes(folder.Join("ours.zlib"), CompressedPayload(input, CompressionZlib));
    RunTool(
        "cd " + folder.Path() +
        " && python3 -c \"import zlib; open('ours.out','wb').write(zlib.decompress(open('ours.zlib','rb').read()))\"");
    EXPECT_EQ(ReadFileBytes(folder.Join("ours.out")), input);

    for (int level : {1, 6, 9}) {
      RunTool("cd " + folder.Path() +
              " && python3 -c \"import zlib; open('theirs.zlib','wb').write(zlib.compress(open("
              "'input','rb').read(), " +
              std::to_string(level) + "))\"");
      EXPECT_EQ(DecompressWithType(CompressionZlib, ReadFileBytes(folder.Join("theirs.zlib")), input.size()), input);
    }
  }
}

TEST(CodecInteropTest, Bzip2BlocksAndBzip2Streams) {
  for (const Sample& sample : Samples) {
    if (sample.kind == Testing::CorpusKind::Random || sample.size < 1000) continue;  // bzip2 cannot shrink them
    SCOPED_TRACE(SampleName(sample));
    TemporaryFolder folder;
    const Bytes input = Testing::MakeCorpus(sample.kind, sample.size);
    WriteFileBytes(folder.Join("input"), input);
    WriteFileBytes(folder.Join("ours.bz2"), CompressedPayload(input, CompressionBzip2));
    RunTool("bzip2 -d -c " + folder.Join("ours.bz2") + " > " + folder.Join("ours.out"));
    EXPECT_EQ(ReadFileBytes(folder.Join("ours.out")), input);

    RunTool("bzip2 -9 -c " + folder.Join("input") + " > " + folder.Join("theirs.bz2"));
    EXPECT_EQ(DecompressWithType(CompressionBzip2, ReadFileBytes(folder.Join("theirs.bz2")), input.size()), input);
  }
}

// Without its filter byte an LZMA block is an LZMA-alone (.lzma) file.
TEST(CodecInteropTest, LzmaBlocksAndXzStreams) {
  for (const Sample& sample : Samples) {
    if (sample.kind == Testing::CorpusKind::Random) continue;
    SCOPED_TRACE(SampleName(sample));
    TemporaryFolder folder;
    const Bytes input = Testing::MakeCorpus(sample.kind, sample.size);
    WriteFileBytes(folder.Join("input"), input);
    const Bytes payload = CompressedPayload(input, CompressionLzma);
    ASSERT_EQ(payload[0], 0);
    WriteFileBytes(folder.Join("ours.lzma"), Bytes(payload.begin() + 1, payload.end()));
    RunTool("xz --format=lzma -d -c " + folder.Join("ours.lzma") + " > " + folder.Join("ours.out"));
    EXPECT_EQ(ReadFileBytes(folder.Join("ours.out")), input);

    for (const char* preset : {"-0", "-6", "-9e"}) {
      // From a pipe xz writes an unknown size and an end marker; from a file the same.
      RunTool("xz --format=lzma " + std::string(preset) + " -c < " + folder.Join("input") + " > " +
              folder.Join("theirs.lzma"));
      Bytes theirs = ReadFileBytes(folder.Join("theirs.lzma"));
      theirs.insert(theirs.begin(), 0);  // the filter byte
      EXPECT_EQ(DecompressWithType(CompressionLzma, theirs, input.size()), input);
    }
  }
}

// dynamite is an independent explode decoder: that it reads the test encoder's streams shows the length
// and distance codes shared by the encoder and PkwareExplode are the format's. It refuses streams with
// coded literals, so the literal code is checked only for completeness (CodecTest).
TEST(CodecInteropTest, PkwareStreamsDecodeWithDynamite) {
  if (RunCommand("command -v dynamite").empty()) GTEST_SKIP() << "dynamite (Debian package dynamite) is not installed";
  for (unsigned dictionaryBits : {4u, 5u, 6u}) {
    for (const Sample& sample : Samples) {
      SCOPED_TRACE(SampleName(sample) + " dictionary bits " + std::to_string(dictionaryBits));
      TemporaryFolder folder;
      const Bytes input = Testing::MakeCorpus(sample.kind, sample.size);
      const Bytes stream = Testing::PkwareImplode(input, false, dictionaryBits);
      WriteFileBytes(folder.Join("stream.pk"), stream);
      RunTool("dynamite " + folder.Join("stream.pk") + " " + folder.Join("stream.out"));
      EXPECT_EQ(ReadFileBytes(folder.Join("stream.out")), input);
      Bytes decoded(input.size());
      std::uint32_t length = static_cast<std::uint32_t>(decoded.size());
      ASSERT_TRUE(PkwareExplode(decoded.data(), &length, stream.data(), static_cast<std::uint32_t>(stream.size())));
      EXPECT_EQ(decoded, input);
    }
  }
}

TEST(CodecInteropTest, PublishedExplodeExampleAgreesWithDynamite) {
  if (RunCommand("command -v dynamite").empty()) GTEST_SKIP() << "dynamite (Debian package dynamite) is not installed";
  TemporaryFolder folder;
  const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
  WriteFileBytes(folder.Join("example.pk"), stream);
  RunTool("dynamite " + folder.Join("example.pk") + " " + folder.Join("example.out"));
  const Bytes expected = {'A', 'I', 'A', 'I', 'A', 'I', 'A', 'I', 'A', 'I', 'A', 'I', 'A'};
  EXPECT_EQ(ReadFileBytes(folder.Join("example.out")), expected);
  EXPECT_EQ(DecompressWithType(CompressionPkware, stream, expected.size()), expected);
}

}  // namespace
}  // namespace System_TComp
