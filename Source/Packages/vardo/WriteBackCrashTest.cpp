// Crash safety of the archive writer: each change (adding, deleting, replacing the last file, deleting
// the last file and adding a larger one) runs again and again with one file-system call failing, or
// with the power cut after it, at every call of the change. Whatever happened, every way of opening the
// archive afterwards must show exactly the old or the new archive, names and bytes, and leave no
// write-cache backup behind.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "Source/Packages/vardo/ArchiveContents.h"
#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/Packages/vardo/internal/WriteCacheBackup.h"
#include "Source/System/File/File.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace System_Vardo {
namespace {

using namespace Kestrune::Testing;
using Testing::ArchiveContents;
using Testing::LoadArchiveFile;
using Testing::WriteArchiveFile;

constexpr std::int32_t DiskFull = 112;

std::vector<std::uint8_t> Data(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> data = RandomBytes(size, seed);
  for (std::size_t i = 0; i < size; i += 3) data[i] = 'a' + static_cast<std::uint8_t>(i % 7);  // compressible
  return data;
}

// The files of `names` the archive holds, read by name (an archive without "(listfile)" cannot be
// enumerated).
ArchiveContents ReadByNames(HTARCHIVE archive, const std::vector<std::string>& names) {
  ArchiveContents contents;
  for (const std::string& name : names) {
    std::vector<std::uint8_t> data;
    if (LoadArchiveFile(archive, name, &data)) contents[name] = std::move(data);
  }
  return contents;
}

struct Change {
  const char* what;
  std::function<bool(HTARCHIVE)> apply;
  std::function<void(ArchiveContents&)> expect;  // the old contents made into the new
};

const Change Changes[] = {
    {"add", [](HTARCHIVE a) { return WriteArchiveFile(a, "d", Data(30000, 4), 0x200, 7000); },
     [](ArchiveContents& c) { c["d"] = Data(30000, 4); }},
    {"delete", [](HTARCHIVE a) { return TFileDeleteFile(a, "b", 0) == 1; }, [](ArchiveContents& c) { c.erase("b"); }},
    {"replace the last file",
     [](HTARCHIVE a) { return WriteArchiveFile(a, "c", Data(9000, 5), 0x200 | TFILE_CREATE_FILE_REPLACE); },
     [](ArchiveContents& c) { c["c"] = Data(9000, 5); }},
    {"delete the last file, add a larger one",
     [](HTARCHIVE a) { return TFileDeleteFile(a, "c", 0) == 1 && WriteArchiveFile(a, "e", Data(50000, 6), 0x200); },
     [](ArchiveContents& c) {
       c.erase("c");
       c["e"] = Data(50000, 6);
     }},
};

const std::vector<std::string> Names = {"a", "b", "c", "d", "e"};

ArchiveContents OldContents() { return {{"a", Data(10000, 1)}, {"b", Data(5000, 2)}, {"c", Data(20000, 3)}}; }

// Archives to change: one written by the store itself (special files and tables at its end), and one
// without special files whose tables follow the last file directly.
std::vector<std::uint8_t> BaseArchive(bool ownWriter, const TemporaryFolder& folder) {
  const ArchiveContents old = OldContents();
  if (!ownWriter) {
    std::vector<Testing::TestFile> files;
    for (const auto& [name, data] : old) files.push_back(Testing::TestFile{name, data});
    Testing::TestArchiveOptions options;
    options.listfile = false;
    options.hashCount = 16;
    return Testing::BuildTestArchive(files, options);
  }
  std::string path = folder.Join("base.vda");
  TFileArchiveCreateParams params;
  params.sectorSize = 4096;
  HTARCHIVE archive = Testing::CreateArchiveFile(path, params);
  for (const auto& [name, data] : old) EXPECT_TRUE(WriteArchiveFile(archive, name, data, 0x200));
  EXPECT_TRUE(TFileCloseArchive(archive));
  return ReadFileBytes(path);
}

// Runs the change on a fresh copy of the base, with call `n` of `kind` failing or, with `cutPower`, the
// power cut after `n` calls of any kind (n = 0: no fault). A change that fails is dropped, as a careful
// caller does. Returns the number of calls of `kind` the change made.
int RunChange(const std::string& path, const std::vector<std::uint8_t>& base, const Change& change, FileCallKind kind,
              bool cutPower, int n) {
  WriteFileBytes(path, base);
  ScopedFileSystemStack stack;
  FaultFileLayer faults(stack);
  if (n > 0 && cutPower) faults.CutPowerAfter(FileCallKind::Any, n - 1, DiskFull);
  if (n > 0 && !cutPower) faults.FailNthCall(kind, n, DiskFull);
  HTARCHIVE archive = nullptr;
  if (TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_WRITABLE, &archive)) {
    if (change.apply(archive)) {
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the simulated crash may have failed it");
    } else {
      Kestrune::Debug::IgnoreFailure(TFileCloseArchiveNoWrite(archive), "the simulated crash may have failed it");
    }
  }
  return faults.Count(kind);
}

struct OpenPath {
  const char* what;
  std::function<bool(const std::string&, HTARCHIVE*)> open;
};

const OpenPath OpenPaths[] = {
    {"read-only", [](const std::string& p, HTARCHIVE* a) { return TFileOpenArchive(p.c_str(), 0, 0, a); }},
    {"writable",
     [](const std::string& p, HTARCHIVE* a) { return TFileOpenArchive(p.c_str(), 0, TFILE_OPEN_WRITABLE, a); }},
    {"tables at once, HET and BET",
     [](const std::string& p, HTARCHIVE* a) {
       return TFileOpenArchive(p.c_str(), 0, TFILE_OPEN_LOAD_TABLES | TFILE_OPEN_USE_HET_BET, a);
     }},
    {"on a unit",
     [](const std::string& p, HTARCHIVE* a) {
       HTFILE* unit = nullptr;
       if (!TFileOpenDiskFile(p.c_str(), TFILE_DISK_WRITE, nullptr, nullptr, &unit)) return false;
       bool opened = TFileOpenArchiveOnIOUnit(*unit, p.c_str(), 0, TFILE_OPEN_WRITABLE, a);
       EXPECT_TRUE(TFileCloseFile(unit));
       return opened;
     }},
};

void CheckEveryOutcome(bool ownWriter, const Change& change) {
  TemporaryFolder folder;
  const std::string path = folder.Join("crash.vda");
  const std::string backup = path + WriteCacheBackupSuffix;
  const std::vector<std::uint8_t> base = BaseArchive(ownWriter, folder);
  const ArchiveContents old = OldContents();
  ArchiveContents changed = old;
  change.expect(changed);

  RunChange(path, base, change, FileCallKind::Any, false, 0);
  {
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &archive));
    ASSERT_EQ(ReadByNames(archive, Names), changed) << "the change itself must work";
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the simulated crash may have failed it");
  }
  struct Fault {
    const char* what;
    FileCallKind kind;
    bool cutPower;
  };
  // Closes are left alone: a close that fails keeps its file open, which is not a disk's failure.
  const Fault faults[] = {{"open", FileCallKind::Open, false},        {"read", FileCallKind::Read, false},
                          {"write", FileCallKind::Write, false},      {"flush", FileCallKind::Flush, false},
                          {"set size", FileCallKind::SetSize, false}, {"delete", FileCallKind::Delete, false},
                          {"power cut", FileCallKind::Any, true}};
  for (const Fault& fault : faults) {
    const int calls = RunChange(path, base, change, fault.kind, false, 0);
    for (int n = 1; n <= calls + 1; ++n) {
      SCOPED_TRACE(std::string(fault.what) + " at call " + std::to_string(n));
      RunChange(path, base, change, fault.kind, fault.cutPower, n);
      const std::vector<std::uint8_t> crashed = ReadFileBytes(path);
      const bool hasBackup = Kestrune::File::IsFile(backup.c_str());
      const std::vector<std::uint8_t> crashedBackup = hasBackup ? ReadFileBytes(backup) : std::vector<std::uint8_t>{};
      for (const OpenPath& open : OpenPaths) {
        SCOPED_TRACE(open.what);
        WriteFileBytes(path, crashed);
        if (hasBackup) WriteFileBytes(backup, crashedBackup);
        HTARCHIVE archive = nullptr;
        ASSERT_TRUE(open.open(path, &archive));
        ArchiveContents contents = ReadByNames(archive, Names);
        EXPECT_TRUE(TFileCloseArchive(archive));
        EXPECT_TRUE(contents == old || contents == changed) << contents.size() << " files";
        EXPECT_FALSE(Kestrune::File::IsFile(backup.c_str())) << "a backup remains";
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

class WriteBackCrash : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(WriteBackCrash, OldOrNewArchiveAfterEveryFault) {
  const auto [ownWriter, change] = GetParam();
  SCOPED_TRACE(Changes[change].what);
  CheckEveryOutcome(ownWriter, Changes[change]);
}

INSTANTIATE_TEST_SUITE_P(Changes, WriteBackCrash, testing::Combine(testing::Bool(), testing::Range(0, 4)),
                         [](const testing::TestParamInfo<std::tuple<bool, int>>& info) {
                           return std::string(std::get<0>(info.param) ? "OwnArchive" : "NoSpecialFiles") +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace System_Vardo
