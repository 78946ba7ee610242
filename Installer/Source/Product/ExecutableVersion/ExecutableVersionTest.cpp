#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Product/ExecutableVersion/internal/ElfVersionNote.h"
#include "Installer/Source/Product/ExecutableVersion/Test/PeImageTestBuilder.h"
#include "Installer/Source/Product/ExecutableVersion/PeResources.h"
#include "Source/System/Time/SystemInfo.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Version;
using namespace Kestrune::Installer::Version::Testing;
using Kestrune::Installer::Testing::AppendUnsigned;
using Kestrune::Installer::Testing::PutUnsigned;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

namespace {

using Bytes = std::vector<std::uint8_t>;

BinaryReadStatus VersionOf(const Bytes& bytes, VersionNumber* version) {
  MemoryInput input(bytes);
  return ReadExecutableVersion(input, version);
}

std::string OwnExecutable() {
  char folder[4096];
  EXPECT_TRUE(Kestrune::File::GetProgramDirectory(folder, sizeof folder));
  return std::string(folder) + "ExecutableVersionTest";
}

// --- ELF version notes -------------------------------------------------------------------------------

// One note record: owner, type and descriptor, each part padded to four bytes.
Bytes NoteRecord(const std::string& owner, std::uint32_t type, const std::string& descriptor, bool big = false) {
  Bytes note;
  // The owner's size counts its terminating zero, and neither size counts padding: for owner "GNU"
  // the size is 4, and a descriptor of 5 bytes is recorded as 5 though it takes up 8.
  AppendUnsigned(note, owner.size() + 1, 4, big);
  AppendUnsigned(note, descriptor.size(), 4, big);
  AppendUnsigned(note, type, 4, big);
  note.insert(note.end(), owner.begin(), owner.end());
  note.push_back(0);
  // Padding is measured from the start of the vector, which holds just this record. As the result
  // is a multiple of four bytes long, records can be appended to each other and stay aligned.
  AlignTo(note, 4);
  note.insert(note.end(), descriptor.begin(), descriptor.end());
  AlignTo(note, 4);
  return note;
}

Bytes VersionNoteRecord(const std::string& text, bool big = false) {
  return NoteRecord(ElfVersionNoteOwner, ElfVersionNoteType, text + std::string(1, '\0'), big);
}

// A minimal ELF file: header, the notes, then a section table of a null section and one note section.
struct ElfFixture {
  Bytes bytes;
  std::size_t sectionTable = 0;
  std::size_t noteSection = 0;  // the note section's header
};

ElfFixture BuildElf(const Bytes& notes, bool is64, bool big) {
  ElfFixture elf;
  Bytes& b = elf.bytes;
  const auto put = [&](std::size_t at, std::uint64_t value, int width) { PutUnsigned(b, at, value, width, big); };
  const std::size_t headerSize = is64 ? 64 : 52;
  b.assign(headerSize, 0);
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 for little, 2
  // for big). They tell a reader how to decode the fields after them, so they must agree with is64
  // and big.
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = is64 ? 2 : 1, b[5] = big ? 2 : 1, b[6] = 1;
  put(16, 2, 2);  // executable
  b.insert(b.end(), notes.begin(), notes.end());
  AlignTo(b, 8);
  elf.sectionTable = b.size();
  const std::size_t entrySize = is64 ? 64 : 40;
  b.resize(b.size() + 2 * entrySize, 0);
  elf.noteSection = elf.sectionTable + entrySize;
  // Type 7 is SHT_NOTE. The type sits at offset 4 of a section header in both classes, unlike the
  // fields set below.
  put(elf.noteSection + 4, 7, 4);
  // Addresses and sizes are eight bytes wide here and four in the other branch, which moves the
  // later fields: the section's file offset is at 24 instead of 16 and its size at 32 instead of
  // 20. The size is that of the notes alone, without the padding before the table.
  if (is64) {
    put(0x28, elf.sectionTable, 8);
    put(0x3A, entrySize, 2);
    put(0x3C, 2, 2);
    put(elf.noteSection + 24, headerSize, 8);
    put(elf.noteSection + 32, notes.size(), 8);
    put(elf.noteSection + 48, 4, 8);
  } else {
    put(0x20, elf.sectionTable, 4);
    put(0x2E, entrySize, 2);
    put(0x30, 2, 2);
    put(elf.noteSection + 16, headerSize, 4);
    put(elf.noteSection + 20, notes.size(), 4);
    put(elf.noteSection + 32, 4, 4);
  }
  return elf;
}

TEST(ElfVersionNoteTest, OurExecutablesCarryTheBuildVersion) {
  const VersionNumber expected = VersionNumber::Parse(KESTRUNE_BUILD_VERSION);
  ASSERT_TRUE(expected.IsValid());
  VersionNumber version;
  ASSERT_TRUE(GetExecutableVersion(OwnExecutable().c_str(), &version));
  EXPECT_EQ(version, expected);
}

TEST(ElfVersionNoteTest, ReadsEveryClassAndByteOrderAmongOtherNotes) {
  // A foreign note and one of ours of another type come first.
  const auto notes = [](bool big) {
    Bytes all = NoteRecord("GNU", 3, std::string(20, '\x5A'), big);
    for (const Bytes& more :
         {NoteRecord(ElfVersionNoteOwner, 2, std::string("9.9.9.9\0", 8), big), VersionNoteRecord("3.3.5.12340", big)})
      all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + (big ? " big" : " little"));
      VersionNumber version;
      // The notes are built again for each byte order, because their size and type words follow
      // the order of the file around them.
      EXPECT_EQ(VersionOf(BuildElf(notes(big), is64, big).bytes, &version), BinaryReadStatus::Found);
      EXPECT_EQ(version, VersionNumber(3, 3, 5, 12340));
    }
  }
}

TEST(ElfVersionNoteTest, DamagedAndMissingNotesAreReportedAsSuch) {
  struct Case {
    const char* name;
    std::function<void(ElfFixture&)> change;
    BinaryReadStatus expected;
  };
  const auto put32 = [](Bytes& b, std::size_t at, std::uint32_t value) { PutUnsigned(b, at, value, 4); };
  const std::size_t notes = 64;  // the note section starts right after the 64-bit header
  // Broken sizes and offsets expect Damaged, a well-formed file without our note expects Missing,
  // and a wrong magic expects NotHandled. Within the note, offset 0 is the owner size, 4 the
  // descriptor size, 12 the first letter of the owner and 24 the first digit of the version.
  const Case cases[] = {
      {"sound", [](ElfFixture&) {}, BinaryReadStatus::Found},
      {"owner size past the section", [&](ElfFixture& e) { put32(e.bytes, notes, 0xFFFFFFF0); },
       BinaryReadStatus::Damaged},
      {"descriptor size past the section", [&](ElfFixture& e) { put32(e.bytes, notes + 4, 0x7FFFFFFF); },
       BinaryReadStatus::Damaged},
      {"descriptor too long for a version",
       [&](ElfFixture& e) {
         // The section grows along with the descriptor: 24 bytes come before the descriptor, so
         // MaxElfVersionNoteSize + 28 just holds one of MaxElfVersionNoteSize + 4. The record then
         // fits its section, and it is the length limit that has to reject it.
         put32(e.bytes, notes + 4, MaxElfVersionNoteSize + 4);
         put32(e.bytes, e.noteSection + 32, MaxElfVersionNoteSize + 28);
         e.bytes.resize(e.bytes.size() + 128);
       },
       BinaryReadStatus::Damaged},
      {"section beyond the file", [&](ElfFixture& e) { put32(e.bytes, e.noteSection + 24, 0xFFFFFF00); },
       BinaryReadStatus::Damaged},
      {"section size wraps",
       [&](ElfFixture& e) {
         // With the size at 2^64 - 1, offset plus size is 64 + 2^64 - 1, which wraps to 63 in
         // 64-bit arithmetic. A bounds check that added the two would take the section for one
         // inside the file.
         for (int i = 0; i < 8; ++i) e.bytes[e.noteSection + 32 + i] = 0xFF;
       },
       BinaryReadStatus::Damaged},
      {"section table beyond the file", [&](ElfFixture& e) { e.bytes[0x28 + 5] = 0x7F; }, BinaryReadStatus::Damaged},
      {"section entry too small", [&](ElfFixture& e) { e.bytes[0x3A] = 8; }, BinaryReadStatus::Damaged},
      {"no sections", [&](ElfFixture& e) { e.bytes[0x3C] = 0; }, BinaryReadStatus::Missing},
      {"note of another owner", [&](ElfFixture& e) { e.bytes[notes + 12] = 'k'; }, BinaryReadStatus::Missing},
      {"not a note section", [&](ElfFixture& e) { e.bytes[e.noteSection + 4] = 1; }, BinaryReadStatus::Missing},
      {"descriptor no version", [&](ElfFixture& e) { e.bytes[notes + 24] = 'x'; }, BinaryReadStatus::Damaged},
      {"empty descriptor", [&](ElfFixture& e) { put32(e.bytes, notes + 4, 0); }, BinaryReadStatus::Damaged},
      {"unknown class", [&](ElfFixture& e) { e.bytes[4] = 3; }, BinaryReadStatus::Damaged},
      {"not ELF", [&](ElfFixture& e) { e.bytes[1] = 'e'; }, BinaryReadStatus::NotHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one change from reaching the next. The 64-bit choice must
    // stay in step with the notes offset above.
    ElfFixture elf = BuildElf(VersionNoteRecord("1.2.3.4"), true, false);
    c.change(elf);
    VersionNumber version(7, 7, 7, 7);
    EXPECT_EQ(VersionOf(elf.bytes, &version), c.expected);
    EXPECT_EQ(version, c.expected == BinaryReadStatus::Found ? VersionNumber(1, 2, 3, 4) : VersionNumber(7, 7, 7, 7));
  }
}

TEST(ElfVersionNoteTest, EveryTruncationFailsCleanly) {
  // The section table comes last, so a cut of even one byte takes away part of the note section's
  // header. The status varies with the size: below four bytes there is no ELF magic to recognise,
  // so the result is NotHandled.
  const Bytes whole = BuildElf(VersionNoteRecord("1.2.3.4"), false, false).bytes;
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    VersionNumber version;
    EXPECT_NE(VersionOf(cut, &version), BinaryReadStatus::Found) << size;
  }
}

// objcopy writes the notes here: the reader must agree with binutils' idea of a note section.
TEST(ElfVersionNoteTest, NotesAddedByObjcopyAreRead) {
  KESTRUNE_REQUIRE_TOOLS("objcopy", "readelf");
  TemporaryFolder folder;
  const std::string stripped = folder.Join("stripped");
  int exitCode = -1;
  RunCommand("objcopy --remove-section=.note.kestrune.version '" + OwnExecutable() + "' '" + stripped + "'", &exitCode);
  ASSERT_EQ(exitCode, 0);
  VersionNumber version(7, 7, 7, 7);
  // The stripped copy is a complete executable without our note, so this must fail, and it shows
  // that the version read from the stamped copy later comes from the added note.
  EXPECT_FALSE(GetExecutableVersion(stripped.c_str(), &version));
  EXPECT_EQ(version, VersionNumber(7, 7, 7, 7));

  const std::string note = folder.Join("note.bin");
  const std::string stamped = folder.Join("stamped");
  WriteFileBytes(note, VersionNoteRecord("0.1.0.5"));
  RunCommand("objcopy --add-section .note.kestrune.version='" + note + "' '" + stripped + "' '" + stamped + "'",
             &exitCode);
  ASSERT_EQ(exitCode, 0);
  EXPECT_NE(RunCommand("readelf -n '" + stamped + "'").find("Kestrune"), std::string::npos);
  ASSERT_TRUE(GetExecutableVersion(stamped.c_str(), &version));
  EXPECT_EQ(version, VersionNumber(0, 1, 0, 5));
}

// --- PE version resources ----------------------------------------------------------------------------

Bytes VersionedImage(const VersionNumber& version, bool wide = false, PeTestLayout* layout = nullptr) {
  // The language is 0x0409 and there is no neutral entry, so reads of this image depend on the
  // rule that falls back to the first language. A layout, when given, receives the offsets that
  // the damage cases patch.
  return BuildPeImage({{PeResourceId::Number(PeVersionResourceType), PeResourceId::Number(PeVersionResourceName),
                        0x0409, BuildVersionInfoBlock(version)}},
                      wide, layout);
}

// PE32+ keeps its data directories 16 bytes further into the optional header than PE32, so each
// width takes its own path to the resources.
TEST(PeVersionResourceTest, ReadsTheFixedFileVersionOfBothImageWidths) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "PE32+" : "PE32");
    VersionNumber version;
    EXPECT_EQ(VersionOf(VersionedImage({3, 3, 5, 12340}, wide), &version), BinaryReadStatus::Found);
    EXPECT_EQ(version, VersionNumber(3, 3, 5, 12340));
  }
}

// binutils reads the fixture's resource directory as we lay it out.
TEST(PeVersionResourceTest, FixtureIsAnImageObjdumpReads) {
  KESTRUNE_REQUIRE_TOOLS("objdump");
  TemporaryFolder folder;
  const std::string path = folder.Join("Game.exe");
  const Bytes block = BuildVersionInfoBlock({1, 2, 3, 4});
  WriteFileBytes(path,
                 BuildPeImage({{PeResourceId::Name("KESTRUNECOMPONENT"), PeResourceId::Number(7), 0, {'<', '/', '>'}},
                               {PeResourceId::Number(16), PeResourceId::Number(1), 0x0409, block}}));
  int exitCode = -1;
  const std::string dump = RunCommand("objdump -p '" + path + "' 2>&1", &exitCode);
  ASSERT_EQ(exitCode, 0) << dump;
  // objdump prints sizes with six hex digits, so the expected text is formatted the same way. The
  // other strings cover the high bit that marks a named type, the name itself, type 16, language
  // 0x0409 and the three bytes of the named resource.
  char leaf[64];
  std::snprintf(leaf, sizeof leaf, "Size: 0x%06zx", block.size());
  for (const std::string& expected :
       {std::string("name: [val: 80000"), std::string("KESTRUNECOMPONENT"), std::string("Entry: ID: 0x000010"),
        std::string("Entry: ID: 0x000409"), std::string(leaf), std::string("Size: 0x000003")})
    EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
}

TEST(PeVersionResourceTest, PrefersTheNeutralLanguage) {
  const Bytes image =
      BuildPeImage({{PeResourceId::Number(16), PeResourceId::Number(1), 0x0407, BuildVersionInfoBlock({2, 0, 0, 1})},
                    {PeResourceId::Number(16), PeResourceId::Number(1), 0, BuildVersionInfoBlock({2, 0, 0, 2})},
                    {PeResourceId::Number(16), PeResourceId::Number(1), 0x0409, BuildVersionInfoBlock({2, 0, 0, 3})}});
  // The last component tells which language was read: 1 for 0x0407, 2 for neutral and 3 for
  // 0x0409.
  VersionNumber version;
  EXPECT_EQ(VersionOf(image, &version), BinaryReadStatus::Found);
  EXPECT_EQ(version, VersionNumber(2, 0, 0, 2));
}

TEST(PeVersionResourceTest, FindsNamedResourcesWithoutRegardToCase) {
  const std::string text = "<component/>";
  const Bytes image =
      BuildPeImage({{PeResourceId::Name("KESTRUNECOMPONENT"), PeResourceId::Name("KestruneComponent"), 0,
                     Bytes(text.begin(), text.end())},
                    {PeResourceId::Number(16), PeResourceId::Number(1), 0, BuildVersionInfoBlock({1, 0, 0, 0})}});
  MemoryInput input(image);
  Bytes data;
  ASSERT_EQ(
      FindPeResource(input, PeResourceId::Name("kestrunecomponent"), PeResourceId::Name("KESTRUNECOMPONENT"), &data),
      BinaryReadStatus::Found);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
  // The wanted type is one letter longer than the stored one, 18 against 17, so a comparison of
  // the common part alone would wrongly match.
  EXPECT_EQ(
      FindPeResource(input, PeResourceId::Name("KESTRUNECOMPONENTS"), PeResourceId::Name("KESTRUNECOMPONENT"), &data),
      BinaryReadStatus::Missing);
  EXPECT_EQ(FindPeResource(input, PeResourceId::Number(24), PeResourceId::Number(1), &data), BinaryReadStatus::Missing);
}

TEST(PeVersionResourceTest, HostileImagesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, const PeTestLayout&)> change;
    BinaryReadStatus expected;
  };
  const auto put32 = [](Bytes& b, std::size_t at, std::uint32_t value) { PutLittle(b, at, value, 4); };
  const auto put16 = [](Bytes& b, std::size_t at, std::uint16_t value) { PutLittle(b, at, value, 2); };
  // The word 20 bytes before the resource directory entry is the directory count: a count of 2
  // covers indexes 0 and 1, which leaves out resources at index 2. In the resource section, offset
  // 14 is the root directory's count of numbered entries and 20 the offset word of its first
  // entry. The version block starts 16 bytes after the first data entry, with its value length at
  // +2, its key at +6 and the fixed information at +40.
  const Case cases[] = {
      {"sound", [](Bytes&, const PeTestLayout&) {}, BinaryReadStatus::Found},
      {"new header beyond the file", [&](Bytes& b, const PeTestLayout& l) { put32(b, l.newHeaderOffset, 0xFFFFFFF0); },
       BinaryReadStatus::NotHandled},
      {"no PE signature", [](Bytes& b, const PeTestLayout&) { b[64] = 'N'; }, BinaryReadStatus::NotHandled},
      {"optional header beyond the file", [&](Bytes& b, const PeTestLayout& l) { put16(b, l.coffHeader + 16, 0xFFFF); },
       BinaryReadStatus::Damaged},
      {"optional header too small", [&](Bytes& b, const PeTestLayout& l) { put16(b, l.coffHeader + 16, 40); },
       BinaryReadStatus::Damaged},
      {"unknown optional header", [&](Bytes& b, const PeTestLayout& l) { put16(b, l.optionalHeader, 0x107); },
       BinaryReadStatus::Damaged},
      {"no resource directory slot",
       [&](Bytes& b, const PeTestLayout& l) { put32(b, l.resourceDirectoryEntry - 20, 2); }, BinaryReadStatus::Missing},
      {"no resource directory", [&](Bytes& b, const PeTestLayout& l) { put32(b, l.resourceDirectoryEntry, 0); },
       BinaryReadStatus::Missing},
      {"resource directory outside every section",
       [&](Bytes& b, const PeTestLayout& l) { put32(b, l.resourceDirectoryEntry, 0x7FFFF000); },
       BinaryReadStatus::Damaged},
      {"section count past the file", [&](Bytes& b, const PeTestLayout& l) { put16(b, l.coffHeader + 2, 0xFFFF); },
       BinaryReadStatus::Damaged},
      {"section data beyond the file",
       [&](Bytes& b, const PeTestLayout& l) { put32(b, l.sectionHeader + 20, 0xFFFFFF00); }, BinaryReadStatus::Damaged},
      {"type directory entry count past the data",
       [&](Bytes& b, const PeTestLayout& l) { put16(b, l.resourceSection + 14, 0xFFFF); }, BinaryReadStatus::Damaged},
      {"subdirectory offset past the data",
       [&](Bytes& b, const PeTestLayout& l) { put32(b, l.resourceSection + 20, 0xFFFFFFF0); },
       BinaryReadStatus::Damaged},
      {"type entry leads to data, not a directory",
       [&](Bytes& b, const PeTestLayout& l) { put32(b, l.resourceSection + 20, 0x00000030); },
       BinaryReadStatus::Damaged},
      {"data entry size past the section",
       [&](Bytes& b, const PeTestLayout& l) { put32(b, l.firstDataEntry + 4, 0x00100000); }, BinaryReadStatus::Damaged},
      {"data entry size huge", [&](Bytes& b, const PeTestLayout& l) { put32(b, l.firstDataEntry + 4, 0xFFFFFFFF); },
       BinaryReadStatus::Damaged},
      {"data address outside every section",
       [&](Bytes& b, const PeTestLayout& l) { put32(b, l.firstDataEntry, 0x100); }, BinaryReadStatus::Damaged},
      {"data address wraps", [&](Bytes& b, const PeTestLayout& l) { put32(b, l.firstDataEntry, 0xFFFFFFFF); },
       BinaryReadStatus::Damaged},
      {"block longer than its data", [&](Bytes& b, const PeTestLayout& l) { put16(b, l.firstDataEntry + 16, 0x4000); },
       BinaryReadStatus::Damaged},
      {"block without fixed information", [&](Bytes& b, const PeTestLayout& l) { put16(b, l.firstDataEntry + 18, 0); },
       BinaryReadStatus::Missing},
      {"fixed information shorter than 52 bytes",
       [&](Bytes& b, const PeTestLayout& l) { put16(b, l.firstDataEntry + 18, 51); }, BinaryReadStatus::Missing},
      {"fixed information past the block",
       [&](Bytes& b, const PeTestLayout& l) { put16(b, l.firstDataEntry + 18, 200); }, BinaryReadStatus::Damaged},
      {"wrong key", [&](Bytes& b, const PeTestLayout& l) { b[l.firstDataEntry + 16 + 6] = 'W'; },
       BinaryReadStatus::Damaged},
      {"wrong signature", [&](Bytes& b, const PeTestLayout& l) { b[l.firstDataEntry + 16 + 40] ^= 1; },
       BinaryReadStatus::Damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeTestLayout layout;
    Bytes image = VersionedImage({4, 3, 2, 1}, false, &layout);
    c.change(image, layout);
    VersionNumber version(7, 7, 7, 7);
    EXPECT_EQ(VersionOf(image, &version), c.expected);
    EXPECT_EQ(version, c.expected == BinaryReadStatus::Found ? VersionNumber(4, 3, 2, 1) : VersionNumber(7, 7, 7, 7));
  }
}

TEST(PeVersionResourceTest, EveryTruncationFailsCleanly) {
  const Bytes whole = VersionedImage({1, 2, 3, 4});
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    VersionNumber version;
    EXPECT_NE(VersionOf(cut, &version), BinaryReadStatus::Found) << size;
  }
}

// --- The path readers --------------------------------------------------------------------------------

TEST(ExecutableVersionTest, PathReadersChangeTheOutputOnlyOnSuccess) {
  TemporaryFolder folder;
  WriteFileBytes(folder.Join("Ryn.exe"), VersionedImage({3, 3, 5, 12340}));
  WriteFileBytes(folder.Join("Plain.exe"), BuildPeImage({}));
  // Two bytes are enough for the first read but match no format, while the empty file below fails
  // that read; both end as NotHandled.
  WriteFileBytes(folder.Join("Text.txt"), {'h', 'i'});
  WriteFileBytes(folder.Join("Empty.bin"), {});

  VersionNumber version(7, 7, 7, 7);
  const VersionNumber untouched = version;
  for (const std::string& path : {folder.Path(), folder.Join("Missing.exe"), folder.Join("Plain.exe"),
                                  folder.Join("Text.txt"), folder.Join("Empty.bin"), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(GetExecutableVersion(path.c_str(), &version));
    EXPECT_FALSE(TryGetExecutableVersion(path.c_str(), &version));
    EXPECT_EQ(version, untouched);
  }
  struct StatusCase {
    std::string path;
    BinaryReadStatus expected;
  };
  Bytes damaged = VersionedImage({1, 2, 3, 4});
  // The missing byte leaves the PE signature in place, so the file is still taken for a PE image
  // and the result is Damaged, not NotHandled.
  damaged.resize(damaged.size() - 1);
  WriteFileBytes(folder.Join("Damaged.exe"), damaged);
  const StatusCase statuses[] = {{folder.Join("Ryn.exe"), BinaryReadStatus::Found},
                                 {folder.Join("Plain.exe"), BinaryReadStatus::Missing},
                                 {folder.Join("Damaged.exe"), BinaryReadStatus::Damaged},
                                 {folder.Join("Text.txt"), BinaryReadStatus::NotHandled},
                                 {folder.Join("Missing.exe"), BinaryReadStatus::Unreadable},
                                 {folder.Path(), BinaryReadStatus::Unreadable}};
  for (const StatusCase& c : statuses) {
    SCOPED_TRACE(c.path);
    VersionNumber read;
    EXPECT_EQ(ReadExecutableFileVersion(c.path.c_str(), &read), c.expected);
  }

  // The two functions differ here: a null output is a refused argument for the first, while the
  // second still reads the file and reports that it has a version.
  EXPECT_FALSE(GetExecutableVersion(folder.Join("Ryn.exe").c_str(), nullptr));
  EXPECT_TRUE(TryGetExecutableVersion(folder.Join("Ryn.exe").c_str(), nullptr));
  EXPECT_TRUE(TryGetExecutableVersion(folder.Join("Ryn.exe").c_str(), &version));
  EXPECT_EQ(version, VersionNumber(3, 3, 5, 12340));
  // Without the reset, the version left by the call above would satisfy the last check even if
  // nothing was written.
  version.Reset();
  EXPECT_TRUE(GetExecutableVersion(folder.Join("Ryn.exe").c_str(), &version));
  EXPECT_EQ(version, VersionNumber(3, 3, 5, 12340));
}

}  // namespace
