// MD5 and SHA-1 against md5sum and sha1sum on the lengths around the padding boundaries, fed through
// many different splits of the update calls.
#include "Source/System/Hash/MD5.h"
#include "Source/System/Hash/SHA1.h"

#include "Source/System/String/HexText.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace Kestrune::Hash;
using Kestrune::String::HexText;
using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;

using Bytes = std::vector<std::uint8_t>;

// Feeds `data` in pieces of the given sizes (the last piece takes the rest) and returns the hex digest.
template <typename Context, void (*Init)(Context*), void (*Update)(Context*, const void*, std::size_t),
          void (*Final)(const Context*, std::uint8_t*), std::size_t DigestSize>
std::string DigestInPieces(const Bytes& data, const std::vector<std::size_t>& pieces) {
  Context context;
  Init(&context);
  std::size_t position = 0;
  for (std::size_t piece : pieces) {
    // Clamped to what is left, so sizes that add up to more than the data still end at its end: 10
    // bytes with pieces 7 and 7 are fed as 7, then 3.
    std::size_t take = std::min(piece, data.size() - position);
    Update(&context, data.data() + position, take);
    position += take;
  }
  // With no pieces this is the whole input in one call; when the pieces covered everything it is
  // an update of length 0, which must not change the digest.
  Update(&context, data.data() + position, data.size() - position);
  std::uint8_t digest[DigestSize];
  Final(&context, digest);
  return HexText(digest, DigestSize);
}

// One row per digest. The context type and functions are bound as template arguments, so MD5 and
// SHA-1 share one plain function pointer type although their contexts differ.
struct DigestAlgorithm {
  const char* name;
  const char* referenceTool;
  std::string (*digestInPieces)(const Bytes&, const std::vector<std::size_t>&);
};

// GoogleTest finds this overload when it prints a test parameter; without it the struct would be
// shown as raw bytes.
void PrintTo(const DigestAlgorithm& algorithm, std::ostream* stream) { *stream << algorithm.name; }

// The order counts: the fingerprint test below takes its SHA-1 reference tool from index 1.
const DigestAlgorithm Algorithms[] = {
    {"MD5", "md5sum", DigestInPieces<MD5Context, MD5Init, MD5Update, MD5Final, MD5DigestSize>},
    {"SHA1", "sha1sum", DigestInPieces<SHA1Context, SHA1Init, SHA1Update, SHA1Final, SHA1DigestSize>},
};

// The tool prints the digest, a space and then the file name, so the text before the first space
// is the digest. The path goes to the command in single quotes and so must not contain one.
std::string ReferenceDigest(const DigestAlgorithm& algorithm, const std::string& path) {
  int exitCode = 0;
  std::string output = RunCommand(std::string(algorithm.referenceTool) + " '" + path + "'", &exitCode);
  EXPECT_EQ(exitCode, 0) << algorithm.referenceTool;
  return output.substr(0, output.find(' '));
}

// Random piece sizes with a fixed seed: mostly small, sometimes empty, sometimes several blocks.
std::vector<std::size_t> RandomPieces(std::size_t total, std::mt19937& generator) {
  std::vector<std::size_t> pieces;
  std::size_t covered = 0;
  // Empty pieces add nothing, so the loop goes on until the others reach the total. The last piece
  // may overshoot it, which DigestInPieces clamps; a total of 0 gives no pieces.
  while (covered < total) {
    std::size_t piece;
    switch (generator() % 4) {
      case 0: piece = 0; break;
      case 1: piece = generator() % 64; break;
      case 2: piece = generator() % 300; break;
      default: piece = generator() % 70000; break;
    }
    pieces.push_back(piece);
    covered += piece;
  }
  return pieces;
}

class DigestTest : public ::testing::TestWithParam<DigestAlgorithm> {};

TEST_P(DigestTest, AgreesWithReferenceToolOnAnySplit) {
  const DigestAlgorithm& algorithm = GetParam();
  // The padding needs one marker byte and an 8-byte length, so 55 bytes are the most that end in
  // their own block (55 + 1 + 8 = 64) and 56 need another. 119 and 120 are the same edge one block
  // later.
  const std::size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, (1 << 20) + 7};
  // One generator runs through all the lengths, so adding or reordering lengths changes the splits
  // drawn for the later ones.
  std::mt19937 generator(20240611);
  TemporaryFolder folder;
  for (std::size_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    Bytes data = RandomBytes(length, static_cast<std::uint32_t>(length) + 1);
    std::string path = folder.Join("data-" + std::to_string(length));
    Kestrune::Testing::WriteFileBytes(path, data);
    std::string expected = ReferenceDigest(algorithm, path);

    EXPECT_EQ(algorithm.digestInPieces(data, {}), expected) << "in one call";
    // At most 200 single bytes: enough to fill the 64-byte block buffer three times over, while
    // the longest input does not need a million calls.
    std::vector<std::size_t> bytewise(std::min<std::size_t>(length, 200), 1);
    EXPECT_EQ(algorithm.digestInPieces(data, bytewise), expected) << "byte by byte, then the rest";
    for (int trial = 0; trial < 4; ++trial)
      EXPECT_EQ(algorithm.digestInPieces(data, RandomPieces(length, generator)), expected) << "split " << trial;
  }
}

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores; "SHA-1" would be rejected.
INSTANTIATE_TEST_SUITE_P(Algorithms, DigestTest, ::testing::ValuesIn(Algorithms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MD5, KnownDigestOfAbc) {
  std::uint8_t digest[MD5DigestSize];
  MD5Digest(3, "abc", digest);
  EXPECT_EQ(HexText(digest, sizeof digest), "900150983cd24fb0d6963f7d28e17f72");
  // A null pointer must be accepted when the length is 0.
  MD5Digest(0, nullptr, digest);
  EXPECT_EQ(HexText(digest, sizeof digest), "d41d8cd98f00b204e9800998ecf8427e");
}

// Two finals in a row must agree, and the digest after one more byte must equal that of "abc"
// hashed at once. Padding written into the context by MD5Final would break both.
TEST(MD5, FinalLeavesContextToContinue) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, "ab", 2);
  std::uint8_t early[MD5DigestSize], again[MD5DigestSize], whole[MD5DigestSize], expected[MD5DigestSize];
  MD5Final(&context, early);
  MD5Final(&context, again);
  EXPECT_TRUE(MD5Equal(early, again));
  MD5Update(&context, "c", 1);
  MD5Final(&context, whole);
  MD5Digest(3, "abc", expected);
  EXPECT_TRUE(MD5Equal(whole, expected));
}

TEST(MD5, EqualComparesEveryByte) {
  std::uint8_t a[MD5DigestSize], b[MD5DigestSize];
  MD5Digest(3, "abc", a);
  std::copy(a, a + MD5DigestSize, b);
  EXPECT_TRUE(MD5Equal(a, b));
  // Flips one bit in the first, a middle and the last byte, and flips it back after the check, so
  // each turn has a single difference.
  for (std::size_t i : {std::size_t{0}, std::size_t{7}, MD5DigestSize - 1}) {
    b[i] ^= 0x01;
    EXPECT_FALSE(MD5Equal(a, b)) << "byte " << i;
    b[i] ^= 0x01;
  }
}

TEST(SHA1, KnownDigestOfAbc) {
  SHA1Context context;
  SHA1Init(&context);
  SHA1Update(&context, "abc", 3);
  std::uint8_t digest[SHA1DigestSize];
  SHA1Final(&context, digest);
  EXPECT_EQ(HexText(digest, sizeof digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SHA1, FingerprintHashesExactlyTheRecord) {
  // The record sits inside a larger buffer: bytes after it must not count.
  Bytes buffer = RandomBytes(SHA1FingerprintRecordSize + 10, 296);
  TemporaryFolder folder;
  std::string path = folder.Join("record");
  Kestrune::Testing::WriteFileBytes(path, Bytes(buffer.begin(), buffer.begin() + SHA1FingerprintRecordSize));
  std::uint8_t digest[SHA1DigestSize];
  SHA1DigestFingerprint(digest, buffer.data());
  EXPECT_EQ(HexText(digest, sizeof digest), ReferenceDigest(Algorithms[1], path));
}

}  // namespace
