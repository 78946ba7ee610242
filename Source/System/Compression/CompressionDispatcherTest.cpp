/*
 * Tests Compress and Decompress, mostly through two helpers that run a call either between
 * separate buffers or in place. The tests cover stored blocks, rejected arguments and types, the
 * checksum flag, the choice among several candidates, round trips over a corpus, decode-only
 * types, heap use and concurrent threads. Where an error is expected, the test compares the
 * recorded message and code exactly, which works because the fixture clears the error state first.
 */
#include "Source/System/Compression/Compression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Codecs.h"
#include "Source/System/Compression/Test/TestCorpus.h"
#include "Source/System/Compression/Test/TestEncoders.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_TComp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Testing::AllCorpusKinds;
using Testing::CorpusSizes;
using Testing::MakeCorpus;

// Starts each test with an empty error chain, so a record found later was added by the test
// itself.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Kestrune::Debug::SetErrorChain(nullptr);
    Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
  }

  // Checks the record that GetErrorChain returns as well as the last error code, which must agree.
  // A failed ASSERT_NE leaves only this helper, and the calling test goes on.
  static void ExpectError(const std::string& message, std::int32_t err) {
    const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->message, message);
    EXPECT_EQ(record->err, err);
    EXPECT_EQ(record->facility, Kestrune::Debug::FacilityArchive);
    EXPECT_EQ(Kestrune::Debug::GetLastErrorCode(), err);
  }
};

// The block stays empty when ok is false.
struct CompressResult {
  bool ok;
  Bytes block;
  bool needsChecksum;
};

// Compresses into a separate buffer, or in place when `inPlace`.
CompressResult CompressBlock(const Bytes& input, const std::vector<CompressionRequest>& requests, bool inPlace) {
  CompressResult result{false, {}, false};
  Bytes buffer = input;
  // Exactly as long as the input, the smallest output that Compress accepts.
  Bytes separate(input.size());
  std::uint8_t* output = inPlace ? buffer.data() : separate.data();
  std::uint32_t length = static_cast<std::uint32_t>(input.size());
  // The input is always read from buffer, a copy, so an in-place run leaves the caller's bytes
  // intact for later comparison.
  result.ok = Compress(output, &length, &result.needsChecksum, buffer.data(), static_cast<std::uint32_t>(input.size()),
                       static_cast<std::uint32_t>(requests.size()), requests.data());
  if (result.ok) result.block.assign(output, output + length);
  return result;
}

// Decompresses into a separate buffer, or in place with the block at the end of the output area the way
// the sector reader lays it out.
bool DecompressBlock(const Bytes& block, std::size_t size, bool inPlace, Bytes* output) {
  // The extra byte gives the vector real storage even when both sizes are zero.
  Bytes area(std::max(size, block.size()) + 1);
  std::uint8_t* input = area.data();
  Bytes separate(size + 1);
  std::uint8_t* target = separate.data();
  if (inPlace) {
    target = area.data();
    // Aligns the end of the block with the end of the output: a block of 40 bytes for a size of
    // 100 starts at offset 60. A stored block starts at offset 0, where input and output coincide.
    // The block must not be longer than size here.
    input = area.data() + size - block.size();
  }
  if (!block.empty()) std::memcpy(input, block.data(), block.size());
  std::uint32_t length = static_cast<std::uint32_t>(size);
  // On failure the caller's output vector stays as it was.
  if (!Decompress(target, &length, input, static_cast<std::uint32_t>(block.size()))) return false;
  output->assign(target, target + length);
  return true;
}

TEST_F(DispatcherTest, DecompressCopiesAStoredBlockWhateverItsFirstByte) {
  for (bool inPlace : {false, true}) {
    // Five bytes for a capacity of five: the first one equals the zlib type, yet it has to come
    // back as plain data.
    Bytes stored = {CompressionZlib, 1, 2, 3, 4};
    Bytes output;
    ASSERT_TRUE(DecompressBlock(stored, stored.size(), inPlace, &output));
    EXPECT_EQ(output, stored);
  }
}

// Both ends of the size check. The message repeats the capacity as its third number, because
// *outputLength has not been changed at that point.
TEST_F(DispatcherTest, DecompressRejectsEmptyAndOversizedInput) {
  struct Case {
    std::uint32_t capacity, inputLength;
    const char* message;
  } cases[] = {
      {10, 0, "System_TComp::Decompress - size error 10 0 10"},
      {4, 5, "System_TComp::Decompress - size error 4 5 4"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    // Eight bytes suffice for both cases, since the lengths are refused before the input is read.
    std::uint8_t input[8] = {CompressionZlib};
    std::uint8_t output[16];
    std::uint32_t length = test.capacity;
    EXPECT_FALSE(Decompress(output, &length, input, test.inputLength));
    ExpectError(test.message, Kestrune::Debug::ErrorInvalidParameter);
  }
}

TEST_F(DispatcherTest, DecompressRejectsUnknownTypes) {
  for (std::uint8_t type : {0x00, 0x03, 0x11, 0x42, 0xFF}) {
    // Four bytes against a capacity of 16 keep the block from passing as stored, so the first byte
    // is looked up as a type.
    std::uint8_t input[4] = {type, 0, 0, 0};
    std::uint8_t output[16];
    std::uint32_t length = sizeof output;
    EXPECT_FALSE(Decompress(output, &length, input, sizeof input));
    // The offending type byte doubles as the error code.
    ExpectError("System_TComp::Decompress - Unrecognized Compression Type", type);
  }
}

// Decompress passes on a stage's failure without a record of its own, so the chain must remain as
// empty as SetUp left it.
TEST_F(DispatcherTest, AFailingCodecAddsNoDispatcherRecord) {
  // 0x78 0x9C is an ordinary zlib header. The 0xFF after it opens a deflate block of the reserved
  // kind, which cannot be decoded.
  std::uint8_t input[6] = {CompressionZlib, 0x78, 0x9C, 0xFF, 0xFF, 0xFF};
  std::uint8_t output[64];
  std::uint32_t length = sizeof output;
  EXPECT_FALSE(Decompress(output, &length, input, sizeof input));
  EXPECT_EQ(Kestrune::Debug::GetErrorChain(), nullptr);
}

// Covers one input that shrinks and two that end up stored. Four bytes leave a codec room for at
// most two bytes of payload, less than the header and checksum of a zlib stream. The zeros given
// to implode are highly repetitive, yet that encoder must report no gain.
TEST_F(DispatcherTest, CompressExamples) {
  struct Case {
    const char* name;
    Bytes input;
    CompressionRequest request;
    bool expectCompressed;
    // Checked only for a compressed result, since the first byte of a stored block is data.
    std::uint8_t type;
  } cases[] = {
      {"ten zeros as sparse", Bytes(10, 0), {CompressionSparse, 0}, true, CompressionSparse},
      {"four random bytes as zlib", {0x9A, 0x13, 0xE7, 0x42}, {CompressionZlib, 0}, false, 0},
      {"implode never wins", Bytes(4096, 0), {CompressionPkware, 0}, false, 0},
  };
  for (const Case& test : cases) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (inPlace ? " in place" : ""));
      CompressResult result = CompressBlock(test.input, {test.request}, inPlace);
      ASSERT_TRUE(result.ok);
      if (test.expectCompressed) {
        EXPECT_LT(result.block.size(), test.input.size());
        EXPECT_EQ(result.block[0], test.type);
      } else {
        EXPECT_EQ(result.block, test.input);
      }
    }
  }
}

// An unsupported type fails the whole call, even after an earlier request has been handled.
TEST_F(DispatcherTest, CompressRejectsTypesItDoesNotOffer) {
  for (std::uint8_t type : {0x01, 0x03, 0x40, 0x41, 0x48, 0x80, 0x81, 0x88}) {
    Bytes input(100, 0);
    // The valid zlib request comes first, so the bad type is met in the second round of the
    // request loop.
    const std::vector<CompressionRequest> requests = {{CompressionZlib, 0}, {type, 0}};
    EXPECT_FALSE(CompressBlock(input, requests, false).ok);
    ExpectError("System_TComp::Compress - Unrecognized Compression Type", type);
  }
}

// One byte too few is refused, even if the compressed data might have fitted, because a stored
// result needs the full input length.
TEST_F(DispatcherTest, CompressRejectsAnOutputSmallerThanTheInput) {
  Bytes input(100, 0), output(99);
  std::uint32_t length = static_cast<std::uint32_t>(output.size());
  bool needsChecksum;
  const CompressionRequest request = {CompressionZlib, 0};
  EXPECT_FALSE(Compress(output.data(), &length, &needsChecksum, input.data(), 100, 1, &request));
  ExpectError("System_TComp::Compress - size error 99 100", Kestrune::Debug::ErrorInvalidParameter);
}

// The sparse pairs need a checksum although zlib or bzip2 is their last stage, because the flag
// depends on the exact type.
TEST_F(DispatcherTest, NeedsChecksumUnlessZlibBzip2OrLzmaWon) {
  // Long enough that bzip2 still shrinks what sparse makes of it.
  const Bytes zeros(1 << 20, 0);
  struct Case {
    std::uint8_t type;
    bool needsChecksum;
  } cases[] = {{CompressionZlib, false},  {CompressionBzip2, false},     {CompressionLzma, false},
               {CompressionSparse, true}, {CompressionSparseZlib, true}, {CompressionSparseBzip2, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.type));
    CompressResult result = CompressBlock(zeros, {{test.type, 0}}, false);
    ASSERT_TRUE(result.ok);
    // Without this a stored result could pass for a winning type, as its flag is true as well.
    ASSERT_EQ(result.block[0], test.type);
    EXPECT_EQ(result.needsChecksum, test.needsChecksum);
  }
  // Random bytes do not shrink, so the zlib request loses and the flag describes a stored block,
  // not the requested type.
  CompressResult stored = CompressBlock(Kestrune::Testing::RandomBytes(64, 5), {{CompressionZlib, 0}}, false);
  EXPECT_EQ(stored.block.size(), 64u);
  EXPECT_TRUE(stored.needsChecksum);
  // With no requests the loop does not run and the input is kept as it is, here already lying in
  // the output.
  CompressResult noRequests = CompressBlock(zeros, {}, true);
  EXPECT_EQ(noRequests.block, zeros);
  EXPECT_TRUE(noRequests.needsChecksum);
}

// Every single type and every offered pair, over the whole corpus, separate and in place: the block
// decodes to its input, is never longer than it, and is stored exactly when no candidate was shorter.
TEST_F(DispatcherTest, RoundTripsEveryOfferedTypeOverTheCorpus) {
  const std::uint8_t types[] = {CompressionZlib,   CompressionPkware,     CompressionBzip2,      CompressionLzma,
                                CompressionSparse, CompressionSparseZlib, CompressionSparseBzip2};
  for (Testing::CorpusKind kind : AllCorpusKinds) {
    for (std::size_t size : CorpusSizes) {
      const Bytes input = MakeCorpus(kind, size);
      for (std::uint8_t type : types) {
        for (bool inPlace : {false, true}) {
          SCOPED_TRACE(std::string(Testing::CorpusKindName(kind)) + " size " + std::to_string(size) + " type " +
                       std::to_string(type) + (inPlace ? " in place" : ""));
          CompressResult result = CompressBlock(input, {{type, 0}}, inPlace);
          ASSERT_TRUE(result.ok);
          ASSERT_LE(result.block.size(), input.size());
          // An equal length means stored, in which case the first byte belongs to the data and
          // says nothing about the type.
          if (result.block.size() < input.size()) {
            EXPECT_EQ(result.block[0], type);
          }
          // Decompress refuses an input length of zero, so an empty block has no round trip.
          if (size == 0) continue;
          Bytes decoded;
          ASSERT_TRUE(DecompressBlock(result.block, size, inPlace, &decoded));
          EXPECT_EQ(decoded, input);
        }
      }
    }
  }
}

// Several requests: the result is exactly as long as the best single candidate (or the input), and
// decodes back.
TEST_F(DispatcherTest, KeepsTheSmallestCandidate) {
  // The lists mix single types with pairs, so that the scratch buffers for the best result, the
  // candidate and the intermediate come into use together.
  const std::vector<std::vector<CompressionRequest>> lists = {
      {{CompressionZlib, 0}, {CompressionBzip2, 0}},
      {{CompressionSparse, 0},
       {CompressionZlib, 1},
       {CompressionPkware, 0},
       {CompressionBzip2, 0},
       {CompressionLzma, 0}},
      {{CompressionSparseZlib, 0}, {CompressionSparseBzip2, 0}, {CompressionLzma, 0}, {CompressionZlib, 2}},
  };
  for (Testing::CorpusKind kind : AllCorpusKinds) {
    for (std::size_t size : {std::size_t{5}, std::size_t{130}, std::size_t{4096}, std::size_t{65537}}) {
      const Bytes input = MakeCorpus(kind, size);
      for (const auto& requests : lists) {
        std::size_t smallest = input.size();
        // Each candidate is always made from the whole input, whatever came before it, so running
        // the requests one at a time predicts the best size of the combined run.
        for (const CompressionRequest& request : requests)
          smallest = std::min(smallest, CompressBlock(input, {request}, false).block.size());
        for (bool inPlace : {false, true}) {
          SCOPED_TRACE(std::string(Testing::CorpusKindName(kind)) + " size " + std::to_string(size) + " requests " +
                       std::to_string(requests.size()) + (inPlace ? " in place" : ""));
          CompressResult result = CompressBlock(input, requests, inPlace);
          ASSERT_TRUE(result.ok);
          // Only the size is compared: on a tie the winning type depends on the order of the
          // requests.
          EXPECT_EQ(result.block.size(), smallest);
          Bytes decoded;
          ASSERT_TRUE(DecompressBlock(result.block, size, inPlace, &decoded));
          EXPECT_EQ(decoded, input);
        }
      }
    }
  }
}

// Pins down the tie rule. With payloads of n bytes the first candidate sets the best size to n +
// 1, and the second passes because n is below that.
TEST_F(DispatcherTest, ALaterCandidateOfEqualSizeWins) {
  // 569 bytes of this text give zlib and bzip2 payloads of the same length.
  const Bytes input = Testing::WordText(569);
  // 568 is one less than the input, the same capacity Compress would give each stage.
  std::uint32_t zlibLength = 568, bzip2Length = 568;
  Bytes scratch(568);
  ZlibCompress(scratch.data(), &zlibLength, input.data(), 569, 0);
  Bzip2Compress(scratch.data(), &bzip2Length, input.data(), 569, 0);
  ASSERT_EQ(zlibLength, bzip2Length);
  // Leaves both blocks shorter than the 569 input bytes even with the type byte, so neither run
  // falls back to a stored block.
  ASSERT_LT(zlibLength, 567u);

  for (bool inPlace : {false, true}) {
    CompressResult result = CompressBlock(input, {{CompressionZlib, 0}, {CompressionBzip2, 0}}, inPlace);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.block[0], CompressionBzip2);
    EXPECT_EQ(result.block.size(), bzip2Length + 1);
    // Swapping the requests must swap the winner, which shows that the order decides and not a
    // preference for one codec.
    result = CompressBlock(input, {{CompressionBzip2, 0}, {CompressionZlib, 0}}, inPlace);
    EXPECT_EQ(result.block[0], CompressionZlib);
  }
}

// The decode-only types, built from the test encoders: Huffman, ADPCM and their pairs.
TEST_F(DispatcherTest, DecodesTheDecodeOnlyTypes) {
  // ADPCM codes of two channels: initial samples, then sample codes and the control codes.
  Bytes adpcm = {0, 2, 0x10, 0x27, 0xF0, 0xD8};
  // Every 41st step emits a control code, starting with 0x80 at step 0, then 0x82 at step 41 and
  // 0x81 at step 82. The mask keeps the other codes below 0x80, so they cannot be mistaken for
  // control codes: step 5 gives 145 & 0x7F = 17.
  for (int step = 0; step < 600; ++step) {
    const std::uint8_t controls[] = {0x80, 0x81, 0x82};
    adpcm.push_back(step % 41 == 0 ? controls[step % 3] : static_cast<std::uint8_t>((step * 29) & 0x7F));
  }
  // The expected samples come from calling the ADPCM decoder directly, so these cases check the
  // choice and order of stages, not the sample arithmetic. The buffer is cut to the length the
  // decoder returns.
  auto adpcmSamples = [&](unsigned channels) {
    Bytes samples(4 * adpcm.size());
    samples.resize(AdpcmDecompress(samples.data(), static_cast<std::uint32_t>(adpcm.size()),
                                   static_cast<std::uint32_t>(samples.size()), adpcm.data(), channels));
    return samples;
  };
  auto block = [](std::uint8_t type, const Bytes& payload) {
    // Fills the whole vector with the type; the copy then overwrites everything except the first
    // byte.
    Bytes bytes(payload.size() + 1, type);
    std::copy(payload.begin(), payload.end(), bytes.begin() + 1);
    return bytes;
  };
  const Bytes text = Testing::WordText(3000);
  struct Case {
    const char* name;
    Bytes block;
    Bytes expected;
  } cases[] = {
      {"Huffman", block(CompressionHuffman, Testing::HuffmanEncode(2, text)), text},
      {"PKWARE", block(CompressionPkware, Testing::PkwareImplode(text, true, 6)), text},
      {"ADPCM mono", block(CompressionAdpcmMono, adpcm), adpcmSamples(1)},
      {"ADPCM stereo", block(CompressionAdpcmStereo, adpcm), adpcmSamples(2)},
      {"Huffman ADPCM mono", block(CompressionHuffmanAdpcmMono, Testing::HuffmanEncode(5, adpcm)), adpcmSamples(1)},
      {"Huffman ADPCM stereo", block(CompressionHuffmanAdpcmStereo, Testing::HuffmanEncode(6, adpcm)), adpcmSamples(2)},
      {"PKWARE ADPCM mono", block(CompressionPkwareAdpcmMono, Testing::PkwareImplode(adpcm, false, 4)),
       adpcmSamples(1)},
      {"PKWARE ADPCM stereo", block(CompressionPkwareAdpcmStereo, Testing::PkwareImplode(adpcm, true, 5)),
       adpcmSamples(2)},
  };
  for (const Case& test : cases) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(test.name) + (inPlace ? " in place" : ""));
      // A block of equal length would be copied as stored and a longer one refused, and in neither
      // case would the codec run.
      ASSERT_LT(test.block.size(), test.expected.size());
      Bytes decoded;
      ASSERT_TRUE(DecompressBlock(test.block, test.expected.size(), inPlace, &decoded));
      EXPECT_EQ(decoded, test.expected);
    }
  }
}

// zlib and LZMA take their state from the thread's arena, and sectors fit the stack scratch, so
// decoding a sector asks the heap for nothing.
TEST_F(DispatcherTest, DecodingAZlibOrLzmaSectorUsesNoHeap) {
  for (std::uint8_t type : {CompressionZlib, CompressionLzma}) {
    // In place, Decompress needs a scratch buffer as long as the sector, so StackScratchSize tries
    // the largest one meant to stay off the heap.
    for (std::size_t size : {std::size_t{4096}, StackScratchSize}) {
      for (bool inPlace : {false, true}) {
        SCOPED_TRACE(std::to_string(type) + " size " + std::to_string(size) + (inPlace ? " in place" : ""));
        const Bytes input = MakeCorpus(Testing::CorpusKind::Text, size);
        CompressResult result = CompressBlock(input, {{type, 0}}, false);
        // A stored block would be copied without running a codec and would prove nothing about its
        // heap use.
        ASSERT_EQ(result.block[0], type);
        Bytes decoded;
        // Taken after compression, so that only the decoding is measured.
        const std::uint64_t before = CodecHeapBlockCount();
        ASSERT_TRUE(DecompressBlock(result.block, size, inPlace, &decoded));
        EXPECT_EQ(CodecHeapBlockCount(), before);
        EXPECT_EQ(decoded, input);
      }
    }
  }
}

// Each thread has its own workspace, so threads compress and decompress at once without meeting.
TEST_F(DispatcherTest, ThreadsWorkAtOnceEachWithItsOwnWorkspace) {
  constexpr int ThreadCount = 4;
  // Each thread writes only its own slot in these arrays, so they need no lock. The main thread
  // reads them after the joins.
  CodecWorkspace* workspaces[ThreadCount] = {};
  bool correct[ThreadCount] = {};
  std::latch allHaveWorkspaces(ThreadCount);  // so that no workspace is freed and reused before the others exist
  std::vector<std::thread> threads;
  for (int index = 0; index < ThreadCount; ++index) {
    threads.emplace_back([index, &workspaces, &correct, &allHaveWorkspaces] {
      workspaces[index] = GetThreadCodecWorkspace();
      allHaveWorkspaces.arrive_and_wait();
      // From here on the flag can only fall: a failed round keeps it false through the later ones.
      correct[index] = true;
      for (int round = 0; round < 20; ++round) {
        // Lengths differ by thread, from 4096 for thread 0 to 4387 for thread 3, so the threads
        // work on different data.
        const Bytes input = MakeCorpus(Testing::CorpusKind::Text, 4096 + 97 * static_cast<std::size_t>(index));
        // Even rounds use LZMA and odd ones zlib, so both codecs take turns in the same thread's
        // workspace.
        const std::uint8_t type = round % 2 ? CompressionZlib : CompressionLzma;
        CompressResult result = CompressBlock(input, {{type, 0}}, true);
        Bytes decoded;
        // The order of the tests matters: the block is empty unless result.ok holds, so its first
        // byte may be read only after that check.
        correct[index] = correct[index] && result.ok && result.block[0] == type &&
                         DecompressBlock(result.block, input.size(), true, &decoded) && decoded == input;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int index = 0; index < ThreadCount; ++index) {
    EXPECT_TRUE(correct[index]) << index;
    ASSERT_NE(workspaces[index], nullptr);
    // Compares each pair once. Only the addresses are used, as the threads that owned the
    // workspaces have ended.
    for (int other = 0; other < index; ++other) EXPECT_NE(workspaces[index], workspaces[other]);
  }
}

}  // namespace
}  // namespace System_TComp
