/*
 * Tests the Ogg decoder against the command line tools oggenc and oggdec, which must be available
 * to the shell. Tones are written as WAV files, encoded by oggenc and decoded both by
 * InstallerDecompressOgg and by oggdec, and the two results must match byte for byte. A second
 * test joins or invents streams that cannot become one WAV file and checks the level, code and
 * message of the refusal.
 */
#include "Installer/Source/OggConverter/OggConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Tests/Support/FileContents.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
using Kestrune::String::DynamicBuffer;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

void Put(std::vector<std::uint8_t>& bytes, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A WAV file of a tone, `frames` samples per channel.
std::vector<std::uint8_t> ToneWav(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) {
  // The header is spelled out here again rather than taken from the converter, so the test input
  // does not depend on the code under test.
  std::vector<std::uint8_t> wav;
  const std::uint32_t dataLength = frames * channels * 2;
  wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
  Put(wav, dataLength + 36, 4);
  wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put(wav, 16, 4);
  Put(wav, 1, 2);
  Put(wav, channels, 2);
  Put(wav, rate, 4);
  Put(wav, rate * channels * 2, 4);
  Put(wav, channels * 2, 2);
  Put(wav, 16, 2);
  wav.insert(wav.end(), {'d', 'a', 't', 'a'});
  Put(wav, dataLength, 4);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      // Each channel gets its own pitch, a multiple of the first, so swapped channels would show
      // up in stereo. The amplitude of 9000 stays well inside 16 bits.
      Put(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(9000 * std::sin(frame * 0.03 * (channel + 1)))), 2);
    }
  }
  return wav;
}

// The Ogg file oggenc makes of a tone.
std::vector<std::uint8_t> EncodeTone(const TemporaryFolder& folder, const std::string& name, std::uint32_t rate,
                                     std::uint32_t channels, std::uint32_t frames) {
  WriteFileBytes(folder.Join(name + ".wav"), ToneWav(rate, channels, frames));
  int exitCode = 0;
  RunCommand("oggenc -Q -o '" + folder.Join(name + ".ogg") + "' '" + folder.Join(name + ".wav") + "'", &exitCode);
  // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(exitCode, 0);
  return ReadFileBytes(folder.Join(name + ".ogg"));
}

// Takes the whole capacity as content, so a buffer even one byte too large fails the comparison.
std::vector<std::uint8_t> Bytes(const DynamicBuffer& buffer) {
  return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Capacity());
}

// Reads little-endian by starting at the highest byte: 22 56 gives 0x5622, which is 22050. The
// bytes must reach offset + count, as nothing checks this.
std::uint32_t Field(const std::vector<std::uint8_t>& bytes, std::size_t offset, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[offset + i];
  return value;
}

TEST(OggConverterTest, DecodesAsOggdecDoes) {
  TemporaryFolder folder;
  struct Case {
    // The cases cover mono, stereo and a stream of no frames, where a header is all there is to
    // compare.
    std::uint32_t rate, channels, frames;
  } cases[] = {{22050, 1, 30000}, {44100, 2, 50000}, {8000, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const std::string name = "tone" + std::to_string(c.rate) + "-" + std::to_string(c.channels);
    const std::vector<std::uint8_t> ogg = EncodeTone(folder, name, c.rate, c.channels, c.frames);
    int exitCode = 0;
    RunCommand("oggdec -Q -o '" + folder.Join(name + ".decoded.wav") + "' '" + folder.Join(name + ".ogg") + "'",
               &exitCode);
    // Without the reference file there is nothing to compare, so the test stops here.
    ASSERT_EQ(exitCode, 0);
    DynamicBuffer wav;
    const InstallerStatus status = InstallerDecompressOgg(ogg.data(), static_cast<std::uint32_t>(ogg.size()), wav);
    ASSERT_EQ(status.GetLevel(), StatusOk) << status.GetMessage();
    const std::vector<std::uint8_t> ours = Bytes(wav);
    EXPECT_EQ(ours, ReadFileBytes(folder.Join(name + ".decoded.wav")));
    // The byte comparison already covers these fields; checking them singly names the one that is
    // wrong.
    EXPECT_EQ(Field(ours, 22, 2), c.channels);
    EXPECT_EQ(Field(ours, 24, 4), c.rate);
    EXPECT_EQ(Field(ours, 28, 4), c.rate * c.channels * 2);
    EXPECT_EQ(Field(ours, 32, 2), c.channels * 2);
    EXPECT_EQ(Field(ours, 34, 2), 16u);
    EXPECT_EQ(Field(ours, 4, 4), ours.size() - 8);
  }
}

TEST(OggConverterTest, RefusesWhatIsNoSingleWav) {
  TemporaryFolder folder;
  std::vector<std::uint8_t> chained = EncodeTone(folder, "first", 44100, 1, 20000);
  const std::vector<std::uint8_t> second = EncodeTone(folder, "second", 22050, 1, 20000);
  // Ogg files placed end to end form one chained stream, with a link for each file.
  chained.insert(chained.end(), second.begin(), second.end());
  std::vector<std::uint8_t> stereoAfterMono = EncodeTone(folder, "mono", 22050, 1, 20000);
  const std::vector<std::uint8_t> stereo = EncodeTone(folder, "stereo", 22050, 2, 20000);
  stereoAfterMono.insert(stereoAfterMono.end(), stereo.begin(), stereo.end());
  const std::string notOgg = "RIFF this is no Ogg stream at all";
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string message;
  } cases[] = {
      {chained, "Couldn't decompress Ogg data: sample rate not constant, 22050:44100."},
      {stereoAfterMono, "Couldn't decompress Ogg data: channel count not constant, 1:2."},
      {std::vector<std::uint8_t>(notOgg.begin(), notOgg.end()),
       "Couldn't decompress Ogg data: ov_open_callbacks=-132."},
      {{}, "Couldn't decompress Ogg data: ov_open_callbacks=-132."},
  };
  // The messages give the refused piece's value first and the highest second. The rate case fails
  // at its second link, the channel case already at its first, because mono comes before stereo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DynamicBuffer wav;
    const InstallerStatus status =
        InstallerDecompressOgg(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()), wav);
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
    // This test sets up no localization, and the placeholder is expected as its name in angle
    // brackets.
    EXPECT_EQ(status.GetMessage(), c.message + " <ContactTechSupport> (InstallerDecompressOgg)");
  }
}

}  // namespace
