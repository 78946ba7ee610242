#include "Source/System/String/Encoding.h"

#include <cstdint>
#include <new>

namespace Kestrune::String {
namespace {

constexpr char32_t ReplacementCharacter = 0xFFFD;

struct DecodedCharacter {
  char32_t value;
  std::size_t length;  // bytes consumed
  bool cut;            // a well-formed start cut by the end of the input; length = bytes it needs
};

// Decodes the character at `bytes` (available > 0, or unbounded for terminated input). Follows the
// table of well-formed UTF-8 sequences, except that encoded surrogates are accepted; a malformed
// sequence becomes one U+FFFD covering its longest well-formed start.
DecodedCharacter DecodeUtf8(const unsigned char* bytes, std::size_t available) {
  unsigned char lead = bytes[0];
  if (lead < 0x80) return {lead, 1, false};

  std::size_t length;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;  // below is overlong
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;   // below is overlong
    if (lead == 0xF4) secondHigh = 0x8F;  // above is beyond U+10FFFF
  } else {
    return {ReplacementCharacter, 1, false};  // a continuation byte, C0, C1 or F5 to FF
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (i >= available) return {0, length, true};
    unsigned char low = i == 1 ? secondLow : 0x80;
    unsigned char high = i == 1 ? secondHigh : 0xBF;
    if (bytes[i] < low || bytes[i] > high) return {ReplacementCharacter, i, false};
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  return {value, length, false};
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::size_t Utf8Length(char32_t value) {
  if (value < 0x80) return 1;
  if (value < 0x800) return 2;
  if (value <= 0xFFFF) return 3;
  return 4;
}

void EncodeUtf8(char32_t value, std::size_t length, char* out) {
  static constexpr unsigned char LeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (std::size_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (value & 0x3F));
    value >>= 6;
  }
  out[0] = static_cast<char>(LeadMarks[length] | value);
}

void Store(std::size_t* target, std::size_t value) {
  if (target != nullptr) *target = value;
}

// What converting one character did: the units it read and wrote, or the status that ends the text
// before it.
struct CharacterStep {
  std::size_t read;
  std::size_t written;
  bool stops;
  int status;
};
CharacterStep Converted(std::size_t read, std::size_t written) { return {read, written, false, 0}; }
CharacterStep StopWith(int status) { return {0, 0, true, status}; }

// The loop both directions share: a null input counts as empty; the input ends at the given length or
// after its terminator, which is converted, written and counted; a character or terminator that does
// not fit the output stops the conversion before it. `convertCharacter(in, available, out, room)`
// converts the non-zero character at `in`.
template <typename InUnit, typename OutUnit, typename CharacterConverter>
int ConvertText(OutUnit* out, std::size_t outCapacity, const InUnit* in, std::ptrdiff_t inLength,
                std::size_t* unitsWritten, std::size_t* unitsRead, CharacterConverter convertCharacter) {
  static constexpr InUnit Empty[] = {0};
  const InUnit* units = in != nullptr ? in : Empty;
  bool bounded = in != nullptr && inLength >= 0;
  std::size_t limit = bounded ? static_cast<std::size_t>(inLength) : static_cast<std::size_t>(-1);
  if (out == nullptr) outCapacity = 0;

  std::size_t read = 0, written = 0;
  int status;
  for (;;) {
    if (read == limit) {
      status = ConversionInputUsedUp;
      break;
    }
    if (units[read] == 0) {
      if (written == outCapacity) {
        status = ConversionOutputFull;
        break;
      }
      out[written++] = 0;
      ++read;
      status = ConversionDone;
      break;
    }
    CharacterStep step = convertCharacter(units + read, limit - read, out + written, outCapacity - written);
    if (step.stops) {
      status = step.status;
      break;
    }
    read += step.read;
    written += step.written;
  }
  Store(unitsWritten, written);
  Store(unitsRead, read);
  return status;
}

}  // namespace

int Utf8ToUtf16(char16_t* out, std::size_t outCapacity, const char* in, std::ptrdiff_t inLength,
                std::size_t* unitsWritten, std::size_t* bytesRead) {
  auto convertCharacter = [](const unsigned char* bytes, std::size_t available, char16_t* units, std::size_t room) {
    DecodedCharacter character = DecodeUtf8(bytes, available);
    if (character.cut) return StopWith(-static_cast<int>(character.length));
    if (character.value > 0xFFFF) {
      if (room < 2) return StopWith(ConversionOutputFull);
      char32_t offset = character.value - 0x10000;
      units[0] = static_cast<char16_t>(0xD800 + (offset >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
      return Converted(character.length, 2);
    }
    if (room < 1) return StopWith(ConversionOutputFull);
    units[0] = static_cast<char16_t>(character.value);
    return Converted(character.length, 1);
  };
  return ConvertText(out, outCapacity, reinterpret_cast<const unsigned char*>(in), inLength, unitsWritten, bytesRead,
                     convertCharacter);
}

int Utf16ToUtf8(char* out, std::size_t outCapacity, const char16_t* in, std::ptrdiff_t inLength,
                std::size_t* bytesWritten, std::size_t* unitsRead) {
  auto convertCharacter = [](const char16_t* units, std::size_t available, char* bytes, std::size_t room) {
    char32_t value = units[0];
    std::size_t consumed = 1;
    if (IsHighSurrogate(value) && available > 1 && IsLowSurrogate(units[1])) {
      value = 0x10000 + ((value - 0xD800) << 10) + (units[1] - 0xDC00);
      consumed = 2;
    }
    std::size_t length = Utf8Length(value);
    if (room < length) return StopWith(static_cast<int>(length));
    EncodeUtf8(value, length, bytes);
    return Converted(consumed, length);
  };
  return ConvertText(out, outCapacity, in, inLength, bytesWritten, unitsRead, convertCharacter);
}

int Utf16ToUtf8Simple(char* out, std::size_t capacity, const char16_t* in) {
  std::size_t written = 0;
  int status = Utf16ToUtf8(out, capacity, in, Terminated, &written, nullptr);
  if (status != ConversionDone && out != nullptr && capacity > 0) {
    if (written == capacity) {
      // No room for the terminator: drop the last whole character.
      do {
        --written;
      } while (written > 0 && (static_cast<unsigned char>(out[written]) & 0xC0) == 0x80);
    }
    out[written] = '\0';
  }
  return status;
}

std::size_t WideLength(const char16_t* text) {
  std::size_t length = 0;
  if (text != nullptr) {
    while (text[length] != 0) ++length;
  }
  return length;
}

void AnsiToUtf8(const char* in, char (&out)[AnsiBufferSize]) {
  WideBuffer wide(in);
  if (wide.Text() == nullptr) {
    out[0] = '\0';
    return;
  }
  Utf16ToUtf8Simple(out, AnsiBufferSize, wide.Text());
}

WideBuffer::WideBuffer(const char* utf8) : count_(1), text_(inline_) {
  if (utf8 != nullptr) {
    while (utf8[count_ - 1] != '\0') ++count_;
  }
  if (count_ > InlineUnits) {
    text_ = new (std::nothrow) char16_t[count_];
    if (text_ == nullptr) {
      count_ = 0;
      return;
    }
  }
  Utf8ToUtf16(text_, count_, utf8, Terminated, nullptr, nullptr);
}

WideBuffer::~WideBuffer() {
  if (text_ != inline_) delete[] text_;
}

}  // namespace Kestrune::String
