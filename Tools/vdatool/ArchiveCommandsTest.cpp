// Runs the built vdatool's archive commands on generated folders: what goes in comes out (cmp), the
// "(attributes)" CRC-32 and MD5 match python3's zlib and hashlib, the same input gives the same bytes,
// and bad input of every kind ends with a message and exit code 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Testing::RandomBytes;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

std::string Tool() {
  const char* bin = std::getenv("KESTRUNE_BIN");
  return std::string(bin != nullptr ? bin : KESTRUNE_BINARY_DIR "/bin") + "/vdatool";
}

// Runs vdatool; returns its exit code, standard output in *output and standard error in *errors.
int RunTool(const std::string& arguments, std::string* errors = nullptr, std::string* output = nullptr,
            const TemporaryFolder* folder = nullptr) {
  int exitCode = -1;
  std::string errorFile = folder != nullptr ? folder->Join("stderr") : "/dev/null";
  std::string out = RunCommand(Tool() + " " + arguments + " 2>" + errorFile, &exitCode);
  if (output != nullptr) *output = out;
  if (errors != nullptr && folder != nullptr) {
    std::vector<std::uint8_t> bytes = ReadFileBytes(errorFile);
    errors->assign(bytes.begin(), bytes.end());
  }
  return exitCode;
}

int Shell(const std::string& command) {
  int exitCode = -1;
  RunCommand(command + " >/dev/null 2>&1", &exitCode);
  return exitCode;
}

// Text that compresses with a random stretch that does not.
std::vector<std::uint8_t> Sample(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> data = RandomBytes(size, seed);
  for (std::size_t i = 0; i < size; ++i) {
    if (i < size / 4 || i > size / 2) data[i] = static_cast<std::uint8_t>("tree of files "[(i + seed) % 14]);
  }
  return data;
}

// A tree with files of 0, 1, S - 1, S, S + 1 and many sectors (S = 4096) under sub-folders.
void MakeTree(const TemporaryFolder& folder, const std::string& root) {
  struct File {
    const char* name;
    std::size_t size;
  } files[] = {{"empty.txt", 0},          {"one.bin", 1},           {"Data/below.txt", 4095},
               {"Data/sector.dat", 4096}, {"Data/above.lzm", 4097}, {"Data/Deep/many.bin", 9 * 4096 + 321},
               {"noextension", 20000}};
  std::uint32_t seed = 1;
  for (const File& file : files) {
    std::filesystem::path path = std::filesystem::path(folder.Join(root)) / file.name;
    std::filesystem::create_directories(path.parent_path());
    WriteFileBytes(path.string(), Sample(file.size, seed++));
  }
}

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
    ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " " + test.options, &errors, nullptr, &folder),
              0)
        << errors;
    ASSERT_EQ(RunTool("list " + archive, &errors, &output, &folder), 0) << errors;
    EXPECT_EQ(
        output,
        "Data\\above.lzm\nData\\below.txt\nData\\Deep\\many.bin\nData\\sector.dat\nempty.txt\nnoextension\none.bin\n");
    ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst"), &errors, nullptr, &folder), 0) << errors;
    EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + folder.Join("dst")), 0);
    ASSERT_EQ(RunTool("cat " + archive + " 'Data/Deep/many.bin'", &errors, &output, &folder), 0) << errors;
    std::vector<std::uint8_t> many = ReadFileBytes(folder.Join("src/Data/Deep/many.bin"));
    EXPECT_EQ(output, std::string(many.begin(), many.end()));
    // The same input gives the same archive, byte for byte (unless time stamps are asked for).
    ASSERT_EQ(RunTool("create " + folder.Join("again.vda") + " " + folder.Join("src") + " " + test.options), 0);
    if (std::string(test.options).find("time") == std::string::npos) {
      EXPECT_EQ(Shell("cmp " + archive + " " + folder.Join("again.vda")), 0);
    }
    // Nothing is left beside the archive: no temporary name, no backup.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 3);  // out.vda, again.vda and the captured standard error
  }
}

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
  WriteFileBytes(folder.Join("check.py"), std::vector<std::uint8_t>(script.begin(), script.end()));
  WriteFileBytes(folder.Join("list"), std::vector<std::uint8_t>(output.begin(), output.end()));
  EXPECT_EQ(RunCommand("python3 " + folder.Join("check.py") + " " + folder.Join("src") + " < " + folder.Join("list")),
            "ok\n");
  // A damaged stored byte is caught when the file is read, by its sector checksum or its CRC-32 and MD5.
  std::vector<std::uint8_t> bytes = ReadFileBytes(archive);
  std::vector<std::uint8_t> damaged = bytes;
  damaged[700] ^= 0x10;
  WriteFileBytes(archive, damaged);
  std::string errors;
  EXPECT_EQ(RunTool("extract " + archive + " " + folder.Join("dst"), &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("vdatool: "), std::string::npos);
}

TEST(VdaToolArchive, AddReplaceAndDelete) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const std::string archive = folder.Join("out.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " --version 3"), 0);
  std::filesystem::create_directories(folder.Join("more/Data"));
  WriteFileBytes(folder.Join("more/one.bin"), Sample(7777, 50));  // replaces
  WriteFileBytes(folder.Join("more/Data/new.txt"), Sample(100, 51));
  std::string errors;
  ASSERT_EQ(RunTool("add " + archive + " " + folder.Join("more"), &errors, nullptr, &folder), 0) << errors;
  ASSERT_EQ(RunTool("delete " + archive + " noextension Data/below.txt", &errors, nullptr, &folder), 0) << errors;
  EXPECT_EQ(RunTool("delete " + archive + " missing.txt", &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("missing.txt"), std::string::npos);
  std::string output;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &output), 0);
  EXPECT_EQ(output, "Data\\above.lzm\nData\\Deep\\many.bin\nData\\new.txt\nData\\sector.dat\nempty.txt\none.bin\n");
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst") + " one.bin Data\\\\new.txt"), 0);
  EXPECT_EQ(Shell("cmp " + folder.Join("more/one.bin") + " " + folder.Join("dst/one.bin")), 0);
  EXPECT_EQ(Shell("cmp " + folder.Join("more/Data/new.txt") + " " + folder.Join("dst/Data/new.txt")), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.Join("out.vda.writeCacheBackup")));
}

TEST(VdaToolArchive, SignatureSlotCanBeSigned) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const std::string archive = folder.Join("signed.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " --signature-slot"), 0);
  Kestrune::Vardo::ArchiveSigningOptions signing;
  signing.strongKeyPath = System_Vardo::Testing::GenerateTestKey(folder, "strong", 512).privatePem;
  std::string error;
  ASSERT_TRUE(Kestrune::Vardo::SignArchive(archive, signing, &error)) << error;
  Kestrune::Vardo::ArchiveVerifyOptions verifying;
  verifying.strongKeyPath = signing.strongKeyPath;
  Kestrune::Vardo::ArchiveVerifyResult result;
  ASSERT_TRUE(Kestrune::Vardo::VerifyArchiveSignatures(archive, verifying, &result, &error)) << error;
  EXPECT_TRUE(result.Authentic());
  // The slot is not a listed file, and the archive still extracts whole.
  std::string output;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &output), 0);
  EXPECT_EQ(output.find("(signature)"), std::string::npos);
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst")), 0);
  EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + folder.Join("dst")), 0);
}

// sign adds the "(signature)" an archive made without --signature-slot lacks, then signs into it; an
// archive with MD5 chunks, which cannot carry one, is refused and left as it was.
TEST(VdaToolArchive, SignAddsTheSignatureSlotAnArchiveLacks) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const auto weak = System_Vardo::Testing::GenerateTestKey(folder, "weak", 2048);
  const auto strong = System_Vardo::Testing::GenerateTestKey(folder, "strong", 512);
  const std::string archive = folder.Join("plain.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src")), 0);
  std::string errors, listed, output;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &listed), 0);
  ASSERT_EQ(RunTool("sign " + archive + " --strong " + strong.privatePem + " --weak " + weak.privatePem, &errors,
                    nullptr, &folder),
            0)
      << errors;
  EXPECT_EQ(RunTool("verify " + archive + " --strong-key " + strong.publicPem + " --weak-key " + weak.publicPem,
                    &errors, nullptr, &folder),
            0)
      << errors;
  ASSERT_EQ(RunTool("list " + archive, nullptr, &output), 0);
  EXPECT_EQ(output, listed);
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("dst")), 0);
  EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + folder.Join("dst")), 0);

  const std::string chunked = folder.Join("chunked.vda");
  ASSERT_EQ(RunTool("create " + chunked + " " + folder.Join("src") + " --md5-chunk-size 4096"), 0);
  const std::vector<std::uint8_t> before = ReadFileBytes(chunked);
  EXPECT_EQ(RunTool("sign " + chunked + " --strong " + strong.privatePem, &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("MD5 chunks"), std::string::npos) << errors;
  EXPECT_EQ(ReadFileBytes(chunked), before);
}

TEST(VdaToolArchive, EveryCommandPrintsItsUsageOnHelp) {
  for (const char* command :
       {"create", "add", "delete", "list", "cat", "extract", "verify", "sign", "block", "patch"}) {
    SCOPED_TRACE(command);
    std::string output;
    EXPECT_EQ(RunTool(std::string(command) + " --help", nullptr, &output), 0);
    EXPECT_NE(output.find(std::string("vdatool ") + command + " "), std::string::npos) << output;
  }
}

// Files of the source folder named like the archive's own special files are refused before anything
// is written (deeper down the names are ordinary); list shows control bytes of names escaped.
TEST(VdaToolArchive, SpecialNamesAreRefusedAndControlBytesEscaped) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  WriteFileBytes(folder.Join("src/Data/(listfile)"), Sample(10, 1));
  const std::string archive = folder.Join("out.vda");
  std::string errors, output;
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src"), &errors, nullptr, &folder), 0) << errors;
  const std::vector<std::uint8_t> good = ReadFileBytes(archive);
  for (const char* special : {"(listfile)", "(Attributes)", "(signature)", "(patch_metadata)"}) {
    SCOPED_TRACE(special);
    std::filesystem::create_directories(folder.Join("special"));
    WriteFileBytes(folder.Join("special/") + special, Sample(10, 2));
    EXPECT_EQ(RunTool("create " + folder.Join("x.vda") + " " + folder.Join("special"), &errors, nullptr, &folder), 1);
    EXPECT_NE(errors.find("special files"), std::string::npos) << errors;
    EXPECT_EQ(RunTool("add " + archive + " " + folder.Join("special"), &errors, nullptr, &folder), 1);
    EXPECT_NE(errors.find(special), std::string::npos) << errors;
    std::filesystem::remove_all(folder.Join("special"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder.Join("x.vda")));
  EXPECT_EQ(ReadFileBytes(archive), good);

  const std::string controls = folder.Join("controls.vda");
  {
    HTFILE* unit = nullptr;
    ASSERT_TRUE(TFileCreateDiskFile(controls.c_str(), 0, 0, 0, &unit));
    HTARCHIVE made = nullptr;
    ASSERT_TRUE(TFileCreateArchiveOnIOUnit(*unit, controls.c_str(), 0, 0, &made, nullptr));
    EXPECT_TRUE(TFileCloseFile(unit));
    for (const char* name : {"bell\x07name", "clear\x1b[2J", "delete\x7f"}) {
      HTFILE* file = nullptr;
      ASSERT_TRUE(TFileCreateFile(made, name, 1, 0, &file));
      ASSERT_TRUE(TFileWriteFile(file, "x", 1));
      EXPECT_TRUE(TFileCloseFile(file));
    }
    ASSERT_TRUE(TFileCloseArchive(made));
  }
  ASSERT_EQ(RunTool("list " + controls, nullptr, &output), 0);
  EXPECT_EQ(output, "bell\\x07name\nclear\\x1b[2J\ndelete\\x7f\n");
}

TEST(VdaToolArchive, BadInputFailsCleanly) {
  TemporaryFolder folder;
  MakeTree(folder, "src");
  const std::string archive = folder.Join("out.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src")), 0);
  const std::vector<std::uint8_t> good = ReadFileBytes(archive);
  WriteFileBytes(folder.Join("garbage.vda"), RandomBytes(5000, 9));
  WriteFileBytes(folder.Join("truncated.vda"), std::vector<std::uint8_t>(good.begin(), good.begin() + 3000));
  // A whole header over a hash table that does not decode.
  std::vector<std::uint8_t> damagedTables = good;
  const std::uint32_t hashTable = damagedTables[16] | damagedTables[17] << 8 | damagedTables[18] << 16 |
                                  static_cast<std::uint32_t>(damagedTables[19]) << 24;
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
    ASSERT_TRUE(TFileCreateFile(made, "..\\..\\escaped.txt", 4, 0, &file));
    ASSERT_TRUE(TFileWriteFile(file, "evil", 4));
    EXPECT_TRUE(TFileCloseFile(file));
    ASSERT_TRUE(TFileCloseArchive(made));
  }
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
    EXPECT_EQ(errors.rfind("vdatool: ", 0), 0u) << errors;
    if (test.reason != nullptr) {
      EXPECT_NE(errors.find(test.reason), std::string::npos) << errors;
    }
  }
  EXPECT_EQ(ReadFileBytes(damaged), damagedTables);
  EXPECT_FALSE(std::filesystem::exists(folder.Join("d")));
  EXPECT_FALSE(std::filesystem::exists(folder.Join("m")));
  EXPECT_FALSE(std::filesystem::exists(folder.Join("escaped.txt")));
  EXPECT_FALSE(std::filesystem::exists(folder.Join("e/escaped.txt")));
  EXPECT_FALSE(std::filesystem::exists(folder.Join("x.vda")));
  EXPECT_EQ(ReadFileBytes(archive), good);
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
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder.Join(name)))) << name;
    EXPECT_EQ(ReadFileBytes(folder.Join(name)), library) << name;
  }
  // add takes a folder's links the same way.
  fs::create_directories(folder.Join("add"));
  fs::create_symlink("inside.bin", folder.Join("add/copy.bin"));
  WriteFileBytes(folder.Join("add/inside.bin"), RandomBytes(100, 4));
  ASSERT_EQ(RunTool("add " + archive + " " + folder.Join("add"), &errors, nullptr, &folder), 0) << errors;
  ASSERT_EQ(RunTool("cat " + archive + " copy.bin", &errors, &output, &folder), 0) << errors;
  EXPECT_EQ(std::vector<std::uint8_t>(output.begin(), output.end()), RandomBytes(100, 4));

  const std::vector<std::uint8_t> before = ReadFileBytes(archive);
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
    const std::string bad = folder.Join("bad-" + std::to_string(index++));
    fs::create_directories(bad + "/lib");
    fs::create_directories(bad + "/sub");
    WriteFileBytes(bad + "/sub/file.bin", RandomBytes(10, 1));
    fs::create_symlink(test.target, bad + "/" + test.link);
    for (const std::string& command : {"create " + folder.Join("new.vda") + " " + bad, "add " + archive + " " + bad}) {
      EXPECT_EQ(RunTool(command, &errors, nullptr, &folder), 1) << command;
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
  auto plant = [&](const std::string& inFolder, int count) {
    std::filesystem::create_directories(inFolder);
    for (int i = 0; i < count; ++i) {
      std::filesystem::create_symlink(victim, inFolder + "/.vdatool-" + std::to_string(i));
    }
  };
  std::filesystem::create_directories(folder.Join("src/sub"));
  const std::vector<std::string> names = {"a.txt", "sub/b.txt", std::string(245, 'l'), "sub/" + std::string(255, 'm')};
  for (std::size_t i = 0; i < names.size(); ++i) WriteFileBytes(folder.Join("src/" + names[i]), Sample(5000, i + 7));

  plant(folder.Join("made"), 30);
  const std::string archive = folder.Join("made/archive.vda");
  std::string errors;
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src"), &errors, nullptr, &folder), 0) << errors;

  struct Case {
    const char* what;
    int linksPerFolder;
    int exitCode;
  } cases[] = {{"every temporary name taken", 100, 1}, {"the first names taken", 40, 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string out = folder.Join(std::string("out-") + std::to_string(test.linksPerFolder));
    plant(out, test.linksPerFolder);
    plant(out + "/sub", test.linksPerFolder);
    EXPECT_EQ(RunTool("extract " + archive + " " + out, &errors, nullptr, &folder), test.exitCode) << errors;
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
  EXPECT_EQ(ReadFileBytes(victim), std::vector<std::uint8_t>{'v'});
  // Nor is a folder that is a link to one outside written through.
  const std::string outside = folder.Join("outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(folder.Join("out-linked"));
  std::filesystem::create_directory_symlink(outside, folder.Join("out-linked/sub"));
  EXPECT_EQ(RunTool("extract " + archive + " " + folder.Join("out-linked"), &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("symbolic link"), std::string::npos) << errors;
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// The names `list` prints, one per line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string::size_type start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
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
  std::vector<std::string> expected = {"base.txt"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> before = expected;
    std::string job;
    for (const char* writer : {"a", "b"}) {
      const std::string source = folder.Join(writer + std::to_string(round));
      std::filesystem::create_directories(source);
      for (int file = 0; file < 5; ++file) {
        WriteFileBytes(source + "/" + writer + std::to_string(round) + "-" + std::to_string(file) + ".bin",
                       Sample(2000 + 3000 * file, static_cast<std::uint32_t>(100 * round + file)));
      }
      job += "(" + Tool() + " add " + archive + " " + source + " >/dev/null 2>" + folder.Join(writer) +
             ".err; echo $? >" + folder.Join(writer) + ".code) & ";
    }
    job += "(" + Tool() + " list " + archive + " >" + folder.Join("listed") + " 2>" + folder.Join("list.err") +
           "; echo $? >" + folder.Join("list.code") + ") & wait";
    ASSERT_EQ(Shell(job), 0);
    for (const char* writer : {"a", "b"}) {
      const std::vector<std::uint8_t> code = ReadFileBytes(folder.Join(writer) + ".code");
      const std::vector<std::uint8_t> errors = ReadFileBytes(folder.Join(writer) + ".err");
      const std::string errorText(errors.begin(), errors.end());
      if (std::string(code.begin(), code.end()) != "0\n") {
        EXPECT_NE(errorText.find("archive is being changed by another process"), std::string::npos) << errorText;
        continue;
      }
      for (int file = 0; file < 5; ++file)
        expected.push_back(writer + std::to_string(round) + "-" + std::to_string(file) + ".bin");
    }
    std::sort(expected.begin(), expected.end());
    std::string errors, output;
    ASSERT_EQ(RunTool("verify " + archive, &errors, nullptr, &folder), 0) << errors;
    ASSERT_EQ(RunTool("list " + archive, &errors, &output, &folder), 0) << errors;
    EXPECT_EQ(Lines(output), expected);
    // The reader saw every name from before the round, and none that the round did not end with.
    const std::vector<std::uint8_t> listed = ReadFileBytes(folder.Join("listed"));
    const std::vector<std::string> seen = Lines(std::string(listed.begin(), listed.end()));
    EXPECT_EQ(ReadFileBytes(folder.Join("list.code")), std::vector<std::uint8_t>({'0', '\n'}));
    EXPECT_TRUE(std::includes(seen.begin(), seen.end(), before.begin(), before.end()));
    EXPECT_TRUE(std::includes(expected.begin(), expected.end(), seen.begin(), seen.end()));
    if (testing::Test::HasFailure()) return;
  }
  // What went in comes out.
  ASSERT_EQ(RunTool("extract " + archive + " " + folder.Join("out")), 0);
  for (const std::string& name : expected) {
    const std::string source = name == "base.txt" ? "base" : name.substr(0, name.find('-'));
    EXPECT_EQ(ReadFileBytes(folder.Join("out/" + name)), ReadFileBytes(folder.Join(source + "/" + name))) << name;
  }
}

// A base archive holding "Data\\f.bin" and a top archive holding only a delta entry of it: a bsdiff
// patch (wrapped by vdatool patch wrap) that turns the base's file into `target`. The base stores its
// file as it is, so tests can damage it.
struct DeltaArchives {
  TemporaryFolder folder;
  const std::string base = folder.Join("base.vda"), top = folder.Join("top.vda");
  std::vector<std::uint8_t> source = Sample(30000, 4);
  std::vector<std::uint8_t> target;

  DeltaArchives() {
    std::filesystem::create_directories(folder.Join("base/Data"));
    std::filesystem::create_directories(folder.Join("empty"));
    target = source;
    for (std::size_t i = 1000; i < 1200; ++i) target[i] = static_cast<std::uint8_t>(i * 7);
    target.insert(target.end(), source.begin(), source.begin() + 5000);
    WriteFileBytes(folder.Join("base/Data/f.bin"), source);
    WriteFileBytes(folder.Join("target.bin"), target);
    EXPECT_EQ(Shell("bsdiff " + folder.Join("base/Data/f.bin") + " " + folder.Join("target.bin") + " " +
                    folder.Join("f.bsdiff")),
              0);
    std::string errors;
    EXPECT_EQ(RunTool("patch wrap --bsdiff " + folder.Join("f.bsdiff") + " " + folder.Join("base/Data/f.bin") + " " +
                          folder.Join("target.bin") + " " + folder.Join("f.patch"),
                      &errors, nullptr, &folder),
              0)
        << errors;
    EXPECT_EQ(RunTool("create " + base + " " + folder.Join("base") + " --default-compression none"), 0);
    EXPECT_EQ(RunTool("create " + top + " " + folder.Join("empty")), 0);
    EXPECT_EQ(RunTool("add " + top + " --delta 'Data\\f.bin' " + folder.Join("f.patch"), &errors, nullptr, &folder), 0)
        << errors;
  }
};

// A delta entry reads as the patched file once the archive with its source is below it.
TEST(VdaToolArchive, DeltaEntryReadsAsThePatchedFile) {
  DeltaArchives archives;
  ASSERT_FALSE(testing::Test::HasFailure());
  const TemporaryFolder& folder = archives.folder;
  const std::string& top = archives.top;
  std::string errors, output;
  ASSERT_EQ(RunTool("cat " + top + " 'Data\\f.bin' --below " + archives.base, &errors, &output, &folder), 0) << errors;
  EXPECT_EQ(output, std::string(archives.target.begin(), archives.target.end()));
  // Without its source the delta cannot be read.
  EXPECT_EQ(RunTool("cat " + top + " 'Data\\f.bin'"), 1);

  // What is not a patch is refused before anything is written.
  const std::vector<std::uint8_t> stored = ReadFileBytes(top);
  EXPECT_EQ(RunTool("add " + top + " --delta other.bin " + folder.Join("f.bsdiff"), &errors, nullptr, &folder), 1);
  EXPECT_EQ(errors.rfind("vdatool: ", 0), 0u) << errors;
  EXPECT_EQ(RunTool("add " + top + " --delta other.bin"), 1);
  EXPECT_EQ(ReadFileBytes(top), stored);
}

// verify reads a delta entry through the archives given with --below, as cat does: alone the delta
// cannot be checked, over its base it passes, and over a damaged base it fails naming the entry.
TEST(VdaToolArchive, VerifyChecksDeltasThroughTheArchivesBelow) {
  DeltaArchives archives;
  ASSERT_FALSE(testing::Test::HasFailure());
  const TemporaryFolder& folder = archives.folder;
  const std::string verifyTop = "verify " + archives.top;
  std::string errors;
  EXPECT_EQ(RunTool(verifyTop, &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("Data\\f.bin"), std::string::npos) << errors;
  EXPECT_EQ(RunTool(verifyTop + " --below " + archives.base, &errors, nullptr, &folder), 0) << errors;
  // Archives below are searched in the order given: the base still answers after an empty archive.
  ASSERT_EQ(RunTool("create " + folder.Join("empty.vda") + " " + folder.Join("empty")), 0);
  EXPECT_EQ(RunTool(verifyTop + " --below " + folder.Join("empty.vda") + " --below " + archives.base, &errors, nullptr,
                    &folder),
            0)
      << errors;
  EXPECT_EQ(RunTool(verifyTop + " --below " + archives.base + " --below", &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("--below needs a value"), std::string::npos) << errors;

  // One flipped byte of the base's stored source.
  std::vector<std::uint8_t> bytes = ReadFileBytes(archives.base);
  auto at = std::search(bytes.begin(), bytes.end(), archives.source.begin() + 2000, archives.source.begin() + 2032);
  ASSERT_NE(at, bytes.end());
  *at ^= 1;
  WriteFileBytes(archives.base, bytes);
  EXPECT_EQ(RunTool(verifyTop + " --below " + archives.base, &errors, nullptr, &folder), 1);
  EXPECT_NE(errors.find("Data\\f.bin"), std::string::npos) << errors;
}

// With MD5 chunks verify notices one flipped stored byte even where no whole-file checksum is kept;
// without them (and without whole-file checksums) nothing can.
TEST(VdaToolArchive, VerifyChecksMD5Chunks) {
  struct Case {
    const char* options;
    int verifyAfterFlip;
  } cases[] = {{"--md5-chunk-size 4096", 1}, {"--md5-chunk-size 512", 1}, {"", 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.options);
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.Join("src"));
    const std::vector<std::uint8_t> data = RandomBytes(20000, 5);
    WriteFileBytes(folder.Join("src/a.bin"), data);
    const std::string archive = folder.Join("a.vda");
    std::string errors;
    ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") +
                          " --attributes none --default-compression none " + test.options,
                      &errors, nullptr, &folder),
              0)
        << errors;
    ASSERT_EQ(RunTool("verify " + archive, &errors, nullptr, &folder), 0) << errors;
    // The file is stored as it is: flip the byte found where data[5000] went.
    std::vector<std::uint8_t> bytes = ReadFileBytes(archive);
    auto at = std::search(bytes.begin(), bytes.end(), data.begin() + 5000, data.begin() + 5032);
    ASSERT_NE(at, bytes.end());
    *at ^= 1;
    WriteFileBytes(archive, bytes);
    EXPECT_EQ(RunTool("verify " + archive, &errors, nullptr, &folder), test.verifyAfterFlip) << errors;
  }
}

}  // namespace

// --- create, add and extract on the job pools -------------------------------------------------------------

// MakeTree and, beside it, files larger than a quarter of a 1 MiB memory limit (so that they are added and
// extracted piece by piece under --memory-limit 1048576): text, noise and a mix.
void MakeTreeWithLargeFiles(const TemporaryFolder& folder, const std::string& root) {
  MakeTree(folder, root);
  const std::filesystem::path base = folder.Join(root);
  std::filesystem::create_directories(base / "Large");
  WriteFileBytes((base / "Large/mixed.bin").string(), Sample(400000, 70));
  WriteFileBytes((base / "Large/noise.dat").string(), RandomBytes(300000, 71));
  std::vector<std::uint8_t> text;
  while (text.size() < 600000) {
    const std::string line = "line " + std::to_string(text.size()) + " of a long text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  WriteFileBytes((base / "Large/long.txt").string(), text);
  // Last in name order: an empty file, added without a compressor, then a small one. The tables follow the
  // compression of the last file that sets one, however the threads ran.
  WriteFileBytes((base / "zempty.lzm").string(), {});
  WriteFileBytes((base / "zzlast.bin").string(), Sample(5000, 72));
}

// Every sector size from the smallest to 1 MiB, the default among them, round-trips through create,
// verify and extract on one job and on many: the large files span many sectors, the others end below, on
// and above one, and the header keeps the size asked for. A flipped byte in a stored sector and an archive
// cut in half fail both verify and extract.
TEST(VdaToolArchive, EverySectorSizeRoundTripsAndCatchesDamage) {
  struct Case {
    const char* what;
    const char* options;
    std::uint32_t sectorSize;
  } cases[] = {
      {"512 bytes", "--sector-size 512", 512},
      {"4 KiB", "--sector-size 4096", 4096},
      {"16 KiB, the default of archives made before", "--sector-size 16384", 16384},
      {"the default, 64 KiB", "", 65536},
      {"128 KiB", "--sector-size 131072", 131072},
      {"1 MiB, version 3 with MD5 chunks", "--sector-size 1048576 --version 3 --md5-chunk-size 65536", 1u << 20},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TemporaryFolder folder;
    MakeTreeWithLargeFiles(folder, "src");
    std::filesystem::create_directories(folder.Join("src/Edges"));
    for (std::uint32_t size : {test.sectorSize - 1, test.sectorSize, test.sectorSize + 1, 2 * test.sectorSize + 3}) {
      WriteFileBytes(folder.Join("src/Edges/" + std::to_string(size) + ".bin"), Sample(size, size));
    }
    const std::string archive = folder.Join("out.vda");
    std::string errors;
    ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " " + test.options, &errors, nullptr, &folder),
              0)
        << errors;
    std::vector<std::uint8_t> bytes = ReadFileBytes(archive);
    ASSERT_GT(bytes.size(), 16u);
    EXPECT_EQ(512u << ((bytes[14] | bytes[15] << 8) & 31), test.sectorSize) << "the header's sector size";
    ASSERT_EQ(RunTool("verify " + archive, &errors, nullptr, &folder), 0) << errors;
    for (const char* jobs : {"--jobs 1", ""}) {
      SCOPED_TRACE(jobs);
      const std::string target = folder.Join("dst");
      std::filesystem::remove_all(target);
      ASSERT_EQ(RunTool("extract " + archive + " " + target + " " + jobs, &errors, nullptr, &folder), 0) << errors;
      EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + target), 0);
    }

    // Noise is stored as it is: a piece of it found in the archive is a stored sector's bytes.
    const std::vector<std::uint8_t> noise = RandomBytes(300000, 71);
    const auto piece = std::search(bytes.begin(), bytes.end(), noise.begin() + 150000, noise.begin() + 150064);
    ASSERT_NE(piece, bytes.end());
    piece[32] ^= 0x01;
    WriteFileBytes(folder.Join("flipped.vda"), bytes);
    piece[32] ^= 0x01;
    WriteFileBytes(folder.Join("cut.vda"), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    for (const char* damaged : {"flipped.vda", "cut.vda"}) {
      SCOPED_TRACE(damaged);
      EXPECT_EQ(RunTool("verify " + folder.Join(damaged), &errors, nullptr, &folder), 1);
      for (const char* jobs : {"--jobs 1", ""}) {
        EXPECT_EQ(RunTool("extract " + folder.Join(damaged) + " " + folder.Join("bad") + " " + jobs, &errors, nullptr,
                          &folder),
                  1);
      }
    }
  }
}

// The way the tool added files before its job pools: one after another in name order, each compressed as
// it is written through the store, with the compression its extension asks for.
struct PlainAdd {
  std::uint32_t checksumFlags = 5;
  std::uint8_t defaultType = 0x02;
  std::vector<std::pair<std::string, std::uint8_t>> byExtension;

  std::uint8_t TypeFor(const std::string& name) const {
    const std::string::size_type dot = name.find_last_of(".\\");
    if (dot == std::string::npos || name[dot] != '.') return defaultType;
    for (const auto& [extension, type] : byExtension) {
      if (name.substr(dot + 1) == extension) return type;
    }
    return defaultType;
  }

  void Add(HTARCHIVE archive, const std::string& folder, std::uint32_t extraFlags) const {
    std::vector<std::pair<std::string, std::string>> files;  // name in the archive, path
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::string name = std::filesystem::relative(entry.path(), folder).generic_string();
      std::replace(name.begin(), name.end(), '/', '\\');
      files.emplace_back(name, entry.path().string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_TRUE(TFileSetChecksumFlags(archive, checksumFlags));
    for (const auto& [name, path] : files) {
      const std::uint8_t type = TypeFor(name);
      const std::uint8_t list[2] = {type, 0};
      if (type != 0) {
        ASSERT_TRUE(TFileSetCompressionList(archive, 1, list));
      }
      const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
      HTFILE* file = nullptr;
      ASSERT_TRUE(TFileCreateFile(archive, name.c_str(), bytes.size(), (type != 0 ? 0x200u : 0u) | extraFlags, &file));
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
    Add(archive, folder, 0);
    ASSERT_TRUE(TFileCloseArchive(archive));
  }
};

// A new archive gets 64 KiB sectors unless --sector-size says otherwise.
const std::uint32_t DefaultSectorSize = 65536;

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
    std::filesystem::remove(expected);
    test.plain.Create(expected, folder.Join("src"), test.params);
    const std::string expectedAdded = folder.Join("expected-added.vda");
    std::filesystem::copy_file(expected, expectedAdded, std::filesystem::copy_options::overwrite_existing);
    {
      HTARCHIVE archive = nullptr;
      ASSERT_TRUE(TFileOpenArchive(expectedAdded.c_str(), 0, TFILE_OPEN_WRITABLE | TFILE_OPEN_LOAD_TABLES, &archive));
      test.plain.Add(archive, folder.Join("more"), TFILE_CREATE_FILE_REPLACE);
      ASSERT_TRUE(TFileCloseArchive(archive));
    }
    for (const char* pipeline : pipelines) {
      SCOPED_TRACE(pipeline);
      const std::string made = folder.Join("made.vda");
      std::string errors;
      ASSERT_EQ(RunTool("create " + made + " " + folder.Join("src") + " " + test.options + " " + pipeline, &errors,
                        nullptr, &folder),
                0)
          << errors;
      EXPECT_EQ(Shell("cmp " + expected + " " + made), 0);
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

// Extracting through the pools, whole or piece by piece, gives back every file (diff against the
// sources) and leaves no temporary file.
TEST(VdaToolArchive, PoolsExtractEveryFile) {
  TemporaryFolder folder;
  MakeTreeWithLargeFiles(folder, "src");
  for (const char* options : {"", "--version 3 --md5-chunk-size 4096", "--default-compression sparse-bzip2"}) {
    SCOPED_TRACE(options);
    const std::string archive = folder.Join("out.vda");
    std::filesystem::remove(archive);
    ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " " + options), 0);
    for (const char* pipeline : {"--jobs 1", "", "--memory-limit 1048576", "--jobs 2 --memory-limit 2000000"}) {
      SCOPED_TRACE(pipeline);
      const std::string target = folder.Join("dst");
      std::filesystem::remove_all(target);
      std::string errors;
      ASSERT_EQ(RunTool("extract " + archive + " " + target + " " + pipeline, &errors, nullptr, &folder), 0) << errors;
      EXPECT_EQ(Shell("diff -r " + folder.Join("src") + " " + target), 0);
    }
  }
  // Named files only, large and small.
  std::filesystem::remove_all(folder.Join("some"));
  ASSERT_EQ(RunTool("extract " + folder.Join("out.vda") + " " + folder.Join("some") +
                    " --memory-limit 1048576 Large\\\\long.txt one.bin"),
            0);
  EXPECT_EQ(Shell("cmp " + folder.Join("src/Large/long.txt") + " " + folder.Join("some/Large/long.txt")), 0);
  EXPECT_EQ(Shell("cmp " + folder.Join("src/one.bin") + " " + folder.Join("some/one.bin")), 0);
  EXPECT_EQ(Shell("find " + folder.Join("some") + " -type f | wc -l | grep -qx 2"), 0);
}

// The archive keeps no mode bits: extract gives a file whose first bytes are an ELF header or "#!" the
// execute bits (0755 less the umask) and every other file 0644 less the umask, whatever mode its source
// had, for files decoded whole and those written piece by piece (a large program under a small memory
// limit).
TEST(VdaToolArchive, ExtractGivesProgramsAndOnlyProgramsTheExecuteBits) {
  TemporaryFolder folder;
  struct File {
    const char* name;
    std::string head;
    std::size_t size;
    bool program;
  };
  const std::vector<File> files = {
      {"Game.bin",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       30000, true},
      {"Large Game.bin",
       std::string("\x7f"
                   "ELF\x02\x01\x01",
                   7),
       3 * 1024 * 1024, true},
      {"start.sh", "#!/bin/sh\necho started\n", 0, true},
      {"Data/notes.txt", "notes, executable in the source\n", 0, false},
      {"Data/shebang later.txt", "not at the start: #!/bin/sh\n", 0, false},
      {"Data/almost.bin",
       std::string("\x7f"
                   "EL",
                   3),
       0, false},
      {"empty.txt", "", 0, false},
  };
  std::uint32_t seed = 40;
  for (const File& file : files) {
    const std::filesystem::path path = std::filesystem::path(folder.Join("src")) / file.name;
    std::filesystem::create_directories(path.parent_path());
    std::vector<std::uint8_t> bytes(file.head.begin(), file.head.end());
    const std::vector<std::uint8_t> rest = RandomBytes(file.size, seed++);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    WriteFileBytes(path.string(), bytes);
    std::filesystem::permissions(path, file.program ? std::filesystem::perms::owner_read : std::filesystem::perms::all);
  }
  const std::string archive = folder.Join("game.vda");
  ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src")), 0);
  for (const char* mask : {"022", "077", "002"}) {
    for (const char* pipeline : {"", "--memory-limit 1048576"}) {
      const std::string target = folder.Join(std::string("dst-") + mask + (pipeline[0] != '\0' ? "-pieces" : ""));
      ASSERT_EQ(Shell("umask " + std::string(mask) + " && " + Tool() + " extract " + archive + " '" + target + "' " +
                      pipeline),
                0);
      const unsigned umaskBits = static_cast<unsigned>(std::stoul(mask, nullptr, 8));
      for (const File& file : files) {
        const auto mode = static_cast<unsigned>(std::filesystem::status(target + "/" + file.name).permissions());
        EXPECT_EQ(mode, (file.program ? 0755u : 0644u) & ~umaskBits)
            << file.name << ", umask " << mask << " " << pipeline;
      }
    }
  }
}

// A file whose stored bytes are damaged fails the extract with one message and never appears at its
// final name, whole or piece by piece; no temporary name is left anywhere. The damage is found by the
// CRC-32, and by the MD5 where that is the only digest recorded.
TEST(VdaToolArchive, PoolsNeverLeaveADamagedOrPartialFile) {
  TemporaryFolder folder;
  MakeTreeWithLargeFiles(folder, "src");
  const std::string archive = folder.Join("out.vda");
  for (const char* attributes : {"crc32,md5", "md5"}) {
    SCOPED_TRACE(attributes);
    std::filesystem::remove(archive);
    ASSERT_EQ(RunTool("create " + archive + " " + folder.Join("src") + " --default-compression none --attributes " +
                      attributes),
              0);
    std::string listing;
    ASSERT_EQ(RunTool("list --long " + archive, nullptr, &listing), 0);
    const std::vector<std::uint8_t> good = ReadFileBytes(archive);
    // Uncompressed, so the file's bytes are found in the archive as they are.
    for (const char* name : {"Large/long.txt", "Data/Deep/many.bin"}) {
      SCOPED_TRACE(name);
      const std::vector<std::uint8_t> source = ReadFileBytes(folder.Join("src/") + name);
      auto at = std::search(good.begin(), good.end(), source.begin(), source.end());
      ASSERT_NE(at, good.end());
      std::vector<std::uint8_t> damaged = good;
      damaged[(at - good.begin()) + source.size() / 2] ^= 0x01;
      WriteFileBytes(folder.Join("damaged.vda"), damaged);
      for (const char* pipeline : {"", "--memory-limit 1048576", "--jobs 1"}) {
        SCOPED_TRACE(pipeline);
        const std::string target = folder.Join("dst");
        std::filesystem::remove_all(target);
        std::string errors;
        EXPECT_EQ(
            RunTool("extract " + folder.Join("damaged.vda") + " " + target + " " + pipeline, &errors, nullptr, &folder),
            1);
        EXPECT_NE(errors.find("does not match"), std::string::npos) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_FALSE(std::filesystem::exists(target + "/" + name));
        EXPECT_EQ(Shell("find " + target + " -name '.vdatool-*' | grep -q ."), 1);
      }
    }
  }
}
