// The mixer with 16 looping voices and one movie stream (44100 Hz stereo, fed a segment whenever one is
// free), mixed in the sound card's 512-frame buffers for SECONDS of sound:
//   BenchMixer [SECONDS]
// prints "name value" lines: the processor time of mixing (and of mixing and feeding) as a percentage of
// the sound's duration, i.e. of one core kept busy. The goal is under 2.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "Source/System/Audio/Mixer.h"

using namespace Kestrune::Audio;

namespace {

constexpr std::size_t kCallbackFrames = 512;
constexpr std::uint32_t kMovieRate = 44100;
constexpr std::uint32_t kMovieSegment = kMovieRate / 10;

std::vector<std::int16_t> Sine(std::size_t frames, std::uint32_t channels, double hertz, double rate) {
  std::vector<std::int16_t> samples(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      samples[i * channels + c] =
          static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * hertz * static_cast<double>(i) / rate));
    }
  }
  return samples;
}

double Seconds(std::clock_t ticks) { return static_cast<double>(ticks) / CLOCKS_PER_SEC; }

}  // namespace

int main(int count, char** arguments) {
  const double seconds = count > 1 ? std::atof(arguments[1]) : 120.0;
  Mixer mixer;
  std::vector<std::vector<std::int16_t>> sounds;
  std::vector<std::unique_ptr<Voice>> voices;
  for (int i = 0; i < 16; ++i) {
    // Sounds of different rates and channels, each about a second long.
    const std::uint32_t rate = i % 3 == 0 ? 44100 : (i % 3 == 1 ? 22050 : 11025);
    const std::uint32_t channels = i % 2 == 0 ? 2 : 1;
    sounds.push_back(Sine(rate, channels, 200.0 + 50 * i, rate));
    voices.push_back(mixer.CreateVoice({channels, rate, 16}, sounds.back().data(), sounds.back().size() * 2));
    voices.back()->SetGain(-200 * i);
    voices.back()->Play(true);
  }
  auto stream = mixer.CreateStream(2, kMovieRate, kMovieSegment, 10);
  const std::vector<std::int16_t> movie = Sine(kMovieSegment, 2, 1000.0, kMovieRate);
  stream->Start();

  const std::size_t callbacks = static_cast<std::size_t>(seconds * kDeviceSampleRate / kCallbackFrames);
  std::vector<std::int16_t> out(kCallbackFrames * kDeviceChannels);
  std::clock_t mixing = 0;
  std::clock_t feeding = 0;
  for (std::size_t i = 0; i < callbacks; ++i) {
    const std::clock_t beforeFeed = std::clock();
    while (stream->GetFreeSegments() > 0) stream->Write(movie.data(), kMovieSegment);
    const std::clock_t beforeMix = std::clock();
    mixer.Mix(out.data(), kCallbackFrames);
    const std::clock_t after = std::clock();
    feeding += beforeMix - beforeFeed;
    mixing += after - beforeMix;
  }
  const double played = static_cast<double>(callbacks * kCallbackFrames) / kDeviceSampleRate;
  std::printf("sound_seconds %.1f\n", played);
  std::printf("mix_core_percent %.3f\n", 100.0 * Seconds(mixing) / played);
  std::printf("mix_and_feed_core_percent %.3f\n", 100.0 * Seconds(mixing + feeding) / played);
  std::printf("movie_frames_consumed %llu\n", static_cast<unsigned long long>(stream->GetConsumedFrames()));
  return 0;
}
