/*
 * Formats printf-style text into a buffer of fixed size, with typed arguments that may be picked
 * by position. FormatV works in two passes: FormatParser first reads the whole format into a table
 * of conversions and checks each against its argument, then the pieces are written in order, each
 * by the C library from a rebuilt single-conversion format. Because the check comes first, a
 * faulty format writes no text at all and is reported through Debug::Fail. Text that is too long
 * is cut at the end of the buffer. UTF-16 arguments are turned into UTF-8 before they reach the C
 * library.
 */
#include "Source/System/String/Format.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/Encoding.h"
#include "Source/System/String/String.h"

namespace Kestrune::String {
namespace {

// Bounds a conversion's source text and so the buffer of BuildPrintfText. The rebuilt text can
// grow only where a bare '.' becomes ".0"; the 8 extra bytes there cover that and the terminator.
constexpr std::size_t MaxConversionText = 63;

// What a conversion reads; positions keep one class throughout a format.
enum class ValueClass : std::uint8_t { None, Integer32, Integer64, Real, Pointer };

// One parsed conversion. Offsets count from the start of the format, so FormatV finds the literal
// text between two conversions from `start` and `length` alone.
struct Conversion {
  std::size_t start;   // offset of the '%'
  std::size_t length;  // through the type letter
  int position;        // 0-based; -1 for "%%"
  char flags[6];       // each of -+ #0 at most once, terminated
  int width;           // -1 when not given
  int precision;       // -1 when not given
  bool wide;           // "ll" or "I64"
  char type;
  ValueClass valueClass;
};

// None rejects the conversion. The wide prefix is taken only with d, i, o, u, x and X: "%lld" is
// Integer64, while "%llc" and "%llf" are refused.
ValueClass ClassOfType(char type, bool wide) {
  switch (type) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X': return wide ? ValueClass::Integer64 : ValueClass::Integer32;
    case 'c':
    case 'C':
    case 'D':
    case 'O':
    case 'U': return wide ? ValueClass::None : ValueClass::Integer32;
    case 'e':
    case 'f':
    case 'g':
    case 'E':
    case 'F':
    case 'G': return wide ? ValueClass::None : ValueClass::Real;
    case 's':
    case 'S':
    case 'p':
    case 'P': return wide ? ValueClass::None : ValueClass::Pointer;
    default: return ValueClass::None;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at `text`, advancing it; false when it exceeds MaxFieldWidth (positions are
// checked against their own, smaller limit by the caller).
bool ReadNumber(const char*& text, int& number) {
  // Without any digit the result is 0 and true, which makes the precision of "%.f" 0.
  number = 0;
  while (IsDigit(*text)) {
    number = number * 10 + (*text - '0');
    // Checked after each digit, so a long run of digits is refused before the number can grow
    // further.
    if (number > MaxFieldWidth) return false;
    ++text;
  }
  return true;
}

// Serves one Parse call, since positions and conversions add up in its members. It keeps only
// views of the format and the arguments, and the span from Conversions points into the parser, so
// all of them must live until formatting is done.
class FormatParser {
 public:
  FormatParser(const char* format, std::span<const FormatArgument> arguments)
      : format_(format), arguments_(arguments) {}

  // The first pass: every conversion, checked against the arguments. On failure `Fault()` says why.
  bool Parse() {
    for (const char* cursor = format_; *cursor != '\0'; ++cursor) {
      if (*cursor != '%') continue;
      // "%%" takes a place in the table too and counts towards this limit.
      if (count_ == MaxFormatConversions) return Fail(cursor, "too many conversions");
      Conversion& conversion = conversions_[count_++];
      if (!ParseConversion(cursor, conversion)) return false;
      // Stops on the type letter; the loop's own step then moves past it.
      cursor += conversion.length - 1;
    }
    // Gaps can be judged only at the end, since a later conversion may fill an earlier position,
    // as in "%2$d %1$d".
    return CheckPositions();
  }

  std::span<const Conversion> Conversions() const { return {conversions_, static_cast<std::size_t>(count_)}; }
  const char* Fault() const { return fault_; }
  std::size_t FaultOffset() const { return faultOffset_; }

 private:
  bool Fail(const char* at, const char* why) {
    fault_ = why;
    faultOffset_ = static_cast<std::size_t>(at - format_);
    return false;
  }

  bool ParseConversion(const char* percent, Conversion& conversion) {
    // Clears `flags` as well, which the search for repeated flags below relies on as a terminated
    // string.
    conversion =
        Conversion{static_cast<std::size_t>(percent - format_), 0, -1, {}, -1, -1, false, '\0', ValueClass::None};
    const char* text = percent + 1;
    // Takes no position and reads no argument. Only an adjacent '%' counts: "%5%" ends as an
    // unknown conversion.
    if (*text == '%') {
      conversion.length = 2;
      conversion.type = '%';
      return true;
    }

    int position = nextPosition_;
    // Digits here can be a position or a width, and only a '$' after them tells. For "%2$d" the
    // position becomes 1; for "%12d" `text` stays put and the digits are read again as the width.
    // A leading 0 is a flag, so it is left for the flag loop.
    if (IsDigit(*text) && *text != '0') {
      const char* digits = text;
      int number;
      if (!ReadNumber(digits, number)) return Fail(percent, "number too large");
      if (*digits == '$') {
        if (number > MaxFormatPositions) return Fail(percent, "position too large");
        position = number - 1;
        text = digits + 1;
      }
    }

    // Each flag is kept once however often it is repeated.
    std::size_t flagCount = 0;
    // The test for the end is needed because strchr also finds the terminator of its list.
    for (; *text != '\0' && std::strchr("-+ #0", *text) != nullptr; ++text) {
      if (std::strchr(conversion.flags, *text) == nullptr) conversion.flags[flagCount++] = *text;
    }
    if (IsDigit(*text) && !ReadNumber(text, conversion.width)) return Fail(percent, "width too large");
    if (*text == '.') {
      ++text;
      if (!ReadNumber(text, conversion.precision)) return Fail(percent, "precision too large");
    }
    // These are the only length prefixes known. In "%ld" the 'l' is taken as the type letter and
    // refused.
    if (text[0] == 'l' && text[1] == 'l') {
      conversion.wide = true;
      text += 2;
    } else if (text[0] == 'I' && text[1] == '6' && text[2] == '4') {
      conversion.wide = true;
      text += 3;
    }
    conversion.type = *text;
    conversion.valueClass = ClassOfType(*text, conversion.wide);
    if (conversion.valueClass == ValueClass::None) {
      return Fail(percent, *text == '\0' ? "conversion without a type" : "unknown conversion");
    }
    conversion.length = static_cast<std::size_t>(text + 1 - percent);
    if (conversion.length > MaxConversionText) return Fail(percent, "conversion too long");
    // Must come before `position` is used as an index into positionClasses_.
    if (position >= MaxFormatPositions) return Fail(percent, "too many positions");

    conversion.position = position;
    // A conversion without a position goes on after the last one used. In "%2$d %d" the second
    // reads position 3, and CheckPositions then fails because position 1 was never used.
    nextPosition_ = position + 1;
    ValueClass& recorded = positionClasses_[position];
    // "%1$d %1$x" may share an argument, as both are Integer32; "%1$d %1$lld" may not.
    if (recorded != ValueClass::None && recorded != conversion.valueClass) {
      return Fail(percent, "position used with two types");
    }
    recorded = conversion.valueClass;
    if (highestPosition_ < position) highestPosition_ = position;
    if (!ArgumentFits(conversion)) return Fail(percent, "argument missing or of another type");
    return true;
  }

  bool ArgumentFits(const Conversion& conversion) const {
    if (static_cast<std::size_t>(conversion.position) >= arguments_.size()) return false;
    FormatArgument::Kind kind = arguments_[conversion.position].GetKind();
    using Kind = FormatArgument::Kind;
    // The pointer conversions share one value class, so the letter must decide: 's' with UTF-16
    // text would be read as bytes.
    switch (conversion.type) {
      case 's': return kind == Kind::Text;
      case 'S': return kind == Kind::WideText;
      case 'p':
      case 'P': return kind == Kind::Text || kind == Kind::WideText || kind == Kind::Pointer;
      default: break;
    }
    switch (conversion.valueClass) {
      case ValueClass::Integer32: return kind == Kind::Integer32;
      // A 32-bit argument may be printed as a wide one, but not the reverse, so a 64-bit value is
      // never cut to 32 bits.
      case ValueClass::Integer64: return kind == Kind::Integer32 || kind == Kind::Integer64;
      case ValueClass::Real: return kind == Kind::Real;
      default: return false;
    }
  }

  bool CheckPositions() {
    // The highest position is in use by definition, so only those below it are checked. Arguments
    // beyond it are no fault.
    for (int position = 0; position < highestPosition_; ++position) {
      if (positionClasses_[position] == ValueClass::None) return Fail(format_, "argument position not used");
    }
    return true;
  }

  const char* format_;
  std::span<const FormatArgument> arguments_;
  Conversion conversions_[MaxFormatConversions];
  int count_ = 0;
  ValueClass positionClasses_[MaxFormatPositions] = {};
  int nextPosition_ = 0;
  int highestPosition_ = -1;
  const char* fault_ = nullptr;
  std::size_t faultOffset_ = 0;
};

// The printf text of one conversion, without its position, for the given C type letter and length.
void BuildPrintfText(const Conversion& conversion, const char* length, char type, bool withPrecision,
                     char (&out)[MaxConversionText + 8]) {
  // The position is left out because each call passes just one argument: "%1$-8.3I64d" becomes
  // "%-8.3lld".
  int used = std::snprintf(out, sizeof out, "%%%s", conversion.flags);
  if (conversion.width >= 0) used += std::snprintf(out + used, sizeof out - used, "%d", conversion.width);
  if (withPrecision && conversion.precision >= 0) {
    used += std::snprintf(out + used, sizeof out - used, ".%d", conversion.precision);
  }
  std::snprintf(out + used, sizeof out - used, "%s%c", length, type);
}

// UTF-8 of a UTF-16 text, reading at most `units` units (all for a negative count).
std::string NarrowText(const char16_t* text, int units) {
  std::size_t length = WideLength(text);
  // The limit counts units, so it can part a surrogate pair; the high half is then encoded alone
  // in 3 bytes.
  if (units >= 0 && static_cast<std::size_t>(units) < length) length = static_cast<std::size_t>(units);
  std::string narrow(length * 3 + 1, '\0');
  std::size_t written = 0;
  // The given length ends before the terminator, so `written` counts text bytes only. A null must
  // become u"" here: Utf16ToUtf8 ignores the length of a null input and would write and count a
  // terminator.
  Utf16ToUtf8(narrow.data(), narrow.size(), text != nullptr ? text : u"", static_cast<std::ptrdiff_t>(length), &written,
              nullptr);
  narrow.resize(written);
  return narrow;
}

// Formats one conversion into `room` bytes at `out` with the C library; returns the piece's full length,
// or -1 when the C library failed.
int FormatPiece(const Conversion& conversion, const FormatArgument& argument, char* out, std::size_t room) {
  char printfText[MaxConversionText + 8];
  std::uint64_t bits = static_cast<std::uint64_t>(argument.Integer());
  switch (conversion.type) {
    case 'd':
    case 'i':
    case 'D':
      if (conversion.wide) {
        BuildPrintfText(conversion, "ll", 'd', true, printfText);
        return std::snprintf(out, room, printfText, static_cast<long long>(argument.Integer()));
      }
      BuildPrintfText(conversion, "", 'd', true, printfText);
      return std::snprintf(out, room, printfText, static_cast<int>(static_cast<std::int32_t>(bits)));
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'O':
    case 'U': {
      // 'O' and 'U' mean the same as 'o' and 'u', but 'X' must keep its case for upper-case
      // digits.
      char type = static_cast<char>(conversion.type == 'O' || conversion.type == 'U' ? std::tolower(conversion.type)
                                                                                     : conversion.type);
      if (conversion.wide) {
        BuildPrintfText(conversion, "ll", type, true, printfText);
        return std::snprintf(out, room, printfText, static_cast<unsigned long long>(bits));
      }
      BuildPrintfText(conversion, "", type, true, printfText);
      return std::snprintf(out, room, printfText, static_cast<unsigned>(static_cast<std::uint32_t>(bits)));
    }
    case 'c':
      BuildPrintfText(conversion, "", 'c', true, printfText);
      return std::snprintf(out, room, printfText, static_cast<int>(static_cast<std::int32_t>(bits)));
    case 'C': {
      char16_t unit[2] = {static_cast<char16_t>(bits), 0};
      // Precision is withheld here because the C library would count it in bytes and could cut the
      // encoded character.
      BuildPrintfText(conversion, "", 's', false, printfText);
      return std::snprintf(out, room, printfText, NarrowText(unit, -1).c_str());
    }
    case 'e':
    case 'f':
    case 'g':
    case 'E':
    case 'F':
    case 'G':
      BuildPrintfText(conversion, "", conversion.type, true, printfText);
      return std::snprintf(out, room, printfText, argument.Real());
    case 's':
      // Precision counts bytes here, while for 'S' it counts UTF-16 units and is applied by
      // NarrowText. Width is in bytes for both.
      BuildPrintfText(conversion, "", 's', true, printfText);
      return std::snprintf(out, room, printfText, static_cast<const char*>(argument.Pointer()));
    case 'S':
      BuildPrintfText(conversion, "", 's', false, printfText);
      // The temporary string lives until the end of the full expression, so its pointer holds for
      // the whole call.
      return std::snprintf(out, room, printfText,
                           NarrowText(static_cast<const char16_t*>(argument.Pointer()), conversion.precision).c_str());
    case 'p':
    case 'P': {
      BuildPrintfText(conversion, "", 'p', true, printfText);
      int length = std::snprintf(out, room, printfText, argument.Pointer());
      if (conversion.type == 'P') {
        // Changes only the part that fitted; `room` is at least 1, so there is a terminator to
        // stop at.
        for (char* c = out; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
      }
      return length;
    }
    default: return -1;
  }
}

void ReportFault(const char* format, const char* why, std::size_t offset) {
  // Quotes at most the first 64 bytes of the format.
  Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityGeneral, "String::Format - %s at offset %zu of \"%.*s\"",
              why, offset, 64, format);
}

}  // namespace

std::size_t FormatV(char* buffer, std::size_t size, const char* format, std::span<const FormatArgument> arguments) {
  if (buffer == nullptr || size == 0) return 0;
  // Emptied before parsing, so a faulty format leaves an empty text. Neither the format nor a text
  // argument may lie in `buffer`.
  buffer[0] = '\0';
  if (format == nullptr) return 0;

  FormatParser parser(format, arguments);
  if (!parser.Parse()) {
    ReportFault(format, parser.Fault(), parser.FaultOffset());
    return 0;
  }

  char* out = buffer;
  // The last byte is kept for the terminator: with a size of 8, at most 7 bytes of text fit.
  char* const end = buffer + size - 1;
  const char* cursor = format;
  for (const Conversion& conversion : parser.Conversions()) {
    const char* literalEnd = format + conversion.start;
    while (cursor < literalEnd && out < end) *out++ = *cursor++;
    cursor = literalEnd + conversion.length;
    // Once the buffer is full, later conversions are not formatted, though the first pass has
    // checked them.
    if (out == end) break;
    if (conversion.type == '%') {
      *out++ = '%';
      continue;
    }
    // Includes the terminator's byte, as snprintf expects.
    std::size_t room = static_cast<std::size_t>(end - out) + 1;
    int length = FormatPiece(conversion, arguments[conversion.position], out, room);
    if (length < 0) {
      // Drops the pieces already written too, so a failure never leaves half a text.
      buffer[0] = '\0';
      ReportFault(format, "value the C library cannot format", conversion.start);
      return 0;
    }
    // snprintf returns the full length even when it cut the piece. With size 8, "abcde%d" and
    // 1234, room is 3 and length 4, so `out` goes to the end and the text is "abcde12".
    out = static_cast<std::size_t>(length) < room ? out + length : end;
  }
  while (*cursor != '\0' && out < end) *out++ = *cursor++;
  *out = '\0';
  *end = '\0';
  // The bytes actually kept, unlike snprintf, which returns the uncut length.
  return static_cast<std::size_t>(out - buffer);
}

}  // namespace Kestrune::String
