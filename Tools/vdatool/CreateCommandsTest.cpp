// Runs the built vdatool's create, add and delete on generated folders: what goes in comes out (cmp), the
// "(attributes)" CRC-32 and MD5 match python3's zlib and hashlib, the same input gives the same bytes,
// and bad input of every kind ends with a message and exit code 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tools/vdatool/ArchiveCommandsTestSupport.h"

namespace VdaTool::Testing {
namespace {

using Kestrune::Testing::RunCommand;

// Each case runs the whole path in a fresh folder: create, list, extract with a recursive compare,
// cat of one file, then a second create with the same options. The case's options go to the two
// create calls alone; the reading commands get none, so they must learn sector size, version and
// compression from the archive itself.
TEST(VdaToolArchive, CreateListExtractRoundTrip) {
  struct Case {
    const char* what;
    const char* options;
  } cases[] = {
      {"defaults", ""},
      {"4 KiB sectors: the files end below, on and above a sector's end", "--sector-size 4096"},
      {"version 3, 512-byte sectors, compressed tables", "--version 3 --sector-size 512 --compress-tables"},
      {"compression by extension",
       "--default-compression bzip2 --compress txt=lzma --compress .dat=none "
       "--compress lzm=sparse-zlib --compress bin=pkware"},
      {"MD5 chunks", "--md5-chunk-size 4096"},
      {"sparse, time stamps", "--default-compression sparse-bzip2 --time-stamps"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TemporaryFolder folder;
    MakeTree(folder, "src");
    std::string errors, output;
    const std::string archive = folder.Join("out.vda");
    // Passing the folder lets RunTool keep the captured standard error in a file there. Later
    // calls reuse that file, which is why the count at the end of the loop allows for just one.
    ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " " + test.options, &errors, nullptr, &folder),
              0)
        << errors;
    ASSERT_EQ(RunTool("list " + archive, &errors, &output, &folder), 0) << errors;
    // The order ignores case: Deep stands between below.txt and sector.dat, where plain byte order
    // would put its capital D ahead of above.lzm. Names come out with backslashes although the
    // source tree has slashes.
    EXPECT_EQ(
        output,
        "Data\\above.lzm\nData\\below.txt\nData\\Deep\\many.bin\nData\\sector.dat\nempty.txt\nnoextension\none.bin\n");
    ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst"), &errors, nullptr, &folder), 0) << errors;
    // diff -r also returns non-zero for a file that exists on one side alone, so a lost empty file
    // or an extra output file fails here too.
    EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + folder.Join("dst")), 0);
    // The name is given with slashes while list prints backslashes; both spellings must find the
    // same entry.
    ASSERT_EQ(RunTool("cat " + archive + " 'Data/Deep/many.bin'", &errors, &output, &folder), 0) << errors;
    std::vector<std::uint8_t> many = ReadFileBytes(folder.Join("src/Data/Deep/many.bin"));
    EXPECT_EQ(output, std::string(many.begin(), many.end()));
    // The same input gives the same archive, byte for byte (unless time stamps are asked for).
    ASSERT_EQ(RunTool("create " + folder.Join("again.vda") + " " + folder.Join("src") + " " + test.options), 0);
    // Of all the option strings above, "time" occurs just in --time-stamps. That case skips the
    // compare because its bytes may depend on the clock.
    if (std::string(test.options).find("time") == std::string::npos) {
      EXPECT_EQ(Shell("cmp " + archive + " " + folder.Join("again.vda")), 0);
    }
    // Nothing is left beside the archive: no temporary name, no backup.
    int entries = 0;
    // The bool adds 1 for each regular file and 0 for the src and dst folders. The iterator does
    // not go down into them, so only what lies directly beside the archive is counted.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 3);  // out.vda, again.vda and the captured standard error
  }
}

// The expected checksums come from Python's own libraries, so an error shared by the tool's writer
// and reader can't hide. The damage step overwrites the archive and therefore has to come last.
TEST(VdaToolArchive, AttributesMatchPython) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const std::string archive = folder.Join("out.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src")), 0);
  std::string output;
  ASSERT_EQ(RunTool("list --long " + archive, nullptr, &output), 0);
  // size, stored size, flags, CRC-32, MD5 and name per line; CRC-32 and MD5 come from "(attributes)".
  std::string script =
      "import sys, zlib, os, hashlib\n"
      "for line in sys.stdin.read().splitlines():\n"
      "  size, stored, flags, crc, md5, name = line.split(None, 5)\n"
      "  data = open(os.path.join(sys.argv[1], name.replace(chr(92), '/')), 'rb').read()\n"
      "  assert int(size) == len(data), name\n"
      "  assert int(crc, 16) == zlib.crc32(data), name\n"
      "  assert md5 == hashlib.md5(data).hexdigest() or (md5 == '-' and not data), name\n"
      "  assert int(flags, 16) & 0x80000200 == 0x80000200, name\n"
      "print('ok')\n";
  // In the script, split(None, 5) cuts at most five times, so a name with spaces stays whole.
  // chr(92) is a backslash written without two layers of escaping. Python's & binds tighter than
  // ==, unlike in C++, so the flags test needs no parentheses: both bits of the mask must be set
  // in every entry.
  WriteFileBytes(folder.Join("check.py"), std::vector<std::uint8_t>(script.begin(), script.end()));
  WriteFileBytes(folder.Join("list"), std::vector<std::uint8_t>(output.begin(), output.end()));
  // The script prints ok after the last line has passed. A failed assert ends it earlier with the
  // file's name in the traceback, and the compare with "ok\n" then fails.
  EXPECT_EQ(RunCommand("python3 " + folder.Join("check.py") + " " + folder.Join("src") + " < " + folder.Join("list")),
            "ok\n");
  // A damaged stored byte is caught when the file is read, by its sector checksum or its CRC-32 and MD5.
  std::vector<std::uint8_t> bytes = ReadFileBytes(archive);
  std::vector<std::uint8_t> damaged = bytes;
  // XOR with 0x10 flips one bit, so the byte is sure to differ whatever it held before.
  damaged[700] ^= 0x10;
  WriteFileBytes(archive, damaged);
  std::string errors;
  EXPECT_EQ(RunTool("extract " + archive + " " + folder.Join("dst"), &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("vdatool: "), std::string::npos);
}

// The steps build on one another: the archive from create is changed by add, then by delete, and
// the final list and extract see the sum of both.
TEST(VdaToolArchive, AddReplaceAndDelete) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const std::string archive = folder.Join("out.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " --version 3"), 0);
  std::filesystem::create_directories(folder.Join("more/Data"));
  // This one.bin has other contents than the one MakeTree wrote, so the cmp at the end tells the
  // new bytes from the old.
  WriteFileBytes(folder.Join("more/one.bin"), Sample(7777, 50));  // replaces
  WriteFileBytes(folder.Join("more/Data/new.txt"), Sample(100, 51));
  std::string errors;
  ASSERT_EQ(RunTool("add " + archive + " " + folder.Join("more"), &errors, nullptr, &folder), 0) << errors;
  ASSERT_EQ(RunTool("delete " + archive + " noextension Data/below.txt", &errors, nullptr, &folder), 0) << errors;
  // A name that isn't in the archive makes delete fail and appears in the message. The list below
  // then shows that the failed call took nothing away.
  EXPECT_EQ(RunTool("delete " + archive + " missing.txt", &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("missing.txt"), std::string::npos);
  std::string output;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &output), 0);
  // Seven names at the start, less noextension and Data\below.txt, plus Data\new.txt, gives six.
  // The replaced one.bin must appear once, not twice.
  EXPECT_EQ(output, "Data\\above.lzm\nData\\Deep\\many.bin\nData\\new.txt\nData\\sector.dat\nempty.txt\none.bin\n");
  // Four backslashes in the source are two in the command line, and the shell turns those into
  // one, so the tool receives Data\new.txt.
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst") + " one.bin Data\\\\new.txt"), 0);
  EXPECT_EQ(Shell("cmp " + folder.Join("more/one.bin") + " " + folder.Join("dst/one.bin")), 0);
  EXPECT_EQ(Shell("cmp " + folder.Join("more/Data/new.txt") + " " + folder.Join("dst/Data/new.txt")), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.Join("out.vda.writeCacheBackup")));
}

TEST(VdaToolArchive, EveryCommandPrintsItsUsageOnHelp) {
  for (const char* command :
       {"create", "add", "delete", "list", "cat", "extract", "verify", "sign", "block", "patch"}) {
    SCOPED_TRACE(command);
    std::string output;
    EXPECT_EQ(RunTool(std::string(command) + " --help", nullptr, &output), 0);
    // The space after the command's name makes the match end at a whole word, so the usage line
    // must name exactly this command.
    EXPECT_NE(output.find(std::string("vdatool ") + command + " "), std::string::npos) << output;
  }
}

// Files of the source folder named like the archive's own special files are refused before anything
// is written (deeper down the names are ordinary); list shows control bytes of names escaped.
TEST(VdaToolArchive, SpecialNamesAreRefusedAndControlBytesEscaped) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  // This file sits in a subfolder, so the create below has to accept it; the loop then tries the
  // same name at the top of a folder.
  WriteFileBytes(folder.Join("src/Data/(listfile)"), Sample(10, 1));
  const std::string archive = folder.Join("out.vda");
  std::string errors, output;
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src"), &errors, nullptr, &folder), 0) << errors;
  // Kept to prove after the loop that the refused add calls left the archive as it was.
  const std::vector<std::uint8_t> good = ReadFileBytes(archive);
  // "(Attributes)" has a capital A on purpose: the refusal must not depend on case.
  for (const char* special : {"(listfile)", "(Attributes)", "(signature)", "(patch_metadata)"}) {
    SCOPED_TRACE(special);
    std::filesystem::create_directories(folder.Join("special"));
    WriteFileBytes(folder.Join("special/") + special, Sample(10, 2));
    EXPECT_EQ(RunTool("create " + folder.Join("x.vda") + " " + folder.Join("special"), &errors, nullptr, &folder), 1);
    EXPECT_NE(errors.find("special files"), std::string::npos) << errors;
    EXPECT_EQ(RunTool("add " + archive + " " + folder.Join("special"), &errors, nullptr, &folder), 1);
    // The name must appear as the file spells it, so for "(Attributes)" a message with the
    // lower-case form would not match.
    EXPECT_NE(errors.find(special), std::string::npos) << errors;
    // The folder is emptied between rounds so that each refusal is caused by the one name being
    // tried.
    std::filesystem::remove_all(folder.Join("special"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder.Join("x.vda")));
  EXPECT_EQ(ReadFileBytes(archive), good);

  const std::string controls = folder.Join("controls.vda");
  {
    // The library is called directly here, which puts the control bytes into names without needing
    // such files on disk.
    HTFILE* unit = nullptr;
    ASSERT_TRUE(TFileCreateDiskFile(controls.c_str(), 0, 0, 0, &unit));
    HTARCHIVE made = nullptr;
    ASSERT_TRUE(TFileCreateArchiveOnIOUnit(*unit, controls.c_str(), 0, 0, &made, nullptr));
    // The unit is closed as soon as the archive stands on it, and the archive goes on working: the
    // files below are written after this. The archive's own close comes at the end and must happen
    // before the tool opens it.
    EXPECT_TRUE(TFileCloseFile(unit));
    // A hex escape takes in every hex digit that follows it. Here an n, a [ and the end of the
    // string stop it; a name going on with a letter from a to f would need the literal split in
    // two.
    for (const char* name : {"bell\x07name", "clear\x1b[2J", "delete\x7f"}) {
      HTFILE* file = nullptr;
      ASSERT_TRUE(TFileCreateFile(made, name, 1, 0, &file));
      ASSERT_TRUE(TFileWriteFile(file, "x", 1));
      EXPECT_TRUE(TFileCloseFile(file));
    }
    ASSERT_TRUE(TFileCloseArchive(made));
  }
  ASSERT_EQ(RunTool("list " + controls, nullptr, &output), 0);
  // Each control byte is shown as \x and two lower-case hex digits, 0x7f included, so the escape
  // sequence in the second name reaches no terminal.
  EXPECT_EQ(output, "bell\\x07name\nclear\\x1b[2J\ndelete\\x7f\n");
}

// The damaged inputs are prepared first, then each command line in the table must fail in the same
// way. The checks after the loop prove that the failures changed no archive and left no output
// behind.
TEST(VdaToolArchive, BadInputFailsCleanly) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const std::string archive = folder.Join("out.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src")), 0);
  const std::vector<std::uint8_t> good = ReadFileBytes(archive);
  WriteFileBytes(folder.Join("garbage.vda"), RandomBytes(5000, 9));
  // Keeps the header and the first part of the data: the first 3000 bytes. The full archive must
  // be longer than that, or the iterator would run past its end.
  WriteFileBytes(folder.Join("truncated.vda"), std::vector<std::uint8_t>(good.begin(), good.begin() + 3000));
  // A whole header over a hash table that does not decode.
  std::vector<std::uint8_t> damagedTables = good;
  // Reads the table's offset from header bytes 16 to 19, lowest byte first: 20 01 00 00 would give
  // 0x120, or 288. The top byte is cast before the shift because as an int a value of 0x80 or more
  // would be shifted into the sign bit.
  const std::uint32_t hashTable = damagedTables[16] | damagedTables[17] << 8 | damagedTables[18] << 16 |
                                  static_cast<std::uint32_t>(damagedTables[19]) << 24;
  // XOR with a non-zero value changes each of the 64 bytes, while the header in front of the table
  // stays intact, so opening gets as far as the table.
  for (std::uint32_t i = 0; i < 64; ++i) damagedTables[hashTable + i] ^= 0x5A;
  const std::string damaged = folder.Join("damaged.vda");
  WriteFileBytes(damaged, damagedTables);
  // An archive whose names would lead out of the extraction folder.
  {
    HTFILE* unit = nullptr;
    const std::string evil = folder.Join("evil.vda");
    ASSERT_TRUE(TFileCreateDiskFile(evil.c_str(), 0, 0, 0, &unit));
    HTARCHIVE made = nullptr;
    ASSERT_TRUE(TFileCreateArchiveOnIOUnit(*unit, evil.c_str(), 0, 0, &made, nullptr));
    EXPECT_TRUE(TFileCloseFile(unit));
    HTFILE* file = nullptr;
    // Two steps up from e/inner, where the table below extracts it, is the test's own folder. An
    // escape would therefore show up as escaped.txt there, still inside the temporary folder.
    ASSERT_TRUE(TFileCreateFile(made, "..\\..\\escaped.txt", 4, 0, &file));
    ASSERT_TRUE(TFileWriteFile(file, "evil", 4));
    EXPECT_TRUE(TFileCloseFile(file));
    ASSERT_TRUE(TFileCloseArchive(made));
  }
  // Add a row for a new kind of bad input. The arguments follow the tool's name in a shell command
  // line, and rows that write use x.vda, d, m, t or e, some of which are looked for after the
  // loop.
  struct Case {
    const char* what;
    std::string arguments;
    const char* reason = nullptr;  // in the message, when given
  } cases[] = {
      {"no arguments", "create"},
      {"unknown option", "create " + folder.Join("x.vda") + " " + folder.Join("src") + " --fast"},
      {"bad version", "create " + folder.Join("x.vda") + " " + folder.Join("src") + " --version 2"},
      {"bad sector size", "create " + folder.Join("x.vda") + " " + folder.Join("src") + " --sector-size 1000"},
      {"bad compression", "create " + folder.Join("x.vda") + " " + folder.Join("src") + " --compress txt=gzip"},
      {"missing folder", "create " + folder.Join("x.vda") + " " + folder.Join("nothing")},
      {"no threads", "create " + folder.Join("x.vda") + " " + folder.Join("src") + " --jobs 0", "--jobs"},
      {"memory limit too small", "extract " + archive + " " + folder.Join("m") + " --memory-limit 4096",
       "--memory-limit"},
      {"memory limit without a value", "add " + archive + " " + folder.Join("src") + " --memory-limit",
       "needs a value"},
      {"missing archive", "list " + folder.Join("nothing.vda")},
      {"not opened as an archive", "list " + folder.Join("garbage.vda")},
      {"truncated archive", "extract " + folder.Join("truncated.vda") + " " + folder.Join("t")},
      {"missing name", "cat " + archive + " nothing.txt"},
      {"adding to garbage", "add " + folder.Join("garbage.vda") + " " + folder.Join("src")},
      {"names leaving the folder", "extract " + folder.Join("evil.vda") + " " + folder.Join("e/inner")},
      {"named file leaving the folder", "extract " + archive + " " + folder.Join("e/inner") + " ../x"},
      {"listing damaged tables", "list " + damaged, "Unable to read archive hash table"},
      {"extracting damaged tables", "extract " + damaged + " " + folder.Join("d"), "Unable to read archive hash table"},
      {"reading damaged tables", "cat " + damaged + " one.bin", "Unable to read archive hash table"},
      {"adding to damaged tables", "add " + damaged + " " + folder.Join("src"), "Unable to read archive hash table"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    std::string errors;
    EXPECT_EQ(RunTool(test.arguments, &errors, nullptr, &folder), 1);
    // rfind with position 0 can match at the very start alone, so this demands that the message
    // begins with the tool's name, with no other output before it.
    EXPECT_EQ(errors.rfind("vdatool: ", 0), 0u) << errors;
    if (test.reason != nullptr) {
      EXPECT_NE(errors.find(test.reason), std::string::npos) << errors;
    }
  }
  // The refused add must leave even an archive it can't read exactly as it found it.
  EXPECT_EQ(ReadFileBytes(damaged), damagedTables);
  // A refused extract must fail before it makes its target folder, both for damaged tables and for
  // a memory limit that is too small.
  EXPECT_FALSE(std::filesystem::exists(folder.Join("d")));
  EXPECT_FALSE(std::filesystem::exists(folder.Join("m")));
  EXPECT_FALSE(std::filesystem::exists(folder.Join("escaped.txt")));
  // Covers the case where just one of the two steps up was followed.
  EXPECT_FALSE(std::filesystem::exists(folder.Join("e/escaped.txt")));
  EXPECT_FALSE(std::filesystem::exists(folder.Join("x.vda")));
  EXPECT_EQ(ReadFileBytes(archive), good);
  // RandomBytes gives the same bytes for the same size and seed, so the expected contents are made
  // again instead of being kept.
  EXPECT_EQ(ReadFileBytes(folder.Join("garbage.vda")), RandomBytes(5000, 9));
}

// A game finds its libraries through soname links: a link to a file of the folder goes in as that file's
// bytes under the link's name, for create and add alike. A link that leads out, dangles, loops or names a
// folder is refused by its name, and nothing is written.
TEST(VdaToolArchive, LinksInsideAreStoredAsTheirFilesAndOthersAreRefusedByName) {
  TemporaryFolder folder;
  namespace fs = std::filesystem;
  const std::vector<std::uint8_t> library = RandomBytes(7000, 31);
  fs::create_directories(folder.Join("game/lib"));
  WriteFileBytes(folder.Join("game/lib/libkeep.so.1.0"), library);
  // A relative target counts from the link's own folder, so the bare file name is right here,
  // while the link one level up has to say lib/.
  fs::create_symlink("libkeep.so.1.0", folder.Join("game/lib/libkeep.so.1"));
  fs::create_symlink("lib/libkeep.so.1", folder.Join("game/libkeep.so"));  // a link to a link
  const std::string archive = folder.Join("game.vda");
  std::string errors, output;
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("game"), &errors, nullptr, &folder), 0) << errors;
  ASSERT_EQ(RunTool("list " + archive, &errors, &output, &folder), 0) << errors;
  for (const char* name : {"lib\\libkeep.so.1.0", "lib\\libkeep.so.1", "libkeep.so"}) {
    EXPECT_NE(output.find(name), std::string::npos) << name << " missing from\n" << output;
  }
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("out"), &errors, nullptr, &folder), 0) << errors;
  for (const char* name : {"out/lib/libkeep.so.1.0", "out/lib/libkeep.so.1", "out/libkeep.so"}) {
    // symlink_status looks at the path itself. ReadFileBytes on the next line would follow a link
    // and see the right bytes, so without this check an extracted link would pass.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder.Join(name)))) << name;
    EXPECT_EQ(ReadFileBytes(folder.Join(name)), library) << name;
  }
  // add takes a folder's links the same way.
  fs::create_directories(folder.Join("add"));
  // The link may be made before its target, since creating a symbolic link doesn't look at what it
  // points to. The target exists by the time add runs.
  fs::create_symlink("inside.bin", folder.Join("add/copy.bin"));
  WriteFileBytes(folder.Join("add/inside.bin"), RandomBytes(100, 4));
  ASSERT_EQ(RunTool("add " + archive + " " + folder.Join("add"), &errors, nullptr, &folder), 0) << errors;
  ASSERT_EQ(RunTool("cat " + archive + " copy.bin", &errors, &output, &folder), 0) << errors;
  EXPECT_EQ(std::vector<std::uint8_t>(output.begin(), output.end()), RandomBytes(100, 4));

  // Taken after the add that succeeded; every refused add below must leave exactly these bytes.
  const std::vector<std::uint8_t> before = ReadFileBytes(archive);
  // In the first row, the path from bad-0/lib goes up twice and reaches a library that does exist,
  // so the refusal is for leading out and not for dangling. In the loop row the link points at
  // itself.
  struct Case {
    const char* what;
    const char* link;    // below the folder "bad"
    const char* target;  // what it points at
    const char* reason;
  } cases[] = {
      {"out of the folder", "lib/outside.so", "../../game/lib/libkeep.so.1.0", "leads out of the folder"},
      {"dangling", "gone.so", "nothing.so.2", "to nothing"},
      {"a loop", "loop.so", "loop.so", "loops"},
      {"a folder", "folder", "sub", "something other than a file"},
  };
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A numbered folder for each case, bad-0 to bad-3, keeps one bad link from being reported in
    // place of another.
    const std::string bad = folder.Join("bad-" + std::to_string(index++));
    fs::create_directories(bad + "/lib");
    fs::create_directories(bad + "/sub");
    // An ordinary file that could be stored, so the refusal is down to the link; its folder also
    // serves as the target of the last case.
    WriteFileBytes(bad + "/sub/file.bin", RandomBytes(10, 1));
    fs::create_symlink(test.target, bad + "/" + test.link);
    for (const std::string& command : {"create " + folder.Join("new.vda") + " " + bad, "add " + archive + " " + bad}) {
      EXPECT_EQ(RunTool(command, &errors, nullptr, &folder), 1) << command;
      // The message must give the path of the link, not that of its target.
      EXPECT_NE(errors.find(bad + "/" + test.link), std::string::npos) << errors;
      EXPECT_NE(errors.find(test.reason), std::string::npos) << errors;
    }
    EXPECT_FALSE(fs::exists(folder.Join("new.vda")));
    EXPECT_EQ(ReadFileBytes(archive), before);
  }
}

// Symbolic links planted at the temporary names create and extract use, all pointing at one file
// outside: no write ever goes through them. With every name taken the command fails; with some taken it
// uses the next free one. Names of 245 to 255 bytes (the longest a name can be) go in and come out.
TEST(VdaToolArchive, PlantedLinksNeverLetAWriteEscape) {
  TemporaryFolder folder;
  const std::string victim = folder.Join("victim");
  WriteFileBytes(victim, std::vector<std::uint8_t>{'v'});
  // Takes the names .vdatool-0 up to .vdatool-(count - 1) in one folder, making the folder if
  // needed. The names must stay in step with those the tool picks, or the links would lie unused
  // and the test would prove nothing.
  auto plant = [&](const std::string& inFolder, int count) {
    std::filesystem::create_directories(inFolder);
    for (int i = 0; i < count; ++i) {
      std::filesystem::create_symlink(victim, inFolder + "/.vdatool-" + std::to_string(i));
    }
  };
  std::filesystem::create_directories(folder.Join("src/sub"));
  // Temporary names have to be short ones of their own: a 255-byte name with anything appended
  // would be too long for the file system. The long names appear both at the top and in a
  // subfolder.
  const std::vector<std::string> names = {"a.txt", "sub/b.txt", std::string(245, 'l'), "sub/" + std::string(255, 'm')};
  for (std::size_t i = 0; i < names.size(); ++i) WriteFileBytes(folder.Join("src/" + names[i]), Sample(5000, i + 7));

  // With 30 names taken beside the archive, create has to move on to a free one and still succeed.
  plant(folder.Join("made"), 30);
  const std::string archive = folder.Join("made/archive.vda");
  std::string errors;
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src"), &errors, nullptr, &folder), 0) << errors;

  // The two rows fix the range of the tool's search: with 40 names taken it still finds a free
  // one, with 100 taken it gives up. Changing the number of tries in the tool may mean changing
  // these counts.
  struct Case {
    const char* what;
    int linksPerFolder;
    int exitCode;
  } cases[] = {{"every temporary name taken", 100, 1}, {"the first names taken", 40, 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string out = folder.Join(std::string("out-") + std::to_string(test.linksPerFolder));
    plant(out, test.linksPerFolder);
    // The subfolder gets its own links because files extracted into sub may take their temporary
    // names there.
    plant(out + "/sub", test.linksPerFolder);
    EXPECT_EQ(RunTool("extract " + archive + " " + out, &errors, nullptr, &folder), test.exitCode) << errors;
    // Where extract is meant to fail there is no full set of files to compare; the victim's bytes
    // are checked further down for both cases.
    if (test.exitCode != 0) continue;
    for (const std::string& name : names) {
      EXPECT_EQ(ReadFileBytes(out + "/" + name), ReadFileBytes(folder.Join("src/" + name))) << name;
    }
  }
  // A link at a final name is not replaced either.
  std::filesystem::create_symlink(victim, folder.Join("out-40/a.txt.link"));
  std::filesystem::remove(folder.Join("out-40/a.txt"));
  std::filesystem::rename(folder.Join("out-40/a.txt.link"), folder.Join("out-40/a.txt"));
  EXPECT_EQ(RunTool("extract " + archive + " " + folder.Join("out-40") + " a.txt", &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("symbolic link"), std::string::npos) << errors;
  // One check covers all that ran before: create, both extracts over planted links and the one
  // with a link at the final name. Any write through a link would have changed this single byte.
  EXPECT_EQ(ReadFileBytes(victim), std::vector<std::uint8_t>{'v'});
  // Nor is a folder that is a link to one outside written through.
  const std::string outside = folder.Join("outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(folder.Join("out-linked"));
  std::filesystem::create_directory_symlink(outside, folder.Join("out-linked/sub"));
  EXPECT_EQ(RunTool("extract " + archive + " " + folder.Join("out-linked"), &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("symbolic link"), std::string::npos) << errors;
  // The archive holds two files below sub, so following the link would leave something here, be it
  // a finished file or a temporary one.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// Two writers at once on one archive, and a reader beside them: a writer waits for the other's lock (or
// gives up saying so), and the reader sees the archive before or after a change, never in between.
// Every round ends with an archive that verifies and holds every file of each writer that succeeded.
TEST(VdaToolArchive, ConcurrentWritersNeverDamageTheArchive) {
  TemporaryFolder folder;
  std::filesystem::create_directories(folder.Join("base"));
  WriteFileBytes(folder.Join("base/base.txt"), Sample(3000, 1));
  const std::string archive = folder.Join("shared.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("base")), 0);
  // Holds the names the archive must contain. It grows by five for each writer that succeeds and
  // is kept sorted from round to round.
  std::vector<std::string> expected = {"base.txt"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> before = expected;
    std::string job;
    for (const char* writer : {"a", "b"}) {
      const std::string source = folder.Join(writer + std::to_string(round));
      std::filesystem::create_directories(source);
      for (int file = 0; file < 5; ++file) {
        // The five sizes run from 2000 to 14000 bytes in steps of 3000. The seed is 100 * round +
        // file, so file 2 of round 3 has 302 and no two files of one writer share a seed.
        WriteFileBytes(source + "/" + writer + std::to_string(round) + "-" + std::to_string(file) + ".bin",
                       Sample(2000 + 3000 * file, static_cast<std::uint32_t>(100 * round + file)));
      }
      // Each writer runs in a background subshell that saves its messages and exit code in files
      // of its own, such as a.err and a.code, since the shell can't return three results at once.
      job += "(" + Tool() + " add " + archive + " " + source + " >/dev/null 2>" + folder.Join(writer) +
             ".err; echo $? >" + folder.Join(writer) + ".code) & ";
    }
    job += "(" + Tool() + " list " + archive + " >" + folder.Join("listed") + " 2>" + folder.Join("list.err") +
           "; echo $? >" + folder.Join("list.code") + ") & wait";
    // wait without arguments returns 0 however the jobs ended, so this proves just that the shell
    // ran them all. Their own results are read from the .code files.
    ASSERT_EQ(Shell(job), 0);
    for (const char* writer : {"a", "b"}) {
      const std::vector<std::uint8_t> code = ReadFileBytes(folder.Join(writer) + ".code");
      const std::vector<std::uint8_t> errors = ReadFileBytes(folder.Join(writer) + ".err");
      const std::string errorText(errors.begin(), errors.end());
      // Losing the wait for the lock is the one accepted failure. Its names are not added to the
      // expected list, so the exact compare below also proves that a writer that gave up left none
      // of its files behind.
      if (std::string(code.begin(), code.end()) != "0\n") {
        EXPECT_NE(errorText.find("archive is being changed by another process"), std::string::npos) << errorText;
        continue;
      }
      for (int file = 0; file < 5; ++file)
        expected.push_back(writer + std::to_string(round) + "-" + std::to_string(file) + ".bin");
    }
    // Both the compare with the listing and std::includes rely on sorted names. Byte order agrees
    // with the tool's order here because these names have no capitals and no folders.
    std::sort(expected.begin(), expected.end());
    std::string errors, output;
    ASSERT_EQ(RunTool("verify " + archive, &errors, nullptr, &folder), 0) << errors;
    ASSERT_EQ(RunTool("list " + archive, &errors, &output, &folder), 0) << errors;
    EXPECT_EQ(Lines(output), expected);
    // The reader saw every name from before the round, and none that the round did not end with.
    const std::vector<std::uint8_t> listed = ReadFileBytes(folder.Join("listed"));
    const std::vector<std::string> seen = Lines(std::string(listed.begin(), listed.end()));
    // The reader gets no such allowance: it must succeed in every round, even while a writer holds
    // the lock.
    EXPECT_EQ(ReadFileBytes(folder.Join("list.code")), std::vector<std::uint8_t>({'0', '\n'}));
    // Writers here add and don't delete, so a correct reading lies between the two lists: before
    // is a subset of seen, and seen is a subset of expected.
    EXPECT_TRUE(std::includes(seen.begin(), seen.end(), before.begin(), before.end()));
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), seen.begin(), seen.end()));
    // EXPECT failures don't stop the test, so this ends it at the first bad round, before later
    // rounds repeat the same fault.
    if (testing::Test::HasFailure()) return;
  }
  // What went in comes out.
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("out")), 0);
  for (const std::string& name : expected) {
    // The part before the dash names the source folder: a12-3.bin came from a12. base.txt has no
    // dash and is the one exception.
    const std::string source = name == "base.txt" ? "base" : name.substr(0, name.find('-'));
    EXPECT_EQ(ReadFileBytes(folder.Join("out/" + name)), ReadFileBytes(folder.Join(source + "/" + name))) << name;
  }
}

// The way the tool added files before its job pools: one after another in name order, each compressed as
// it is written through the store, with the compression its extension asks for.
struct PlainAdd {
  // The value has to match the tool's --attributes option: 5 goes with the default, 1 with crc32
  // and 0 with none, as the table in the test below pairs them.
  std::uint32_t checksumFlags = 5;
  // A type of 0 means stored without compression. The test's table pairs the others with option
  // names: 0x10 with bzip2, 0x12 with lzma, 0x22 with sparse-zlib and 0x08 with pkware.
  std::uint8_t defaultType = 0x02;
  // Extensions are written without the dot and compared with case; the first match wins.
  std::vector<std::pair<std::string, std::uint8_t>> byExtension;

  std::uint8_t TypeFor(const std::string& name) const {
    // Finds whichever comes last, a dot or a backslash. In Data\below.txt it is the dot, giving
    // txt. In lib.v1\readme it is the backslash, so the dot belongs to a folder and the file gets
    // the default type.
    const std::string::size_type dot = name.find_last_of(".\\");
    if (dot == std::string::npos || name[dot] != '.') return defaultType;
    for (const auto& [extension, type] : byExtension) {
      if (name.substr(dot + 1) == extension) return type;
    }
    return defaultType;
  }

  // Returns void because the ASSERT macros leave a function with a plain return. They end this
  // function and not the test that called it, though the failure is still recorded.
  void Add(HTARCHIVE archive, const std::string& folder, std::uint32_t extraFlags) const {
    std::vector<std::pair<std::string, std::string>> files;  // name in the archive, path
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::string name = std::filesystem::relative(entry.path(), folder).generic_string();
      std::replace(name.begin(), name.end(), '/', '\\');
      files.emplace_back(name, entry.path().string());
    }
    // Sorts by bytes, so Data\Deep\many.bin comes before Data\above.lzm, unlike in the tool's
    // listing. This order decides where each file lands in the archive, so the tool must write in
    // the same one for the bytes to match.
    std::sort(files.begin(), files.end());
    ASSERT_TRUE(TFileSetChecksumFlags(archive, checksumFlags));
    for (const auto& [name, path] : files) {
      const std::uint8_t type = TypeFor(name);
      const std::uint8_t list[2] = {type, 0};
      // With type 0 the list of the previous file stays set, which does no harm: the file is then
      // created without the 0x200 flag.
      if (type != 0) {
        ASSERT_TRUE(TFileSetCompressionList(archive, 1, list));
      }
      const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
      HTFILE* file = nullptr;
      ASSERT_TRUE(TFileCreateFile(archive, name.c_str(), bytes.size(), (type != 0 ? 0x200u : 0u) | extraFlags, &file));
      // An empty file gets its entry from the create and close calls alone, with no write.
      if (!bytes.empty()) {
        ASSERT_TRUE(TFileWriteFile(file, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
      }
      ASSERT_TRUE(TFileCloseFile(file));
    }
  }

  void Create(const std::string& path, const std::string& folder, const TFileArchiveCreateParams& params) const {
    HTFILE* unit = nullptr;
    ASSERT_TRUE(TFileCreateDiskFile(path.c_str(), 0, 0, 0, &unit));
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileCreateArchiveOnIOUnit(*unit, path.c_str(), 0, 0, &archive, &params));
    EXPECT_TRUE(TFileCloseFile(unit));
    // A new archive holds none of these names yet, so no replace flag is needed.
    Add(archive, folder, 0);
    ASSERT_TRUE(TFileCloseArchive(archive));
  }
};

// A new archive gets 64 KiB sectors unless --sector-size says otherwise.
const std::uint32_t DefaultSectorSize = 65536;

// Says in the library's terms what a case's options say to the tool: --version 3 with
// --md5-chunk-size 4096 becomes CreateParams(65536, true, 4096).
TFileArchiveCreateParams CreateParams(std::uint32_t sectorSize, bool version3, std::uint32_t md5ChunkSize) {
  TFileArchiveCreateParams params;
  params.sectorSize = sectorSize;
  params.extendedHeader = version3;
  params.md5ChunkSize = md5ChunkSize;
  return params;
}

// Whatever the number of threads and the memory limit, create and add write the bytes that adding the
// files one at a time writes: same entries, same offsets, same stored bytes, same tables.
TEST(VdaToolArchive, PoolsWriteTheArchiveOfAddingFilesOneAtATime) {
  // Options on one side, params and plain on the other, describe the same settings twice. Change
  // them together, or the two archives differ for a reason that has nothing to do with the pools.
  struct Case {
    const char* what;
    const char* options;
    TFileArchiveCreateParams params;
    PlainAdd plain;
  } cases[] = {
      {"defaults", "", CreateParams(DefaultSectorSize, false, 0), {}},
      {"compression by extension, some files stored as they are",
       "--default-compression bzip2 --compress txt=none --compress dat=sparse-zlib --compress lzm=pkware",
       CreateParams(DefaultSectorSize, false, 0),
       {5, 0x10, {{"txt", 0}, {"dat", 0x22}, {"lzm", 0x08}}}},
      {"version 3, MD5 chunks, CRC-32 only",
       "--version 3 --md5-chunk-size 4096 --attributes crc32",
       CreateParams(DefaultSectorSize, true, 4096),
       {1, 0x02, {}}},
      {"512-byte sectors, no checksums",
       "--sector-size 512 --attributes none",
       CreateParams(512, false, 0),
       {0, 0x02, {}}},
      {"64 KiB sectors, lzma",
       "--sector-size 65536 --default-compression lzma",
       CreateParams(65536, false, 0),
       {5, 0x12, {}}},
  };
  // One thread, many threads, a limit of 1 MiB, and both kinds of setting at once. Each of the
  // five cases runs with all four, and each result is compared with the same expected archives.
  const char* const pipelines[] = {"--jobs 1", "--jobs 6", "--memory-limit 1048576", "--jobs 3 --memory-limit 3000000"};
  TemporaryFolder folder;
  MakeTreeWithLargeFiles(folder, "src");
  std::filesystem::create_directories(folder.Join("more/Large"));
  WriteFileBytes(folder.Join("more/Large/mixed.bin"), Sample(400000, 80));  // replaces
  WriteFileBytes(folder.Join("more/one.bin"), Sample(9000, 81));            // replaces
  WriteFileBytes(folder.Join("more/zz.txt"), Sample(5000, 82));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string expected = folder.Join("expected.vda");
    // Clears away the archive of the case before; in the first case there is none, which remove
    // accepts without an error.
    std::filesystem::remove(expected);
    test.plain.Create(expected, folder.Join("src"), test.params);
    // The add works on a copy, so that the result of create alone stays available for every
    // pipeline's first compare.
    const std::string expectedAdded = folder.Join("expected-added.vda");
    std::filesystem::copy_file(expected, expectedAdded, std::filesystem::copy_options::overwrite_existing);
    {
      HTARCHIVE archive = nullptr;
      ASSERT_TRUE(TFileOpenArchive(expectedAdded.c_str(), 0, TFILE_OPEN_WRITABLE | TFILE_OPEN_LOAD_TABLES, &archive));
      // Two of the three names in more are already in the archive, so the replace flag is needed
      // for them; zz.txt is new.
      test.plain.Add(archive, folder.Join("more"), TFILE_CREATE_FILE_REPLACE);
      ASSERT_TRUE(TFileCloseArchive(archive));
    }
    for (const char* pipeline : pipelines) {
      SCOPED_TRACE(pipeline);
      // The name is the same for each pipeline and nothing removes the file, so from the second
      // run on create also has to replace an older, larger archive completely.
      const std::string made = folder.Join("made.vda");
      std::string errors;
      ASSERT_EQ(RunTool("create " + made + " " + folder.Join("src") + " " + test.options + " " + pipeline, &errors,
                        nullptr, &folder),
                0)
          << errors;
      // Has to come before the add, which changes made.vda in place.
      EXPECT_EQ(Shell("cmp " + expected + " " + made), 0);
      // Drops the settings that belong to creating an archive; the library side opens its copy
      // without them too. "--version 3 --md5-chunk-size 4096 --attributes crc32" leaves
      // --attributes crc32, and the spaces left over mean nothing to the shell. Compression and
      // attributes stay, since the added files need them to match PlainAdd.
      const std::string addOptions =
          std::regex_replace(test.options, std::regex("--(version|sector-size|md5-chunk-size) [0-9]+"), "");
      ASSERT_EQ(RunTool("add " + made + " " + folder.Join("more") + " " + addOptions + " " + pipeline, &errors, nullptr,
                        &folder),
                0)
          << errors;
      EXPECT_EQ(Shell("cmp " + expectedAdded + " " + made), 0);
    }
  }
}

}  // namespace
}  // namespace VdaTool::Testing
