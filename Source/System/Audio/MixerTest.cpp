// The mixer: conversion to the device format, gains, voice ends and loops, streams and their clock, and
// voices coming and going while it mixes.
#include "Source/System/Audio/Mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace Kestrune::Audio {
namespace {

using Samples = std::vector<std::int16_t>;

// Each call goes on where the one before ended, so a test moves its voices and streams through
// time by the number of frames it asks for.
Samples MixFrames(Mixer& mixer, std::size_t frames) {
  Samples out(frames * kDeviceChannels);
  mixer.Mix(out.data(), frames);
  return out;
}

// The value rises by 10 per sample, not per frame, so left and right differ and a frame taken from
// the wrong place shows.
Samples Ramp(std::size_t frames, std::uint32_t channels) {
  Samples samples(frames * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 10 - 5000);
  return samples;
}

// One Resampler serves all the pieces, since its place between input frames must carry over from
// call to call; a `piece` of the whole length makes it a single call.
Samples Convert(std::uint32_t channels, std::uint32_t rate, const Samples& in, std::size_t piece) {
  Resampler resampler(channels, rate);
  Samples out;
  const std::size_t frames = in.size() / channels;
  for (std::size_t at = 0; at < frames; at += piece) {
    const std::size_t count = std::min(piece, frames - at);
    Samples part(resampler.MaxOutputFrames(count) * kDeviceChannels);
    // MaxOutputFrames is only an upper bound, so the buffer is cut to the frames Convert really
    // wrote before they are appended.
    part.resize(resampler.Convert(in.data() + at * channels, count, part.data()) * kDeviceChannels);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(Resampler, ConvertsRatesAndChannels) {
  const Samples stereo = Ramp(1000, 2);
  // The device's own format passes unchanged.
  EXPECT_EQ(Convert(2, 22050, stereo, 1000), stereo);
  // Twice the rate: every other frame.
  const Samples fast = Convert(2, 44100, stereo, 1000);
  // 1000 stereo frames at twice the device's rate give 500 frames, which are 1000 samples.
  ASSERT_EQ(fast.size(), 1000u);
  for (std::size_t frame = 0; frame < 500; ++frame) {
    EXPECT_EQ(fast[frame * 2], stereo[frame * 4]);
    EXPECT_EQ(fast[frame * 2 + 1], stereo[frame * 4 + 1]);
  }
  // Half the rate, mono: each frame twice as long, both channels the same, the midpoints interpolated.
  const Samples mono = Ramp(100, 1);
  const Samples slow = Convert(1, 11025, mono, 100);
  // The step is half an input frame: the places 0, 0.5, 1 and so on up to 99 make 199 frames, as
  // nothing follows the last input frame to interpolate towards.
  ASSERT_EQ(slow.size(), 199u * 2);
  for (std::size_t frame = 0; frame + 1 < 199; ++frame) {
    EXPECT_EQ(slow[frame * 2], slow[frame * 2 + 1]);
    // Odd frames lie halfway: between -5000 and -4990 the test expects -4995, give or take 1 for
    // rounding.
    const int expected = frame % 2 == 0 ? mono[frame / 2] : (mono[frame / 2] + mono[frame / 2 + 1]) / 2;
    EXPECT_NEAR(slow[frame * 2], expected, 1);
  }
}

// 37 does not divide 5000, so the last piece is shorter, and with rates such as 48000 the cuts
// fall between output frames. An error in the carried position or in the remembered last frame
// would make the two results differ.
TEST(Resampler, APieceAtATimeConvertsAsTheWhole) {
  const struct { std::uint32_t channels, rate; } cases[] = {{2, 44100}, {2, 48000}, {1, 8000}, {2, 32000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const Samples in = Ramp(5000, c.channels);
    EXPECT_EQ(Convert(c.channels, c.rate, in, 37), Convert(c.channels, c.rate, in, 5000));
  }
}

// The factor is 10^(gain / 2000) with the gain in hundredths of a decibel, so -2000 gives 0.1 and
// -602 gives 0.50003. The voice's gain and the master gain are each varied alone, and the
// tolerance of 2 leaves room for rounding.
TEST(Mixer, VoicesSoundAtTheirGains) {
  const struct {
    const char* name;
    std::int32_t gain;
    std::int32_t master;
    double factor;
  } cases[] = {
      {"full", kFullGain, kFullGain, 1.0},      {"-6.02 dB", -602, kFullGain, 0.50003},
      {"-20 dB", -2000, kFullGain, 0.1},        {"silent", kSilentGain, kFullGain, 0.0},
      {"master -20 dB", kFullGain, -2000, 0.1}, {"master silent", kFullGain, kSilentGain, 0.0},
  };
  const Samples tone(200, 20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mixer mixer;
    auto voice = mixer.CreateVoice({2, 22050, 16}, tone.data(), tone.size() * 2);
    ASSERT_NE(voice, nullptr);
    voice->SetGain(c.gain);
    mixer.SetMasterGain(c.master);
    voice->Play(false);
    const Samples out = MixFrames(mixer, 100);
    for (std::int16_t sample : out) EXPECT_NEAR(sample, 20000 * c.factor, 2.0);
  }
}

// 8-bit samples are unsigned with 128 as silence, so each becomes (value - 128) * 256: 255 gives
// 32512 and 0 gives -32768. Each mono sample appears twice, once per side.
TEST(Mixer, EightBitSamplesAreCentred) {
  Mixer mixer;
  const std::uint8_t samples[] = {128, 255, 0, 192};
  auto voice = mixer.CreateVoice({1, 22050, 8}, samples, sizeof samples);
  ASSERT_NE(voice, nullptr);
  voice->Play(false);
  const Samples out = MixFrames(mixer, 4);
  EXPECT_EQ(out, (Samples{0, 0, 127 * 256, 127 * 256, -32768, -32768, 64 * 256, 64 * 256}));
}

// The sum of 60000 must stop at 32767; cut to 16 bits it would come out as -5536.
TEST(Mixer, SumsClipInsteadOfWrapping) {
  Mixer mixer;
  const Samples loud(20, 30000);
  auto first = mixer.CreateVoice({2, 22050, 16}, loud.data(), loud.size() * 2);
  auto second = first->Duplicate();
  ASSERT_NE(second, nullptr);
  first->Play(false);
  second->Play(false);
  for (std::int16_t sample : MixFrames(mixer, 10)) EXPECT_EQ(sample, 32767);
}

// 15 frames are mixed from a voice of 10. Looping, the frame at index 12 is the voice's frame 2
// again, whose left sample is -4960; played once, it is silence.
TEST(Mixer, VoicesEndOrLoopAtTheirEnd) {
  const Samples ramp = Ramp(10, 2);
  const struct {
    bool loop;
    bool playingAfter;
    std::int16_t frame12Left;  // the 13th frame mixed
  } cases[] = {{false, false, 0}, {true, true, ramp[2 * 2]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    Mixer mixer;
    auto voice = mixer.CreateVoice({2, 22050, 16}, ramp.data(), ramp.size() * 2);
    voice->Play(c.loop);
    const Samples out = MixFrames(mixer, 15);
    EXPECT_EQ(out[12 * 2], c.frame12Left);
    EXPECT_EQ(voice->IsPlaying(), c.playingAfter);
  }
}

// Frames mixed while the voice is stopped must not move its place: after 4 frames played and 2
// silent ones it resumes at frame 4. Rewind acts on a voice that is still playing, without another
// Play.
TEST(Mixer, StopKeepsThePlaceAndRewindGoesBack) {
  Mixer mixer;
  const Samples ramp = Ramp(10, 2);
  auto voice = mixer.CreateVoice({2, 22050, 16}, ramp.data(), ramp.size() * 2);
  voice->Play(false);
  MixFrames(mixer, 4);
  voice->Stop();
  EXPECT_EQ(MixFrames(mixer, 2), Samples(4, 0));
  voice->Play(false);
  EXPECT_EQ(MixFrames(mixer, 1)[0], ramp[4 * 2]);
  voice->Rewind();
  EXPECT_EQ(MixFrames(mixer, 1)[0], ramp[0]);
  // A voice that ended starts again from its beginning.
  MixFrames(mixer, 20);
  EXPECT_FALSE(voice->IsPlaying());
  voice->Play(false);
  EXPECT_EQ(MixFrames(mixer, 1)[0], ramp[0]);
}

// The 3 bytes of the last voice case fall short of one 4-byte stereo frame. The stream cases each
// spoil one argument: channels, rate, segment length, and a segment count below two.
TEST(Mixer, RefusesWhatItCannotPlay) {
  Mixer mixer;
  const Samples some(64, 1);
  const struct {
    const char* name;
    PcmFormat format;
    std::size_t bytes;
  } voices[] = {{"three channels", {3, 22050, 16}, 128},
                {"24-bit", {2, 22050, 24}, 120},
                {"rate 0", {2, 0, 16}, 128},
                {"less than a frame", {2, 22050, 16}, 3}};
  for (const auto& c : voices) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mixer.CreateVoice(c.format, some.data(), c.bytes), nullptr);
  }
  EXPECT_EQ(mixer.CreateStream(3, 22050, 100, 4), nullptr);
  EXPECT_EQ(mixer.CreateStream(2, 0, 100, 4), nullptr);
  EXPECT_EQ(mixer.CreateStream(2, 22050, 0, 4), nullptr);
  EXPECT_EQ(mixer.CreateStream(2, 22050, 100, 1), nullptr);
  // 64 voices at once, and room again once one has gone.
  std::vector<std::unique_ptr<Voice>> held;
  for (std::size_t i = 0; i < Mixer::kMaxChannels; ++i) {
    held.push_back(mixer.CreateVoice({2, 22050, 16}, some.data(), 128));
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(mixer.CreateVoice({2, 22050, 16}, some.data(), 128), nullptr);
  held.pop_back();
  // Voices and streams share the same 64 places, so the place a voice gave up serves a stream.
  EXPECT_NE(mixer.CreateStream(2, 22050, 100, 4), nullptr);
}

TEST(MixerStream, PlaysWrittenSegmentsInOrderAndCountsThem) {
  Mixer mixer;
  auto stream = mixer.CreateStream(2, 22050, 100, 3);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetFreeSegments(), 3u);
  // The lengths are in samples, two to a frame: `c` fills only half a segment, and `d` holds 101
  // frames, one more than a segment takes.
  const Samples a(200, 1000), b(200, 2000), c(100, 3000), d(202, 4000);
  EXPECT_FALSE(stream->Write(d.data(), 101));  // more than a segment
  EXPECT_FALSE(stream->Write(d.data(), 0));
  EXPECT_TRUE(stream->Write(a.data(), 100));
  EXPECT_TRUE(stream->Write(b.data(), 100));
  EXPECT_TRUE(stream->Write(c.data(), 50));
  EXPECT_FALSE(stream->Write(d.data(), 100));  // all three taken
  // A short write takes up a whole segment but counts only its own frames: 100 + 100 + 50.
  EXPECT_EQ(stream->GetWrittenFrames(), 250u);
  // Not started: nothing consumed.
  EXPECT_EQ(MixFrames(mixer, 10), Samples(20, 0));
  EXPECT_EQ(stream->GetConsumedFrames(), 0u);
  stream->Start();
  Samples out = MixFrames(mixer, 150);
  EXPECT_EQ(out[0], 1000);
  EXPECT_EQ(out[99 * 2], 1000);
  EXPECT_EQ(out[100 * 2], 2000);
  EXPECT_EQ(stream->GetConsumedFrames(), 150u);
  // 150 frames use up `a` and half of `b`. Only the segment of `a` is free, because one that is
  // partly played stays taken.
  EXPECT_EQ(stream->GetFreeSegments(), 1u);
  EXPECT_TRUE(stream->WaitForFreeSegment(0));
  EXPECT_TRUE(stream->Write(d.data(), 100));
  // The rest, then silence while nothing is written: the clock stands still.
  out = MixFrames(mixer, 300);
  // Of these 300 frames, 50 finish `b`, 50 are `c`, 100 are `d` and the last 100 are silence. The
  // silence is not counted, so the clock ends at 350 and not at 450.
  EXPECT_EQ(out[49 * 2], 2000);
  EXPECT_EQ(out[50 * 2], 3000);
  EXPECT_EQ(out[100 * 2], 4000);
  EXPECT_EQ(out[200 * 2], 0);
  EXPECT_EQ(stream->GetConsumedFrames(), 350u);
  EXPECT_EQ(stream->GetFreeSegments(), 3u);
}

// Half a second of output, 11025 device frames, uses 22050 of the stream's own frames. The next
// 20000 would need 40000, but 22050 are left, so the count stops at the 44100 written.
TEST(MixerStream, CountsFramesOfItsOwnRate) {
  Mixer mixer;
  auto stream = mixer.CreateStream(2, 44100, 4410, 10);
  const Samples second(44100 * 2, 500);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stream->Write(second.data() + i * 4410 * 2, 4410));
  stream->Start();
  MixFrames(mixer, 11025);
  EXPECT_EQ(stream->GetConsumedFrames(), 22050u);
  MixFrames(mixer, 20000);
  EXPECT_EQ(stream->GetConsumedFrames(), 44100u);
}

TEST(MixerStream, TheFeederWakesWhenASegmentIsPlayedOrOnWake) {
  Mixer mixer;
  auto stream = mixer.CreateStream(2, 22050, 100, 2);
  const Samples block(200, 7);
  ASSERT_TRUE(stream->Write(block.data(), 100));
  ASSERT_TRUE(stream->Write(block.data(), 100));
  EXPECT_FALSE(stream->WaitForFreeSegment(1));
  std::atomic<bool> woke{false};
  // The result is the same whether the feeder begins to wait before or after the mix frees the
  // first segment. The ten seconds only bound a run in which it is never woken.
  std::thread feeder([&] { woke = stream->WaitForFreeSegment(10'000); });
  stream->Start();
  MixFrames(mixer, 100);
  feeder.join();
  EXPECT_TRUE(woke);
  // Wake ends a wait with nothing free.
  ASSERT_TRUE(stream->Write(block.data(), 100));
  std::thread stopped([&] { woke = stream->WaitForFreeSegment(10'000); });
  stream->Wake();
  stopped.join();
  EXPECT_FALSE(woke);
}

// Voice and stream die at the end of each round while still playing, so they are removed while the
// other thread may be in the middle of a Mix. No more than two places are in use at a time, so
// creation must succeed in every round.
TEST(Mixer, VoicesComeAndGoWhileItMixes) {
  Mixer mixer;
  std::atomic<bool> done{false};
  std::thread device([&] {
    Samples out(512 * 2);
    while (!done) mixer.Mix(out.data(), 512);
  });
  const Samples tone(2000, 9000);
  for (int round = 0; round < 2000; ++round) {
    auto voice = mixer.CreateVoice({2, 22050, 16}, tone.data(), tone.size() * 2);
    ASSERT_NE(voice, nullptr);
    voice->Play(true);
    auto stream = mixer.CreateStream(1, 48000, 256, 2);
    ASSERT_NE(stream, nullptr);
    stream->Write(tone.data(), 256);
    stream->Start();
  }
  done = true;
  // The thread must have left its last Mix before the mixer goes out of scope.
  device.join();
}

}  // namespace
}  // namespace Kestrune::Audio
