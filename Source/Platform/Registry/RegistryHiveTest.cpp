/*
 * Pins down the text form of registry hives and the splitting of key paths. One sample tree and
 * its exact document are checked in both directions: the tree is formatted and compared byte for
 * byte, then the document is parsed and compared node by node. Further tests feed the parser
 * looser text that it must accept and malformed text that it must refuse. The last test checks
 * path components together with their error codes.
 */
#include "Source/Platform/Registry/internal/RegistryHive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Source/System/Debug/ErrorCodes.h"

namespace {

using Kestrune::Platform::FormatHive;
using Kestrune::Platform::HiveKey;
using Kestrune::Platform::HiveValue;
using Kestrune::Platform::ParseHive;
using Kestrune::Platform::SplitKeyPath;
using Kestrune::Registry::Hive;
namespace Debug = Kestrune::Debug;

// Takes a list rather than a literal because value data may hold zero bytes, at which a string
// made from a plain literal would end.
std::string Bytes(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

// A hive holding one of every kind of value the format writes differently.
HiveKey SampleHive() {
  HiveKey root;
  // AddSubKey returns the key it finds or makes, so this chain also creates the two parents, which
  // hold no values but still get sections of their own.
  HiveKey* game = root.AddSubKey("Software")->AddSubKey("Kestrune Entertainment")->AddSubKey("Game");
  game->values.push_back(HiveValue{"InstallPath", 1, "C:\\Games\\\"Quoted\" Game"});
  // A dword is kept as its four bytes, lowest first: 0c 00 00 00 is written as dword:0000000c.
  game->values.push_back(HiveValue{"Version", 4, Bytes({0x0c, 0, 0, 0})});
  game->values.push_back(HiveValue{"", 1, "default"});
  game->values.push_back(HiveValue{"Blob", 3, Bytes({0x01, 0x02, 0xff})});
  game->values.push_back(HiveValue{"Expanded", 2, "%A%"});
  game->values.push_back(HiveValue{"Two\\Lines", 1, "a\r\nb"});
  game->values.push_back(HiveValue{"Empty", 3, ""});
  root.AddSubKey("Classes");
  return root;
}

// Order matters here: sections and values stand in the order SampleHive adds them. The root has no
// values and so no section, and the binary value without bytes ends right after "hex:".
const char SampleDocument[] =
    "REGEDIT4\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Kestrune Entertainment]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Kestrune Entertainment\\Game]\n"
    "\"InstallPath\"=\"C:\\\\Games\\\\\\\"Quoted\\\" Game\"\n"
    "\"Version\"=dword:0000000c\n"
    "@=\"default\"\n"
    "\"Blob\"=hex:01,02,ff\n"
    "\"Expanded\"=hex(2):25,41,25,00\n"
    "\"Two\\\\Lines\"=hex(1):61,0d,0a,62,00\n"
    "\"Empty\"=hex:\n"
    "\n"
    "[HKEY_CURRENT_USER\\Classes]\n"
    "\n";

// Compares by position, so a different order of values or sub-keys fails too. The size checks are
// ASSERTs because the loops index both vectors; a failed one leaves only the current call, and the
// caller goes on with the next sibling.
void ExpectSameTree(const HiveKey& expected, const HiveKey& actual) {
  EXPECT_EQ(expected.name, actual.name);
  ASSERT_EQ(expected.values.size(), actual.values.size()) << expected.name;
  for (std::size_t i = 0; i < expected.values.size(); ++i) {
    EXPECT_EQ(expected.values[i].name, actual.values[i].name);
    EXPECT_EQ(expected.values[i].type, actual.values[i].type) << expected.values[i].name;
    EXPECT_EQ(expected.values[i].data, actual.values[i].data) << expected.values[i].name;
  }
  ASSERT_EQ(expected.subKeys.size(), actual.subKeys.size()) << expected.name;
  for (std::size_t i = 0; i < expected.subKeys.size(); ++i) ExpectSameTree(*expected.subKeys[i], *actual.subKeys[i]);
}

TEST(RegistryHiveTest, WritesTheExpectedDocumentAndReadsItBack) {
  const HiveKey hive = SampleHive();
  EXPECT_EQ(FormatHive(hive, Hive::CurrentUser), SampleDocument);
  HiveKey parsed;
  ASSERT_TRUE(ParseHive(SampleDocument, Hive::CurrentUser, &parsed));
  ExpectSameTree(hive, parsed);
}

TEST(RegistryHiveTest, RootValuesGetTheRootSection) {
  HiveKey root;
  root.values.push_back(HiveValue{"Top", 4, Bytes({1, 2, 3, 4})});
  // The bytes 1, 2, 3, 4 read lowest first give 0x04030201.
  EXPECT_EQ(FormatHive(root, Hive::ClassesRoot), "REGEDIT4\n\n[HKEY_CLASSES_ROOT]\n\"Top\"=dword:04030201\n\n");
}

TEST(RegistryHiveTest, ReadsWhatOtherWritersPut) {
  // CR LF line ends, comments, mixed case of roots and prefixes, blanks in hex lists, repeated sections.
  const char document[] =
      "REGEDIT4\r\n\r\n; a comment\r\n"
      "[hkey_local_machine\\SOFTWARE\\Vendor]\r\n\"A\"=DWORD:1f\r\n"
      "[HKEY_LOCAL_MACHINE\\software\\vendor]\r\n\"b\"=HEX: 0a , 0b\r\n\"a\"=\"replaced\"\r\n";
  HiveKey root;
  ASSERT_TRUE(ParseHive(document, Hive::LocalMachine, &root));
  // Both lookups use a case found in neither section header.
  HiveKey* vendor = root.FindSubKey("software")->FindSubKey("VENDOR");
  ASSERT_NE(vendor, nullptr);
  // The spelling of the first section stays when a later one names the same key in another case.
  EXPECT_EQ(vendor->name, "Vendor");
  // Three value lines leave two values: "a" replaces "A" in its place, keeping the first name but
  // taking the new type and data, so the dword 1f becomes a string.
  ASSERT_EQ(vendor->values.size(), 2u);
  EXPECT_EQ(vendor->values[0].name, "A");
  EXPECT_EQ(vendor->values[0].type, 1u);
  EXPECT_EQ(vendor->values[0].data, "replaced");
  EXPECT_EQ(vendor->values[1].data, Bytes({0x0a, 0x0b}));
}

TEST(RegistryHiveTest, RefusesTextThatIsNoHiveOfItsRoot) {
  // The dword with nine digits exceeds the eight that fill 32 bits, and "hex:1,02" has a byte of
  // one digit. The root with an added X shows that the whole root name must match, not just its
  // beginning. The export format's deletion forms, "=-" and "[-", are refused as well.
  const std::vector<std::string> documents = {
      "",
      "WINE REGISTRY Version 2\n",
      "REGEDIT4\n\"early\"=\"value before any section\"\n",
      "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n",  // another hive's root
      "REGEDIT4\n[HKEY_LOCAL_MACHINEX\\Software]\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\\\Software]\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=\"unterminated\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=\"bad \\n escape\"\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=dword:123456789\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=dword:\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=hex:1,02\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=hex(x):00\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=-\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"\"=\"\"\n",
      "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\Software]\n",
  };
  for (const std::string& document : documents) {
    // A new root for each document keeps one case from affecting the next.
    HiveKey root;
    EXPECT_FALSE(ParseHive(document, Hive::LocalMachine, &root)) << document;
  }
}

TEST(RegistryHiveTest, KeyPathsSplitOrFailWithTheirCodes) {
  struct Case {
    std::string path;
    std::int32_t result;
    std::vector<std::string> components;
  };
  // Only the backslash separates, so "a/b" is one component. One trailing backslash is dropped,
  // but two leave an empty component, which is a bad path. A component may have 255 characters;
  // 256 is an invalid parameter.
  const std::vector<Case> cases = {
      {"", Debug::ErrorNone, {}},
      {"Software", Debug::ErrorNone, {"Software"}},
      {"Software\\Vendor\\", Debug::ErrorNone, {"Software", "Vendor"}},
      {"a/b\\c", Debug::ErrorNone, {"a/b", "c"}},
      {"\\Software", Debug::ErrorBadPathName, {}},
      {"Software\\\\Vendor", Debug::ErrorBadPathName, {}},
      {"Software\\\\", Debug::ErrorBadPathName, {}},
      {std::string(255, 'k'), Debug::ErrorNone, {std::string(255, 'k')}},
      {std::string(256, 'k'), Debug::ErrorInvalidParameter, {}},
      {"line\nend", Debug::ErrorInvalidParameter, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> components;
    EXPECT_EQ(SplitKeyPath(c.path, &components), c.result) << c.path;
    // After a failure the contents of the vector are left open, so only the code is checked.
    if (c.result == Debug::ErrorNone) {
      EXPECT_EQ(components, c.components) << c.path;
    }
  }
}

}  // namespace
