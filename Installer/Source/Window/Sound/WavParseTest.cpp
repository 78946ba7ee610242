// The WAV reader against files made by sox and by a small writer of odd layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Installer/Source/Window/Sound/Sound.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the lowest byte first, as RIFF wants its numbers. The value 22050 is 0x5622 and gives 22
// 56 00 00 in four bytes. More than four bytes would shift beyond the value's width.
void PutLittle(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The claimed size is separate from the body so that a test can write a chunk that lies about its
// length. The pad byte after an odd body isn't part of that size. The id must have at least four
// characters.
void PutChunk(Bytes& out, const char* id, const Bytes& body, std::uint32_t claimedSize, bool pad) {
  out.insert(out.end(), id, id + 4);
  PutLittle(out, claimedSize, 4);
  out.insert(out.end(), body.begin(), body.end());
  if (pad && body.size() % 2 == 1) out.push_back(0);
}

// The defaults describe 16-bit stereo PCM, where the block align of 4 is 2 channels of 2 bytes.
// The test table fills the fields by position, so their order matters.
struct FormatFields {
  std::uint32_t tag = 1;
  std::uint32_t channels = 2;
  std::uint32_t rate = 22050;
  std::uint32_t blockAlign = 4;
  std::uint32_t bits = 16;
};

Bytes FormatBody(const FormatFields& f) {
  Bytes body;
  PutLittle(body, f.tag, 2);
  PutLittle(body, f.channels, 2);
  PutLittle(body, f.rate, 4);
  // The byte rate follows from the other two fields, so it agrees with the block align even in the
  // cases where that is wrong.
  PutLittle(body, f.rate * f.blockAlign, 4);
  PutLittle(body, f.blockAlign, 2);
  PutLittle(body, f.bits, 2);
  return body;
}

// RIFF WAVE with: an optional odd-sized chunk before "fmt ", the fmt chunk, an odd-sized chunk between
// fmt and data, and the data chunk (whose claimed size may differ from what follows).
struct WavLayout {
  FormatFields format;
  std::size_t oddChunkBeforeFormat = 0;
  std::size_t oddChunkBeforeData = 0;
  std::size_t dataBytes = 8;
  std::int64_t dataSizeOffset = 0;  // added to the data chunk's claimed size
  bool padOddChunks = true;
};

Bytes WriteWav(const WavLayout& layout) {
  Bytes chunks;
  if (layout.oddChunkBeforeFormat > 0) {
    const Bytes body(layout.oddChunkBeforeFormat, 0x4C);
    PutChunk(chunks, "LIST", body, static_cast<std::uint32_t>(body.size()), layout.padOddChunks);
  }
  const Bytes format = FormatBody(layout.format);
  PutChunk(chunks, "fmt ", format, static_cast<std::uint32_t>(format.size()), true);
  if (layout.oddChunkBeforeData > 0) {
    const Bytes body(layout.oddChunkBeforeData, 0x66);
    PutChunk(chunks, "fact", body, static_cast<std::uint32_t>(body.size()), layout.padOddChunks);
  }
  Bytes data(layout.dataBytes);
  // The first data byte is 1 and the other chunks are filled with 0x4C or 0x66, so a reader that
  // lands in one of those bodies is caught by the check of the first sample byte.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  PutChunk(chunks, "data", data,
           static_cast<std::uint32_t>(static_cast<std::int64_t>(data.size()) + layout.dataSizeOffset), true);
  Bytes file;
  file.insert(file.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts the word WAVE and the chunks but not the first 8 bytes. The plain layout
  // has 24 bytes of format chunk and 16 of data chunk, so it says 44 in a file of 52.
  PutLittle(file, static_cast<std::uint32_t>(chunks.size() + 4), 4);
  file.insert(file.end(), {'W', 'A', 'V', 'E'});
  file.insert(file.end(), chunks.begin(), chunks.end());
  return file;
}

// Each refused case changes one thing in a layout that is otherwise accepted. With the pad
// missing, a reader that skips it starts one byte into the data chunk's id and doesn't find the
// chunk.
TEST(ParseWav, AcceptsOnlyWellFormedPcm) {
  const struct {
    const char* name;
    WavLayout layout;
    bool accepted;
  } cases[] = {
      {"plain stereo 16-bit", {}, true},
      {"mono 8-bit", {{1, 1, 11025, 1, 8}}, true},
      {"odd chunk before fmt, padded", {.format = {}, .oddChunkBeforeFormat = 3}, true},
      {"odd chunk before data, padded", {.format = {}, .oddChunkBeforeData = 5}, true},
      {"odd chunk before data, pad missing", {.format = {}, .oddChunkBeforeData = 5, .padOddChunks = false}, false},
      {"data claims more than the file holds", {.format = {}, .dataSizeOffset = 1}, false},
      {"compressed format tag", {{2, 2, 22050, 4, 16}}, false},
      {"24-bit samples", {{1, 2, 22050, 6, 24}}, false},
      {"no channels", {{1, 0, 22050, 0, 16}}, false},
      {"six channels", {{1, 6, 22050, 12, 16}}, false},
      {"rate 0", {{1, 2, 0, 4, 16}}, false},
      {"block align 0", {{1, 2, 22050, 0, 16}}, false},
      {"block align not channels x bytes", {{1, 2, 22050, 3, 16}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = WriteWav(c.layout);
    const auto wav = ParseWav(file.data(), file.size());
    ASSERT_EQ(wav.has_value(), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(wav->size, c.layout.dataBytes);
    // Ends the test if the range is wrong, because the next line reads the file at that offset.
    ASSERT_LE(wav->offset + wav->size, file.size());
    EXPECT_EQ(file[wav->offset], 1);  // the first sample byte the writer put there
    EXPECT_EQ(wav->format.channels, c.layout.format.channels);
    EXPECT_EQ(wav->format.sampleRate, c.layout.format.rate);
    EXPECT_EQ(wav->format.bitsPerSample, c.layout.format.bits);
  }
}

// The file has 64 bytes: 12 of header, 24 of format, 12 of the padded odd chunk and 16 of data.
// The cuts from 0 to 63 bytes must all be refused, even the last, which lacks just one sample
// byte.
TEST(ParseWav, RefusesEveryCutOfAFile) {
  const Bytes file = WriteWav({.format = {}, .oddChunkBeforeData = 3});
  for (std::size_t size = 0; size < file.size(); ++size) {
    const auto wav = ParseWav(file.data(), size);
    if (wav) ADD_FAILURE() << "a file cut to " << size << " bytes was accepted";
  }
  EXPECT_TRUE(ParseWav(file.data(), file.size()).has_value());
}

TEST(ParseWav, ReadsWhatSoxWrites) {
  KESTRUNE_REQUIRE_TOOLS("sox");
  Testing::TemporaryFolder folder;
  const struct {
    const char* options;
    std::uint32_t channels, rate, bits;
    std::size_t frames;
  } cases[] = {{"-r 22050 -c 2 -b 16", 2, 22050, 16, 2205},
               {"-r 8000 -c 1 -b 8", 1, 8000, 8, 800},
               {"-r 44100 -c 1 -b 16", 1, 44100, 16, 4410}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string path = folder.Join("tone.wav");
    const std::string command = std::string("sox -R -n ") + c.options + " '" + path + "' synth 0.1 sine 440";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto wav = ParseWav(file.data(), file.size());
    ASSERT_TRUE(wav.has_value());
    EXPECT_EQ(wav->format.channels, c.channels);
    EXPECT_EQ(wav->format.sampleRate, c.rate);
    EXPECT_EQ(wav->format.bitsPerSample, c.bits);
    // For the first case this is 2205 frames of 2 channels of 16 bits, or 8820 bytes.
    EXPECT_EQ(wav->size, c.frames * c.channels * c.bits / 8);
  }
}

}  // namespace
}  // namespace Kestrune::Installer
