/*
 * Turns an ADPCM block into 16-bit samples, low byte first and interleaved when there are two
 * channels. The second byte of the block is a shift that scales down the base difference; one
 * starting sample per channel follows, then the code bytes. Each channel keeps its last sample and
 * a step index: a code moves the sample by parts of the current step and then adjusts the index
 * for the next code. Decoding stops without an error when the input or the output room runs out.
 */
#include <algorithm>

#include "Source/System/Compression/Codecs.h"

namespace System_TComp {
namespace {

// The IMA ADPCM step sizes.
constexpr std::int32_t StepSizes[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::int32_t LargestStepIndex = 88;
constexpr std::int32_t StartStepIndex = 44;

// Step index change after a sample code, by code & 0x1F.
constexpr std::int32_t StepIndexChanges[32] = {-1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
                                               -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8};

constexpr std::uint8_t ControlFlag = 0x80;
constexpr std::uint8_t RepeatSample = 0, RaiseStep = 1, LowerStep = 2;
constexpr std::uint8_t NegativeFlag = 0x40;
constexpr std::int32_t StepIndexJump = 8;
// Steps are at most 15 bits wide, so any larger shift gives 0; clamping keeps the shift defined.
constexpr unsigned LargestShift = 16;

class SampleWriter {
 public:
  SampleWriter(std::uint8_t* output, std::uint32_t capacity) : output_(output), capacity_(capacity) {}
  // The subtraction cannot wrap: Put is called only after this has returned true, so written_
  // stays within capacity_.
  bool HasRoom() const { return capacity_ - written_ >= 2; }
  void Put(std::int32_t sample) {
    output_[written_] = static_cast<std::uint8_t>(sample);
    output_[written_ + 1] = static_cast<std::uint8_t>(sample >> 8);
    written_ += 2;
  }
  std::uint32_t Written() const { return written_; }

 private:
  std::uint8_t* output_;
  std::uint32_t capacity_;
  std::uint32_t written_ = 0;
};

// The low six bits of the code select fractions of the step and 0x40 is the sign. With step 494,
// shift 2 and code 0x03 the difference is 123 + 494 + 247 = 864, so 1000 becomes 1864.
std::int32_t NextSample(std::int32_t previous, std::uint8_t code, std::int32_t stepIndex, unsigned shift) {
  const std::int32_t step = StepSizes[stepIndex];
  std::int32_t difference = step >> shift;
  for (unsigned bit = 0; bit < 6; ++bit)
    if (code & (1u << bit)) difference += step >> bit;
  if (code & NegativeFlag) return std::max(previous - difference, -32768);
  return std::min(previous + difference, 32767);
}

}  // namespace

std::uint32_t AdpcmDecompress(std::uint8_t* output, std::uint32_t inputLength, std::uint32_t outputCapacity,
                              const std::uint8_t* input, unsigned channelCount) {
  SampleWriter writer(output, outputCapacity);
  if (inputLength < 2) return 0;
  const unsigned shift = std::min<unsigned>(input[1], LargestShift);
  std::uint32_t position = 2;

  // Both arrays have two entries, so channelCount must be 1 or 2.
  std::int32_t previous[2] = {0, 0};
  std::int32_t stepIndex[2] = {StartStepIndex, StartStepIndex};
  for (unsigned channel = 0; channel < channelCount; ++channel) {
    if (inputLength - position < 2 || !writer.HasRoom()) return writer.Written();
    // The cast restores the sign: the bytes 0x18 0xFC make 0xFC18, which is -1000.
    previous[channel] = static_cast<std::int16_t>(input[position] | input[position + 1] << 8);
    position += 2;
    writer.Put(previous[channel]);
  }

  const bool stereo = channelCount == 2;
  unsigned channel = channelCount - 1;  // toggled before every code, so the first goes to channel 0
  while (position < inputLength && writer.HasRoom()) {
    const std::uint8_t code = input[position++];
    if (stereo) channel ^= 1;
    std::int32_t& index = stepIndex[channel];
    if (code & ControlFlag) {
      switch (code & 0x7F) {
        case RepeatSample:
          if (index > 0) --index;
          writer.Put(previous[channel]);
          break;
        case RaiseStep:
          index = std::min(index + StepIndexJump, LargestStepIndex);
          if (stereo) channel ^= 1;  // the next code is for the same channel
          break;
        case LowerStep:
          index = std::max(index - StepIndexJump, 0);
          if (stereo) channel ^= 1;
          break;
        // Writes nothing, but in stereo the code still uses up its channel's turn.
        default: break;
      }
      continue;
    }
    previous[channel] = NextSample(previous[channel], code, index, shift);
    writer.Put(previous[channel]);
    // The index changes only after the sample is computed. Bit 0x20 takes part in the difference
    // but not in the index change.
    index = std::clamp(index + StepIndexChanges[code & 0x1F], 0, LargestStepIndex);
  }
  return writer.Written();
}

bool AdpcmMonoDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                         std::uint32_t inputLength) {
  *outputLength = AdpcmDecompress(output, inputLength, *outputLength, input, 1);
  // A block that is cut short or does not fit still counts as a success; only the length shows it.
  return true;
}

bool AdpcmStereoDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                           std::uint32_t inputLength) {
  *outputLength = AdpcmDecompress(output, inputLength, *outputLength, input, 2);
  return true;
}

}  // namespace System_TComp
