// The movie reader and player over movies ffmpeg makes at test time with bit-exact flags: decoded
// planes against ffmpeg's own Theora decoder, colours against its conversion, the frame clock, the
// player on the headless backend's virtual clock and on a recording sound device, and damaged files.
#include "Installer/Source/Window/Movies/TheoraPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Installer/Source/Window/Movies/FrameConversion.h"
#include "Installer/Source/Window/Movies/Test/RecordingSoundDevice.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Installer/Source/Window/Sound/Test/StopOnVirtualClock.h"
#include "Source/System/Audio/AudioDevice.h"
#include "Source/System/Window/Surface.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::RecordingSoundDevice;
using Kestrune::Installer::Testing::RecordingSoundStream;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;

namespace {

const std::string Ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error ";

// A movie ffmpeg encodes from its generated sources, reproducibly.
struct MovieRecipe {
  const char* name;
  std::string video;        // lavfi video source, or empty
  std::string pixelFormat;  // yuv420p, yuv422p or yuv444p
  std::string audio;        // lavfi audio source, or empty
};

std::string MakeMovie(const Kestrune::Testing::TemporaryFolder& folder, const MovieRecipe& recipe) {
  const std::string path = folder.Join(recipe.name);
  std::string command = Ffmpeg + "-fflags +bitexact";
  if (!recipe.video.empty()) command += " -f lavfi -i '" + recipe.video + "'";
  if (!recipe.audio.empty()) command += " -f lavfi -i '" + recipe.audio + "'";
  if (!recipe.video.empty()) command += " -c:v libtheora -q:v 7 -pix_fmt " + recipe.pixelFormat;
  if (!recipe.audio.empty()) command += " -c:a libvorbis -q:a 4";
  command += " -flags +bitexact -map_metadata -1 -y '" + path + "' 2>&1";
  int status = -1;
  const std::string output = RunCommand(command, &status);
  EXPECT_EQ(status, 0) << recipe.name << ": " << output;
  return path;
}

// ffmpeg's decode of every frame, without frame-rate changes, in the given raw pixel format.
std::vector<std::uint8_t> ReferenceDecode(const std::string& path, const std::string& pixelFormat) {
  const std::string raw =
      RunCommand(Ffmpeg + "-flags +bitexact -i '" + path + "' -fps_mode passthrough " +
                 "-sws_flags neighbor+full_chroma_inp+full_chroma_int+accurate_rnd+bitexact -f rawvideo -pix_fmt " +
                 pixelFormat + " -");
  return {raw.begin(), raw.end()};
}

// The shown region of decoded planes as ffmpeg writes raw frames: Y, then Cb, then Cr, row by row.
std::vector<std::uint8_t> ShownPlanes(const th_ycbcr_buffer planes, const VideoFormat& format) {
  const int shiftX = format.pixelFormat == TH_PF_444 ? 0 : 1;
  const int shiftY = format.pixelFormat == TH_PF_420 ? 1 : 0;
  std::vector<std::uint8_t> shown;
  for (int plane = 0; plane < 3; ++plane) {
    const int sx = plane == 0 ? 0 : shiftX;
    const int sy = plane == 0 ? 0 : shiftY;
    const std::uint32_t left = format.pictureX >> sx;
    const std::uint32_t right = ((format.pictureX + format.pictureWidth - 1) >> sx) + 1;
    const std::uint32_t top = format.pictureY >> sy;
    const std::uint32_t bottom = ((format.pictureY + format.pictureHeight - 1) >> sy) + 1;
    for (std::uint32_t row = top; row < bottom; ++row) {
      const unsigned char* data = planes[plane].data + std::ptrdiff_t(row) * planes[plane].stride;
      shown.insert(shown.end(), data + left, data + right);
    }
  }
  return shown;
}

// Every frame the reader decodes, converted.
std::vector<std::vector<std::uint32_t>> ConvertedFrames(const std::string& path) {
  MovieReader reader(OpenMovieFile(path));
  std::vector<std::vector<std::uint32_t>> frames;
  if (!reader.Open() || !reader.HasVideo()) return frames;
  const VideoFormat& format = reader.GetVideoFormat();
  th_ycbcr_buffer planes;
  while (reader.DecodeVideoFrame(planes)) {
    frames.emplace_back(std::size_t{format.pictureWidth} * format.pictureHeight);
    EXPECT_TRUE(ConvertFrame(planes, format, frames.back().data()));
  }
  return frames;
}

// The index of the frame the player shows among the movie's frames, -1 for none of them.
int ShownFrame(const TheoraPlayer& player, const std::vector<std::vector<std::uint32_t>>& frames) {
  const auto [width, height] = player.GetFrameSize();
  const std::uint32_t* shown = player.GetFrame();
  for (std::size_t index = 0; index < frames.size(); ++index) {
    if (std::equal(frames[index].begin(), frames[index].end(), shown, shown + std::size_t(width) * height)) {
      return static_cast<int>(index);
    }
  }
  return -1;
}

// ffmpeg's counting test pattern: every frame differs from the others.
const std::string TestPattern = "testsrc=s=64x48:r=25:d=1";

class Movies : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("ffmpeg");
    headless_ = Kestrune::Window::MakeHeadlessWindowBackend();
    headless_->UseVirtualClock(1000);
    Kestrune::Window::SetWindowBackend(headless_.get());
  }
  void TearDown() override {
    SetMovieSoundDevice(nullptr);
    Kestrune::Window::SetWindowBackend(nullptr);
  }
  std::string Make(const MovieRecipe& recipe) { return MakeMovie(folder_, recipe); }

  Kestrune::Testing::TemporaryFolder folder_;
  std::unique_ptr<Kestrune::Window::HeadlessWindowBackend> headless_;
};

// Every pixel format, an odd size whose coded frame is larger than its picture, and a rate below one
// frame per second: each frame's shown planes equal ffmpeg's decode byte for byte, frame count included
// (the packet that ends the headers is frame 0).
TEST_F(Movies, DecodedPlanesEqualFfmpegs) {
  struct Case {
    MovieRecipe recipe;
    std::uint32_t width, height;
    th_pixel_fmt format;
    std::uint32_t numerator, denominator;
  };
  const std::vector<Case> cases = {
      {{"yuv420.ogv", TestPattern, "yuv420p", ""}, 64, 48, TH_PF_420, 25, 1},
      {{"yuv422.ogv", TestPattern, "yuv422p", ""}, 64, 48, TH_PF_422, 25, 1},
      {{"yuv444.ogv", TestPattern, "yuv444p", ""}, 64, 48, TH_PF_444, 25, 1},
      {{"odd.ogv", "testsrc=s=38x22:r=25:d=1", "yuv420p", ""}, 38, 22, TH_PF_420, 25, 1},
      {{"odd444.ogv", "testsrc=s=38x22:r=25:d=1", "yuv444p", ""}, 38, 22, TH_PF_444, 25, 1},
      {{"slow.ogv", "testsrc=s=64x48:r=1/2:d=6", "yuv420p", ""}, 64, 48, TH_PF_420, 1, 2},
  };
  for (const Case& c : cases) {
    const std::string path = Make(c.recipe);
    MovieReader reader(OpenMovieFile(path));
    ASSERT_TRUE(reader.Open()) << c.recipe.name;
    ASSERT_TRUE(reader.HasVideo()) << c.recipe.name;
    EXPECT_FALSE(reader.HasAudio()) << c.recipe.name;
    const VideoFormat& format = reader.GetVideoFormat();
    EXPECT_EQ(format.pictureWidth, c.width) << c.recipe.name;
    EXPECT_EQ(format.pictureHeight, c.height) << c.recipe.name;
    EXPECT_EQ(format.pixelFormat, c.format) << c.recipe.name;
    EXPECT_EQ(format.frameRateNumerator * c.denominator, format.frameRateDenominator * c.numerator) << c.recipe.name;
    std::vector<std::uint8_t> ours;
    th_ycbcr_buffer planes;
    int frames = 0;
    while (reader.DecodeVideoFrame(planes)) {
      if (frames == 0 && c.width % 16 != 0) {
        EXPECT_GT(std::uint32_t(planes[0].width), c.width) << c.recipe.name << ": coded frame";
      }
      const std::vector<std::uint8_t> shown = ShownPlanes(planes, format);
      ours.insert(ours.end(), shown.begin(), shown.end());
      ++frames;
    }
    const std::vector<std::uint8_t> reference = ReferenceDecode(path, c.recipe.pixelFormat);
    ASSERT_FALSE(reference.empty()) << c.recipe.name;
    EXPECT_EQ(ours.size(), reference.size()) << c.recipe.name << ": " << frames << " frames";
    EXPECT_TRUE(ours == reference) << c.recipe.name;
  }
}

// The conversion of each pixel format against ffmpeg's conversion of its own decode to B, G, R, A with
// chroma repeated (not interpolated) and exact rounding: a channel may differ by a rounding step.
TEST_F(Movies, ColoursAgreeWithFfmpegsConversion) {
  const std::vector<MovieRecipe> recipes = {
      {"colour420.ogv", TestPattern, "yuv420p", ""},
      {"colour422.ogv", TestPattern, "yuv422p", ""},
      {"colour444.ogv", TestPattern, "yuv444p", ""},
      {"colourodd.ogv", "testsrc=s=38x22:r=25:d=0.4", "yuv420p", ""},
  };
  for (const MovieRecipe& recipe : recipes) {
    const std::string path = Make(recipe);
    const std::vector<std::vector<std::uint32_t>> frames = ConvertedFrames(path);
    ASSERT_FALSE(frames.empty()) << recipe.name;
    const std::vector<std::uint8_t> reference = ReferenceDecode(path, "bgra");
    ASSERT_EQ(reference.size(), frames.size() * frames[0].size() * 4) << recipe.name;
    int worst = 0;
    for (std::size_t frame = 0; frame < frames.size(); ++frame) {
      for (std::size_t pixel = 0; pixel < frames[frame].size(); ++pixel) {
        const std::uint8_t* expected = &reference[(frame * frames[frame].size() + pixel) * 4];
        for (int channel = 0; channel < 3; ++channel) {
          const int ours = (frames[frame][pixel] >> (8 * channel)) & 0xFF;
          worst = std::max(worst, std::abs(ours - expected[channel]));
        }
        ASSERT_EQ(frames[frame][pixel] >> 24, 0xFFu) << recipe.name;
      }
    }
    EXPECT_LE(worst, 2) << recipe.name;
  }
}

// The golden frame: frame 12 of ffmpeg's counting test pattern at 4:2:0, rendered by this code from libtheora
// 1.1's decode and checked by eye. Set KESTRUNE_WRITE_GOLDENS to write it anew.
TEST_F(Movies, FrameMatchesTheGolden) {
  const std::string path = Make({"golden.ogv", "testsrc=s=160x120:r=25:d=1", "yuv420p", ""});
  const std::vector<std::vector<std::uint32_t>> frames = ConvertedFrames(path);
  ASSERT_GT(frames.size(), 12u);
  Kestrune::Window::Surface picture(160, 120);
  std::copy(frames[12].begin(), frames[12].end(), picture.Pixels());
  const std::string golden =
      std::string(KESTRUNE_SOURCE_DIR) + "/Installer/Source/Window/Movies/Golden/pattern-frame12.png";
  if (std::getenv("KESTRUNE_WRITE_GOLDENS") != nullptr) Kestrune::Window::WritePngFile(picture, golden);
  const std::vector<std::uint8_t> bytes = ReadFileBytes(golden);
  Kestrune::Window::Surface expected;
  ASSERT_TRUE(Kestrune::Window::DecodePng(bytes.data(), bytes.size(), &expected));
  ASSERT_EQ(expected.Width(), 160);
  ASSERT_EQ(expected.Height(), 120);
  EXPECT_TRUE(std::equal(picture.Pixels(), picture.Pixels() + picture.PixelCount(), expected.Pixels()));
}

// Frame times from the fraction in 64 bits: no rounding of the rate to whole frames per second, no
// division by zero below one frame per second or for a zero part.
TEST(FrameClock, FrameTimesFromTheFraction) {
  struct Case {
    std::uint32_t numerator, denominator;
    std::uint64_t frame, time;        // FrameTime(frame) == time
    std::uint64_t milliseconds, due;  // DueFrame(milliseconds) == due
  };
  const std::vector<Case> cases = {
      {25, 1, 1, 40, 39, 0},
      {25, 1, 250, 10000, 40, 1},
      {30000, 1001, 1, 33, 1000, 29},
      {30000, 1001, 30, 1001, 1001, 30},
      {30000, 1001, 300000, 10010000, 10010000, 300000},
      {1, 2, 1, 2000, 1999, 0},
      {1, 2, 3, 6000, 6000, 3},
      {4294967295u, 1, 4294967295u, 1000, 1000, 4294967295u},
      {1, 4294967295u, 1, 4294967295000u, 4294967294999u, 0},
      {0, 1, 1, UINT64_MAX, 123456, 0},
      {1, 0, 1, UINT64_MAX, 123456, 0},
  };
  for (const Case& c : cases) {
    const FrameClock clock(c.numerator, c.denominator);
    EXPECT_EQ(clock.FrameTime(c.frame), c.time) << c.numerator << "/" << c.denominator;
    EXPECT_EQ(clock.DueFrame(c.milliseconds), c.due) << c.numerator << "/" << c.denominator;
  }
}

// Video range BT.601: black and white at their code values, the primaries, and values beyond the range
// clamped instead of wrapping.
TEST(FrameConversion, YCbCrToRGB) {
  struct Case {
    int y, cb, cr;
    std::uint32_t pixel;
  };
  const std::vector<Case> cases = {
      {16, 128, 128, 0xFF000000},  {235, 128, 128, 0xFFFFFFFF}, {126, 128, 128, 0xFF808080}, {0, 128, 128, 0xFF000000},
      {255, 128, 128, 0xFFFFFFFF}, {82, 90, 240, 0xFFFF0000},   {145, 54, 34, 0xFF00FF00},   {41, 240, 110, 0xFF0000FF},
      {255, 255, 255, 0xFFFF7DFF}, {0, 0, 0, 0xFF008700},
  };
  for (const Case& c : cases) {
    const std::uint32_t pixel = YCbCrToRGB(c.y, c.cb, c.cr);
    for (int channel = 0; channel < 4; ++channel) {
      const int ours = (pixel >> (8 * channel)) & 0xFF;
      const int expected = (c.pixel >> (8 * channel)) & 0xFF;
      EXPECT_NEAR(ours, expected, 2) << c.y << "," << c.cb << "," << c.cr << " channel " << channel;
    }
  }
}

// Hand-made planes of a 4 x 4 coded frame whose shown region starts at (1, 1): each format reads its
// chroma at its own subsampling and stride, and a region beyond the planes converts nothing.
TEST(FrameConversion, EachFormatReadsItsOwnPlanes) {
  // Luma is 16 everywhere; the chroma sample (column c, row r) of each plane is 128 + 8 (4 r + c), so
  // the blue channel tells which Cb sample a pixel read.
  std::vector<unsigned char> luma(4 * 4, 16);
  std::vector<unsigned char> chroma(8 * 4);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 8; ++column)
      chroma[row * 8 + column] = static_cast<unsigned char>(128 + 8 * (4 * row + column));
  }
  struct Case {
    th_pixel_fmt format;
    int chromaWidth, chromaHeight;
    std::vector<int> samples;  // the Cb sample index (4 r + c) each shown pixel reads, rows of 3
  };
  const std::vector<Case> cases = {
      {TH_PF_420, 2, 2, {0, 1, 1, 4, 5, 5}},
      {TH_PF_422, 2, 4, {4, 5, 5, 8, 9, 9}},
      {TH_PF_444, 4, 4, {5, 6, 7, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    th_ycbcr_buffer planes;
    planes[0] = {4, 4, 4, luma.data()};
    planes[1] = {c.chromaWidth, c.chromaHeight, 8, chroma.data()};
    planes[2] = planes[1];
    const VideoFormat format{c.format, 1, 1, 3, 2, 25, 1};
    std::vector<std::uint32_t> pixels(6, 0);
    ASSERT_TRUE(ConvertFrame(planes, format, pixels.data())) << c.format;
    for (std::size_t index = 0; index < pixels.size(); ++index) {
      const int sample = 128 + 8 * c.samples[index];
      EXPECT_EQ(pixels[index], YCbCrToRGB(16, sample, sample)) << c.format << " pixel " << index;
    }
    const VideoFormat beyond{c.format, 2, 3, 3, 2, 25, 1};
    std::vector<std::uint32_t> untouched(6, 7);
    EXPECT_FALSE(ConvertFrame(planes, beyond, untouched.data())) << c.format;
    EXPECT_EQ(untouched, std::vector<std::uint32_t>(6, 7));
  }
}

// Without sound the player shows frame 0 at once and then, on the window clock, the frame due now,
// decoding past the frames it skips; at the end it is finished, or starts again when looping.
TEST_F(Movies, PictureOnlyFollowsTheWindowClock) {
  struct Step {
    std::uint64_t at;  // virtual milliseconds after the first Update
    bool changed;
    int frame;
  };
  struct Case {
    MovieRecipe recipe;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {{"pal.ogv", TestPattern, "yuv420p", ""},
       {{0, false, 0}, {39, false, 0}, {40, true, 1}, {79, false, 1}, {200, true, 5}, {999, true, 24}}},
      {{"ntsc.ogv", "testsrc=s=64x48:r=30000/1001:d=1.2", "yuv420p", ""},
       {{0, false, 0}, {33, false, 0}, {34, true, 1}, {1000, true, 29}, {1001, true, 30}}},
      {{"slow.ogv", "testsrc=s=64x48:r=1/2:d=6", "yuv420p", ""},
       {{0, false, 0}, {1999, false, 0}, {2000, true, 1}, {5999, true, 2}}},
  };
  for (const Case& c : cases) {
    const std::string path = Make(c.recipe);
    const auto frames = ConvertedFrames(path);
    TheoraPlayer player;
    ASSERT_TRUE(player.Open(path)) << c.recipe.name;
    EXPECT_EQ(ShownFrame(player, frames), 0) << c.recipe.name;
    std::uint64_t now = 0;
    for (const Step& step : c.steps) {
      headless_->AdvanceClock(step.at - now);
      now = step.at;
      EXPECT_EQ(player.Update(), step.changed) << c.recipe.name << " at " << step.at;
      EXPECT_EQ(ShownFrame(player, frames), step.frame) << c.recipe.name << " at " << step.at;
      EXPECT_FALSE(player.IsFinished()) << c.recipe.name;
    }
    headless_->AdvanceClock(100000);
    player.Update();
    EXPECT_EQ(ShownFrame(player, frames), static_cast<int>(frames.size()) - 1) << c.recipe.name;
    EXPECT_TRUE(player.IsFinished()) << c.recipe.name;
    EXPECT_FALSE(player.Update()) << c.recipe.name;
    player.Restart();
    EXPECT_EQ(ShownFrame(player, frames), 0) << c.recipe.name;
    EXPECT_FALSE(player.IsFinished()) << c.recipe.name;
    player.SetLooping(true);
    headless_->AdvanceClock(100000);
    EXPECT_TRUE(player.Update()) << c.recipe.name;
    EXPECT_EQ(ShownFrame(player, frames), 0) << c.recipe.name << ": looped";
    EXPECT_FALSE(player.IsFinished()) << c.recipe.name;
  }
}

// Plays the player's sound on the recording device for `milliseconds` in steps of 10 ms of virtual
// time, calling Update after each step; `onStep` sees the clock in milliseconds after each.
template <class OnStep>
void PlayFor(TheoraPlayer& player, RecordingSoundDevice& device, int milliseconds, OnStep onStep) {
  for (int elapsed = 10; elapsed <= milliseconds; elapsed += 10) {
    RecordingSoundStream* stream = device.LastStream();
    ASSERT_NE(stream, nullptr);
    const auto rate = static_cast<std::uint64_t>(stream->GetSampleRate());
    stream->Consume(static_cast<std::size_t>(rate * elapsed / 1000 - rate * (elapsed - 10) / 1000));
    ASSERT_TRUE(stream->WaitUntilFilled());
    player.Update();
    onStep(elapsed);
  }
}

const std::string Beep =
    "aevalsrc=if(gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0)|if(gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0):s=22050:d=2";

const MovieRecipe SyncClip = {"sync.ogv", "color=c=black:s=64x48:r=25:d=2,drawbox=c=white:t=fill:enable=gte(t\\,1)",
                              "yuv420p", Beep};

// The sync clip: black until a white flash at 1.000 s, silence until a 1 kHz beep at 1.000 s. Played on
// the recording device, the first white frame shows within 40 ms of the moment the device consumes
// the beep's first sample; the whole sound arrives in order and nothing after it.
TEST_F(Movies, PictureFollowsTheSoundTheDeviceConsumed) {
  const std::string path = Make(SyncClip);
  RecordingSoundDevice device;
  SetMovieSoundDevice(&device);
  TheoraPlayer player;
  ASSERT_TRUE(player.Open(path));
  ASSERT_TRUE(player.HasAudio());
  ASSERT_TRUE(player.HasVideo());
  EXPECT_EQ(device.StreamsOpened(), 0);  // the sound starts with the first Update
  EXPECT_TRUE(player.Update());
  ASSERT_EQ(device.StreamsOpened(), 1);
  int flashAt = -1;
  PlayFor(player, device, 2500, [&](int elapsed) {
    const auto [width, height] = player.GetFrameSize();
    const std::uint32_t centre = player.GetFrame()[(height / 2) * width + width / 2];
    if (flashAt < 0 && (centre & 0xFF) > 200) flashAt = elapsed;
  });
  const std::vector<std::int16_t> recorded = device.LastStream()->Recorded();
  const auto loud = std::find_if(recorded.begin(), recorded.end(), [](std::int16_t s) { return std::abs(s) > 2000; });
  ASSERT_NE(loud, recorded.end());
  const double beepAt = double(loud - recorded.begin()) / 2 / 22050 * 1000;
  EXPECT_NEAR(beepAt, 1000, 5);
  ASSERT_GE(flashAt, 0);
  EXPECT_NEAR(flashAt, beepAt, 40);
  EXPECT_NEAR(recorded.size() / 2.0, 2 * 22050, 2205);
  EXPECT_TRUE(player.IsFinished());
}

// The same clip on the process's silent audio device, its mix recorded on the device's virtual clock
// (the test lets the feeder refill the ring after each step): the first white frame shows within 40 ms
// of the beep's place in the mix.
TEST_F(Movies, SyncClipOnTheSilentDevice) {
  const std::string path = Make(SyncClip);
  const auto device = Kestrune::Audio::MakeSilentAudioDevice();
  device->UseVirtualTime(0);
  Kestrune::Audio::SetAudioDevice(device.get());
  Kestrune::Installer::Testing::WatchedSoundDevice watched(GetAudioDeviceMovieSound());
  SetMovieSoundDevice(&watched);
  {
    TheoraPlayer player;
    ASSERT_TRUE(player.Open(path));
    ASSERT_TRUE(player.HasAudio());
    device->StartRecording();
    player.Update();
    std::size_t flashAt = 0;
    for (int step = 0; step < 1000 && !player.IsFinished(); ++step) {
      device->AdvanceClock(10);
      ASSERT_TRUE(watched.WaitUntilFilled());
      player.Update();
      const auto [width, height] = player.GetFrameSize();
      const bool white = (player.GetFrame()[(height / 2) * width + width / 2] & 0xFF) > 200;
      if (flashAt == 0 && white) flashAt = device->GetRecording().size() / 2;
    }
    const std::vector<std::int16_t> mix = device->GetRecording();
    EXPECT_TRUE(player.IsFinished()) << mix.size();
    const auto loud = std::find_if(mix.begin(), mix.end(), [](std::int16_t s) { return std::abs(s) > 2000; });
    ASSERT_NE(loud, mix.end());
    ASSERT_NE(flashAt, 0u);
    const double beepAt = double(loud - mix.begin()) / 2;
    EXPECT_NEAR(double(flashAt), beepAt, 0.040 * Kestrune::Audio::kDeviceSampleRate);
  }
  Kestrune::Audio::SetAudioDevice(nullptr);
}

// Sound without a picture: the ring is filled before the device plays; a volume set or a mute before
// the stream exists reaches it when it starts; the short last segment ends the sound once consumed;
// looping starts a new stream from the beginning; Stop ends the feeder and the sound.
TEST_F(Movies, SoundStreamsThroughTheDevice) {
  const std::string path = Make({"tone.ogg", "", "", "sine=f=440:r=22050:d=0.55"});
  RecordingSoundDevice device;
  SetMovieSoundDevice(&device);
  {
    TheoraPlayer player;
    ASSERT_TRUE(player.Open(path));
    EXPECT_FALSE(player.HasVideo());
    EXPECT_EQ(player.GetFrame(), nullptr);
    EXPECT_EQ(player.GetFrameSize(), std::make_pair(0, 0));
    player.SetVolume(60);
    player.Mute();
    player.Update();
    RecordingSoundStream* stream = device.LastStream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Volumes(), std::vector<int>{0});
    EXPECT_EQ(stream->GetConsumedFrames(), 0u);
    player.Unmute();
    PlayFor(player, device, 600, [](int) {});
    EXPECT_EQ(stream->Volumes(), (std::vector<int>{0, 60}));
    EXPECT_NEAR(double(stream->GetConsumedFrames()), 0.55 * 22050, 2205);
    EXPECT_TRUE(player.IsFinished());
    const std::vector<std::int16_t> first = stream->Recorded();
    player.SetLooping(true);
    EXPECT_FALSE(player.IsFinished());
    player.Update();
    EXPECT_EQ(device.StreamsOpened(), 2);
    EXPECT_EQ(device.LastStream()->Recorded(), std::vector<std::int16_t>{});
    PlayFor(player, device, 300, [](int) {});
    const std::vector<std::int16_t> again = device.LastStream()->Recorded();
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), first.begin()));
    player.Stop();
    EXPECT_TRUE(device.LastStream()->IsStopped());
    EXPECT_TRUE(player.IsFinished());
  }
  // A player destroyed while its feeder waits ends it.
  TheoraPlayer player;
  ASSERT_TRUE(player.Open(path));
  player.Update();
}

// An Ogg sound played by the installer's sounds goes through a movie player into the silent device's
// mix: the tone is heard for its length, and StopAllSounds ends it.
TEST_F(Movies, OggSoundsPlayThroughMoviePlayers) {
  const std::string path = Make({"click.ogg", "", "", "sine=f=1000:r=22050:d=0.4"});
  const auto device = Kestrune::Audio::MakeSilentAudioDevice();
  device->UseVirtualTime(0);
  Kestrune::Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());
  RegisterOggSoundPlayer();
  device->StartRecording();
  PlaySoundFile(path, {});
  device->AdvanceClock(700);
  const std::vector<std::int16_t> mix = device->GetRecording();
  const auto loud = std::count_if(mix.begin(), mix.end(), [](std::int16_t s) { return std::abs(s) > 2000; });
  // ffmpeg's sine is at 1/8 of full scale (4096): above 2000 for 67.5 % of each period, in both channels.
  EXPECT_NEAR(double(loud), 0.4 * 22050 * 2 * 0.675, 0.05 * 22050 * 2);
  Kestrune::Testing::StopAllSoundsOnVirtualClock(*device);
  ReleaseSoundCaches();
  SetSoundStreamOpener(nullptr);
  Kestrune::Audio::SetAudioDevice(nullptr);
  InitSound();
}

// Frames decoded by the feeder wait in the back buffer: the front frame changes only in Update.
TEST_F(Movies, FeederDecodesIntoTheBackBuffer) {
  const std::string path = Make({"feed.ogv", TestPattern, "yuv420p", "sine=f=440:r=22050:d=2"});
  const auto frames = ConvertedFrames(path);
  RecordingSoundDevice device;
  SetMovieSoundDevice(&device);
  TheoraPlayer player;
  ASSERT_TRUE(player.Open(path));
  player.Update();
  RecordingSoundStream* stream = device.LastStream();
  ASSERT_NE(stream, nullptr);
  // One segment consumed (100 ms) wakes the feeder: it refills the ring, then reads the clock and
  // decodes up to frame 2.
  const std::uint64_t reads = stream->ClockReads();
  stream->Consume(2205);
  ASSERT_TRUE(stream->WaitForClockReads(reads + 1));
  EXPECT_EQ(ShownFrame(player, frames), 0);
  EXPECT_TRUE(player.Update());
  EXPECT_EQ(ShownFrame(player, frames), 2);
  EXPECT_FALSE(player.Update());
}

// Files that are not movies, damaged or cut short: no crash and no hang; whatever opens plays to its
// end.
TEST_F(Movies, DamagedFilesNeverCrash) {
  std::vector<std::string> sources = {
      Make({"whole420.ogv", TestPattern, "yuv420p", "sine=r=22050:d=1"}),
      Make({"whole444.ogv", "testsrc=s=38x22:r=25:d=1", "yuv444p", ""}),
  };
  std::mt19937 random(33);
  std::vector<std::vector<std::uint8_t>> damaged = {{}, {'O', 'g', 'g', 'S'}};
  for (const std::string& source : sources) {
    const std::vector<std::uint8_t> bytes = ReadFileBytes(source);
    for (const double kept : {0.02, 0.1, 0.5, 0.9})
      damaged.emplace_back(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() * kept));
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> changed = bytes;
      for (int flip = 0; flip < 8; ++flip)
        changed[random() % changed.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
      damaged.push_back(std::move(changed));
    }
  }
  RecordingSoundDevice device;
  SetMovieSoundDevice(&device);
  for (std::size_t index = 0; index < damaged.size(); ++index) {
    const std::string path = folder_.Join("damaged" + std::to_string(index) + ".ogv");
    Kestrune::Testing::WriteFileBytes(path, damaged[index]);
    TheoraPlayer player;
    if (!player.Open(path)) {
      EXPECT_TRUE(player.IsFinished()) << index;
      EXPECT_EQ(player.GetFrame(), nullptr) << index;
      EXPECT_FALSE(player.Update()) << index;
      continue;
    }
    player.Update();
    if (player.HasAudio()) {
      PlayFor(player, device, 1500, [](int) {});
    } else {
      headless_->AdvanceClock(5000);
      player.Update();
    }
    EXPECT_TRUE(player.IsFinished()) << index;
  }
  TheoraPlayer missing;
  EXPECT_FALSE(missing.Open(folder_.Join("missing.ogv")));
  EXPECT_TRUE(missing.IsFinished());
}

}  // namespace
