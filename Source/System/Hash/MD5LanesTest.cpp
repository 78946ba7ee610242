// MD5 in SIMD lanes against the scalar code and against python3's hashlib and openssl on the same bytes:
// every kernel the processor has, forced one at a time, over streams whose lengths differ per lane
// (so lanes run dry at different blocks and take the next stream), fewer streams than lanes, and the
// lengths around the padding boundaries.
#include "Source/System/Hash/MD5Lanes.h"
#include "Source/System/Hash/SharedMD5Lanes.h"

#include "Source/System/String/HexText.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Kestrune::Hash;
using Kestrune::String::HexText;
using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;

using Bytes = std::vector<std::uint8_t>;

// Lengths around the padding (55/56), the block (63-65, 127-129), a lane's slice and large ones;
// consecutive entries differ, so neighbouring lanes finish at different blocks.
const std::size_t Lengths[] = {
    0, 1,   55,  56,  63,    64, 65,    119,           120, 127, 128, 129, 1000, 4096, 4097, 65536, (1 << 20) + 7,
    3, 640, 192, 256, 70001, 64, 12345, (1 << 18) + 33};

// Each length cut from one random buffer at its own offset (so lanes read at any alignment).
struct Fixture {
  Bytes data;
  std::vector<std::size_t> offsets;
};

Fixture MakeFixture() {
  Fixture fixture;
  std::size_t total = 0;
  for (std::size_t length : Lengths) {
    fixture.offsets.push_back(total);
    total += length + 3;
  }
  fixture.data = RandomBytes(total, 46);
  return fixture;
}

std::vector<std::string> Scalar(const Fixture& fixture) {
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < std::size(Lengths); ++i) {
    std::uint8_t digest[MD5DigestSize];
    MD5Digest(Lengths[i], fixture.data.data() + fixture.offsets[i], digest);
    digests.push_back(HexText(digest, MD5DigestSize));
  }
  return digests;
}

std::vector<std::string> InLanes(const MD5LaneKernel& kernel, const Fixture& fixture, std::size_t first,
                                 std::size_t count) {
  std::vector<std::uint8_t> digests(count * MD5DigestSize, 0);
  std::vector<MD5Job> jobs;
  for (std::size_t i = first; i < first + count; ++i)
    jobs.push_back(
        {fixture.data.data() + fixture.offsets[i], Lengths[i], digests.data() + (i - first) * MD5DigestSize});
  MD5DigestAll(kernel, jobs);
  std::vector<std::string> hex;
  for (std::size_t i = 0; i < count; ++i) hex.push_back(HexText(digests.data() + i * MD5DigestSize, MD5DigestSize));
  return hex;
}

class MD5LanesTest : public ::testing::TestWithParam<MD5LaneKernel> {};

TEST_P(MD5LanesTest, EveryStreamMatchesTheScalarDigest) {
  const Fixture fixture = MakeFixture();
  const std::vector<std::string> expected = Scalar(fixture);
  EXPECT_EQ(InLanes(GetParam(), fixture, 0, std::size(Lengths)), expected) << "more streams than lanes";
  // Fewer streams than lanes: the idle lanes must not disturb the others.
  for (std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    for (std::size_t first = 0; first + count <= std::size(Lengths); first += 4) {
      EXPECT_EQ(InLanes(GetParam(), fixture, first, count),
                std::vector<std::string>(expected.begin() + first, expected.begin() + first + count))
          << count << " streams from " << first;
    }
  }
}

TEST_P(MD5LanesTest, StreamsAdvancedInStepThenFinishedMatchOneShotDigests) {
  // The same buffer in every lane, each lane starting further in: they share blocks yet differ.
  const MD5LaneKernel& kernel = GetParam();
  const Bytes data = RandomBytes(64 * 40 + 17, 7);
  std::vector<MD5LaneStream> streams;
  for (std::size_t lane = 0; lane < kernel.laneCount; ++lane)
    streams.push_back(StartMD5LaneStream(data.data() + lane, data.size() - lane));
  std::vector<MD5LaneStream*> lanes;
  for (auto& stream : streams) lanes.push_back(&stream);
  AdvanceMD5Lanes(kernel, lanes, 10);
  AdvanceMD5Lanes(kernel, lanes, 0);
  AdvanceMD5Lanes(kernel, std::span(lanes).first(1), 3);
  for (std::size_t lane = 0; lane < kernel.laneCount; ++lane) {
    std::uint8_t digest[MD5DigestSize], expected[MD5DigestSize];
    FinishMD5LaneStream(&streams[lane], digest);
    MD5Digest(data.size() - lane, data.data() + lane, expected);
    EXPECT_EQ(HexText(digest, MD5DigestSize), HexText(expected, MD5DigestSize)) << "lane " << lane;
  }
}

TEST_P(MD5LanesTest, ThreadsSharingTheLanesEachGetTheirOwnDigest) {
  // More threads than lanes, each with streams of its own lengths (some too short to share), all at
  // once, whole or in pieces: streams join and leave the lanes at different blocks and are advanced by
  // other threads.
  const Fixture fixture = MakeFixture();
  const std::vector<std::string> expected = Scalar(fixture);
  SharedMD5Lanes lanes(GetParam());
  constexpr std::size_t Threads = 11;
  std::vector<std::vector<std::string>> got(Threads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < std::size(Lengths); ++k) {
          const std::size_t i = (k * 7 + t) % std::size(Lengths);
          std::uint8_t digest[MD5DigestSize];
          const std::uint8_t* bytes = fixture.data.data() + fixture.offsets[i];
          if (round == 0) {
            lanes.Digest(bytes, Lengths[i], digest);
          } else {
            // In pieces that leave a partial block buffered between them.
            MD5Context context;
            MD5Init(&context);
            const std::size_t first = std::min(Lengths[i], std::size_t{37} * round);
            MD5Update(&context, bytes, first);
            lanes.Update(&context, bytes + first, (Lengths[i] - first) / 2);
            const std::size_t done = first + (Lengths[i] - first) / 2;
            lanes.Update(&context, bytes + done, Lengths[i] - done);
            MD5Final(&context, digest);
          }
          got[t].push_back(HexText(digest, MD5DigestSize) + " " + std::to_string(i));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < Threads; ++t) {
    ASSERT_EQ(got[t].size(), 3 * std::size(Lengths));
    for (const std::string& line : got[t]) {
      const std::size_t i = std::stoul(line.substr(33));
      EXPECT_EQ(line.substr(0, 32), expected[i]) << "thread " << t << ", length " << Lengths[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, MD5LanesTest, ::testing::ValuesIn(AvailableMD5LaneKernels()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MD5Lanes, TheWidestKernelAgreesWithHashlibAndOpenssl) {
  const Fixture fixture = MakeFixture();
  TemporaryFolder folder;
  const std::string path = folder.Join("streams");
  Kestrune::Testing::WriteFileBytes(path, fixture.data);
  std::ostringstream slices;
  for (std::size_t i = 0; i < std::size(Lengths); ++i) slices << fixture.offsets[i] << ':' << Lengths[i] << ' ';
  int exitCode = 0;
  const std::string script =
      "import hashlib,sys\n"
      "data=open(sys.argv[1],'rb').read()\n"
      "for s in sys.argv[2:]:\n"
      "  o,n=map(int,s.split(':'))\n"
      "  print(hashlib.md5(data[o:o+n]).hexdigest())\n";
  const std::string output = RunCommand("python3 -c \"" + script + "\" '" + path + "' " + slices.str(), &exitCode);
  ASSERT_EQ(exitCode, 0) << output;
  std::vector<std::string> hashlib;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) hashlib.push_back(line);
  const std::vector<std::string> lanes = InLanes(WidestMD5LaneKernel(), fixture, 0, std::size(Lengths));
  EXPECT_EQ(lanes, hashlib) << WidestMD5LaneKernel().name;

  // openssl on a few of the same slices, written out whole.
  for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{7}, std::size_t{16}}) {
    const std::string slice = folder.Join("slice-" + std::to_string(i));
    Kestrune::Testing::WriteFileBytes(
        slice, Bytes(fixture.data.begin() + static_cast<std::ptrdiff_t>(fixture.offsets[i]),
                     fixture.data.begin() + static_cast<std::ptrdiff_t>(fixture.offsets[i] + Lengths[i])));
    const std::string line = RunCommand("openssl md5 -r '" + slice + "'", &exitCode);
    ASSERT_EQ(exitCode, 0) << line;
    EXPECT_EQ(lanes[i], line.substr(0, 32)) << "length " << Lengths[i];
  }
}

TEST(MD5Lanes, TheProcessorsKernelsStartWithScalarAndWiden) {
  auto kernels = AvailableMD5LaneKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_STREQ(kernels[0].name, "scalar");
  EXPECT_EQ(kernels[0].laneCount, 1u);
  for (std::size_t i = 1; i < kernels.size(); ++i) EXPECT_GT(kernels[i].laneCount, kernels[i - 1].laneCount);
  EXPECT_EQ(&WidestMD5LaneKernel(), &kernels.back());
#if defined(__x86_64__)
  EXPECT_GE(kernels.size(), 2u) << "every x86-64 processor has SSE2";
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_STREQ(kernels.back().name, "avx2");
  }
#endif
}

}  // namespace
