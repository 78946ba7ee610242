// What sox measures of a sound: the fields of `sox <input> -n [effects] stat` by name ("RMS     amplitude",
// "Length (seconds)", "Maximum amplitude"), amplitudes as fractions of full scale.
#pragma once

#include <map>
#include <string>

namespace Kestrune::Testing {

// `input` is sox's input as on its command line (options and a quoted path); `effects` go before stat.
// Empty when sox fails (a test failure too).
std::map<std::string, double> SoxStatistics(const std::string& input, const std::string& effects = "");

// sox effects that cut the silence before and after a sound.
inline constexpr const char* kTrimSilence = "silence 1 1s 0.1% reverse silence 1 1s 0.1% reverse";

// sox's input options for raw samples of the audio device (22050 Hz, 16-bit signed, stereo) at `path`.
std::string RawDeviceSamples(const std::string& path);

}  // namespace Kestrune::Testing
