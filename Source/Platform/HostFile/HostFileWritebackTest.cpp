// Bytes to the disk on the host: the syncs of a folder and of a volume.
#include <gtest/gtest.h>

#include <string>

#include "Source/Platform/HostFile/Test/HostFileTestSupport.h"

namespace {

using namespace Kestrune::HostFileTesting;

TEST_F(HostFile, SyncFolder) {
  fs::create_directories(DriveC("folder"));
  WriteFileText(DriveC("folder/file"), "x");
  EXPECT_TRUE(SyncFolder("C:\\folder"));
  EXPECT_TRUE(SyncFolder(DriveC("folder").c_str()));
  for (const std::string& path : {DriveC("missing"), DriveC("folder/file")}) {
    SetLastErrorCode(0);
    EXPECT_FALSE(SyncFolder(path.c_str())) << path;
    EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorFailed);
  }
}

// The sandbox's file system may or may not sync as a whole; /proc's makes nothing durable and is refused.
TEST_F(HostFile, SyncVolume) {
  fs::create_directories(DriveC("folder"));
  WriteFileText(DriveC("folder/file"), "x");
  SetLastErrorCode(0);
  const bool synced = SyncVolume("C:\\folder");
  if (!synced) {
    EXPECT_EQ(GetLastErrorCode(), Kestrune::Debug::ErrorUnsupported);
  }
  EXPECT_EQ(SyncVolume(DriveC("folder/file").c_str()), synced);
  const std::pair<std::string, std::int32_t> refused[] = {{DriveC("missing"), Kestrune::Debug::ErrorFailed},
                                                          {"/proc", Kestrune::Debug::ErrorUnsupported}};
  for (const auto& [path, code] : refused) {
    SetLastErrorCode(0);
    EXPECT_FALSE(SyncVolume(path.c_str())) << path;
    EXPECT_EQ(GetLastErrorCode(), code) << path;
  }
}

}  // namespace
