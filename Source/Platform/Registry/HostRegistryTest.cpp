/*
 * Drives the registry through its public calls and compares the results with the hive files on
 * disk, each test with its own sandbox prefix. The checks cover the exact file text, name case,
 * size reporting, refused input, deletion and a file in a foreign format. One test forks two
 * writers to show that changes to one hive do not overwrite each other, and the last hands the
 * file to wine's registry tool when wine is installed. Since the registry reloads its files on
 * each call, reading a file after a call shows what that call left.
 */
#include "Source/Platform/Registry/internal/HostRegistry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/System/Debug/ErrorCodes.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using Kestrune::Platform::HostRegistry;
using Kestrune::Registry::GetRegistry;
using Kestrune::Registry::Hive;
using Kestrune::Registry::Key;
using Kestrune::Registry::RootKey;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::WriteFileText;
namespace Debug = Kestrune::Debug;
namespace Registry = Kestrune::Registry;

// The registry object is shared by the whole process, but the sandbox is made anew for each test,
// so no keys carry over from one test to the next.
class HostRegistryTest : public ::testing::Test {
 protected:
  std::string HiveText(Hive hive) {
    std::string path;
    EXPECT_TRUE(HostRegistry::GetHivePath(hive, &path));
    return ReadFileText(path);
  }
  // Also serves to open a key that exists, since CreateKey succeeds for it as well. A failure is
  // recorded with the path, and the test goes on with the key as it is.
  Key Create(Hive hive, const char* path) {
    Key key;
    EXPECT_EQ(registry_.CreateKey(RootKey(hive), path, &key, nullptr), Debug::ErrorNone) << path;
    return key;
  }
  std::int32_t SetString(const Key& key, const char* name, const std::string& text) {
    // The size counts the terminator, as Windows callers pass it; the registry strips it before
    // storing.
    return registry_.SetValue(key, name, Registry::ValueString, text.c_str(),
                              static_cast<std::uint32_t>(text.size() + 1));
  }
  std::int32_t SetDword(const Key& key, const char* name, std::uint32_t number) {
    // The four bytes go in the machine's own order, and the hive text reads them lowest byte
    // first. On a little-endian machine 12 is 0c 00 00 00 and is written as dword:0000000c.
    return registry_.SetValue(key, name, Registry::ValueDword, &number, sizeof number);
  }

  SandboxPrefix sandbox_;
  Registry::RegistryPlatform& registry_ = GetRegistry();
};

TEST_F(HostRegistryTest, ValuesAreWrittenToTheHiveFileAndReadBack) {
  bool created = false;
  Key game;
  ASSERT_EQ(registry_.CreateKey(RootKey(Hive::CurrentUser), "Software\\Kestrune Entertainment\\Game", &game, &created),
            Debug::ErrorNone);
  EXPECT_TRUE(created);
  EXPECT_EQ(game.path, "Software\\Kestrune Entertainment\\Game");
  ASSERT_EQ(SetString(game, "InstallPath", "C:\\Games\\Game"), Debug::ErrorNone);
  ASSERT_EQ(SetDword(game, "Version", 12), Debug::ErrorNone);
  ASSERT_EQ(SetString(game, nullptr, "default"), Debug::ErrorNone);
  // The whole text is compared, so order counts: parents come before children, keys without values
  // still get a section, and values stand in the order they were set, with the default value as @
  // at the end. Backslashes are doubled inside quotes.
  EXPECT_EQ(HiveText(Hive::CurrentUser),
            "REGEDIT4\n\n"
            "[HKEY_CURRENT_USER\\Software]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kestrune Entertainment]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kestrune Entertainment\\Game]\n"
            "\"InstallPath\"=\"C:\\\\Games\\\\Game\"\n"
            "\"Version\"=dword:0000000c\n"
            "@=\"default\"\n\n");
  // A change writes only the file of its own hive.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Prefix() + "/local-machine.reg"));

  Key opened;
  // Key and value names are looked up in another case than they were written with, and must still
  // be found.
  ASSERT_EQ(registry_.OpenKey(RootKey(Hive::CurrentUser), "SOFTWARE\\kestrune entertainment\\GAME", &opened),
            Debug::ErrorNone);
  char text[64];
  std::uint32_t size = sizeof text;
  std::uint32_t type = 0;
  ASSERT_EQ(registry_.QueryValue(opened, "installpath", &type, text, &size), Debug::ErrorNone);
  EXPECT_EQ(type, Registry::ValueString);
  EXPECT_STREQ(text, "C:\\Games\\Game");
  // The reported size includes the terminator: 13 characters and a zero make 14.
  EXPECT_EQ(size, std::strlen("C:\\Games\\Game") + 1);
  std::uint32_t number = 0;
  size = sizeof number;
  ASSERT_EQ(registry_.QueryValue(opened, "VERSION", &type, &number, &size), Debug::ErrorNone);
  EXPECT_EQ(type, Registry::ValueDword);
  EXPECT_EQ(number, 12u);
}

TEST_F(HostRegistryTest, NamesKeepTheCaseTheyWereFirstWrittenWith) {
  Key first = Create(Hive::LocalMachine, "Software\\MixedCase");
  ASSERT_EQ(SetString(first, "Value", "one"), Debug::ErrorNone);
  Key again = Create(Hive::LocalMachine, "SOFTWARE\\mixedcase");
  ASSERT_EQ(SetString(again, "VALUE", "two"), Debug::ErrorNone);
  // Both counters start at 9, so the zero expected for sub keys can only come from the call.
  std::uint32_t subKeys = 9, values = 9;
  ASSERT_EQ(registry_.QueryKeyInfo(first, &subKeys, &values), Debug::ErrorNone);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 1u);
  std::string name;
  // Creating "software" finds the existing key, whose first sub key must carry the spelling of the
  // first call.
  ASSERT_EQ(registry_.EnumerateKey(Create(Hive::LocalMachine, "software"), 0, &name), Debug::ErrorNone);
  EXPECT_EQ(name, "MixedCase");
  std::uint32_t type = 0;
  ASSERT_EQ(registry_.EnumerateValue(again, 0, &name, &type), Debug::ErrorNone);
  EXPECT_EQ(name, "Value");
  EXPECT_EQ(type, Registry::ValueString);
  // The second SetString changed the one value and added none, so index 1 is already past the end.
  EXPECT_EQ(registry_.EnumerateValue(again, 1, &name, &type), Debug::ErrorNoMoreItems);
  EXPECT_NE(HiveText(Hive::LocalMachine).find("\"Value\"=\"two\""), std::string::npos);
}

TEST_F(HostRegistryTest, QueriesNeverCutAndReportTheSizeNeeded) {
  Key key = Create(Hive::CurrentUser, "Software\\Sizes");
  ASSERT_EQ(SetString(key, "Text", "abcdef"), Debug::ErrorNone);
  // Seven characters and a terminator fill the buffer, so any byte written by the failing query
  // would show in the comparison below.
  char buffer[8] = "xxxxxxx";
  std::uint32_t size = 6;  // room for the text but not its terminator
  EXPECT_EQ(registry_.QueryValue(key, "Text", nullptr, buffer, &size), Debug::ErrorMoreData);
  // "abcdef" needs 7 bytes with its terminator; a room of 6 is refused and the size needed is
  // reported.
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(buffer, "xxxxxxx");
  size = 0;
  // A null buffer asks for the size alone, so a room of 0 is no error.
  EXPECT_EQ(registry_.QueryValue(key, "Text", nullptr, nullptr, &size), Debug::ErrorNone);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(registry_.QueryValue(key, "Missing", nullptr, buffer, &size), Debug::ErrorNotFound);
  // A buffer without a size is refused, as the registry could not know how much fits.
  EXPECT_EQ(registry_.QueryValue(key, "Text", nullptr, buffer, nullptr), Debug::ErrorInvalidParameter);
}

TEST_F(HostRegistryTest, RefusedArgumentsChangeNothing) {
  Key key = Create(Hive::CurrentUser, "Software\\Refusals");
  const std::string before = HiveText(Hive::CurrentUser);
  // The array is a, zero, b, zero. The last zero is stripped as a terminator, and the one left in
  // the middle makes the string invalid.
  const char embedded[] = "a\0b";
  const std::uint32_t three = 3;
  // One byte over the limit, so the test fails if the length check is off by one on the far side.
  const std::string longName(Registry::MaxValueNameBytes + 1, 'n');
  struct Case {
    const char* what;
    std::int32_t result;
  };
  // The calls run here, in list order, while the vector is built. The loop below only compares
  // their results by position, so a new case needs its expected error at the same place in the
  // second list.
  const std::vector<Case> cases = {
      {"zero inside a string", registry_.SetValue(key, "s", Registry::ValueString, embedded, sizeof embedded)},
      {"dword of three bytes", registry_.SetValue(key, "d", Registry::ValueDword, &three, 3)},
      {"data missing", registry_.SetValue(key, "b", Registry::ValueBinary, nullptr, 4)},
      {"value name too long", SetString(key, longName.c_str(), "x")},
      {"line end in a value name", SetString(key, "two\nlines", "x")},
      {"leading separator", registry_.CreateKey(RootKey(Hive::CurrentUser), "\\Software", &key, nullptr)},
      {"empty component", registry_.CreateKey(RootKey(Hive::CurrentUser), "Software\\\\x", &key, nullptr)},
      {"key name too long",
       registry_.CreateKey(RootKey(Hive::CurrentUser), std::string(Registry::MaxKeyNameBytes + 1, 'k').c_str(), &key,
                           nullptr)},
  };
  const std::vector<std::int32_t> expected = {Debug::ErrorInvalidParameter, Debug::ErrorInvalidParameter,
                                              Debug::ErrorInvalidParameter, Debug::ErrorInvalidParameter,
                                              Debug::ErrorInvalidParameter, Debug::ErrorBadPathName,
                                              Debug::ErrorBadPathName,      Debug::ErrorInvalidParameter};
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].result, expected[i]) << cases[i].what;
  // Compares the whole file, so even a refused call that left a partial key or value behind would
  // be noticed.
  EXPECT_EQ(HiveText(Hive::CurrentUser), before);
}

TEST_F(HostRegistryTest, DeletingKeysAndValues) {
  Key parent = Create(Hive::ClassesRoot, ".vda");
  Key child = Create(Hive::ClassesRoot, ".vda\\shell");
  ASSERT_EQ(SetString(child, nullptr, "open"), Debug::ErrorNone);
  // The key still has the sub key shell, so it cannot be deleted yet.
  EXPECT_EQ(registry_.DeleteKey(RootKey(Hive::ClassesRoot), ".vda"), Debug::ErrorAccessDenied);
  EXPECT_EQ(registry_.DeleteKey(RootKey(Hive::ClassesRoot), ".none"), Debug::ErrorNotFound);
  // An empty sub key would name the root itself.
  EXPECT_EQ(registry_.DeleteKey(RootKey(Hive::ClassesRoot), ""), Debug::ErrorInvalidParameter);
  EXPECT_EQ(registry_.DeleteValue(child, "absent"), Debug::ErrorNotFound);
  // The empty name reaches the default value that was set through a null name.
  EXPECT_EQ(registry_.DeleteValue(child, ""), Debug::ErrorNone);
  EXPECT_EQ(registry_.DeleteKey(parent, "SHELL"), Debug::ErrorNone);
  // The opened key is gone: calls on it say so.
  EXPECT_EQ(SetString(child, "late", "x"), Debug::ErrorKeyDeleted);
  // Both counters are null, yet the key is still looked up and its deletion reported.
  EXPECT_EQ(registry_.QueryKeyInfo(child, nullptr, nullptr), Debug::ErrorKeyDeleted);
  EXPECT_EQ(registry_.DeleteKey(RootKey(Hive::ClassesRoot), ".vda"), Debug::ErrorNone);
  // With no keys left the file stays, holding the header alone.
  EXPECT_EQ(HiveText(Hive::ClassesRoot), "REGEDIT4\n\n");
}

TEST_F(HostRegistryTest, AHiveFileThatIsNoHiveIsNeverOverwritten) {
  std::string path;
  ASSERT_TRUE(HostRegistry::GetHivePath(Hive::LocalMachine, &path));
  // The first line is not the REGEDIT4 header, so parsing fails and the change ends before
  // anything is written.
  WriteFileText(path, "WINE REGISTRY Version 2\n[Software\\\\Wine] 1700000000\n");
  Key key;
  EXPECT_EQ(registry_.CreateKey(RootKey(Hive::LocalMachine), "Software\\New", &key, nullptr), Debug::ErrorBadDatabase);
  EXPECT_EQ(registry_.OpenKey(RootKey(Hive::LocalMachine), "Software", &key), Debug::ErrorBadDatabase);
  EXPECT_EQ(ReadFileText(path), "WINE REGISTRY Version 2\n[Software\\\\Wine] 1700000000\n");
}

// Two processes change one hive at the same time: every value of both arrives.
TEST_F(HostRegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int ValuesPerWriter = 40;
  // Made before the fork, so both children inherit the key and change values of one existing key.
  Key key = Create(Hive::CurrentUser, "Software\\Shared");
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child counts failures itself, because test failures recorded in its memory would not
      // reach the parent. The exit status carries the result across.
      int failures = 0;
      for (int i = 0; i < ValuesPerWriter; ++i) {
        std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
        if (SetDword(key, name.c_str(), static_cast<std::uint32_t>(i)) != Debug::ErrorNone) ++failures;
      }
      // Leaves without unwinding or exit handlers, so the child neither runs the sandbox's
      // destructor nor goes on with the remaining tests.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::uint32_t values = 0;
  ASSERT_EQ(registry_.QueryKeyInfo(key, nullptr, &values), Debug::ErrorNone);
  // Two writers with 40 values each must leave 80. A writer that loaded the hive before the
  // other's write and saved after it would lower the count.
  EXPECT_EQ(values, 2u * ValuesPerWriter);
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < ValuesPerWriter; ++i) {
      std::string name = "w" + std::to_string(writer) + "_" + std::to_string(i);
      std::uint32_t number = 0, size = sizeof number;
      EXPECT_EQ(registry_.QueryValue(key, name.c_str(), nullptr, &number, &size), Debug::ErrorNone) << name;
      EXPECT_EQ(number, static_cast<std::uint32_t>(i));
    }
  }
  // No temporary file may remain beside the hive once the writes are done.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Prefix() + "/current-user.reg.new"));
}

// The hive file is an ordinary registry export: the registry tool of a Windows stand-in imports it.
TEST_F(HostRegistryTest, AnotherRegistryToolReadsTheHive) {
  // Starts as a failure, so the test is skipped unless the command sets it to 0.
  int found = 1;
  RunCommand("command -v wine >/dev/null 2>&1", &found);
  if (found != 0) GTEST_SKIP() << "wine is not installed";
  Key key = Create(Hive::CurrentUser, "Software\\Kestrune Entertainment\\Game");
  ASSERT_EQ(SetString(key, "InstallPath", "C:\\Games\\Game"), Debug::ErrorNone);
  ASSERT_EQ(SetDword(key, "Version", 12), Debug::ErrorNone);
  const std::string copy = sandbox_.Join("copy.reg");
  std::filesystem::copy_file(sandbox_.Prefix() + "/current-user.reg", copy);
  // Wine gets its prefix and home inside the sandbox, so the import stays out of the user's own
  // wine registry.
  const std::string environment =
      "WINEPREFIX='" + sandbox_.Join("wine") + "' WINEDEBUG=-all HOME='" + sandbox_.Path() + "' ";
  int imported = 1;
  RunCommand(environment + "wine reg import '" + copy + "' >/dev/null 2>&1", &imported);
  ASSERT_EQ(imported, 0);
  const std::string listing =
      RunCommand(environment + "wine reg query 'HKCU\\Software\\Kestrune Entertainment\\Game' 2>/dev/null");
  EXPECT_NE(listing.find("InstallPath"), std::string::npos) << listing;
  EXPECT_NE(listing.find("C:\\Games\\Game"), std::string::npos) << listing;
  // The tool prints numbers in hexadecimal, so 12 appears as 0xc.
  EXPECT_NE(listing.find("0xc"), std::string::npos) << listing;
}

}  // namespace
