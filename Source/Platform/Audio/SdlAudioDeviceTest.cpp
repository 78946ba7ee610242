// SDL2 audio through SDL's disk driver: the file it writes is the mix the sound card would play, measured
// by sox.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/Audio/AudioDevice.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/SoxStatistics.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Audio {
namespace {

TEST(SdlAudioDevice, TheDiskDriverGetsTheMix) {
  KESTRUNE_REQUIRE_TOOLS("sox");
  Testing::TemporaryFolder folder;
  const std::string output = folder.Join("mix.raw");
  Testing::ScopedEnvironment driver("SDL_AUDIODRIVER", "disk");
  Testing::ScopedEnvironment file("SDL_DISKAUDIOFILE", output);
  std::string reason;
  auto device = MakeSdlAudioDevice(&reason);
  ASSERT_NE(device, nullptr) << reason;
  // A quarter second of a 441 Hz sine at 8000 of 32767, mono at 44100 Hz, played at -6.02 dB.
  std::vector<std::int16_t> tone(11025);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * 441 * i / 44100.0)));
  auto voice = device->CreateVoice({1, 44100, 16}, tone.data(), tone.size() * 2);
  ASSERT_NE(voice, nullptr);
  voice->SetGain(-602);
  voice->Play(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (voice->IsPlaying() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(voice->IsPlaying());
  voice.reset();
  device.reset();
  // Without the silence before and after it, the mix is the tone: as long, at the gain's level.
  auto stat = Testing::SoxStatistics(Testing::RawDeviceSamples(output), Testing::kTrimSilence);
  EXPECT_NEAR(stat.at("Length (seconds)"), 0.25, 0.002);
  EXPECT_NEAR(stat.at("RMS     amplitude"), 8000.0 / 32768 / std::sqrt(2.0) * 0.50003, 0.002);
  EXPECT_NEAR(stat.at("Maximum amplitude"), 8000.0 / 32768 * 0.50003, 0.002);
}

}  // namespace
}  // namespace Kestrune::Audio
