// Runs the built vdatool's extract on generated archives: every file comes back at every sector size,
// with the mode bits a program needs, and damage never leaves a file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Tools/vdatool/ArchiveCommandsTestSupport.h"

namespace VdaTool::Testing {
namespace {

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

}  // namespace
}  // namespace VdaTool::Testing
