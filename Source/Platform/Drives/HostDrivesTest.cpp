/*
 * Plants folders, a link and volume files in a sandbox prefix, then asks for the type and label of
 * a table of drive roots. The table covers the spellings of a root, drives with and without
 * settings, and roots that must be refused. For refusals it also checks the recorded error and
 * that the label was left alone.
 */
#include "Source/Platform/Drives/internal/HostDrives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Drives::DriveType;
using Kestrune::Drives::GetDrives;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;
namespace Debug = Kestrune::Debug;

TEST(HostDrivesTest, TypesAndLabelsOfPlantedDrives) {
  SandboxPrefix sandbox;
  // D: a disc folder behind a link, with a label; E: a folder without a volume file; F: a stray volume
  // file without a drive.
  std::filesystem::create_directories(sandbox.Join("disc"));
  // With no volume file beside it, this drive shows the defaults: type fixed and an empty label.
  std::filesystem::create_directories(sandbox.Prefix() + "/dosdevices/e:");
  // The link lets the D: cases check that a drive is followed to its target folder.
  std::filesystem::create_directory_symlink(sandbox.Join("disc"), sandbox.Prefix() + "/dosdevices/d:");
  WriteFileText(sandbox.Prefix() + "/dosdevices/d:.volume", "type = cdrom\nlabel = GAME DISC 1\n");
  WriteFileText(sandbox.Prefix() + "/dosdevices/f:.volume", "type = removable\n");
  // "floppy" is not among the known type words. The folder made on the next line keeps G: a real
  // drive, so its expected Unknown comes from the word and not from a missing volume.
  WriteFileText(sandbox.Prefix() + "/dosdevices/g:.volume", "type = floppy\n");
  std::filesystem::create_directories(sandbox.Prefix() + "/dosdevices/g:");

  struct Case {
    const char* root;
    DriveType type;
    const char* label;  // null: GetVolumeLabel fails
    // Compared just for rows with a null label; the zeros in the other rows are not checked.
    std::int32_t error;
  };
  // The three D: rows differ in case and ending but must agree. The last five rows share one drive
  // type, so the error code tells them apart: a well-formed root with no folder behind it, or text
  // that is no drive root.
  const std::vector<Case> cases = {
      {"D:\\", DriveType::CdRom, "GAME DISC 1", 0},
      {"d:", DriveType::CdRom, "GAME DISC 1", 0},
      {"D:/", DriveType::CdRom, "GAME DISC 1", 0},
      {"C:\\", DriveType::Fixed, "", 0},
      {"Z:\\", DriveType::Fixed, "", 0},
      {"E:\\", DriveType::Fixed, "", 0},
      {"G:\\", DriveType::Unknown, "", 0},
      {"F:\\", DriveType::NoRootFolder, nullptr, Debug::ErrorPathNotFound},
      {"Q:\\", DriveType::NoRootFolder, nullptr, Debug::ErrorPathNotFound},
      {"D:\\Setup", DriveType::NoRootFolder, nullptr, Debug::ErrorInvalidParameter},
      {"\\\\server\\share\\", DriveType::NoRootFolder, nullptr, Debug::ErrorInvalidParameter},
      {"1:\\", DriveType::NoRootFolder, nullptr, Debug::ErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDrives().GetDriveType(c.root), c.type) << c.root;
    // A start value that no row expects shows both that a success writes the label, even an empty
    // one, and that a failure does not.
    std::string label = "unchanged";
    EXPECT_EQ(GetDrives().GetVolumeLabel(c.root, &label), c.label != nullptr) << c.root;
    if (c.label != nullptr) {
      EXPECT_EQ(label, c.label) << c.root;
    } else {
      // GetVolumeLabel ran last, so the code read here is the one from its failure and not from
      // GetDriveType.
      EXPECT_EQ(Debug::GetLastErrorCode(), c.error) << c.root;
      EXPECT_EQ(label, "unchanged") << c.root;
    }
  }
}

}  // namespace
