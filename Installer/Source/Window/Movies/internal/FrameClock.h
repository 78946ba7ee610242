// When each frame of a movie is due, from its frame rate as the fraction numerator / denominator frames
// per second, in 64-bit integers: 30000/1001 keeps its 33.367 ms spacing and a rate below one frame
// per second is as exact as any other.
//
// Thread safety: a value; safe to copy and read from any thread.
#pragma once

#include <cstdint>

namespace Kestrune::Installer {

class FrameClock {
 public:
  // A fraction with a zero part gives a clock on which only frame 0 is ever due.
  FrameClock(std::uint32_t numerator, std::uint32_t denominator) : numerator_(numerator), denominator_(denominator) {}

  // The milliseconds from the first frame to frame `frame` (rounded down).
  std::uint64_t FrameTime(std::uint64_t frame) const {
    if (numerator_ == 0 || denominator_ == 0) return UINT64_MAX;
    return MultiplyDivide(frame, std::uint64_t{denominator_} * 1000, numerator_);
  }

  // The last frame due `milliseconds` after the first.
  std::uint64_t DueFrame(std::uint64_t milliseconds) const {
    if (numerator_ == 0 || denominator_ == 0) return 0;
    return MultiplyDivide(milliseconds, numerator_, std::uint64_t{denominator_} * 1000);
  }

 private:
  // a x b / c rounded down; exact whenever a x b fits in 64 bits (every real frame rate over years of
  // playing), else close to it.
  static std::uint64_t MultiplyDivide(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product / c;
    const long double quotient = static_cast<long double>(a) * b / c;
    return quotient >= 1.8e19L ? UINT64_MAX : static_cast<std::uint64_t>(quotient);
  }

  std::uint32_t numerator_;
  std::uint32_t denominator_;
};

}  // namespace Kestrune::Installer
