// What the host tells of a path: its volume, its information and times as stat tells them.
#include <gtest/gtest.h>

#include <string>

#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"

namespace {

using namespace Kestrune::HostFileTesting;

// Two objects have the same volume exactly when the system gives them the same device.
dev_t DeviceOf(const std::string& path) {
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; after a
  // failed stat the zeroed device is returned.
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_dev;
}

// Every path is paired with every other and with itself, so both equal and different volumes are
// compared.
TEST_F(HostFile, PathInfoTellsTheVolume) {
  fs::create_directories(DriveC("folder"));
  WriteFileText(DriveC("folder/file"), "x");
  const std::string paths[] = {DriveC("folder"), DriveC("folder/file"), "/proc", "/proc/self/status"};
  for (const std::string& first : paths) {
    for (const std::string& second : paths) {
      FileInfo one{};
      FileInfo other{};
      ASSERT_TRUE(GetPathInfo(first.c_str(), &one)) << first;
      ASSERT_TRUE(GetPathInfo(second.c_str(), &other)) << second;
      // FillInfo adds one to the packed device numbers, so even device 0:0 gives volume 1.
      EXPECT_NE(one.volume, 0u) << first;
      EXPECT_EQ(one.volume == other.volume, DeviceOf(first) == DeviceOf(second)) << first << " " << second;
    }
  }
}

TEST_F(HostFile, PathInformationAgreesWithStat) {
  std::string path = Sandbox("info");
  WriteFileText(path, "twelve bytes");
  FileInfo info{};
  ASSERT_TRUE(GetPathInfo(path.c_str(), &info));
  // Nine decimals make the fraction of each time a plain count of nanoseconds.
  std::string reference = RunCommand("stat -c '%s %.9W %.9Y %.9X' '" + path + "'");
  // For example, 946684801.000000005 becomes 1 * 1000000000 + 5 = 1000000005.
  auto toTimestamp = [](const std::string& seconds) {
    std::size_t dot = seconds.find('.');
    return (std::stoll(seconds.substr(0, dot)) - 946684800) * 1000000000LL + std::stoll(seconds.substr(dot + 1));
  };
  std::vector<std::string> fields;
  // The newline that ends stat's output closes the last field, so the loop then stops at the end
  // of the text.
  for (std::size_t at = 0, next; at < reference.size(); at = next + 1) {
    next = reference.find_first_of(" \n", at);
    fields.push_back(reference.substr(at, next - at));
  }
  ASSERT_EQ(fields.size(), 4u) << reference;
  EXPECT_EQ(info.size, std::stoull(fields[0]));
  // This needs a file system that records birth times; without one FillInfo takes the earlier of
  // the write and change times.
  EXPECT_EQ(info.creationTime, toTimestamp(fields[1]));
  EXPECT_EQ(info.lastWriteTime, toTimestamp(fields[2]));
  EXPECT_EQ(info.lastAccessTime, toTimestamp(fields[3]));
  EXPECT_EQ(info.type, FileTypeFile);
  EXPECT_EQ(info.attributes, FileAttributeNormal);
  EXPECT_EQ(info.normal, 1u);
  // A query by path leaves the name null; an open file's information carries its path, as checked
  // below.
  EXPECT_EQ(info.name, nullptr);

  ASSERT_TRUE(GetPathInfo(sandbox_.Path().c_str(), &info));
  EXPECT_EQ(info.type, FileTypeDirectory);
  EXPECT_EQ(info.attributes, FileAttributeDirectory);
  EXPECT_EQ(info.normal, 0u);

  // The last-write time set through an open file, checked against date(1).
  FileHandle file = nullptr;
  ASSERT_TRUE(OpenPath(path.c_str(), OpenRead | OpenWrite | OpenExisting, &file));
  FileInfo stamp{};
  // TimespecFrom turns this into 86400 + 946684800 = 946771200 seconds and 5 nanoseconds.
  stamp.lastWriteTime = 86400LL * 1000000000LL + 5;  // 2000-01-02 00:00:00.000000005 UTC
  FileRequest request{};
  request.operation = OperationSetInfo;
  request.file = file;
  request.info = &stamp;
  // The other fields of the stamp are zero and stay unapplied, because only this bit is set.
  request.infoMask = InfoMaskLastWriteTime;
  EXPECT_TRUE(GetFileSystemStack().Dispatch(&request));
  FileInfo cached{};
  // SetInfo also stores the time in the open file's record, so both must agree.
  EXPECT_TRUE(GetFileInfo(file, &cached));
  EXPECT_EQ(cached.lastWriteTime, stamp.lastWriteTime);
  EXPECT_EQ(std::string(cached.name), Backslashed(path));
  EXPECT_TRUE(Close(file));
  EXPECT_EQ(RunCommand("date -u -r '" + path + "' '+%F %T.%N'"), "2000-01-02 00:00:00.000000005\n");
}

}  // namespace
