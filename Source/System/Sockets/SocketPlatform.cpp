/*
 * Converts 16- and 32-bit values between host and network byte order, on which the loopback
 * functions rest. Reversing bytes undoes itself, so both directions share one template.
 */
#include "Source/System/Sockets/SocketPlatform.h"

#include <bit>

namespace Kestrune::Sockets {
namespace {

template <typename Value>
Value SwapOnLittleEndian(Value value) {
  if constexpr (std::endian::native == std::endian::little) {
    Value swapped = 0;
    for (std::size_t i = 0; i < sizeof(Value); ++i) {
      // Lowest byte first, each pushing the earlier ones left: 0x1234 gives 0x34, then 0x3412.
      swapped = static_cast<Value>((swapped << 8) | ((value >> (8 * i)) & 0xFF));
    }
    return swapped;
  }
  return value;
}

}  // namespace

std::uint16_t ToNetworkOrder16(std::uint16_t value) { return SwapOnLittleEndian(value); }
std::uint32_t ToNetworkOrder32(std::uint32_t value) { return SwapOnLittleEndian(value); }
std::uint16_t FromNetworkOrder16(std::uint16_t value) { return SwapOnLittleEndian(value); }
std::uint32_t FromNetworkOrder32(std::uint32_t value) { return SwapOnLittleEndian(value); }

std::uint32_t LoopbackAddress() { return ToNetworkOrder32(0x7F000001u); }

bool IsLoopbackAddress(std::uint32_t address) { return (FromNetworkOrder32(address) >> 24) == 127; }

}  // namespace Kestrune::Sockets
