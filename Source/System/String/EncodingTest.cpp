/*
 * Checks the UTF-8 and UTF-16 conversions against fixed examples, against Python's codecs and
 * against each other. The helpers convert a whole terminated text and already expect a complete
 * conversion, so a test that uses them needs to compare only the text. Tests of statuses and cut
 * output call the conversions directly with small buffers. The random tests send their inputs to
 * Python as lines of hex, one per text, and match the answers by index.
 */
#include "Source/System/String/Encoding.h"
#include "Source/System/String/HexText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::String;
using Units = std::u16string;

// UTF-8 to UTF-16 of a whole terminated text, without the terminator.
Units ToUtf16(const std::string& text) {
  // One unit per byte is the worst case (ASCII, or stray bytes that each become U+FFFD); the 1 is
  // for the terminator.
  std::vector<char16_t> out(text.size() + 1);
  std::size_t written = 0, read = 0;
  EXPECT_EQ(Utf8ToUtf16(out.data(), out.size(), text.c_str(), Terminated, &written, &read), ConversionDone);
  // The count includes the terminator, so a text with a zero inside fails here: the conversion
  // stops at the first zero.
  EXPECT_EQ(read, text.size() + 1);
  return Units(out.data(), written - 1);
}

std::string ToUtf8(const Units& text) {
  // A single unit needs at most 3 bytes (0xFFFF does), and a surrogate pair takes 4 bytes for its
  // two units, so 3 per unit suffices.
  std::vector<char> out(text.size() * 3 + 1);
  std::size_t written = 0, read = 0;
  EXPECT_EQ(Utf16ToUtf8(out.data(), out.size(), text.c_str(), Terminated, &written, &read), ConversionDone);
  EXPECT_EQ(read, text.size() + 1);
  return std::string(out.data(), written - 1);
}

std::string Hex(const std::string& bytes) { return Kestrune::String::HexText(bytes.data(), bytes.size()); }

std::string Hex(const Units& units) {
  std::string bytes;
  for (char16_t unit : units) {
    // Low byte first, to match the utf-16-le that Python reads and writes: 0x20AC becomes AC 20.
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return Hex(bytes);
}

// Runs a python3 expression on every input line (hex) and returns its output lines (hex).
std::vector<std::string> PythonConvert(const std::vector<std::string>& hexLines, const std::string& expression) {
  Kestrune::Testing::TemporaryFolder folder;
  std::string input;
  for (const std::string& line : hexLines) input += line + "\n";
  Kestrune::Testing::WriteFileText(folder.Join("in.txt"), input);
  // The expression sees one input as `data` and must give bytes, since hex() is called on its
  // result.
  std::string script = "import sys\nfor line in open(sys.argv[1]):\n  data = bytes.fromhex(line.strip())\n  print((" +
                       expression + ").hex())\n";
  Kestrune::Testing::WriteFileText(folder.Join("convert.py"), script);
  int exitCode = 0;
  std::string output =
      Kestrune::Testing::RunCommand("python3 " + folder.Join("convert.py") + " " + folder.Join("in.txt"), &exitCode);
  // An ASSERT cannot be used in a function that returns a value, so a failed run still returns its
  // lines; callers therefore assert the line count before they index.
  EXPECT_EQ(exitCode, 0);
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(EncodingTest, WellFormedTextConvertsBothWays) {
  const std::string smile = "\xF0\x9F\x98\x80";
  EXPECT_EQ(ToUtf16(smile), Units({0xD83D, 0xDE00}));
  EXPECT_EQ(ToUtf16("a\xC3\xA9\xE2\x82\xAC"), Units({0x61, 0xE9, 0x20AC}));
  EXPECT_EQ(ToUtf8(Units({0xD83D, 0xDE00})), smile);
  // The units sit on the edges between encoded lengths: 0x7F is the last 1-byte value, 0x80 and
  // 0x7FF the first and last of 2 bytes, 0x800 and 0xFFFF the first and last of 3.
  EXPECT_EQ(ToUtf8(Units({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF})), "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF");
  // The highest pair: 0x10000 + (0x3FF << 10) + 0x3FF = 0x10FFFF.
  EXPECT_EQ(ToUtf8(Units({0xDBFF, 0xDFFF})), "\xF4\x8F\xBF\xBF");
}

TEST(EncodingTest, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* bytes;
    Units expected;
  };
  // The number of U+FFFD shows how much each error consumed. In E0 80 AF the second byte is below
  // A0, so E0 is replaced alone and the two bytes left are strays: three in all. In E2 82 x the
  // first two bytes are a good start, so they share one.
  const Case cases[] = {
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},              // overlong '/'
      {"\xC0\xAE", {0xFFFD, 0xFFFD}},              // overlong '.'
      {"\xC1\x9C", {0xFFFD, 0xFFFD}},              // overlong '\'
      {"\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},  // overlong 3-byte '/'
      {"\xF0\x80\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xF8\x80\x80\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // old 5-byte form
      {"\xFC\x80\x80\x80\x80\xAF", Units(6, 0xFFFD)},
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\x80x", {0xFFFD, 'x'}},                                // stray continuation byte
      {"\xE2\x82x", {0xFFFD, 'x'}},                            // sequence cut short: one U+FFFD for its start
      {"\xE2\x82", {0xFFFD}},                                  // cut by the terminator
      {"\xFE\xFF", {0xFFFD, 0xFFFD}},
      {"\xED\xA0\x80", {0xD800}},  // encoded surrogates stand for themselves
      {"\xED\xA0\xBD\xED\xB8\x80", {0xD83D, 0xDE00}},
  };
  for (const Case& test : cases) {
    // Names the failing row by its bytes, as the loop shares one expectation among all rows.
    SCOPED_TRACE(Hex(std::string(test.bytes)));
    EXPECT_EQ(ToUtf16(test.bytes), test.expected);
  }
}

TEST(EncodingTest, BytesAboveAsciiNeverDecodeToAscii) {
  // Every 1-, 2- and 3-byte input made of bytes 0x80 to 0xFF: no unit may come out below 0x80.
  char16_t out[8];
  char input[4] = {};
  // FAIL returns only from this lambda, so the loops go on to the next input after a bad one.
  // Input bytes past `length` are left over from earlier rounds; the given length keeps them from
  // being read.
  auto check = [&](std::size_t length) {
    std::size_t written = 0;
    int status = Utf8ToUtf16(out, 8, input, static_cast<std::ptrdiff_t>(length), &written, nullptr);
    for (std::size_t i = 0; i < written; ++i) {
      if (out[i] < 0x80) FAIL() << Hex(std::string(input, length)) << " gave " << static_cast<int>(out[i]);
    }
    // No input holds a zero and 8 units are room enough, so neither ConversionDone nor
    // ConversionOutputFull can come back. What remains is -1, or a cut sequence such as C3 alone,
    // which gives -2.
    EXPECT_TRUE(status == ConversionInputUsedUp || status < -1);
  };
  // 128 + 128 * 128 + 128 * 128 * 128 = 2113664 inputs in all.
  for (int a = 0x80; a <= 0xFF; ++a) {
    input[0] = static_cast<char>(a);
    check(1);
    for (int b = 0x80; b <= 0xFF; ++b) {
      input[1] = static_cast<char>(b);
      check(2);
      for (int c = 0x80; c <= 0xFF; ++c) {
        input[2] = static_cast<char>(c);
        check(3);
      }
    }
  }
}

TEST(EncodingTest, DecodingAgreesWithPython) {
  // Random byte strings rich in lead and continuation bytes, without 0xED (Python refuses the encoded
  // surrogates that are accepted here; they are covered above).
  std::mt19937 random(1234);
  std::vector<std::string> inputs;
  std::vector<std::string> hexLines;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    int length = 1 + static_cast<int>(random() % 12);
    for (int j = 0; j < length; ++j) {
      unsigned char byte;
      do {
        // A quarter ASCII, a quarter continuation bytes and half from C0 to FF. Zero is left out
        // because it would end the text early.
        switch (random() % 4) {
          case 0: byte = static_cast<unsigned char>(1 + random() % 0x7F); break;
          case 1: byte = static_cast<unsigned char>(0x80 + random() % 0x40); break;
          default: byte = static_cast<unsigned char>(0xC0 + random() % 0x40); break;
        }
      } while (byte == 0xED);
      text += static_cast<char>(byte);
    }
    inputs.push_back(text);
    hexLines.push_back(Hex(text));
  }
  // The 'replace' handler also puts one U+FFFD for each longest well-formed start, so even the
  // number of replacements must agree. Naming the byte order keeps Python from adding a byte order
  // mark.
  std::vector<std::string> expected = PythonConvert(hexLines, "data.decode('utf-8', 'replace').encode('utf-16-le')");
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(Hex(ToUtf16(inputs[i])), expected[i]) << "input " << hexLines[i];
  }
}

Units RandomUnits(std::mt19937& random, int length) {
  Units units;
  // Counts picks, not units: a pair adds two, so the result can be up to twice `length` long. No
  // pick yields zero, which would end the text early.
  for (int j = 0; j < length; ++j) {
    switch (random() % 5) {
      case 0: units += static_cast<char16_t>(1 + random() % 0x7F); break;
      case 1: units += static_cast<char16_t>(0x80 + random() % 0x780); break;
      case 2: units += static_cast<char16_t>(0xD800 + random() % 0x800); break;  // any surrogate, paired or not
      case 3:
        units += {static_cast<char16_t>(0xD800 + random() % 0x400), static_cast<char16_t>(0xDC00 + random() % 0x400)};
        break;
      // Gives 0x800 to 0xFFFE, so surrogates can turn up here too.
      default: units += static_cast<char16_t>(0x800 + random() % 0xF7FF); break;
    }
  }
  return units;
}

TEST(EncodingTest, EncodingAgreesWithPythonAndRoundTrips) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(99);
  std::vector<Units> inputs;
  std::vector<std::string> hexLines;
  for (int i = 0; i < 2000; ++i) {
    inputs.push_back(RandomUnits(random, 1 + static_cast<int>(random() % 10)));
    hexLines.push_back(Hex(inputs.back()));
  }
  // With 'surrogatepass' Python keeps unpaired surrogates as 3-byte values instead of refusing
  // them, as Utf16ToUtf8 does, while real pairs still join into 4 bytes.
  std::vector<std::string> expected =
      PythonConvert(hexLines, "data.decode('utf-16-le', 'surrogatepass').encode('utf-8', 'surrogatepass')");
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string utf8 = ToUtf8(inputs[i]);
    ASSERT_EQ(Hex(utf8), expected[i]) << "input " << hexLines[i];
    ASSERT_EQ(ToUtf16(utf8), inputs[i]) << "input " << hexLines[i];  // invalid UTF-16 survives too
  }
}

TEST(EncodingTest, Utf8ToUtf16Statuses) {
  char16_t out[4];
  // Starting at 9 proves that a conversion which stops at once still stores its zero counts.
  std::size_t written = 9, read = 9;
  // A pair needs both units.
  EXPECT_EQ(Utf8ToUtf16(out, 1, "\xF0\x9F\x98\x80", Terminated, &written, &read), ConversionOutputFull);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(read, 0u);
  // The terminator is written and counted; without room for it the output is full.
  EXPECT_EQ(Utf8ToUtf16(out, 2, "ab", Terminated, &written, &read), ConversionOutputFull);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(Utf8ToUtf16(out, 3, "ab", Terminated, &written, &read), ConversionDone);
  EXPECT_EQ(read, 3u);
  // A given length that ends before a terminator.
  EXPECT_EQ(Utf8ToUtf16(out, 4, "abc", 2, &written, &read), ConversionInputUsedUp);
  EXPECT_EQ(written, 2u);
  // A well-formed start cut by the given length: minus its full length, nothing of it consumed.
  EXPECT_EQ(Utf8ToUtf16(out, 4, "a\xE2\x82\xAC", 3, &written, &read), -3);
  // Only the 'a' counts as read, so a caller can go on from the E2 once the missing byte is there.
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(Utf8ToUtf16(out, 4, "\xF0\x9F", 2, &written, &read), -4);
  // A null input is empty; a null output is full.
  EXPECT_EQ(Utf8ToUtf16(out, 4, nullptr, 5, &written, &read), ConversionDone);
  // The length 5 passed with the null input is ignored: the terminator is converted as for an
  // empty text.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(Utf8ToUtf16(nullptr, 4, "a", Terminated, nullptr, nullptr), ConversionOutputFull);
}

TEST(EncodingTest, Utf16ToUtf8Statuses) {
  char out[8];
  std::size_t written = 9, read = 9;
  const char16_t loneSurrogate[] = {0xD800, 0x41, 0};
  EXPECT_EQ(Utf16ToUtf8(out, sizeof out, loneSurrogate, Terminated, &written, &read), ConversionDone);
  // The literal is split because a hex escape takes every hex digit that follows, and 'A' is one.
  EXPECT_EQ(std::string(out, written), std::string("\xED\xA0\x80"
                                                   "A",
                                                   5));
  EXPECT_EQ(Utf16ToUtf8(out, 2, u"\u20AC", Terminated, &written, &read), 3);  // the character needs 3 bytes
  EXPECT_EQ(written, 0u);
  // One byte short for a pair: neither half is written.
  EXPECT_EQ(Utf16ToUtf8(out, 3, u"\U0001F600", Terminated, &written, &read), 4);
  EXPECT_EQ(Utf16ToUtf8(out, 3, u"\u20AC", Terminated, &written, &read), 1);  // the terminator does not fit
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(Utf16ToUtf8(out, sizeof out, u"abc", 2, &written, &read), ConversionInputUsedUp);
  EXPECT_EQ(read, 2u);
  // A pair cut by the given length: the high surrogate is encoded alone.
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  // The low surrogate is there in the array, but the length of 1 keeps it from being looked at.
  EXPECT_EQ(Utf16ToUtf8(out, sizeof out, pair, 1, &written, &read), ConversionInputUsedUp);
  EXPECT_EQ(std::string(out, written), "\xED\xA0\xBD");
  EXPECT_EQ(read, 1u);
}

TEST(EncodingTest, SimpleConversionAlwaysTerminatesAtACharacterBoundary) {
  char out[8];
  // The text fills all 3 bytes, leaving no room for the terminator, so the whole 2-byte character
  // is dropped and the zero goes to index 1.
  EXPECT_EQ(Utf16ToUtf8Simple(out, 3, u"a\u00e9"), 1);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(Utf16ToUtf8Simple(out, 4, u"a\u00e9"), ConversionDone);
  EXPECT_STREQ(out, "a\u00e9");
  // Here the 4-byte character was never written: 2 of 5 bytes are used, and the terminator simply
  // follows them.
  EXPECT_NE(Utf16ToUtf8Simple(out, 5, u"ab\U0001F600"), ConversionDone);
  EXPECT_STREQ(out, "ab");
  Utf16ToUtf8Simple(out, 1, u"abc");
  EXPECT_STREQ(out, "");
  EXPECT_EQ(WideLength(u"abc"), 3u);
  EXPECT_EQ(WideLength(nullptr), 0u);
}

TEST(EncodingTest, WideBufferHoldsShortAndLongTexts) {
  WideBuffer empty(nullptr);
  ASSERT_NE(empty.Text(), nullptr);
  EXPECT_EQ(empty.Text()[0], 0);

  WideBuffer path("C:\\Games\\\xC3\xA9");
  EXPECT_EQ(Units(path.Text()), u"C:\\Games\\\u00e9");

  // 1004 bytes with the last character, so the count of 1005 is above InlineUnits and takes the
  // heap path.
  std::string longText(1000, 'x');
  longText += "\xF0\x9F\x98\x80";
  WideBuffer large(longText.c_str());
  ASSERT_NE(large.Text(), nullptr);
  EXPECT_EQ(large.Count(), longText.size() + 1);
  EXPECT_EQ(Units(large.Text()), Units(1000, u'x') + u"\U0001F600");
}

TEST(EncodingTest, AnsiTextIsRepairedAndCutToFit) {
  char out[AnsiBufferSize];
  AnsiToUtf8("ok \xC0\xAF", out);
  EXPECT_STREQ(out, "ok \uFFFD\uFFFD");
  // The conversion fills all 260 bytes, then steps back over A9 and C3 and puts the terminator at
  // index 258.
  std::string longText(258, 'x');
  longText += "\xC3\xA9";  // would end at byte 260, one past the room for the terminator
  AnsiToUtf8(longText.c_str(), out);
  EXPECT_EQ(std::string(out), std::string(258, 'x'));
}

}  // namespace
