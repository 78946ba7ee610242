// The core's bounded printf with positional arguments ("%2$s %1$s"). Format strings may come from data
// files, so the arguments travel with their types: Format captures each argument as a FormatArgument,
// and a conversion whose argument has another type fails instead of reading something else.
//
// Conversion syntax: '%' [position '$'] [flags -+ #0] [width] ['.' precision] [length] type.
//   Length: "ll" or "I64" for 64-bit integers (only with d i o u x X).
//   Types: d i o u x X c (and D O U, as d o u) take integers of at most 32 bits; with a 64-bit length
//   any integer. e f g E F G take floating-point values. s takes a char text, S a UTF-16 text (its
//   precision counts UTF-16 units), C one UTF-16 unit, p and P any pointer (P in upper case). "%%" is a
//   percent sign and takes no argument.
//   A conversion without a position takes the one after the last position used. Positions count from
//   1. Every position up to the highest used must be used, each always with one kind of value.
// Limits: 64 conversions, 64 positions, 63 characters per conversion, widths and precisions up to
// MaxFieldWidth.
//
// A format that breaks these rules formats nothing: the buffer holds an empty text, the result is 0,
// the last error code is ErrorInvalidParameter and an ErrorRecord names the reason. A null format gives
// an empty text and 0 without an error. All functions are reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace Kestrune::String {

constexpr int MaxFormatConversions = 64;
constexpr int MaxFormatPositions = 64;
constexpr int MaxFieldWidth = 4096;
constexpr std::size_t FormatBufferSize = 1024;

// One argument of a format with its kind.
class FormatArgument {
 public:
  enum class Kind : std::uint8_t { Integer32, Integer64, Real, Text, WideText, Pointer };

  template <typename Integer>
  requires std::is_integral_v<Integer>
  constexpr FormatArgument(Integer value)
      : kind_(sizeof(Integer) <= 4 ? Kind::Integer32 : Kind::Integer64), integer_(static_cast<std::int64_t>(value)) {}
  template <typename Enumeration>
  requires std::is_enum_v<Enumeration>
  constexpr FormatArgument(Enumeration value)
      : FormatArgument(static_cast<std::underlying_type_t<Enumeration>>(value)) {}
  constexpr FormatArgument(double value) : kind_(Kind::Real), real_(value) {}
  constexpr FormatArgument(const char* text) : kind_(Kind::Text), pointer_(text) {}
  constexpr FormatArgument(const char16_t* text) : kind_(Kind::WideText), pointer_(text) {}
  constexpr FormatArgument(const void* pointer) : kind_(Kind::Pointer), pointer_(pointer) {}
  constexpr FormatArgument(std::nullptr_t) : kind_(Kind::Text), pointer_(nullptr) {}

  Kind GetKind() const { return kind_; }
  // Integers are kept sign- or zero-extended to 64 bits, as C promotes them.
  std::int64_t Integer() const { return integer_; }
  double Real() const { return real_; }
  const void* Pointer() const { return pointer_; }

 private:
  Kind kind_;
  union {
    std::int64_t integer_;
    double real_;
    const void* pointer_;
  };
};

// Formats into the buffer and terminates it (its last byte is always 0); returns the characters
// written without the terminator (a text that does not fit is cut at size - 1). A null buffer or size 0
// writes nothing and returns 0.
std::size_t FormatV(char* buffer, std::size_t size, const char* format, std::span<const FormatArgument> arguments);

template <typename... Arguments>
std::size_t Format(char* buffer, std::size_t size, const char* format, const Arguments&... arguments) {
  const std::array<FormatArgument, sizeof...(Arguments)> list{FormatArgument(arguments)...};
  return FormatV(buffer, size, format, list);
}

// Format into a caller's buffer of FormatBufferSize bytes; returns the buffer.
template <typename... Arguments>
char* FormatToBuffer(char (&buffer)[FormatBufferSize], const char* format, const Arguments&... arguments) {
  Format(buffer, FormatBufferSize, format, arguments...);
  return buffer;
}

}  // namespace Kestrune::String
