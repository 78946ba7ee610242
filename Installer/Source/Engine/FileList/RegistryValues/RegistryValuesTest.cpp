/*
 * Runs the registry elements against hives in a sandbox and compares what is stored with what is
 * recorded for the uninstaller. The fixture's Create and Remove parse attribute lists into
 * operations that share one test context, and the tests then call Validate, Execute and Postflight
 * themselves, sometimes leaving one out on purpose. Results are mostly read straight from the
 * hive, not through the product registry functions that wrote them, so a mistake in the mapping of
 * keys cannot hide. Tables of cases cover the attributes, and separate tests cover repeated runs,
 * failed writes, UTF-8 text and the clearing of empty keys.
 */
#include "Installer/Source/Engine/FileList/RegistryValues/RegistryValues.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/FileList/RegistryValues/Test/RegistryOperationTest.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using OperationTesting::TestOperationContext;
using Registry::Hive;
using RegistryTesting::DwordValue;
using RegistryTesting::ExpectedRecords;
using RegistryTesting::ReadValue;
using RegistryTesting::Records;
using RegistryTesting::StoredValue;
using RegistryTesting::StringValue;

// What the store puts in front of a key name for the user and machine destinations. It ends in a
// backslash so that the tests can append the key name directly.
constexpr char MakerRoot[] = "Software\\Kestrune Entertainment\\";

class RegistryValuesTest : public ::testing::Test {
 protected:
  RegistryValuesTest() {
    // Gives the attribute {ProductName} something to expand to; cases that use it expect the key
    // "Dunmarrow".
    own_.symbols.Define("ProductName", "Dunmarrow");
    // Forward slashes and a final separator: the slashes show that the written path is converted,
    // and the separator is needed because the operation joins its text directly to this path.
    context_.targetPath = "C:/Games/";
  }

  // The expected parse level is passed along because a bad attribute, such as an unknown
  // destination, is reported while parsing, before Validate is called.
  CreateRegistryKey Create(std::vector<const char*> attributes, StatusLevel parsed = StatusOk) {
    return RegistryTesting::Parsed<CreateRegistryKey>(std::move(attributes), parsed, context_);
  }
  RemoveRegistryKey Remove(std::vector<const char*> attributes) {
    return RegistryTesting::Parsed<RemoveRegistryKey>(std::move(attributes), StatusOk, context_);
  }

  Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  // Has to follow own_, from which it is initialized. The operations take their symbols and target
  // path from this context, so it must outlive them.
  TestOperationContext context_{own_.Objects()};
};

// Every case runs the phases a run gives it: validate, execute, postflight. A valid element writes its
// value in postflight only and is then recorded; an invalid one stops at validation and writes nothing.
TEST_F(RegistryValuesTest, AttributeCases) {
  struct Case {
    const char* what;
    std::vector<const char*> attributes;
    StatusLevel parsed;
    const char* validation;  // the error message, "" when valid
    const char* record;      // the uninstall record, "" when none
    Hive hive;
    std::string key;  // below the hive's root
    const char* value;
    // Without a value here, the case expects that nothing is stored under the key.
    std::optional<StoredValue> stored;
  };
  // Used by the cases whose key is "Dunmarrow" below the maker's root; the service root case
  // spells out its own path, since that destination has a different root.
  const std::string product = std::string(MakerRoot) + "Dunmarrow";
  // The number 4000000000 is above 2147483647, so it fails if a dword is parsed as a signed 32-bit
  // number. In the case with both dword and string, the string comes last and must win, although
  // the number has been parsed too. The unknown destination fails twice: once while parsing and
  // again at validation, because the flags are still zero. In the expected messages the symbol
  // {ContactTechSupport} comes out in angle brackets.
  const std::vector<Case> cases = {
      // clang-format off
      {"a string for the user",
       {"key_name", "{ProductName}", "value_name", "Version", "where", "user", "string", "1.2"},
       StatusOk, "",
       "<remove_registry_key key=\"Dunmarrow\" value=\"Version\" flags=\"1\" />",
       Hive::CurrentUser, product, "Version", StringValue("1.2")},
      {"a dword for the machine",
       {"key_name", "Dunmarrow", "value_name", "Level", "where", "machine", "dword", "4000000000"},
       StatusOk, "",
       "<remove_registry_key key=\"Dunmarrow\" value=\"Level\" flags=\"4\" />",
       Hive::LocalMachine, product, "Level", DwordValue(4000000000u)},
      {"the service root",
       {"key_name", "Dunmarrow", "value_name", "Port", "where", "vendrake", "dword", "6112"},
       StatusOk, "",
       "<remove_registry_key key=\"Dunmarrow\" value=\"Port\" flags=\"2\" />",
       Hive::CurrentUser, "Software\\Vendrake\\Dunmarrow", "Port", DwordValue(6112)},
      {"the last value attribute sets the type",
       {"key_name", "Dunmarrow", "value_name", "Mode", "where", "user", "dword", "7", "string", "seven"},
       StatusOk, "", "<remove_registry_key key=\"Dunmarrow\" value=\"Mode\" flags=\"1\" />",
       Hive::CurrentUser, product, "Mode", StringValue("seven")},
      {"a dword without digits",
       {"key_name", "Dunmarrow", "value_name", "Count", "where", "user", "dword", "many"},
       StatusOk, "", "<remove_registry_key key=\"Dunmarrow\" value=\"Count\" flags=\"1\" />",
       Hive::CurrentUser, product, "Count", DwordValue(0)},
      {"a target path",
       {"key_name", "Dunmarrow", "value_name", "Launcher", "where", "user", "target_path", "Bin/Launcher.exe"},
       StatusOk, "", "<remove_registry_key key=\"Dunmarrow\" value=\"Launcher\" flags=\"1\" />",
       Hive::CurrentUser, product, "Launcher", StringValue("C:\\Games\\Bin\\Launcher.exe")},
      {"a target alias",
       {"key_name", "Dunmarrow", "value_name", "Folder", "where", "user", "target_alias", ""},
       StatusOk, "", "<remove_registry_key key=\"Dunmarrow\" value=\"Folder\" flags=\"1\" />",
       Hive::CurrentUser, product, "Folder", StringValue("C:\\Games\\")},
      {"an empty string",
       {"key_name", "Dunmarrow", "value_name", "Note", "where", "user", "string", ""},
       StatusOk, "", "<remove_registry_key key=\"Dunmarrow\" value=\"Note\" flags=\"1\" />",
       Hive::CurrentUser, product, "Note", StringValue("")},
      {"'&', quotes and brackets",
       {"key_name", "Tom & \"Jerry\"", "value_name", "<Path>", "where", "user", "string", "a & \"b\""},
       StatusOk, "",
       "<remove_registry_key key=\"Tom &amp; &quot;Jerry&quot;\" value=\"&lt;Path&gt;\" flags=\"1\" />",
       Hive::CurrentUser, std::string(MakerRoot) + "Tom & \"Jerry\"", "<Path>", StringValue("a & \"b\"")},
      {"no where",
       {"key_name", "Dunmarrow", "value_name", "Version", "string", "1.2"},
       StatusOk, "Registry key flags left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)", "",
       Hive::CurrentUser, product, "Version", std::nullopt},
      {"an unknown where, which is not expanded",
       {"key_name", "Dunmarrow", "value_name", "Version", "where", "{Where}", "string", "1.2"},
       StatusError, "Registry key flags left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)", "",
       Hive::CurrentUser, product, "Version", std::nullopt},
      {"no value",
       {"key_name", "Dunmarrow", "value_name", "Version", "where", "user"},
       StatusOk, "Registry key type left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)", "",
       Hive::CurrentUser, product, "Version", std::nullopt},
      {"no key name",
       {"value_name", "Version", "where", "user", "string", "1.2"},
       StatusOk, "Registry key name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)", "",
       Hive::CurrentUser, MakerRoot, "Version", std::nullopt},
      {"an empty key name, never the store's root",
       {"key_name", "", "value_name", "Version", "where", "user", "string", "1.2"},
       StatusOk, "Registry key name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)", "",
       Hive::CurrentUser, MakerRoot, "Version", std::nullopt},
      {"an empty value name, never the default value",
       {"key_name", "Dunmarrow", "value_name", "", "where", "user", "string", "1.2"},
       StatusOk, "Registry value name left unspecified. <ContactTechSupport> (CreateRegistryKey::Validate)", "",
       Hive::CurrentUser, product, nullptr, std::nullopt},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Hives and records are cleared for each case because many cases use the same key; a value
    // left over from an earlier one could make a missing write look like a success.
    RegistryTesting::ClearHives(sandbox_);
    context_.uninstallRecords.clear();
    CreateRegistryKey operation = Create(c.attributes, c.parsed);
    const InstallerStatus validated = operation.Validate();
    EXPECT_EQ(validated.GetMessage(), c.validation);
    // The level is derived from the expected message: an empty text means a valid element, any
    // other an error.
    EXPECT_EQ(validated.GetLevel(), std::string(c.validation).empty() ? StatusOk : StatusError);
    EXPECT_TRUE(Records(context_).empty());  // never at validation
    // An invalid element skips the later phases, as it would in a run, and the checks below then
    // prove that nothing was written.
    if (validated.GetLevel() == StatusOk) {
      EXPECT_EQ(operation.Execute().GetLevel(), StatusOk);
      EXPECT_EQ(ReadValue(c.hive, c.key, c.value), std::nullopt);  // nothing before the commit
      EXPECT_EQ(operation.Postflight().GetLevel(), StatusOk);
    }
    // Checked for valid and invalid cases alike; an invalid one expects no value and no record.
    EXPECT_EQ(ReadValue(c.hive, c.key, c.value), c.stored);
    EXPECT_EQ(Records(context_), ExpectedRecords(c.record));
  }
}

TEST_F(RegistryValuesTest, AnUnknownDestinationIsNamed) {
  CreateRegistryKey operation(context_);
  const InstallerStatus status = operation.SetRegistryDestination("everyone");
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
  EXPECT_EQ(status.GetMessage(),
            "Unknown registry key destination \"everyone\"! <ContactTechSupport> "
            "(CreateRegistryKey::SetRegistryDestination)");
  // The failed call must leave the flags at zero, since that is what makes Validate stop such an
  // element.
  EXPECT_EQ(operation.locationFlags, 0u);
  // "user" is a known word, so this fails on the capital letter alone.
  EXPECT_EQ(operation.SetRegistryDestination("User").GetLevel(), StatusError);  // the words are exact
}

// A file list loaded again validates again; the record comes only from the write, once however often
// the value is written, and a second write updates the value.
TEST_F(RegistryValuesTest, ReloadAndSecondRunUpdateInsteadOfDuplicating) {
  CreateRegistryKey first =
      Create({"key_name", "Dunmarrow", "value_name", "Version", "where", "user", "string", "1.2"});
  ASSERT_EQ(first.Validate().GetLevel(), StatusOk);
  // Validated twice on purpose: if validation added a record, the check below would find it.
  ASSERT_EQ(first.Validate().GetLevel(), StatusOk);
  EXPECT_TRUE(Records(context_).empty());
  ASSERT_EQ(first.Postflight().GetLevel(), StatusOk);

  // A new operation on the same context stands for the second run. Only the value's text differs,
  // so its uninstall record is identical to the first one.
  CreateRegistryKey second =
      Create({"key_name", "Dunmarrow", "value_name", "Version", "where", "user", "string", "1.3"});
  ASSERT_EQ(second.Validate().GetLevel(), StatusOk);
  ASSERT_EQ(second.Postflight().GetLevel(), StatusOk);
  // The second write replaces the first under the same name, so the newer text is what remains.
  EXPECT_EQ(ReadValue(Hive::CurrentUser, std::string(MakerRoot) + "Dunmarrow", "Version"), StringValue("1.3"));
  // Both Postflight calls hand over a record, yet one is kept. The value's text is not part of the
  // record, so going from 1.2 to 1.3 does not make it a different one.
  EXPECT_EQ(Records(context_),
            std::vector<std::string>{"<remove_registry_key key=\"Dunmarrow\" value=\"Version\" flags=\"1\" />"});
}

TEST_F(RegistryValuesTest, AFailedWriteIsAWarningAndAddsNoRecord) {
  // Spoils only the current user's hive, which leaves the machine's usable for the second half of
  // the test.
  RegistryTesting::BreakHive(sandbox_, Hive::CurrentUser);
  CreateRegistryKey operation =
      Create({"key_name", "Dunmarrow", "value_name", "Version", "where", "user", "string", "1.2"});
  ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
  const InstallerStatus status = operation.Postflight();
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  // Nothing follows the closing bracket, because no other holder of the registry lock is named
  // here.
  EXPECT_EQ(status.GetMessage(), "<CouldntCreateRegistryKeyDunmarrowVersion> (CreateRegistryKey::Postflight)");
  EXPECT_TRUE(Records(context_).empty());
  // The spoiled file must keep its text: a write that cannot read the hive may not replace it with
  // a new one.
  EXPECT_EQ(Testing::ReadFileText(RegistryTesting::HiveFile(sandbox_, Hive::CurrentUser)), "not a registry hive\n");

  // A key path longer than the store takes fails the same way; it is never cut.
  CreateRegistryKey tooLong = Create({"where", "machine", "value_name", "Version", "string", "1.2"});
  // Set directly on the field, which is public, so the 300 characters reach Postflight without
  // passing through attribute parsing or symbol expansion.
  tooLong.keyName = std::string(300, 'k');
  EXPECT_EQ(tooLong.Postflight().GetLevel(), StatusWarning);
  EXPECT_TRUE(Records(context_).empty());
}

// Paths are UTF-8 from the file list to the hive: nothing passes through a narrower code page.
TEST_F(RegistryValuesTest, TextsStayUtf8) {
  // The target path, key name, value name and text each hold a letter outside ASCII, so a
  // conversion that loses characters at any of these places makes the comparison fail.
  context_.targetPath = "C:\\Spiele\\Dunkelfl\u00fcgel\\";
  CreateRegistryKey operation = Create(
      {"key_name", "Dunkelfl\u00fcgel", "value_name", "Stra\u00dfe", "where", "user", "target_path", "\u00c4ra.exe"});
  ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
  ASSERT_EQ(operation.Postflight().GetLevel(), StatusOk);
  // Reads the stored value straight from the hive, and the product registry function below reads
  // it again, so both ways must agree on the same text.
  EXPECT_EQ(ReadValue(Hive::CurrentUser, std::string(MakerRoot) + "Dunkelfl\u00fcgel", "Stra\u00dfe"),
            StringValue("C:\\Spiele\\Dunkelfl\u00fcgel\\\u00c4ra.exe"));
  std::string text;
  ASSERT_TRUE(ReadProductRegistryString("Dunkelfl\u00fcgel", "Stra\u00dfe", ProductRegistryCurrentUserOnly, &text));
  EXPECT_EQ(text, "C:\\Spiele\\Dunkelfl\u00fcgel\\\u00c4ra.exe");
}

TEST_F(RegistryValuesTest, AnotherRegistryToolReadsTheValues) {
  // The check needs an outside program, so a machine without it skips the test instead of failing.
  if (!RegistryTesting::IsWineInstalled()) GTEST_SKIP() << "wine is not installed";
  // One text and one number, since the two types are stored differently and the other tool must
  // understand both.
  for (const std::vector<const char*>& attributes :
       {std::vector<const char*>{"key_name", "Dunmarrow", "value_name", "Launcher", "where", "user", "target_path",
                                 "Launcher.exe"},
        std::vector<const char*>{"key_name", "Dunmarrow", "value_name", "Level", "where", "user", "dword", "12"}}) {
    CreateRegistryKey operation = Create(attributes);
    ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
    ASSERT_EQ(operation.Postflight().GetLevel(), StatusOk);
  }
  const std::string listing =
      RegistryTesting::WineQuery(sandbox_, Hive::CurrentUser, "HKCU\\Software\\Kestrune Entertainment\\Dunmarrow");
  EXPECT_NE(listing.find("Launcher"), std::string::npos) << listing;
  EXPECT_NE(listing.find("C:\\Games\\Launcher.exe"), std::string::npos) << listing;
  // The tool lists a dword in hexadecimal, so 12 appears as 0xc.
  EXPECT_NE(listing.find("0xc"), std::string::npos) << listing;
}

TEST_F(RegistryValuesTest, RemovalCases) {
  struct Case {
    const char* what;
    std::vector<const char*> attributes;
    const char* validation;  // the error message, "" when valid
    // The level expected from Postflight. Cases with a validation error never get that far, so
    // their entry here is not compared.
    StatusLevel removed;
  };
  // The word "user" has no digits and parses as flags 0, which gives the same error as leaving the
  // flags out: a removal takes the number, not the destination word. The last two cases differ
  // only in the optional attribute, which turns the warning about an absent value into success.
  const std::vector<Case> cases = {
      {"no flags",
       {"key", "Dunmarrow", "value", "Version"},
       "Registry key flags left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)",
       StatusOk},
      {"flags without digits",
       {"key", "Dunmarrow", "value", "Version", "flags", "user"},
       "Registry key flags left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)",
       StatusOk},
      {"an empty key",
       {"key", "", "value", "Version", "flags", "1"},
       "Registry key name left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)",
       StatusOk},
      {"no value",
       {"key", "Dunmarrow", "flags", "1"},
       "Registry value name left unspecified. <ContactTechSupport> (RemoveRegistryKey::Validate)",
       StatusOk},
      {"a value that is there", {"key", "{ProductName}", "value", "Version", "flags", "1"}, "", StatusOk},
      {"a value that is not there", {"key", "Dunmarrow", "value", "Gone", "flags", "1"}, "", StatusWarning},
      {"an optional value that is not there",
       {"key", "Dunmarrow", "value", "Gone", "flags", "1", "optional", "1"},
       "",
       StatusOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case because the case with a value that is there deletes it. The name
    // "Gone" is never written, so removing it fails even though its key exists.
    ASSERT_TRUE(WriteProductRegistryString("Dunmarrow", "Version", ProductRegistryCurrentUserOnly, "1.2", false));
    RemoveRegistryKey operation = Remove(c.attributes);
    const InstallerStatus validated = operation.Validate();
    EXPECT_EQ(validated.GetMessage(), c.validation);
    // Stops before the removal, just as a run would not go on with an invalid element.
    if (validated.GetLevel() != StatusOk) continue;
    const InstallerStatus removed = operation.Postflight();
    EXPECT_EQ(removed.GetLevel(), c.removed);
    if (c.removed == StatusWarning) {
      // The symbol and both of its arguments run together in the message, which shows that the key
      // and the value name were passed on.
      EXPECT_EQ(removed.GetMessage(), "<ErrorRemovingRegistryKeyDunmarrowGone>");
    }
  }
  EXPECT_TRUE(Records(context_).empty());  // a removal records nothing
}

// The last value of the product's key goes with the keys it leaves empty, up to the store's root.
TEST_F(RegistryValuesTest, RemovingTheLastValueRemovesItsEmptyKeys) {
  // The key has two levels below the maker's root, so the removal has to climb more than one step
  // to clear what it leaves empty.
  CreateRegistryKey created =
      Create({"key_name", "Dunmarrow\\Saves", "value_name", "Slot", "where", "machine", "dword", "3"});
  ASSERT_EQ(created.Postflight().GetLevel(), StatusOk);
  // Makes sure that the value was there, as the check for missing keys below would also pass if
  // nothing had ever been written.
  ASSERT_NE(ReadValue(Hive::LocalMachine, std::string(MakerRoot) + "Dunmarrow\\Saves", "Slot"), std::nullopt);

  // Flags 4 is the machine destination in its numeric form, the one an uninstall record carries.
  RemoveRegistryKey removed = Remove({"key", "Dunmarrow\\Saves", "value", "Slot", "flags", "4"});
  ASSERT_EQ(removed.Validate().GetLevel(), StatusOk);
  EXPECT_EQ(removed.Postflight().GetLevel(), StatusOk);
  Registry::Key key;
  // OpenKey returns 0 on success, so any other result means the key is gone. With the maker's key
  // removed, the two keys below it cannot exist either.
  EXPECT_NE(
      Registry::GetRegistry().OpenKey(Registry::RootKey(Hive::LocalMachine), "Software\\Kestrune Entertainment", &key),
      0);
  // The climb must stop there: the parent "Software" is outside the store and has to remain, even
  // if nothing is left in it.
  EXPECT_EQ(Registry::GetRegistry().OpenKey(Registry::RootKey(Hive::LocalMachine), "Software", &key), 0);
}

}  // namespace
}  // namespace Kestrune::Installer
