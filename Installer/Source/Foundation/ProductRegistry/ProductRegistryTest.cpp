/*
 * Runs the product registry store against the hives of a sandbox prefix. The tests look at three
 * things: what a call returns, the last error code it leaves, and the text of the hive files or
 * the keys that remain. Output variables start with a recognisable value, so that a failed read
 * which still wrote to them is noticed. Error codes are compared right after the failing call,
 * because the next failure replaces them.
 */
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Registry/Registry.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;

namespace {

using Kestrune::Installer::DeleteProductRegistryValue;
using Kestrune::Installer::GetProductRegistryKey;
using Kestrune::Installer::ProductRegistryCurrentUserOnly;
using Kestrune::Installer::ProductRegistryLocalMachineOnly;
using Kestrune::Installer::ProductRegistryServiceRoot;
using Kestrune::Installer::ReadProductRegistryDword;
using Kestrune::Installer::ReadProductRegistryString;
using Kestrune::Installer::WriteProductRegistryDword;
using Kestrune::Installer::WriteProductRegistryString;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::SandboxPrefix;
namespace Debug = Kestrune::Debug;
namespace Registry = Kestrune::Registry;

// Each limits a read or deletion to one hive; set together they leave none, which several tests
// use to get ErrorCantOpen.
constexpr std::uint32_t UserOnly = ProductRegistryCurrentUserOnly;
constexpr std::uint32_t MachineOnly = ProductRegistryLocalMachineOnly;

// GoogleTest builds a new fixture for each test, so each one works below its own sandbox_ prefix.
class ProductRegistryTest : public ::testing::Test {
 protected:
  // Reads the file itself, so a test sees what was saved and not just what the registry answers.
  std::string Hive(const char* file) { return ReadFileText(sandbox_.Prefix() + "/" + file); }
  // Any error from OpenKey counts as a missing key.
  bool KeyExists(Registry::Hive hive, const char* path) {
    Registry::Key key;
    return Registry::GetRegistry().OpenKey(Registry::RootKey(hive), path, &key) == Debug::ErrorNone;
  }
  // A value of a type the store never writes.
  void PlantBinary(Registry::Hive hive, const char* path, const char* name) {
    Registry::Key key;
    // ASSERT_EQ leaves only this helper: a failure marks the test as failed, but its body goes on.
    ASSERT_EQ(Registry::GetRegistry().CreateKey(Registry::RootKey(hive), path, &key, nullptr), Debug::ErrorNone);
    // The size is given as 2, so the literal's terminator is not stored.
    ASSERT_EQ(Registry::GetRegistry().SetValue(key, name, Registry::ValueBinary, "\x01\x02", 2), Debug::ErrorNone);
  }

  SandboxPrefix sandbox_;
};

TEST_F(ProductRegistryTest, ValuesWrittenAreReadBackAndLandInTheHive) {
  ASSERT_TRUE(WriteProductRegistryString("Game", "InstallPath", 0, "C:\\Games\\Game", true));
  ASSERT_TRUE(WriteProductRegistryDword("Game", "Installed", 0, 1, false));
  // Uses both flags at once: the value must land in the other hive and below the other root.
  ASSERT_TRUE(WriteProductRegistryDword("Launcher", "Flags", ProductRegistryServiceRoot | MachineOnly, 0x10, false));
  // The whole file is compared, so the order counts as well: parent keys first, though they hold
  // no values, then the values as they were written. Backslashes are doubled in the value but not
  // in the key names.
  EXPECT_EQ(Hive("current-user.reg"),
            "REGEDIT4\n\n"
            "[HKEY_CURRENT_USER\\Software]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kestrune Entertainment]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Kestrune Entertainment\\Game]\n"
            "\"InstallPath\"=\"C:\\\\Games\\\\Game\"\n"
            "\"Installed\"=dword:00000001\n\n");
  EXPECT_EQ(Hive("local-machine.reg"),
            "REGEDIT4\n\n"
            "[HKEY_LOCAL_MACHINE\\Software]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Vendrake]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Vendrake\\Launcher]\n"
            "\"Flags\"=dword:00000010\n\n");

  std::string text;
  // Key and value names are found regardless of case.
  ASSERT_TRUE(ReadProductRegistryString("game", "installpath", 0, &text));
  EXPECT_EQ(text, "C:\\Games\\Game");
  ASSERT_TRUE(ReadProductRegistryString("Game", "Installed", 0, &text));
  EXPECT_EQ(text, "1");
  std::uint32_t number = 0;
  // Without MachineOnly the read first looks in the user's hive, finds no such key there and goes
  // on to the machine's, where 0x10 is stored.
  ASSERT_TRUE(ReadProductRegistryDword("Launcher", "Flags", ProductRegistryServiceRoot, &number));
  EXPECT_EQ(number, 16u);
}

TEST_F(ProductRegistryTest, TheUsersValueComesBeforeTheMachines) {
  ASSERT_TRUE(WriteProductRegistryString("Game", "Language", 0, "user", false));
  ASSERT_TRUE(WriteProductRegistryString("Game", "Language", MachineOnly, "machine", false));
  ASSERT_TRUE(WriteProductRegistryString("Game", "MachineOnlyValue", MachineOnly, "machine", false));
  struct Case {
    const char* name;
    std::uint32_t flags;
    const char* text;  // null: the read fails
    std::int32_t error;
  };
  // With UserOnly the key "Game" opens, so the missing value itself gives ErrorNotFound. With both
  // limiting flags no hive is tried and ErrorCantOpen remains.
  const std::vector<Case> cases = {
      {"Language", 0, "user", 0},
      {"Language", UserOnly, "user", 0},
      {"Language", MachineOnly, "machine", 0},
      {"MachineOnlyValue", 0, "machine", 0},
      {"MachineOnlyValue", UserOnly, nullptr, Debug::ErrorNotFound},
      {"Language", UserOnly | MachineOnly, nullptr, Debug::ErrorCantOpen},
      {"Missing", 0, nullptr, Debug::ErrorNotFound},
  };
  for (const Case& c : cases) {
    std::string text = "unchanged";
    EXPECT_EQ(ReadProductRegistryString("Game", c.name, c.flags, &text), c.text != nullptr) << c.name << c.flags;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.name << c.flags;
    } else {
      EXPECT_EQ(text, "unchanged");
      EXPECT_EQ(Debug::GetLastErrorCode(), c.error) << c.name << c.flags;
    }
  }
  std::string text;
  // Here the key is missing, not the value; for the machine's hive the error of opening it is
  // passed on.
  EXPECT_FALSE(ReadProductRegistryString("NoSuchKey", "Language", MachineOnly, &text));
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorNotFound);
}

TEST_F(ProductRegistryTest, StringsReadAsNumbers) {
  struct Case {
    const char* text;
    std::uint32_t number;
  };
  // The rows cover each way out of the conversion: "4294967296" is one too large and is clamped,
  // "-2" wraps to UINT32_MAX - 1, "12abc" stops at the first letter, and texts without digits give
  // 0.
  const std::vector<Case> cases = {
      {"12", 12},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"  7", 7},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"4294967295", UINT32_MAX},
      {"4294967296", UINT32_MAX},
      {"-1", UINT32_MAX},
      {"-2", UINT32_MAX - 1},
      {"+5", 5},
      {"--5", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteProductRegistryString("Numbers", "Value", 0, c.text, false));
    // No row expects 12345, so the rows that expect 0 also show that the read stored something.
    std::uint32_t number = 12345;
    ASSERT_TRUE(ReadProductRegistryDword("Numbers", "Value", 0, &number)) << c.text;
    EXPECT_EQ(number, c.number) << c.text;
  }
}

TEST_F(ProductRegistryTest, ValuesOfOtherTypesAreNotTakenAsRead) {
  // PlantBinary goes straight to the registry, so the root text has to be spelled out.
  PlantBinary(Registry::Hive::CurrentUser, "Software\\Kestrune Entertainment\\Game", "Blob");
  std::uint32_t number = 77;
  std::string text = "unchanged";
  // UserOnly keeps the mismatch as the reported error; without it the machine's hive, which lacks
  // the key, would supply its own.
  EXPECT_FALSE(ReadProductRegistryDword("Game", "Blob", UserOnly, &number));
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorDatatypeMismatch);
  EXPECT_EQ(number, 77u);
  EXPECT_FALSE(ReadProductRegistryString("Game", "Blob", UserOnly, &text));
  EXPECT_EQ(text, "unchanged");
  // The machine's value of the asked type answers instead.
  ASSERT_TRUE(WriteProductRegistryDword("Game", "Blob", MachineOnly, 5, false));
  // The user's binary value is still there; the read passes over it and takes the machine's 5.
  ASSERT_TRUE(ReadProductRegistryDword("Game", "Blob", 0, &number));
  EXPECT_EQ(number, 5u);
}

TEST_F(ProductRegistryTest, NothingIsCut) {
  const std::string longText(Kestrune::Installer::MaxProductRegistryStringValue, 'x');  // no room for the terminator
  // The writer accepts the long text, as the limit on a value's size is one of the readers.
  ASSERT_TRUE(WriteProductRegistryString("Game", "Long", 0, longText.c_str(), false));
  std::string text = "unchanged";
  EXPECT_FALSE(ReadProductRegistryString("Game", "Long", UserOnly, &text));
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorMoreData);
  EXPECT_EQ(text, "unchanged");
  // 8191 characters and the terminator fill the 8192 bytes exactly.
  const std::string fits(Kestrune::Installer::MaxProductRegistryStringValue - 1, 'y');
  ASSERT_TRUE(WriteProductRegistryString("Game", "Fits", 0, fits.c_str(), false));
  ASSERT_TRUE(ReadProductRegistryString("Game", "Fits", 0, &text));
  EXPECT_EQ(text, fits);
  // 256 digits and the terminator make 257 bytes, one too many for the dword reader. The read
  // fails before any conversion, so the number is not clamped to UINT32_MAX.
  const std::string longNumber(Kestrune::Installer::MaxProductRegistryDwordValue, '1');
  ASSERT_TRUE(WriteProductRegistryString("Game", "LongNumber", 0, longNumber.c_str(), false));
  std::uint32_t number = 3;
  EXPECT_FALSE(ReadProductRegistryDword("Game", "LongNumber", UserOnly, &number));
  EXPECT_EQ(number, 3u);

  // "Software\Kestrune Entertainment\" is 32 characters: a sub-key of 227 fits, one of 228 does not.
  std::string key;
  EXPECT_TRUE(GetProductRegistryKey(0, std::string(227, 'k').c_str(), &key));
  EXPECT_EQ(key.size(), 259u);
  EXPECT_FALSE(GetProductRegistryKey(0, std::string(228, 'k').c_str(), &key));
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorBufferTooSmall);
  // Writing and reading build their path with the same function, so both refuse the sub-key that
  // is one byte too long.
  EXPECT_FALSE(WriteProductRegistryDword(std::string(228, 'k').c_str(), "v", 0, 1, false));
  EXPECT_FALSE(ReadProductRegistryDword(std::string(228, 'k').c_str(), "v", 0, &number));
}

TEST_F(ProductRegistryTest, DeletingTheLastValueRemovesEmptyKeysButNeverSoftware) {
  ASSERT_TRUE(WriteProductRegistryDword("Game\\Options", "Volume", 0, 7, false));
  ASSERT_TRUE(WriteProductRegistryDword("Game\\Options", "Volume", MachineOnly, 7, false));
  // Keeps "Game" from becoming empty in the machine's hive, so the two hives end up different
  // after the same deletion.
  ASSERT_TRUE(WriteProductRegistryDword("Game", "Kept", MachineOnly, 1, false));
  ASSERT_TRUE(DeleteProductRegistryValue("Game\\Options", "Volume", 0));
  // With its only value gone, "Options" is removed, then "Game", then the vendor key, each having
  // become empty in turn.
  EXPECT_FALSE(KeyExists(Registry::Hive::CurrentUser, "Software\\Kestrune Entertainment"));
  EXPECT_TRUE(KeyExists(Registry::Hive::CurrentUser, "Software"));
  EXPECT_EQ(Hive("current-user.reg"), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n\n");
  // In the machine's hive the key above still holds a value, so it stays.
  EXPECT_FALSE(KeyExists(Registry::Hive::LocalMachine, "Software\\Kestrune Entertainment\\Game\\Options"));
  EXPECT_TRUE(KeyExists(Registry::Hive::LocalMachine, "Software\\Kestrune Entertainment\\Game"));

  // A deletion that finds nothing in either hive fails with the user hive's error.
  EXPECT_FALSE(DeleteProductRegistryValue("Game", "Missing", 0));
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorNotFound);
  // One hive is enough.
  EXPECT_TRUE(DeleteProductRegistryValue("Game", "Kept", 0));
  EXPECT_FALSE(DeleteProductRegistryValue("Game", "Kept", UserOnly | MachineOnly));
  EXPECT_EQ(Debug::GetLastErrorCode(), Debug::ErrorCantOpen);
}

TEST_F(ProductRegistryTest, DeletingAValueOfTheRootKeyKeepsSoftware) {
  // An empty sub-key puts the value directly in the vendor key, and the path handed to the
  // registry then ends with '\'.
  ASSERT_TRUE(WriteProductRegistryDword("", "TopLevel", 0, 1, false));
  ASSERT_TRUE(DeleteProductRegistryValue("", "TopLevel", UserOnly));
  // The climb is one step long here: the vendor key goes, and "Software" stays although it is now
  // empty.
  EXPECT_FALSE(KeyExists(Registry::Hive::CurrentUser, "Software\\Kestrune Entertainment"));
  EXPECT_TRUE(KeyExists(Registry::Hive::CurrentUser, "Software"));
}

}  // namespace
