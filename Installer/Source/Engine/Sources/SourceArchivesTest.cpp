/*
 * Exercises the archive and enumerator owners on real archive files built in a temporary folder
 * for each test. The cases cover holding one archive at a time, admission by signature with and
 * without the option that relaxes it, and listing names below a folder. Messages are compared in
 * their unlocalized form, where a text key shows as its name in angle brackets with the arguments
 * filled in.
 */
#include "Installer/Source/Engine/Sources/SourceArchives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::TemporaryFolder;
using Kestrune::Testing::WriteFileBytes;

// The names serve the enumeration test: two lie below Data, one of them a level deeper, and
// Other.txt lies outside. The payload text is also what the signature test searches for in the
// archive's bytes.
const std::map<std::string, std::string> Files = {
    {"Data/Payload.txt", "the payload of the archive, stored as it is"},
    {"Data/Sub/Second.txt", "second"},
    {"Other.txt", "other"},
};

// Walks the store's own list of open archives from its start, so it shows whether a close reached
// the store and not just the object.
bool IsRegistered(HTARCHIVE archive) {
  for (HTARCHIVE each = TFileGetNextArchive(nullptr); each != nullptr; each = TFileGetNextArchive(each)) {
    if (each == archive) return true;
  }
  return false;
}

TEST(SourceArchivesTest, AnArchiveIsHeldOnce) {
  TemporaryFolder folder;
  const std::string first = folder.Join("first.vda");
  const std::string second = folder.Join("second.vda");
  MakeArchive(first, Files);
  MakeArchive(second, Files);
  VDAArchive archive;
  ASSERT_EQ(archive.Open(first, 0, 0).GetLevel(), StatusOk);
  const InstallerStatus twice = archive.Open(second, 0, 0);
  EXPECT_EQ(twice.GetLevel(), StatusError);
  EXPECT_EQ(twice.GetMessage(), "<File" + ToShownPath(second) + "AlreadyOpenedAs" + ToShownPath(first) +
                                    "> <ContactTechSupport> (VDAArchive::Open)");
  // OpenEx refuses with the very same text, method name included.
  EXPECT_EQ(archive.OpenEx(second, 0, 0).GetMessage(), twice.GetMessage());
  EXPECT_EQ(archive.GetName(), ToShownPath(first));
  // Copied before Close, which clears the object's handle. Afterwards the value is only compared,
  // not used to reach the archive.
  HTARCHIVE handle = archive.GetHandle();
  EXPECT_EQ(archive.Close().GetLevel(), StatusOk);
  EXPECT_FALSE(archive.IsOpen());
  EXPECT_FALSE(IsRegistered(handle));

  const std::string missing = folder.Join("missing.vda");
  // Both functions have the same signature, so one loop over member pointers covers them.
  for (auto open : {&VDAArchive::Open, &VDAArchive::OpenEx}) {
    const InstallerStatus status = (archive.*open)(missing, 0, 0);
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
    // Only the tail is matched, because the store's error number stands before it in the message.
    EXPECT_NE(
        status.GetMessage().find("Opening" + ToBackslashes(missing) + "> <ContactTechSupport> (VDAArchive::Open)"),
        std::string::npos)
        << status.GetMessage();
    EXPECT_FALSE(archive.IsOpen());
  }
}

TEST(SourceArchivesTest, OnlyAuthenticArchivesStayOpen) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build was given its public keys; it cannot sign test archives";
  TemporaryFolder folder;
  const std::string signedPath = folder.Join("signed.vda");
  const std::string unsignedPath = folder.Join("unsigned.vda");
  const std::string tamperedPath = folder.Join("tampered.vda");
  // Without compression the payload's text stands in the file byte for byte, which the search
  // below depends on.
  MakeSignedArchive(signedPath, Files, "--default-compression none");
  MakeArchive(unsignedPath, Files, "--default-compression none");
  std::vector<std::uint8_t> bytes = ReadFileBytes(signedPath);
  const std::string payload = Files.at("Data/Payload.txt");
  // The change below flips one bit of the first payload byte: 't' (0x74) ^ 0x20 gives 'T' (0x54).
  // The length stays the same, so the archive still opens and only its signature fails.
  auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
  ASSERT_NE(at, bytes.end());
  *at ^= 0x20;
  WriteFileBytes(tamperedPath, bytes);

  VDAArchive archive;
  ASSERT_EQ(archive.OpenEx(signedPath, 1000, TFILE_OPEN_KEEP_DELTA_FLAGS).GetLevel(), StatusOk);
  EXPECT_NE(TFileFindFile(archive.GetHandle(), "Data\\Payload.txt", 0, nullptr), TFILE_LOOKUP_NOT_FOUND);
  EXPECT_EQ(archive.Close().GetLevel(), StatusOk);
  // An archive never signed is told apart from one whose signature does not check.
  const std::pair<std::string, std::string> refusals[] = {
      {unsignedPath, "The archive " + ToBackslashes(unsignedPath) +
                         " is not signed: it must be signed (vdatool sign) before it is shipped. (VDAArchive::OpenEx)"},
      {tamperedPath, "The file " + ToBackslashes(tamperedPath) +
                         " is damaged: it was changed after it was signed. Please download the installer again. "
                         "(VDAArchive::OpenEx)"}};
  // One object goes through all refusals, which also shows that a refused open leaves it ready for
  // the next.
  for (const auto& [refused, message] : refusals) {
    SCOPED_TRACE(refused);
    const InstallerStatus status = archive.OpenEx(refused, 1000, 0);
    EXPECT_EQ(status.GetLevel(), StatusError);
    EXPECT_EQ(status.GetCode(), StatusCodeFileNotOpened);
    EXPECT_EQ(status.GetMessage(), message);
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);  // closed again: nothing can be read from it
    // The plain open does not ask.
    EXPECT_EQ(archive.Open(refused, 0, 0).GetLevel(), StatusOk);
    EXPECT_EQ(archive.Close().GetLevel(), StatusOk);
  }
  // Set only after the refusals above, which need the strict behaviour. It lasts to the end of the
  // test.
  const ScopedCommandLine weak({"--weaksignaturecheck=1"});
  // The archive stays open here and is closed by its destructor, which runs before that of the
  // folder declared ahead of it.
  const InstallerStatus warned = archive.OpenEx(unsignedPath, 1000, 0);
  EXPECT_EQ(warned.GetLevel(), StatusWarning);
  EXPECT_TRUE(archive.IsOpen());
}

TEST(SourceArchivesTest, EnumeratesTheNamesBelowAFolder) {
  TemporaryFolder folder;
  const std::string path = folder.Join("names.vda");
  MakeArchive(path, Files);
  VDAArchive archive;
  ASSERT_EQ(archive.Open(path, 0, 0).GetLevel(), StatusOk);
  VDAEnumerator enumerator;
  // The mask is lower case while the files were added below "Data", so the match ignores case.
  ASSERT_EQ(enumerator.Open(archive.GetHandle(), "data", TFILE_ENUM_RECURSIVE | TFILE_ENUM_FILES).GetLevel(), StatusOk);
  const InstallerStatus twice = enumerator.Open(archive.GetHandle(), "", TFILE_ENUM_FILES);
  EXPECT_EQ(twice.GetMessage(), "<File" + ToShownPath(path) + "AlreadyOpenedAs" + ToShownPath(path) +
                                    "> <ContactTechSupport> (VDAEnumerator::Open)");
  std::vector<std::string> names;
  for (;;) {
    std::string name;
    // Starts as true so that the check below proves Enumerate wrote it.
    bool deleted = true;
    ASSERT_EQ(enumerator.Enumerate(name, deleted).GetLevel(), StatusOk);
    if (name.empty()) break;
    EXPECT_FALSE(deleted);
    names.push_back(name);
  }
  // Sorted first, so the test does not depend on the order in which the store lists names.
  std::sort(names.begin(), names.end());
  // Names come back relative to the mask and with backslashes: "Data/Sub/Second.txt" becomes
  // "Sub\Second.txt". Other.txt is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"Payload.txt", "Sub\\Second.txt"}));
  EXPECT_EQ(enumerator.Close().GetLevel(), StatusOk);
  // Preset to a non-empty value to show that the call clears it.
  std::string name = "x";
  bool deleted = true;
  EXPECT_EQ(enumerator.Enumerate(name, deleted).GetLevel(), StatusOk);  // closed: at its end
  EXPECT_EQ(name, "");

  const InstallerStatus refused = enumerator.Open(archive.GetHandle(), "", 0);  // neither files nor folders
  EXPECT_EQ(refused.GetLevel(), StatusError);
  EXPECT_EQ(refused.GetMessage(), "<ErrorReading" + ToShownPath(path) + "> <ContactTechSupport> (VDAEnumerator::Open)");
}

}  // namespace
