/*
 * Feeds Mach-O files built in memory to the component section reader and compares the text or the
 * exact message that comes back. BuildThinMachO and BuildFatMachO lay out the bytes, and
 * ReadComponent runs the reader on them. The tests of damaged files overwrite single fields
 * between those two steps, at positions taken from MachOTestLayout or counted from the universal
 * header. The last test reads objects made by clang, so the reader is not checked against the
 * builder's layout alone.
 */
#include "Installer/Source/Product/MachO/MachOSection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Product/MachO/Test/MachOTestBuilder.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Version;
using namespace Kestrune::Installer::Version::Testing;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileText;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The message quotes the name asked for, with all 17 characters, not the 16 stored in the file.
const std::string NotFound = "Couldn't find requested segment/section __TEXT/KESTRUNECOMPONENT\n";

struct ReadResult {
  bool ok;
  std::string text;
  std::string problem;
};

// Starts from empty strings and a new input on each call, so text and message stem from this read
// alone.
ReadResult ReadComponent(const Bytes& bytes) {
  MemoryInput input(bytes);
  ReadResult result;
  result.ok = ReadMachOComponentText(input, &result.text, &result.problem);
  return result;
}

// The wanted section comes second, so the reader must pass over the __text record first.
MachOTestSegment TextSegment(const std::string& data, bool wide) {
  return {"__TEXT", {{"__TEXT", "__text", "\x90\x90"}, {"__TEXT", "KESTRUNECOMPONENT", data}}, wide};
}

TEST(MachOSectionTest, ThinFilesOfBothWidthsAndByteOrders) {
  for (bool wideHeader : {false, true}) {
    // Header and segment width vary separately, because the reader picks the record layout from
    // the command kind and not from the header.
    for (bool wideSegment : {false, true}) {
      for (bool big : {false, true}) {
        SCOPED_TRACE(std::string(wideHeader ? "64-bit header" : "32-bit header") +
                     (wideSegment ? ", 64-bit segment" : ", 32-bit segment") + (big ? ", big" : ", little"));
        // The explicit length 7 keeps the three NULs, which a plain literal would lose at the
        // first one. The __DATA segment in front makes the reader step over a whole command.
        const Bytes file = BuildThinMachO({{"__DATA", {{"__DATA", "__data", "x"}}, wideSegment},
                                           TextSegment(std::string("<c/>\0\0\0", 7), wideSegment)},
                                          wideHeader, big);
        const ReadResult result = ReadComponent(file);
        EXPECT_TRUE(result.ok) << result.problem;
        EXPECT_EQ(result.text, "<c/>");  // the trailing NULs are dropped
      }
    }
  }
}

TEST(MachOSectionTest, BigEndianSixtyFourBitHeaderStartsWithItsMagicBytes) {
  const Bytes file = BuildThinMachO({TextSegment("<c/>", true)}, true, true);
  // Pins the byte order on disk; without it, builder and reader could agree on a wrong order and
  // still pass.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0xFE, 0xED, 0xFA, 0xCF}));
  EXPECT_TRUE(ReadComponent(file).ok);
}

TEST(MachOSectionTest, OnlyTheNamedSectionOfTheTextSegmentCounts) {
  struct Case {
    const char* name;
    std::vector<MachOTestSegment> segments;
    bool found;
  };
  // A match needs the section name and the segment name in the record, inside a segment called
  // __TEXT or one without a name. "KESTRUNECOMPONE" has 15 characters and must fail at the 16th,
  // where the file holds a NUL.
  const Case cases[] = {
      {"sixteen stored characters", {{"__TEXT", {{"__TEXT", "KESTRUNECOMPONEN", "<a/>"}}}}, true},
      {"in another segment", {{"__DATA", {{"__DATA", "KESTRUNECOMPONENT", "<a/>"}}}}, false},
      {"record naming another segment", {{"__TEXT", {{"__DATA", "KESTRUNECOMPONENT", "<a/>"}}}}, false},
      {"other section names",
       {{"__TEXT", {{"__TEXT", "KESTRUNECOMPONE", "<a/>"}, {"__TEXT", "__cstring", "x"}}}},
       false},
      {"object file's unnamed segment", {{"", {{"__TEXT", "KESTRUNECOMPONENT", "<a/>"}}}}, true},
      {"object file's unnamed segment, other record", {{"", {{"__DATA", "KESTRUNECOMPONENT", "<a/>"}}}}, false},
      {"segment without sections", {{"__TEXT", {}}}, false},
      {"no segments", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These segments keep the default wide = false, so 32-bit segment commands sit under a 64-bit
    // header here.
    const ReadResult result = ReadComponent(BuildThinMachO(c.segments, true, false));
    EXPECT_EQ(result.ok, c.found);
    EXPECT_EQ(result.problem, c.found ? "" : NotFound);
    if (c.found) {
      EXPECT_EQ(result.text, "<a/>");
    }
  }
}

TEST(MachOSectionTest, UniversalFilesUseTheLastX86Architecture) {
  // The images differ only in their text, and each header names the same CPU type, so the choice
  // can come only from the universal file's records.
  const auto image = [](const std::string& text) { return BuildThinMachO({TextSegment(text, false)}, false, false); };
  struct Case {
    std::vector<std::uint32_t> cpuTypes;
    std::string expected;
  };
  // Type 7 replaces the default at index 0 and any earlier 7, so {18, 7, 7} ends at index 2. In
  // {7, 18} the later 18 replaces nothing.
  const Case cases[] = {{{18, 7, 7}, "arch2"}, {{18, 12}, "arch0"}, {{7}, "arch0"}, {{7, 18}, "arch0"}};
  for (const Case& c : cases) {
    std::vector<MachOTestArchitecture> architectures;
    for (std::size_t i = 0; i < c.cpuTypes.size(); ++i)
      architectures.push_back({c.cpuTypes[i], image("arch" + std::to_string(i))});
    const ReadResult result = ReadComponent(BuildFatMachO(architectures));
    EXPECT_TRUE(result.ok) << result.problem;
    EXPECT_EQ(result.text, c.expected);
  }
}

TEST(MachOSectionTest, TheTextIsAppended) {
  const Bytes file = BuildThinMachO({TextSegment("<b/>", false)}, false, false);
  MemoryInput input(file);
  // Text already present must survive in front of the section's bytes.
  std::string text = "<a/>";
  std::string problem;
  ASSERT_TRUE(ReadMachOComponentText(input, &text, &problem));
  EXPECT_EQ(text, "<a/><b/>");
}

TEST(MachOSectionTest, HostileFilesStopWithAMessage) {
  struct Case {
    const char* name;
    // Gets the finished file and the positions of its parts, and damages one place or cuts the
    // file short.
    std::function<void(MachOWriter&, const MachOTestLayout&)> change;
    std::string problem;
  };
  // The 64-bit little-endian fixture: the data segment, then the text segment.
  const Case cases[] = {
      {"load command size 0", [](MachOWriter& w, const MachOTestLayout& l) { w.Put(l.firstCommand + 4, 0, 4); },
       "Invalid Mach load command size\n"},
      {"load command size 7", [](MachOWriter& w, const MachOTestLayout& l) { w.Put(l.firstCommand + 4, 7, 4); },
       "Invalid Mach load command size\n"},
      {"load command past the file",
       [](MachOWriter& w, const MachOTestLayout& l) { w.Put(l.firstCommand + 4, 0xFFFFFFF8, 4); },
       "Mach load command runs past the end of the file\n"},
      {"more commands than the file holds",
       [](MachOWriter& w, const MachOTestLayout& l) {
         // After the two real commands the walk stands at 416, where only 7 bytes of section data
         // remain, one too few for a command header.
         w.Put(16, 0xFFFFFFFF, 4);
         // Without the new name the reader would find the section in the second command and never
         // reach the end.
         w.PutName(l.sectionRecords[1] - 64, "__TEXX");  // the text segment's name
       },
       "Unable to read command header\n"},
      {"segment command too short for its body",
       [](MachOWriter& w, const MachOTestLayout& l) { w.Put(l.firstCommand + 4, 16, 4); },
       "Unable to read segment header\n"},
      {"section count past the command",
       [](MachOWriter& w, const MachOTestLayout& l) { w.Put(l.sectionRecords[1] - 8, 0xFFFFFFFF, 4); },
       "Unable to read section header\n"},
      {"section offset past the file",
       [](MachOWriter& w, const MachOTestLayout& l) { w.Put(l.sectionRecords[2] + 48, 0xFFFFFF00, 4); },
       "Requested segment/section __TEXT/KESTRUNECOMPONENT lies outside the file\n"},
      {"section size past the file",
       [](MachOWriter& w, const MachOTestLayout& l) { w.Put(l.sectionRecords[2] + 40, 0x100000000FFull, 8); },
       "Requested segment/section __TEXT/KESTRUNECOMPONENT lies outside the file\n"},
      {"header cut", [](MachOWriter& w, const MachOTestLayout&) { w.Bytes().resize(20); },
       "Unable to read Mach header\n"},
      {"magic cut", [](MachOWriter& w, const MachOTestLayout&) { w.Bytes().resize(3); },
       "Unable to read Mach magic value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachOTestLayout layout;
    // Little-endian like the fixture, since Put writes the patches in the writer's own order.
    MachOWriter w(false);
    // The builder fills `layout` here, so this must run before the change that uses it.
    w.Bytes() = BuildThinMachO({{"__DATA", {{"__DATA", "__data", "x"}}, true}, TextSegment("<c/>", true)}, true, false,
                               &layout);
    c.change(w, layout);
    const ReadResult result = ReadComponent(w.Bytes());
    EXPECT_FALSE(result.ok);
    // Comparing the whole message proves which check stopped the read, not just that one did.
    EXPECT_EQ(result.problem, c.problem);
  }
}

TEST(MachOSectionTest, HostileUniversalFilesStopWithAMessage) {
  const Bytes thin = BuildThinMachO({TextSegment("<c/>", false)}, false, false);
  struct Case {
    const char* name;
    std::function<void(MachOWriter&)> change;
    std::string problem;
  };
  // The only architecture record starts at 8, with its offset at 16 and its size at 20. A size of
  // 30 covers the 28-byte header but leaves 2 bytes for the first command's 8. A cut to 6 bytes
  // keeps the magic but not the 8-byte universal header.
  const Case cases[] = {
      {"no architectures", [](MachOWriter& w) { w.Put(4, 0, 4); }, "Universal binary has no architectures\n"},
      {"architecture count past the file", [](MachOWriter& w) { w.Put(4, 0x10000000, 4); },
       "Unable to read fat architecture headers\n"},
      {"architecture offset past the file", [](MachOWriter& w) { w.Put(8 + 8, 0xFFFFFF00, 4); },
       "Universal binary architecture lies outside the file\n"},
      {"architecture size past the file", [](MachOWriter& w) { w.Put(8 + 12, 0xFFFFFF00, 4); },
       "Universal binary architecture lies outside the file\n"},
      {"architecture too small for a magic", [](MachOWriter& w) { w.Put(8 + 12, 2, 4); },
       "Unable to read Mach magic\n"},
      {"architecture cuts the image", [](MachOWriter& w) { w.Put(8 + 12, 30, 4); }, "Unable to read command header\n"},
      {"fat header cut", [](MachOWriter& w) { w.Bytes().resize(6); }, "Unable to read universal binary header\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Big-endian for the universal header being patched, although the image inside is
    // little-endian.
    MachOWriter w(true);
    w.Bytes() = BuildFatMachO({{7, thin}});
    c.change(w);
    const ReadResult result = ReadComponent(w.Bytes());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.problem, c.problem);
  }
}

TEST(MachOSectionTest, EveryTruncationFailsAndOtherFilesSayNothing) {
  const Bytes whole = BuildFatMachO({{7, BuildThinMachO({TextSegment("<c/>", true)}, true, true)}});
  // The only architecture ends at the file's last byte, so losing even one byte puts its range
  // outside the file. Size 0 covers the empty file.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const ReadResult result = ReadComponent(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_FALSE(result.ok) << size;
  }
  const ReadResult elf = ReadComponent({0x7F, 'E', 'L', 'F', 2, 1, 1, 0});
  EXPECT_FALSE(elf.ok);
  // The empty message tells a file of another kind from a damaged Mach-O file.
  EXPECT_EQ(elf.problem, "");
}

// Objects made by clang for Apple targets, thin and joined into a universal file by llvm-lipo.
TEST(MachOSectionTest, ReadsObjectsMadeByClang) {
  KESTRUNE_REQUIRE_TOOLS("clang", "llvm-lipo-14");
  TemporaryFolder folder;
  const auto compile = [&](const std::string& target, const std::string& text) {
    const std::string source = folder.Join(target + ".c");
    const std::string object = folder.Join(target + ".o");
    // `used` keeps the compiler from dropping the unreferenced constant. The section name is given
    // in its 16-character form because clang rejects longer ones. The string's own NUL lands in
    // the section too, and the reader strips it.
    WriteFileText(source, "__attribute__((used, section(\"__TEXT,KESTRUNECOMPONEN\"))) const char component[] = \"" +
                              text + "\";\n");
    // Starts as a failure, so an exit code that was never set does not pass for success.
    int exitCode = -1;
    const std::string output =
        RunCommand("clang -target " + target + " -c '" + source + "' -o '" + object + "' 2>&1", &exitCode);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns
    // the path.
    EXPECT_EQ(exitCode, 0) << output;
    return object;
  };
  const std::string wide = compile("x86_64-apple-darwin", "<w/>");
  const std::string narrow = compile("i386-apple-darwin", "<n/>");
  // Object files put their sections in one unnamed segment, so this runs the reader's empty-name
  // case on real files.
  for (const auto& [path, text] : {std::pair{wide, "<w/>"}, std::pair{narrow, "<n/>"}}) {
    const ReadResult result = ReadComponent(ReadFileBytes(path));
    EXPECT_TRUE(result.ok) << result.problem;
    EXPECT_EQ(result.text, text);
  }
  const std::string fat = folder.Join("fat.o");
  int exitCode = -1;
  RunCommand("llvm-lipo-14 -create '" + wide + "' '" + narrow + "' -output '" + fat + "'", &exitCode);
  // Without the joined file the read below would have nothing to test, so the test stops here.
  ASSERT_EQ(exitCode, 0);
  const ReadResult result = ReadComponent(ReadFileBytes(fat));
  EXPECT_TRUE(result.ok) << result.problem;
  EXPECT_EQ(result.text, "<n/>");  // i386 is CPU type 7
}

}  // namespace
