/*
 * Checks the sparse, ADPCM, Huffman, PKWARE, LZMA and zlib stages, then the checksums and the
 * codec workspace. Most stages run through RunDecoder and RunEncoder, which lend them buffers and
 * turn the length they report into a byte vector. Expected results come from bytes worked out by
 * hand, from round trips over the test corpus, and from zlib called directly on the same data.
 * Where the codecs under test only decode, as for Huffman and PKWARE, the blocks come from the
 * encoders in the test support.
 */
#include "Source/System/Compression/Codecs.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Source/System/Compression/CodecMemory.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Compression/internal/HuffmanTree.h"
#include "Source/System/Compression/internal/PkwareCodes.h"
#include "Source/System/Compression/Test/TestCorpus.h"
#include "Source/System/Compression/Test/TestEncoders.h"

namespace System_TComp {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// The unpacked size goes first, most significant byte first: 133 becomes 00 00 00 85.
Bytes SparseHeader(std::uint32_t size) {
  return {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

// Runs a decompress stage into a buffer of exactly `capacity` bytes; false when the stage fails.
bool RunDecoder(DecompressStage stage, const Bytes& input, std::size_t capacity, Bytes* output) {
  Bytes buffer(capacity);
  std::uint32_t length = static_cast<std::uint32_t>(capacity);
  // A failing stage leaves *output as it was, so callers compare the bytes only after a success.
  if (!stage(buffer.data(), &length, input.data(), static_cast<std::uint32_t>(input.size()))) return false;
  EXPECT_LE(length, capacity);
  output->assign(buffer.begin(), buffer.begin() + length);
  return true;
}

// Runs a compress stage with the capacity the dispatcher would give; empty when it did not gain.
Bytes RunEncoder(CompressStage stage, const Bytes& input, std::uint32_t capacity) {
  Bytes buffer(capacity + 1);
  std::uint32_t length = capacity;
  stage(buffer.data(), &length, input.data(), static_cast<std::uint32_t>(input.size()), 0);
  // A length equal to the capacity counts as no gain too, since an encoder must end before its
  // capacity.
  if (length >= capacity) return {};
  return Bytes(buffer.begin(), buffer.begin() + length);
}

// --- Sparse ---

TEST(SparseCodecTest, EncodesTheDocumentedExamples) {
  const Bytes literals129 = Kestrune::Testing::RandomBytes(129, 3);
  Bytes literals129Nonzero = literals129;
  // Setting the low bit removes all zero bytes, so that no zero run can split the 129 literals.
  for (auto& byte : literals129Nonzero) byte |= 1;
  // A run byte from 0x80 up announces (byte & 0x7F) + 1 literals, a smaller one announces byte + 3
  // zeros: 0x83 is four literals and 0x07 is ten zeros. At the tail, 0xFF and 0x7F may announce
  // more than remains (128 literals or 130 zeros), and the decoder cuts them to the size in the
  // header. So 133 zeros are written as 3 + 130 and 134 zeros as 130 + 4.
  struct Case {
    const char* name;
    Bytes input;
    // The expected bytes behind the four-byte size header.
    Bytes runs;
  } cases[] = {
      {"ten zeros", Bytes(10, 0), {0x07}},
      {"three bytes", {1, 2, 3}, {0xFF, 1, 2, 3}},
      {"129 literals", literals129Nonzero,
       Concat(
           {{0x80, literals129Nonzero[0]}, {0xFF}, Bytes(literals129Nonzero.begin() + 1, literals129Nonzero.end())})},
      {"two zeros stay literal", {5, 0, 0, 6, 7, 8}, {0x85, 5, 0, 0, 6, 7, 8}},
      {"three zeros make a run", {5, 0, 0, 0, 6, 7, 8, 9}, {0x80, 5, 0x00, 0x83, 6, 7, 8, 9}},
      {"leading zeros write no empty literal run", {0, 0, 0, 0, 5}, {0x01, 0xFF, 5}},
      {"133 zeros", Bytes(133, 0), {0x00, 0x7F}},
      {"134 zeros", Bytes(134, 0), {0x7F, 0x01}},
      {"trailing zeros", {9, 9, 9, 9, 0, 0}, {0x83, 9, 9, 9, 9, 0x7F}},
      {"short tail", {9, 9, 9, 9, 0, 0, 0, 0, 0, 7}, {0x83, 9, 9, 9, 9, 0x02, 0xFF, 7}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Bytes expected = Concat({SparseHeader(static_cast<std::uint32_t>(test.input.size())), test.runs});
    // The ample capacity keeps the gain rule out of this test. Below, the decoder gets the
    // expected bytes and not the encoder's own output, so a mistake shared by both sides would
    // still show.
    EXPECT_EQ(RunEncoder(SparseCompress, test.input, 1000), expected);
    Bytes decoded;
    ASSERT_TRUE(RunDecoder(SparseDecompress, expected, test.input.size(), &decoded));
    EXPECT_EQ(decoded, test.input);
  }
}

TEST(SparseCodecTest, EncoderGivesUpWhenTheBlockWouldNotEndBeforeTheCapacity) {
  // Ten zeros need 5 bytes: a capacity of 5 is not enough, since every write must end before it.
  EXPECT_TRUE(RunEncoder(SparseCompress, Bytes(10, 0), 5).empty());
  // Four header bytes and the run byte 0x07 make 5, which ends before 6.
  EXPECT_EQ(RunEncoder(SparseCompress, Bytes(10, 0), 6).size(), 5u);
  EXPECT_TRUE(RunEncoder(SparseCompress, Bytes(10, 0), 4).empty());
}

TEST(SparseCodecTest, DecoderCutsRunsAndRejectsMalformedBlocks) {
  // The size in the header rules: output stops there even in the middle of a run, and running out
  // of input before reaching it is an error. In the first case 0x80 gives one literal and 0x7F
  // would give 130 zeros, of which 2 are used.
  struct Case {
    const char* name;
    Bytes block;
    std::size_t capacity;
    bool ok;
    Bytes expected;
  } cases[] = {
      {"zero run cut to the 2 bytes missing", Concat({SparseHeader(3), {0x80, 4, 0x7F}}), 3, true, {4, 0, 0}},
      {"literal run cut to the size", Concat({SparseHeader(2), {0xFF, 1, 2}}), 2, true, {1, 2}},
      {"trailing runs after the size are ignored", Concat({SparseHeader(1), {0x80, 1, 0x7F, 0x7F}}), 1, true, {1}},
      {"shorter than 5 bytes", SparseHeader(0), 16, false, {}},
      {"size above the capacity", Concat({SparseHeader(17), {0x7F}}), 16, false, {}},
      {"literals missing from the input", Concat({SparseHeader(4), {0x83, 1, 2}}), 4, false, {}},
      {"runs end before the size", Concat({SparseHeader(10), {0x00}}), 10, false, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes decoded;
    EXPECT_EQ(RunDecoder(SparseDecompress, test.block, test.capacity, &decoded), test.ok);
    if (test.ok) {
      EXPECT_EQ(decoded, test.expected);
    }
  }
}

// Random bytes cannot shrink, so the capacity has to exceed the input here; with less, RunEncoder
// would return an empty block for them.
TEST(SparseCodecTest, RoundTripsTheCorpus) {
  for (Testing::CorpusKind kind : Testing::AllCorpusKinds) {
    for (std::size_t size : Testing::CorpusSizes) {
      if (size == 0) continue;  // an empty block is stored, never sparse
      SCOPED_TRACE(std::string(Testing::CorpusKindName(kind)) + " " + std::to_string(size));
      const Bytes input = Testing::MakeCorpus(kind, size);
      // Room for the worst case: the header, one run byte per 128 literals and the tail.
      const Bytes block = RunEncoder(SparseCompress, input, static_cast<std::uint32_t>(size + size / 64 + 16));
      ASSERT_FALSE(block.empty());
      Bytes decoded;
      ASSERT_TRUE(RunDecoder(SparseDecompress, block, size, &decoded));
      EXPECT_EQ(decoded, input);
    }
  }
}

// --- ADPCM ---

std::vector<std::int16_t> Samples(const Bytes& bytes) {
  // An odd last byte is dropped.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  // The copy takes the host's byte order while the decoder writes the low byte first, so the
  // comparisons need a little-endian host. The check for empty keeps a null data() away from
  // memcpy.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Calls the shared decoder instead of the mono and stereo stages, so that one table can hold both
// channel counts. The capacity is in bytes, the result in samples.
std::vector<std::int16_t> DecodeAdpcm(const Bytes& input, std::uint32_t capacity, unsigned channels) {
  Bytes output(capacity);
  output.resize(
      AdpcmDecompress(output.data(), static_cast<std::uint32_t>(input.size()), capacity, input.data(), channels));
  return Samples(output);
}

TEST(AdpcmCodecTest, DecodesStepsByHand) {
  // Complete inputs start with a byte the decoder does not read, the shift and the starting
  // samples; 0xE8 0x03 is 1000. In the first case 0x01 adds 123 + 494 = 617, 0x41 takes the same
  // away, and 0x03 adds 123 + 494 + 247 = 864 and raises the index to 48. There the step is 724,
  // so 0x00 adds 724 >> 2 = 181. A shift of 200 is clamped to 16, which leaves no base difference,
  // only the 494 of the set bit.
  struct Case {
    const char* name;
    Bytes input;
    unsigned channels;
    std::vector<std::int16_t> expected;
  } cases[] = {
      // Index 44 (step 494), shift 2: base difference 123, plus the step for each set bit. Index 43
      // steps 449, 52 steps 1060, 36 steps 230.
      {"mono steps", {0, 2, 0xE8, 0x03, 0x01, 0x41, 0x03, 0x00}, 1, {1000, 1617, 1000, 1864, 2045}},
      {"0x80 repeats the sample and lowers the index", {0, 2, 0xE8, 0x03, 0x80, 0x00}, 1, {1000, 1000, 1112}},
      {"0x81 raises the index by 8 silently", {0, 2, 0xE8, 0x03, 0x81, 0x00}, 1, {1000, 1265}},
      {"0x82 lowers the index by 8 silently", {0, 2, 0xE8, 0x03, 0x82, 0x00}, 1, {1000, 1057}},
      {"other control codes do nothing", {0, 2, 0xE8, 0x03, 0x85, 0xFF, 0x00}, 1, {1000, 1123}},
      {"clamps at the top", {0, 0, 0x00, 0x7F, 0x3F}, 1, {32512, 32767}},
      {"clamps at the bottom", {0, 0, 0x00, 0x80, 0x7F}, 1, {-32768, -32768}},
      {"stereo alternates channels", {0, 2, 0xE8, 0x03, 0x18, 0xFC, 0x00, 0x40}, 2, {1000, -1000, 1123, -1123}},
      {"stereo 0x81 and 0x82 keep the channel",
       {0, 2, 0xE8, 0x03, 0x18, 0xFC, 0x81, 0x00, 0x82, 0x40},
       2,
       {1000, -1000, 1265, -1057}},
      {"shift above 31 is clamped", {0, 200, 0xE8, 0x03, 0x01}, 1, {1000, 1494}},
      {"missing initial sample", {0, 2, 0xE8}, 1, {}},
      {"missing second initial sample", {0, 2, 0xE8, 0x03, 0x18}, 2, {1000}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(DecodeAdpcm(test.input, 100, test.channels), test.expected);
  }
}

TEST(AdpcmCodecTest, StopsWhenFewerThanTwoOutputBytesRemain) {
  const Bytes input = {0, 2, 0xE8, 0x03, 0x01, 0x41, 0x03, 0x00};
  for (std::uint32_t capacity : {0u, 1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(capacity);
    // The whole input makes five samples, or ten bytes, so the capacity decides each time: 5 bytes
    // hold two samples and the odd byte stays unused.
    EXPECT_EQ(DecodeAdpcm(input, capacity, 1).size(), capacity / 2);
  }
  Bytes output(2);
  std::uint32_t length = 2;
  // Output cut by the capacity is still a success, and length tells how many bytes were written.
  EXPECT_TRUE(AdpcmMonoDecompress(output.data(), &length, input.data(), static_cast<std::uint32_t>(input.size())));
  EXPECT_EQ(length, 2u);
}

// --- Huffman ---

TEST(HuffmanCodecTest, DecodesTheDocumentedExample) {
  // Type 0, then 257 with the value 0x41, then 0x41, then 256; worked out by hand from the tree rules.
  const Bytes block = {0x00, 0x08, 0x92, 0x01};
  // Bits are taken from the low end of each byte. Behind the type byte, 0x08 starts with 000, the
  // code of 257; its other five bits, 10000, and the first three of 0x92, 010, are the value 0x41
  // with its low bit first.
  Bytes decoded;
  ASSERT_TRUE(RunDecoder(HuffmanDecompress, block, 16, &decoded));
  EXPECT_EQ(decoded, (Bytes{0x41, 0x41}));
  EXPECT_EQ(Testing::HuffmanEncode(0, {0x41, 0x41}), block);
}

TEST(HuffmanCodecTest, StartingTreesFollowTheWeightTables) {
  EXPECT_EQ(HuffmanWeight(0, 0), 10);
  EXPECT_EQ(HuffmanWeight(0, 255), 2);
  EXPECT_EQ(HuffmanWeight(0, 1), 0);
  const std::uint8_t smallValues[] = {255, 251, 152, 154, 132, 133, 99, 100, 62, 62, 34, 34};
  for (unsigned symbol = 0; symbol < 12; ++symbol) EXPECT_EQ(HuffmanWeight(4, symbol), smallValues[symbol]);
  EXPECT_EQ(HuffmanWeight(4, 16), 0);
  // No table gives the two control symbols a weight, though the tree built below holds them both.
  for (unsigned type = 0; type < HuffmanTypeCount; ++type) {
    EXPECT_EQ(HuffmanWeight(type, HuffmanEndSymbol), 0);
    EXPECT_EQ(HuffmanWeight(type, HuffmanNewLiteralSymbol), 0);
  }
  // These two tables cover every byte value, which RejectsBadBlocks relies on for type 3.
  for (unsigned symbol = 0; symbol < 256; ++symbol) {
    EXPECT_GT(HuffmanWeight(1, symbol), 0);
    EXPECT_GT(HuffmanWeight(3, symbol), 0);
  }
  // Table 0: codes 1 (symbol 0), 01 (255), 000 (257), 001 (256).
  HuffmanTree tree;
  // Heavier symbols get shorter codes: symbol 0 with weight 10 takes one bit, 255 with weight 2
  // takes two, and the two control symbols take three.
  ASSERT_TRUE(tree.Build(0));
  EXPECT_EQ(HuffmanTree::Child(tree.Root(), 1)->symbol, 0);
  EXPECT_EQ(HuffmanTree::Child(HuffmanTree::Child(tree.Root(), 0), 1)->symbol, 255);
  HuffmanTree::Node* deepest = HuffmanTree::Child(HuffmanTree::Child(tree.Root(), 0), 0);
  EXPECT_EQ(HuffmanTree::Child(deepest, 0)->symbol, HuffmanNewLiteralSymbol);
  EXPECT_EQ(HuffmanTree::Child(deepest, 1)->symbol, HuffmanEndSymbol);
}

TEST(HuffmanCodecTest, RejectsBadBlocks) {
  Bytes decoded;
  EXPECT_FALSE(RunDecoder(HuffmanDecompress, {}, 16, &decoded));
  for (std::uint8_t type : {9, 10, 255}) EXPECT_FALSE(RunDecoder(HuffmanDecompress, {type, 0xFF, 0xFF}, 16, &decoded));

  // Type 3 starts with every byte in the tree, so its node pool is full: a new literal must fail.
  HuffmanTree tree;
  ASSERT_TRUE(tree.Build(3));
  // The stream is put together bit by bit: the type byte, the code of the new-literal symbol and
  // the literal 0x41. Both byte values go in low bit first.
  std::vector<unsigned> bits;
  for (unsigned bit = 0; bit < 8; ++bit) bits.push_back((3 >> bit) & 1);
  std::vector<unsigned> path;
  // Walking up from the leaf yields the code from its last bit to its first, so it is appended in
  // reverse.
  for (HuffmanTree::Node* node = tree.FindLeaf(HuffmanNewLiteralSymbol); node->parent != nullptr; node = node->parent)
    path.push_back(node->parent->firstChild == node ? 0 : 1);
  bits.insert(bits.end(), path.rbegin(), path.rend());
  for (unsigned bit = 0; bit < 8; ++bit) bits.push_back((0x41 >> bit) & 1);
  Bytes stream((bits.size() + 7) / 8);
  // Packs the bits from the low end of each byte: bit 9, for example, lands in byte 1 at bit 1.
  for (std::size_t index = 0; index < bits.size(); ++index)
    stream[index / 8] |= static_cast<std::uint8_t>(bits[index] << (index % 8));
  // Merely running out of input would be a success, as StopsQuietlyAtTheCapacityOrTheEndOfInput
  // shows, so this failure has to come from the new literal.
  EXPECT_FALSE(RunDecoder(HuffmanDecompress, stream, 16, &decoded));
}

TEST(HuffmanCodecTest, RoundTripsEveryTypeOverTheCorpus) {
  for (unsigned type = 0; type < HuffmanTypeCount; ++type) {
    for (Testing::CorpusKind kind : Testing::AllCorpusKinds) {
      for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{130}, std::size_t{4096}}) {
        SCOPED_TRACE("type " + std::to_string(type) + " " + Testing::CorpusKindName(kind) + " " + std::to_string(size));
        Bytes input = Testing::MakeCorpus(kind, size);
        const Bytes block = Testing::HuffmanEncode(type, input);
        Bytes decoded;
        // Ten bytes of spare room make sure that the end symbol stops the decoder and not the
        // capacity.
        ASSERT_TRUE(RunDecoder(HuffmanDecompress, block, size + 10, &decoded));
        EXPECT_EQ(decoded, input);
      }
    }
  }
}

TEST(HuffmanCodecTest, StopsQuietlyAtTheCapacityOrTheEndOfInput) {
  const Bytes text = Testing::WordText(500);
  const Bytes block = Testing::HuffmanEncode(0, text);
  Bytes decoded;
  // Unlike PkwareExplode, this stage takes a full output buffer as a success and returns the first
  // 100 bytes.
  ASSERT_TRUE(RunDecoder(HuffmanDecompress, block, 100, &decoded));
  EXPECT_EQ(decoded, Bytes(text.begin(), text.begin() + 100));

  // The last argument leaves out the end symbol. The padding bits of the last byte must then not
  // turn into an extra output byte.
  const Bytes unterminated = Testing::HuffmanEncode(2, text, false);
  ASSERT_TRUE(RunDecoder(HuffmanDecompress, unterminated, 1000, &decoded));
  EXPECT_EQ(decoded, text);
  const Bytes truncated(unterminated.begin(), unterminated.begin() + unterminated.size() / 2);
  ASSERT_TRUE(RunDecoder(HuffmanDecompress, truncated, 1000, &decoded));
  EXPECT_LT(decoded.size(), text.size());
  // The cut can fall inside a code, yet what was decoded before it must be an exact prefix of the
  // text.
  EXPECT_EQ(decoded, Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(decoded.size())));
}

// --- PKWARE explode ---

TEST(PkwareExplodeTest, DecodesThePublishedExample) {
  // After two header bytes the bits, low end first, are a 0 flag with 0x41, a 0 flag with 0x49, a
  // 1 flag with length 11 and distance 2, and then the end code. The match is longer than its
  // distance, so it repeats bytes it has just written itself, and 2 + 11 makes the 13 bytes.
  const Bytes stream = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
  Bytes decoded;
  ASSERT_TRUE(RunDecoder(PkwareExplode, stream, 13, &decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "AIAIAIAIAIAIA");
}

// Every alphabet is a complete prefix code of at most 13 bits, so no bit pattern is left undecodable.
TEST(PkwareExplodeTest, CodeTablesAreCompletePrefixCodes) {
  // A code of n bits takes up 2^(LongestCode - n) of the 2^LongestCode bit patterns. A sum equal
  // to the total means that the lengths leave no pattern unused and ask for none twice; two
  // one-bit codes, for example, would fill it exactly.
  auto kraftSum = [](const auto& lengths) {
    std::uint64_t sum = 0;
    for (std::uint8_t length : lengths) {
      EXPECT_GE(length, 1);
      EXPECT_LE(length, Pkware::LongestCode);
      sum += std::uint64_t{1} << (Pkware::LongestCode - length);
    }
    return sum;
  };
  EXPECT_EQ(kraftSum(Pkware::LiteralCodeLengths), std::uint64_t{1} << Pkware::LongestCode);
  EXPECT_EQ(kraftSum(Pkware::LengthCodeLengths), std::uint64_t{1} << Pkware::LongestCode);
  EXPECT_EQ(kraftSum(Pkware::DistanceCodeLengths), std::uint64_t{1} << Pkware::LongestCode);
}

TEST(PkwareExplodeTest, RejectsBadStreams) {
  const Bytes good = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
  // The good stream decodes to 13 bytes. A capacity of 12 is an error here and not a cut. Dropping
  // the last byte removes part of the end code, which is refused even though all 13 bytes could
  // already be written by then.
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t capacity;
  } cases[] = {
      {"dictionary-size byte 7", {0x00, 0x07, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F}, 13},
      {"dictionary-size byte 3", {0x00, 0x03, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F}, 13},
      {"literal-coding byte 2", {0x02, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F}, 13},
      {"output longer than the capacity", good, 12},
      {"truncated", Bytes(good.begin(), good.end() - 1), 13},
      {"header only", {0x00, 0x04}, 13},
      // A match of length 3 at distance 1 before any output: bits 1, 11 (length), 11 (distance), 0000.
      {"distance before the start", {0x00, 0x04, 0x1F, 0x00}, 13},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Bytes decoded;
    EXPECT_FALSE(RunDecoder(PkwareExplode, test.stream, test.capacity, &decoded));
  }
}

TEST(PkwareExplodeTest, RoundTripsEveryHeaderOverTheCorpus) {
  for (bool coded : {false, true}) {
    for (unsigned dictionaryBits : {4u, 5u, 6u}) {
      for (Testing::CorpusKind kind : Testing::AllCorpusKinds) {
        for (std::size_t size : Testing::CorpusSizes) {
          SCOPED_TRACE(std::string(coded ? "coded " : "plain ") + std::to_string(dictionaryBits) + " " +
                       Testing::CorpusKindName(kind) + " " + std::to_string(size));
          const Bytes input = Testing::MakeCorpus(kind, size);
          const Bytes stream = Testing::PkwareImplode(input, coded, dictionaryBits);
          Bytes decoded;
          // The capacity is the exact size, so a single byte too many would fail the stage.
          ASSERT_TRUE(RunDecoder(PkwareExplode, stream, size, &decoded));
          EXPECT_EQ(decoded, input);
        }
      }
    }
  }
}

TEST(PkwareExplodeTest, DecodesWithTheInputInsideTheOutputArea) {
  const Bytes input = Testing::WordText(5000);
  const Bytes stream = Testing::PkwareImplode(input, true, 6);
  Bytes area(input.size());
  // The stream goes to the end of the area while the output grows from the front, so the last
  // output bytes replace the stream itself. It has to be shorter than the input, or this offset
  // would wrap.
  std::memcpy(area.data() + area.size() - stream.size(), stream.data(), stream.size());
  std::uint32_t length = static_cast<std::uint32_t>(area.size());
  ASSERT_TRUE(PkwareExplode(area.data(), &length, area.data() + area.size() - stream.size(),
                            static_cast<std::uint32_t>(stream.size())));
  EXPECT_EQ(area, input);
}

// --- LZMA ---

TEST(LzmaCodecTest, BlockHeaderHoldsFilterPropertiesAndSize) {
  const Bytes input = Testing::WordText(70000);
  Bytes block(input.size());
  std::uint64_t length = 0;
  ASSERT_EQ(LzmaBlockCompress(input.data(), input.size(), block.data(), block.size(), &length), 0);
  // The header takes 14 bytes: the filter byte, the properties byte, four bytes of dictionary size
  // and eight of unpacked size, the last two low byte first.
  EXPECT_EQ(block[0], 0);
  // The properties byte is (pb * 5 + lp) * 9 + lc, here 10 * 9 + 3 = 93.
  EXPECT_EQ(block[1], 0x5D);  // lc 3, lp 0, pb 2
  // The cast matters for the top byte: shifted left by 24 as an int, it could reach the sign bit.
  std::uint32_t dictionary = block[2] | block[3] << 8 | block[4] << 16 | static_cast<std::uint32_t>(block[5]) << 24;
  EXPECT_EQ(dictionary, 1u << 17);  // the smallest power of two above 70000
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(block[6 + i]) << (8 * i);
  EXPECT_EQ(size, input.size());
  block.resize(length);
  Bytes decoded;
  ASSERT_TRUE(RunDecoder(LzmaBlockDecompress, block, input.size(), &decoded));
  EXPECT_EQ(decoded, input);
}

TEST(LzmaCodecTest, ReportsOverflowAndRejectsBadHeaders) {
  const Bytes input = Kestrune::Testing::RandomBytes(1000, 9);
  Bytes block(100);
  std::uint64_t length = 0;
  // A thousand random bytes cannot fit in 100, and the coder reports that with 1 where success is
  // 0.
  EXPECT_EQ(LzmaBlockCompress(input.data(), input.size(), block.data(), block.size(), &length), 1);
  EXPECT_TRUE(RunEncoder(LzmaCompress, input, 999).empty());

  // Random data grows a little when coded, so the buffer is twice the size of the input.
  Bytes good(2000);
  ASSERT_EQ(LzmaBlockCompress(input.data(), input.size(), good.data(), good.size(), &length), 0);
  good.resize(length);
  Bytes decoded;
  // 13 bytes are one short of the full header.
  EXPECT_FALSE(RunDecoder(LzmaBlockDecompress, Bytes(good.begin(), good.begin() + 13), 1000, &decoded));
  Bytes filtered = good;
  filtered[0] = 1;
  EXPECT_FALSE(RunDecoder(LzmaBlockDecompress, filtered, 1000, &decoded));
  Bytes badProperties = good;
  badProperties[1] = 225;  // lc/lp/pb beyond 9 * 5 * 5
  EXPECT_FALSE(RunDecoder(LzmaBlockDecompress, badProperties, 1000, &decoded));
  EXPECT_FALSE(RunDecoder(LzmaBlockDecompress, Bytes(good.begin(), good.end() - 10), 1000, &decoded));
}

// --- zlib ---

TEST(ZlibCodecTest, WindowFollowsTheInputAndLevelFollowsTheRequest) {
  // CMF holds the window exponent minus 8 in its upper four bits and 8, for deflate, in its lower
  // ones: 0x48 means 2^(4 + 8) = 4096 bytes. The top two bits of FLG are the level class: 2 in
  // 0x9C, 3 in 0xDA and 0 in 0x01.
  struct Case {
    std::size_t size;
    std::uint8_t level;
    std::uint8_t header0, header1;  // CMF (window) and FLG (level class)
  } cases[] = {
      {200, 0, 0x18, 0x95},    // a 2^8 window is written as 2^9
      {300, 0, 0x18, 0x95},    // 2^9
      {4096, 0, 0x48, 0x89},   // 2^12
      {4097, 0, 0x58, 0x85},   // 2^13
      {20000, 0, 0x78, 0x9C},  // 2^15, default level
      {20000, 1, 0x78, 0xDA},  // level 9
      {20000, 2, 0x78, 0x01},  // level 1
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.size) + " level " + std::to_string(test.level));
    const Bytes input = Testing::WordText(test.size);
    Bytes block(test.size);
    std::uint32_t length = static_cast<std::uint32_t>(test.size - 1);
    ZlibCompress(block.data(), &length, input.data(), static_cast<std::uint32_t>(test.size), test.level);
    ASSERT_LT(length, test.size - 1);
    EXPECT_EQ(block[0], test.header0);
    EXPECT_EQ(block[1], test.header1);
    block.resize(length);
    Bytes decoded;
    ASSERT_TRUE(RunDecoder(ZlibDecompress, block, test.size, &decoded));
    EXPECT_EQ(decoded, input);
  }
}

// What a sector decoded to with a zlib stream set up for it: a stored sector (as long as its unpacked
// size) is copied, any other is inflated in one call with finish and is good only at the stream's end.
struct SectorResult {
  bool ok;
  Bytes data;
  // Failures carry empty data, so two failed results are equal whatever made them fail.
  bool operator==(const SectorResult&) const = default;
};

SectorResult InflateWithZlib(const Bytes& sector, std::size_t unpackedSize) {
  if (sector.size() == unpackedSize) return {true, sector};
  Bytes output(unpackedSize);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return {false, {}};
  // The first byte is the compression type and not part of the zlib stream, so a sector that gets
  // here needs at least that byte.
  stream.next_in = sector.data() + 1;
  stream.avail_in = static_cast<uInt>(sector.size() - 1);
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(unpackedSize);
  // Z_STREAM_END needs the whole output to fit and the Adler-32 to match. A buffer that is too
  // large still reaches it, and total_out then gives the shorter true length.
  const bool finished = inflate(&stream, Z_FINISH) == Z_STREAM_END;
  output.resize(stream.total_out);
  inflateEnd(&stream);
  if (!finished) return {false, {}};
  return {true, output};
}

SectorResult DecodeSector(const Bytes& sector, std::size_t unpackedSize) {
  Bytes output(unpackedSize);
  std::uint32_t length = static_cast<std::uint32_t>(unpackedSize);
  if (!Decompress(output.data(), &length, sector.data(), static_cast<std::uint32_t>(sector.size()))) return {false, {}};
  output.resize(length);
  return {true, output};
}

// Whole sectors inflate in one call; every sector, good or bad, must come out as it did when each had a
// zlib stream of its own.
TEST(ZlibCodecTest, SectorsDecodeAsWithAZlibStreamEach) {
  const Bytes plain = Testing::WordText(4096);
  Bytes good(plain.size());
  good[0] = CompressionZlib;
  // The type byte and a stream of fewer than 4094 bytes stay below 4096 together, so the sector
  // cannot pass for a stored one, which is recognised by its equal size alone.
  std::uint32_t length = static_cast<std::uint32_t>(plain.size() - 2);
  ZlibCompress(good.data() + 1, &length, plain.data(), static_cast<std::uint32_t>(plain.size()), 0);
  ASSERT_LT(length, plain.size() - 2);
  good.resize(length + 1);
  // Index 0 is the type byte, so the zlib header lies at 1 and 2, and the Adler-32 fills the last
  // four bytes.
  auto changed = [&good](std::size_t at, std::uint8_t mask) {
    Bytes sector = good;
    sector[at] ^= mask;
    return sector;
  };
  auto cut = [&good](std::size_t dropped) {
    return Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(dropped));
  };
  // zlib stops at the end of its stream and leaves what follows unread, so the reference result
  // here is a success.
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  Bytes presetDictionary = good;
  presetDictionary[2] = 0xBB;  // FDICT set, check bits still good (0x78BB % 31 == 0)
  const struct Case {
    const char* name;
    Bytes sector;
    std::size_t unpackedSize;
  } cases[] = {
      {"compressed", good, plain.size()},
      {"stored", plain, plain.size()},
      {"unpacked size larger than the data", good, plain.size() + 100},
      {"unpacked size one short", good, plain.size() - 1},
      {"unpacked size far short", good, 100},
      {"damaged in the middle", changed(good.size() / 2, 0x10), plain.size()},
      {"damaged near the start", changed(4, 0xFF), plain.size()},
      {"damaged Adler-32", changed(good.size() - 1, 0x01), plain.size()},
      {"bad header check", changed(2, 0x01), plain.size()},
      {"not deflate", changed(1, 0x01), plain.size()},
      {"preset dictionary", presetDictionary, plain.size()},
      {"truncated by one", cut(1), plain.size()},
      {"truncated Adler-32", cut(4), plain.size()},
      {"truncated by half", cut(good.size() / 2), plain.size()},
      {"header only", Bytes(good.begin(), good.begin() + 3), plain.size()},
      {"trailing bytes", trailing, plain.size()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The table holds no verdicts: the reference decides whether a sector is good, and its bytes
    // and length must match as well.
    const SectorResult expected = InflateWithZlib(test.sector, test.unpackedSize);
    EXPECT_EQ(DecodeSector(test.sector, test.unpackedSize), expected);
  }
  // The good and the stored sector decode; the damaged ones fail.
  EXPECT_EQ(DecodeSector(good, plain.size()), (SectorResult{true, plain}));
  EXPECT_FALSE(DecodeSector(changed(good.size() / 2, 0x10), plain.size()).ok);
}

// Gives crc32 the signature of Crc32, so that both fit the function pointers in the table below.
// The buffer sizes used there fit in uInt.
std::uint32_t ZlibCrc32(std::uint32_t crc, const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

std::uint32_t ZlibAdler32(std::uint32_t adler, const void* data, std::size_t length) {
  return static_cast<std::uint32_t>(adler32(adler, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// The CRC-32 and the Adler-32 of whole buffers and of buffers in pieces, against zlib's on the same bytes,
// from zlib's starting values and from others (the archive's sector checksum starts its Adler-32 from 0).
TEST(ChecksumTest, AgreesWithZlib) {
  struct Case {
    const char* name;
    std::uint32_t (*ours)(std::uint32_t, const void*, std::size_t);
    std::uint32_t (*zlib)(std::uint32_t, const void*, std::size_t);
    std::uint32_t start;
  } cases[] = {
      {"crc32", Crc32, ZlibCrc32, 0},
      {"crc32 continued", Crc32, ZlibCrc32, 0x12345678},
      {"adler32", Adler32, ZlibAdler32, 1},
      {"adler32 from 0", Adler32, ZlibAdler32, 0},
  };
  Bytes data = Kestrune::Testing::RandomBytes(100000, 7);
  // A run of 0xFF bytes makes the Adler-32 sums wrap their modulus within one pass.
  std::fill(data.begin() + 70000, data.end(), 0xFF);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (std::size_t size :
         {0, 1, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 4095, 4096, 5552, 5553, 65537, 100000}) {
      SCOPED_TRACE(size);
      // Sizes from 2 to 30000 are centred on the border at 70000, so that random and 0xFF bytes
      // both occur: 4096 bytes run from 67952 to 72048. Larger sizes start at 0.
      const std::uint8_t* bytes = data.data() + (size <= 30000 ? 70000 - size / 2 : 0);
      const std::uint32_t reference = test.zlib(test.start, bytes, size);
      EXPECT_EQ(test.ours(test.start, bytes, size), reference);
      // Sizes 0 and 1 make the first piece empty, which has to leave the start value unchanged.
      const std::size_t third = size / 3;
      EXPECT_EQ(test.ours(test.ours(test.start, bytes, third), bytes + third, size - third), reference);
    }
    // In zlib a null buffer asks for the initial value, 0 for CRC-32 and 1 for Adler-32, whatever
    // start was passed. That differs from an empty buffer that is not null.
    EXPECT_EQ(test.ours(test.start, nullptr, 0), test.zlib(test.start, nullptr, 0));
  }
  const std::string text = "123456789";
  EXPECT_EQ(Crc32(0, text.data(), text.size()), 0xCBF43926u);  // the published check values
  EXPECT_EQ(Adler32(1, text.data(), text.size()), 0x091E01DEu);
}

// The CRC-32s of pieces taken apart and combined in order make zlib's CRC-32 of the whole bytes, with
// empty pieces, pieces of one byte and uneven cuts.
TEST(ChecksumTest, CombinedPiecesMakeTheWholesCrc32) {
  const Bytes data = Kestrune::Testing::RandomBytes(300000, 9);
  const std::uint32_t whole = ZlibCrc32(0, data.data(), data.size());
  // Each list holds the ends of all pieces but the last: {} is a single piece, {0} puts an empty
  // one first and {100, 100, 250000} has an empty one in the middle.
  const std::vector<std::vector<std::size_t>> cutsCases = {
      {}, {0}, {1}, {150000}, {1, 2, 3, 299999}, {65536, 131072, 196608}, {100, 100, 250000}};
  for (const std::vector<std::size_t>& cuts : cutsCases) {
    // 0 is the CRC-32 of no bytes, so the first combination yields the first piece's own value.
    std::uint32_t crc = 0;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(data.size());
    for (const std::size_t end : ends) {
      // The length is that of the right-hand piece, because the CRC on the left has to be advanced
      // by that many bytes.
      crc = Crc32Combine(crc, Crc32(0, data.data() + from, end - from), end - from);
      from = end;
    }
    EXPECT_EQ(crc, whole) << ::testing::PrintToString(cuts);
  }
}

// --- Workspace ---

TEST(CodecWorkspaceTest, HandsOutAlignedArenaBlocksThenHeapBlocks) {
  CodecWorkspace* workspace = GetThreadCodecWorkspace();
  ASSERT_NE(workspace, nullptr);
  EXPECT_EQ(GetThreadCodecWorkspace(), workspace);
  // Other tests on this thread may have filled the arena, so it is emptied before the offsets are
  // checked.
  ResetCodecWorkspace(workspace);
  auto* first = static_cast<std::uint8_t*>(CodecWorkspaceAllocate(workspace, 3, 5));
  auto* second = static_cast<std::uint8_t*>(CodecWorkspaceAllocate(workspace, 1, 1));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 16, 0u);
  // 15 bytes are rounded up to 16, so the next block starts 16 bytes on.
  EXPECT_EQ(second - first, 16);

  const std::uint64_t heapBlocks = CodecHeapBlockCount();
  // The arena already holds 32 bytes, so a request for its full size has to come from the heap.
  void* tooLarge = CodecWorkspaceAllocate(workspace, 1, CodecWorkspaceSize);
  ASSERT_NE(tooLarge, nullptr);
  EXPECT_EQ(CodecHeapBlockCount(), heapBlocks + 1);
  CodecWorkspaceRelease(workspace, tooLarge);
  // This block lies inside the arena, so the call changes nothing and the space waits for the
  // reset.
  CodecWorkspaceRelease(workspace, second);
  // The product overflows std::size_t, which is refused before the arena or the heap is tried.
  EXPECT_EQ(CodecWorkspaceAllocate(workspace, SIZE_MAX / 2, 4), nullptr);

  ResetCodecWorkspace(workspace);
  // After the reset the arena starts again at its first aligned address, so the same pointer comes
  // back.
  EXPECT_EQ(CodecWorkspaceAllocate(workspace, 3, 5), first);
}

}  // namespace
}  // namespace System_TComp
