/*
 * Checks the converter against reference tools: sox and oggenc make the Ogg files, oggdec supplies
 * the PCM to match, and sox reads the written headers back. The OggFiles fixture keeps the files
 * under case names, so the converter and the reference decoder work on the same bytes. Decoded
 * collects a whole image and RecordingSink a streamed one, which lets the two routes be compared.
 * Refusals come from unlike links, lost or damaged pages and tight limits. The last test drives
 * the memory callbacks directly, without the tools.
 */
#include "Installer/Source/Engine/OggConverter/OggConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Installer/Source/Engine/OggConverter/internal/OggMemoryStream.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
using Kestrune::String::DynamicBuffer;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

using Bytes = std::vector<std::uint8_t>;

// The reference tools every case that converts needs.
#define REQUIRE_REFERENCE_TOOLS() KESTRUNE_REQUIRE_TOOLS("oggenc", "oggdec", "sox")

// Single quotes keep the shell from splitting or expanding the path; the path itself must contain
// no single quote.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Error output is merged in, so a failure message shows what the tool complained about. The exit
// code starts at -1, so a command that never sets it counts as failed. The expectation is not
// fatal: the test goes on with whatever output there was.
std::string Shell(const std::string& commandLine) {
  int exitCode = -1;
  const std::string output = RunCommand(commandLine + " 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << commandLine << ": " << output;
  return output;
}

// A name ties the files of one sound together: name.wav is the source, name.ogg the encoded file
// and name.raw the reference PCM. Using a name twice in a test overwrites the earlier files, but
// the bytes already returned stay valid.
class OggFiles : public ::testing::Test {
 protected:
  // The Ogg file oggenc makes of a sox tone: `length` in sox's terms ("2", "1000s"; empty for no
  // samples at all), one pitch per channel so the channels differ.
  Bytes Tone(const std::string& name, int rate, int channels, const std::string& length) {
    const std::string wav = folder_.Join(name + ".wav");
    // Trimming to a length of 0 leaves a valid WAV file with a format but no samples.
    std::string effects = " trim 0 0";
    if (!length.empty()) {
      effects = " synth " + length;
      // Stereo gets 440 Hz on the left and 550 Hz on the right, so swapped or merged channels
      // would show in the PCM.
      for (int channel = 0; channel < channels; ++channel) effects += " sine " + std::to_string(440 + 110 * channel);
      effects += " vol 0.7";
    }
    Shell("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + Quoted(wav) + effects);
    Shell("oggenc -Q -o " + Quoted(Path(name)) + " " + Quoted(wav));
    return ReadFileBytes(Path(name));
  }
  // Links one after the other make a chained stream.
  Bytes Chain(const std::string& name, const std::vector<Bytes>& links) {
    Bytes chained;
    for (const Bytes& link : links) chained.insert(chained.end(), link.begin(), link.end());
    // Also written to disk, so that ReferencePcm can decode the chain by its name.
    WriteFileBytes(Path(name), chained);
    return chained;
  }
  std::string Path(const std::string& name) const { return folder_.Join(name + ".ogg"); }
  // The reference decoder's raw PCM of the same file.
  Bytes ReferencePcm(const std::string& name) {
    const std::string raw = folder_.Join(name + ".raw");
    // Raw output without a header, 16-bit, little-endian and signed: the same layout the converter
    // asks of ov_read, so the bytes can be compared directly.
    Shell("oggdec -Q -R -b 16 -e 0 -s 1 -o " + Quoted(raw) + " " + Quoted(Path(name)));
    return ReadFileBytes(raw);
  }

  TemporaryFolder folder_;
};

// For conversions expected to succeed. A failure is recorded and the emptied buffer gives an empty
// vector, so callers that index into the result must check its size first.
Bytes Decoded(const Bytes& ogg, std::uint64_t limit = MaxWavDataLength) {
  DynamicBuffer wav;
  const InstallerStatus status = InstallerDecompressOgg(ogg.data(), ogg.size(), wav, limit);
  EXPECT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
  return Bytes(wav.Data(), wav.Data() + wav.Capacity());
}

std::uint32_t Field(const Bytes& bytes, std::size_t offset, int count) {
  std::uint32_t value = 0;
  // Goes from the last byte to the first because the last is the most significant: 44 AC gives
  // 0xAC44, which is 44100. `count` may be at most 4.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[offset + i];
  return value;
}

TEST_F(OggFiles, DecodesAsTheReferenceDecoder) {
  REQUIRE_REFERENCE_TOOLS();
  struct Case {
    std::string name;
    int rate, channels;
  } cases[] = {{"mono22050", 22050, 1}, {"stereo22050", 22050, 2}, {"mono44100", 44100, 1}, {"stereo44100", 44100, 2},
               {"mono48000", 48000, 1}, {"stereo48000", 48000, 2}, {"chained", 44100, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain's middle link is just 5000 samples long, and the links share one format, so they
    // must come out as one continuous WAV.
    const Bytes ogg = c.name == "chained"
                          ? Chain(c.name, {Tone("first", 44100, 2, "1.3"), Tone("second", 44100, 2, "5000s"),
                                           Tone("third", 44100, 2, "0.7")})
                          : Tone(c.name, c.rate, c.channels, "1.7");
    const Bytes wav = Decoded(ogg);
    // Fatal, because the iterator arithmetic on the next line would run past the end of a shorter
    // image.
    ASSERT_GT(wav.size(), WavHeaderSize);
    const Bytes pcm(wav.begin() + WavHeaderSize, wav.end());
    // Compared inside EXPECT_TRUE so that a mismatch prints one line instead of the contents of
    // both vectors.
    EXPECT_TRUE(pcm == ReferencePcm(c.name)) << "the PCM differs from oggdec's";

    const std::string written = folder_.Join(c.name + ".ours.wav");
    WriteFileBytes(written, wav);
    // sox reads our header on its own terms.
    const std::string samples = std::to_string(pcm.size() / (2 * c.channels));
    EXPECT_EQ(Shell("sox --i -r " + Quoted(written)), std::to_string(c.rate) + "\n");
    EXPECT_EQ(Shell("sox --i -c " + Quoted(written)), std::to_string(c.channels) + "\n");
    EXPECT_EQ(Shell("sox --i -b " + Quoted(written)), "16\n");
    EXPECT_EQ(Shell("sox --i -e " + Quoted(written)), "Signed Integer PCM\n");
    EXPECT_EQ(Shell("sox --i -s " + Quoted(written)), samples + "\n");
    // The RIFF length leaves out the 4-byte tag and the length field itself.
    EXPECT_EQ(Field(wav, 4, 4), wav.size() - 8);
    EXPECT_EQ(Field(wav, 40, 4), pcm.size());
    EXPECT_EQ(Field(wav, 28, 4), static_cast<std::uint32_t>(c.rate * c.channels * 2));
    EXPECT_EQ(Field(wav, 32, 2), static_cast<std::uint32_t>(c.channels * 2));
  }
}

TEST_F(OggFiles, AStreamWithoutSamplesIsAHeaderAlone) {
  REQUIRE_REFERENCE_TOOLS();
  // The format must come from the stream info alone, since no read ever delivers a sample.
  const Bytes wav = Decoded(Tone("silence", 22050, 1, ""));
  ASSERT_EQ(wav.size(), WavHeaderSize);
  EXPECT_EQ(Field(wav, 4, 4), 36u);
  EXPECT_EQ(Field(wav, 22, 2), 1u);
  EXPECT_EQ(Field(wav, 24, 4), 22050u);
  // 22050 samples a second, one channel, 2 bytes each.
  EXPECT_EQ(Field(wav, 28, 4), 44100u);
  EXPECT_EQ(Field(wav, 40, 4), 0u);
}

// Where page `page` (from 0) of an Ogg file starts.
std::size_t PageStart(const Bytes& ogg, int page) {
  // Walks from page to page by their lengths. An Ogg page has 27 fixed bytes, the last of them the
  // number of segments, then one size byte per segment, then the body. Segments of 255 and 10
  // bytes make a page of 27 + 2 + 265 = 294 bytes. Access through at() throws if the file has
  // fewer pages than asked for.
  std::size_t at = 0;
  for (int skipped = 0; skipped < page; ++skipped) {
    const std::size_t segments = ogg.at(at + 26);
    std::size_t length = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) length += ogg.at(at + 27 + i);
    at += length;
  }
  return at;
}

TEST_F(OggFiles, RefusesWhatIsNoSingleWav) {
  REQUIRE_REFERENCE_TOOLS();
  const Bytes stereo = Tone("stereo", 44100, 2, "6");  // seven pages: the headers, five of sound, the last
  const Bytes mono = Tone("mono", 22050, 1, "1.5");
  // Links short enough to be one read each: their format must come from the link the read came from.
  const Bytes shortMono = Tone("shortMono", 44100, 1, "100s");
  const Bytes shortSlow = Tone("shortSlow", 22050, 2, "100s");
  Bytes withoutPage = stereo;  // a page in the middle lost
  // Page 4 lies among the sound pages, so the open still succeeds and the gap appears as a hole
  // while reading.
  const std::size_t lost = PageStart(stereo, 4);
  withoutPage.erase(withoutPage.begin() + static_cast<std::ptrdiff_t>(lost),
                    withoutPage.begin() + static_cast<std::ptrdiff_t>(PageStart(stereo, 5)));
  Bytes damaged = stereo;  // a page that fails its checksum
  // Byte 40 lies beyond the checksum field but is covered by it, and the XOR is sure to change it.
  // The page no longer matches its checksum and is dropped, which leads to the same hole as a lost
  // page.
  damaged.at(PageStart(stereo, 4) + 40) ^= 0x55;
  const std::string notOgg = "RIFF this is no Ogg stream at all";
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"rate drops", Chain("a", {stereo, shortSlow}), "sample rate not constant, 22050:44100."},
      {"rate rises", Chain("b", {mono, Tone("fast", 44100, 1, "1")}), "sample rate not constant, 22050:44100."},
      {"channels drop", Chain("c", {stereo, shortMono}), "channel count not constant, 1:2."},
      {"page lost", withoutPage, "ov_read=-3."},
      {"page damaged", damaged, "ov_read=-3."},
      {"headers only", Bytes(stereo.begin(), stereo.begin() + static_cast<std::ptrdiff_t>(PageStart(stereo, 1) + 5)),
       "ov_open_callbacks=-132."},
      {"not Ogg", Bytes(notOgg.begin(), notOgg.end()), "ov_open_callbacks=-132."},
      {"empty", {}, "ov_open_callbacks=-132."},
  };
  // Each input must fail in three ways at once: the full message, the bare detail text and an
  // emptied buffer. The expected codes are libvorbisfile's: -3 is a hole in the data, -132 says
  // that the input is not Vorbis.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DynamicBuffer wav;
    const InstallerStatus status = InstallerDecompressOgg(c.bytes.data(), c.bytes.size(), wav);
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
    EXPECT_EQ(status.GetMessage(),
              "Couldn't decompress Ogg data: " + c.message + " <ContactTechSupport> (InstallerDecompressOgg)");
    EXPECT_EQ(status.GetDetail().text, c.message.c_str());
    EXPECT_EQ(wav.Capacity(), 0u);
    // Reuses the same buffer, and must give the same verdict as the call above.
    EXPECT_FALSE(ConvertOggToWav(c.bytes.data(), c.bytes.size(), wav));
  }
}

TEST_F(OggFiles, PcmBeyondWhatTheHeaderCanStateIsRefused) {
  REQUIRE_REFERENCE_TOOLS();
  const Bytes ogg = Tone("long", 44100, 2, "1.2");
  // The PCM length without a limit, which then serves as the exact limit to test around.
  const std::uint64_t length = Decoded(ogg).size() - WavHeaderSize;
  // The whole bound is usable; a byte less is not enough.
  EXPECT_EQ(Decoded(ogg, length).size(), WavHeaderSize + length);
  DynamicBuffer wav;
  const InstallerStatus status = InstallerDecompressOgg(ogg.data(), ogg.size(), wav, length - 1);
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetMessage(), "Couldn't decompress Ogg data: more than " + std::to_string(length - 1) +
                                     " bytes of PCM. <ContactTechSupport> (InstallerDecompressOgg)");
  EXPECT_EQ(wav.Capacity(), 0u);
}

// Keeps what StreamOggToWav hands on; stops at the piece numbered `stopAt` (0: already at Begin).
struct RecordingSink : WavPieceSink {
  // Call numbers start at 0 with Begin, so the first Write is 1 and a stopAt of 2 fails the second
  // piece. The default of -1 matches no call.
  int stopAt = -1;
  int calls = 0;
  std::uint64_t announced = 0;
  Bytes image;
  std::size_t largestPiece = 0;

  bool Begin(std::uint64_t imageSize) override {
    announced = imageSize;
    // The refused call is counted as well, so a sink that stops ends with calls at stopAt + 1
    // unless something calls it again.
    return calls++ != stopAt;
  }
  bool Write(const std::uint8_t* piece, std::uint32_t size) override {
    EXPECT_GT(calls, 0) << "a piece before Begin";
    // Copied at once, because Stream refills the same piece buffer after each Write.
    image.insert(image.end(), piece, piece + size);
    largestPiece = std::max<std::size_t>(largestPiece, size);
    return calls++ != stopAt;
  }
};

// A streamed image is the whole image, in pieces no larger than WavPieceSize; a stream whose header
// cannot be known before its PCM is not streamed (the caller then converts it whole), nor is one whose
// sink stops.
TEST_F(OggFiles, StreamedImagesAreTheWholeImagesInPieces) {
  REQUIRE_REFERENCE_TOOLS();
  // 7 seconds at 48000 Hz and 4 bytes a sample frame are 1344000 bytes, more than five pieces of
  // 262144, so the case that fails the second piece does reach it.
  const Bytes stereo = Tone("stereo", 48000, 2, "7");  // several pieces of PCM
  Bytes withoutPage = stereo;
  withoutPage.erase(withoutPage.begin() + static_cast<std::ptrdiff_t>(PageStart(stereo, 4)),
                    withoutPage.begin() + static_cast<std::ptrdiff_t>(PageStart(stereo, 5)));
  struct Case {
    const char* what;
    Bytes ogg;
    int stopAt;
    bool streamed;
  } cases[] = {
      {"mono, one piece", Tone("mono", 22050, 1, "1.7"), -1, true},
      {"stereo, several pieces", stereo, -1, true},
      {"no samples", Tone("silence", 22050, 1, ""), -1, true},
      // libvorbisfile, like oggdec, decodes less of these links than their granule positions promise.
      {"links of one format", Chain("same", {Tone("first", 44100, 2, "1.3"), Tone("second", 44100, 2, "5000s")}), -1,
       false},
      {"links of two rates", Chain("rates", {stereo, Tone("slow", 22050, 2, "100s")}), -1, false},
      {"a page lost", withoutPage, -1, false},
      {"not Ogg", Bytes{'R', 'I', 'F', 'F'}, -1, false},
      {"the sink refusing the size", stereo, 0, false},
      {"the sink failing a write", stereo, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sink for each case, so the count and the collected bytes start from nothing.
    RecordingSink sink;
    sink.stopAt = c.stopAt;
    EXPECT_EQ(StreamOggToWav(c.ogg.data(), c.ogg.size(), sink), c.streamed);
    EXPECT_LE(sink.largestPiece, WavPieceSize);
    if (c.stopAt >= 0) {
      // Proves that the refusal ended the decoding: one more Write would raise the count.
      EXPECT_EQ(sink.calls, c.stopAt + 1) << "pieces after the sink stopped";
    }
    // A stream that was refused may have left some pieces behind; they are not an image, so there
    // is nothing to compare.
    if (!c.streamed) continue;
    const Bytes whole = Decoded(c.ogg);
    // The size is announced before decoding starts, so this checks that the promise was kept to
    // the byte.
    EXPECT_EQ(sink.announced, whole.size());
    EXPECT_TRUE(sink.image == whole) << "the streamed image differs from the whole one";
  }
}

TEST(OggMemoryStreamTest, SeeksOnlyInsideTheBuffer) {
  // Ten bytes, so position 10 is the end: a valid target, while 11 is not. The contents don't
  // matter for seeking.
  const std::uint8_t bytes[10] = {};
  struct Case {
    std::size_t from;
    ogg_int64_t offset;
    int origin;
    int result;
    std::size_t position;
  } cases[] = {
      {3, 0, SEEK_END, 0, 10},
      {3, 1, SEEK_END, -1, 3},
      {3, -10, SEEK_END, 0, 0},
      {3, -11, SEEK_END, -1, 3},
      {3, 10, SEEK_SET, 0, 10},
      {3, 11, SEEK_SET, -1, 3},
      {3, -1, SEEK_SET, -1, 3},
      {3, (ogg_int64_t{1} << 32) + 1, SEEK_SET, -1, 3},  // its low half alone would land inside
      {5, -3, SEEK_CUR, 0, 2},
      {5, -6, SEEK_CUR, -1, 5},
      {5, 5, SEEK_CUR, 0, 10},
      {5, INT64_MAX, SEEK_CUR, -1, 5},
      {5, INT64_MIN, SEEK_CUR, -1, 5},
      {5, 1, 7, 0, 5},  // no origin: stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from origin " + std::to_string(c.origin));
    // Starts each case at its own position, since a refused seek must leave exactly that position
    // behind.
    OggMemoryStream stream{bytes, sizeof bytes, c.from};
    EXPECT_EQ(OggMemorySeek(&stream, c.offset, c.origin), c.result);
    EXPECT_EQ(stream.position, c.position);
    EXPECT_EQ(OggMemoryTell(&stream), static_cast<long>(c.position));
  }
  // Three bytes are left from position 7. Elements of 2 bytes yield one and leave position 9, the
  // next read gets the single last byte, and the one after it finds the end.
  OggMemoryStream stream{bytes, sizeof bytes, 7};
  std::uint8_t into[8];
  EXPECT_EQ(OggMemoryRead(into, 2, 4, &stream), 1u);  // whole elements only
  EXPECT_EQ(stream.position, 9u);
  EXPECT_EQ(OggMemoryRead(into, 1, 8, &stream), 1u);
  EXPECT_EQ(OggMemoryRead(into, 1, 8, &stream), 0u);
}

}  // namespace
