/*
 * Formats into a growing string on top of the core formatter, which writes to a fixed buffer.
 * FormatArguments repeats the pass with a larger buffer until the result surely fits or the limit
 * is reached, and FormatInto tells a refused format from an empty result.
 */
#include "Installer/Source/Foundation/Text/FormatString.h"

#include <algorithm>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

// The core formatter's size for one pass, and its verdict on the format.
struct FormatPass {
  std::size_t written;
  bool refused;
};

FormatPass FormatInto(std::string& buffer, const char* format,
                      std::span<const Kestrune::String::FormatArgument> arguments) {
  const std::int32_t savedCode = Kestrune::Debug::GetLastErrorCode();
  // A written size of 0 is also what an empty result gives, so the code is cleared first: an
  // ErrorInvalidParameter found afterwards can only come from this pass.
  Kestrune::Debug::SetLastErrorCode(Kestrune::Debug::ErrorNone);
  const std::size_t written = Kestrune::String::FormatV(buffer.data(), buffer.size(), format, arguments);
  const bool refused = written == 0 && Kestrune::Debug::GetLastErrorCode() == Kestrune::Debug::ErrorInvalidParameter;
  Kestrune::Debug::SetLastErrorCode(savedCode);
  return {written, refused};
}

}  // namespace

bool FormatArguments(std::string& result, std::size_t maxLength, FormatOverflow overflow, const char* format,
                     std::span<const Kestrune::String::FormatArgument> arguments) {
  // A result that leaves the byte before the terminator unused certainly fitted.
  const std::size_t largest = maxLength + 2;
  std::size_t capacity = std::min<std::size_t>(4096, largest);
  for (;;) {
    result.resize(capacity);
    const FormatPass pass = FormatInto(result, format, arguments);
    if (pass.refused) {
      result.clear();
      return false;
    }
    // A result that fills the buffer may have been cut, so it counts as too long. With largest =
    // maxLength + 2, a result of exactly maxLength bytes still passes.
    if (pass.written < capacity - 1) {
      result.resize(pass.written);
      return true;
    }
    if (capacity == largest) {
      if (overflow == FormatOverflow::Refuse) {
        result.clear();
      } else {
        result.resize(maxLength);
      }
      return true;
    }
    capacity = std::min(capacity * 2, largest);
  }
}

}  // namespace Kestrune::Installer
