/*
 * Drives the association operation through its phases against a sandboxed registry and reads the
 * classes root back. A table of attribute sets covers valid and refused input; further tests cover
 * a registry that fails wholly or partly, a repeated run, non-ASCII paths and a second tool
 * reading the result. Expected keys come from one helper that builds all four from the parts of an
 * association, and the uninstall records are compared as whole texts.
 */
#include "Installer/Source/Engine/FileList/FileAssociations/FileAssociations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/FileList/RegistryValues/Test/RegistryOperationTest.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using OperationTesting::TestOperationContext;
using Registry::Hive;
using RegistryTesting::ExpectedRecords;
using RegistryTesting::ReadValue;
using RegistryTesting::Records;
using RegistryTesting::StringValue;

// The default values of the classes root's keys: (key, text).
using DefaultValues = std::vector<std::pair<std::string, std::string>>;

// Counts the keys and values directly below the root, which is enough: a deeper key cannot exist
// without its parent. The query is itself an expectation, so a failing registry call fails the
// test.
bool ClassesRootIsEmpty() {
  std::uint32_t keys = 0;
  std::uint32_t values = 0;
  EXPECT_EQ(Registry::GetRegistry().QueryKeyInfo(Registry::RootKey(Hive::ClassesRoot), &keys, &values), 0);
  return keys == 0 && values == 0;
}

// Checks only the keys it is given and ignores others. An empty list therefore proves nothing, and
// callers that expect no keys must also test that the root is empty.
void ExpectDefaults(const DefaultValues& expected) {
  for (const auto& [key, text] : expected)
    EXPECT_EQ(ReadValue(Hive::ClassesRoot, key, nullptr), StringValue(text)) << key;
}

// The four keys of a program in the target folder C:\Games\.
DefaultValues AssociationKeys(const std::string& extension, const std::string& type, const std::string& executable,
                              const std::string& name, const std::string& icon) {
  // Joined without a separator, as the operation does it. `name` is passed apart from `executable`
  // because the Applications key takes only the file name: "Tools/View.exe" is listed there as
  // "View.exe".
  const std::string program = "C:\\Games\\" + executable;
  const std::string command = "\"" + program + "\" \"%1\"";
  return {{extension, type},
          {type + "\\shell\\open\\command", command},
          {type + "\\DefaultIcon", "\"" + program + "\"," + icon},
          {"Applications\\" + name + "\\shell\\open\\command", command}};
}

class FileAssociationsTest : public ::testing::Test {
 protected:
  FileAssociationsTest() {
    own_.symbols.Define("ProductName", "Dunmarrow");
    // Must end in a backslash, since the executable is appended to it directly.
    context_.targetPath = "C:\\Games\\";
  }

  // Parsing is expected to succeed even for the faulty cases, because empty and ill-formed names
  // are refused by Validate and not by the parser.
  RegisterFileAssociation Make(std::vector<const char*> attributes) {
    return RegistryTesting::Parsed<RegisterFileAssociation>(std::move(attributes), StatusOk, context_);
  }

  // The context is built from own_, so own_ has to be declared first; the sandbox comes before
  // both and is destroyed last.
  Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  TestOperationContext context_{own_.Objects()};
};

// Every case runs validate, execute and postflight as a run does: a valid association is written in
// postflight only and then recorded; an invalid one stops at validation and writes nothing.
TEST_F(FileAssociationsTest, AttributeCases) {
  struct Case {
    const char* what;
    std::vector<const char*> attributes;
    const char* validation;  // the error message, "" when valid
    const char* record;      // "" when none
    DefaultValues keys;
  };
  // The second case has no icon index, so its icon text ends right after the comma. The third
  // shows that escaping belongs to the record only: the key is named ".d&m" in the registry and
  // written ".d&amp;m" in the record. The last two show that a backslash is refused in either
  // name.
  const std::vector<Case> cases = {
      {"a program in a sub-folder; the path is joined as it stands",
       {"extension", ".dmsave", "file_type", "{ProductName}.Save", "executable", "Tools/View.exe", "icon_index", "1"},
       "",
       "<remove_file_association extension=\".dmsave\" file_type=\"Dunmarrow.Save\" executable=\"View.exe\" />",
       AssociationKeys(".dmsave", "Dunmarrow.Save", "Tools/View.exe", "View.exe", "1")},
      {"no icon index",
       {"extension", ".dmmap", "file_type", "Dunmarrow.Map", "executable", "Edit.exe"},
       "",
       "<remove_file_association extension=\".dmmap\" file_type=\"Dunmarrow.Map\" executable=\"Edit.exe\" />",
       AssociationKeys(".dmmap", "Dunmarrow.Map", "Edit.exe", "Edit.exe", "")},
      {"'&', quotes and brackets",
       {"extension", ".d&m", "file_type", "Dun \"Save\" <1>", "executable", "R&D \"Tools\"\\Edit & Play.exe",
        "icon_index", "0"},
       "",
       "<remove_file_association extension=\".d&amp;m\" file_type=\"Dun &quot;Save&quot; &lt;1&gt;\" "
       "executable=\"Edit &amp; Play.exe\" />",
       AssociationKeys(".d&m", "Dun \"Save\" <1>", "R&D \"Tools\"\\Edit & Play.exe", "Edit & Play.exe", "0")},
      {"no extension",
       {"file_type", "Dunmarrow.Save", "executable", "View.exe"},
       "File association extension left unspecified. <ContactTechSupport> (RegisterFileAssociation::Validate)",
       "",
       {}},
      {"an empty extension, never the classes root",
       {"extension", "", "file_type", "Dunmarrow.Save", "executable", "View.exe"},
       "File association extension left unspecified. <ContactTechSupport> (RegisterFileAssociation::Validate)",
       "",
       {}},
      {"an empty file type",
       {"extension", ".dmsave", "file_type", "", "executable", "View.exe"},
       "File type for the extension \".dmsave\" left unspecified. <ContactTechSupport> "
       "(RegisterFileAssociation::Validate)",
       "",
       {}},
      {"no executable",
       {"extension", ".dmsave", "file_type", "Dunmarrow.Save"},
       "Program for the extension \".dmsave\" left unspecified. <ContactTechSupport> "
       "(RegisterFileAssociation::Validate)",
       "",
       {}},
      {"an executable that names a folder",
       {"extension", ".dmsave", "file_type", "Dunmarrow.Save", "executable", "Tools/"},
       "Program for the extension \".dmsave\" left unspecified. <ContactTechSupport> "
       "(RegisterFileAssociation::Validate)",
       "",
       {}},
      {"an extension that is a key path",
       {"extension", ".dmsave\\shell", "file_type", "Dunmarrow.Save", "executable", "View.exe"},
       "File association key \".dmsave\\shell\" holds a backslash. <ContactTechSupport> "
       "(RegisterFileAssociation::Validate)",
       "",
       {}},
      {"a file type that would reach another program's key",
       {"extension", ".dmsave", "file_type", "Applications\\Other.exe", "executable", "View.exe"},
       "File association key \"Applications\\Other.exe\" holds a backslash. <ContactTechSupport> "
       "(RegisterFileAssociation::Validate)",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys and records of an earlier case would hide a missing write or fail the checks for
    // emptiness, so both are cleared first.
    RegistryTesting::ClearHives(sandbox_);
    context_.uninstallRecords.clear();
    RegisterFileAssociation operation = Make(c.attributes);
    const InstallerStatus validated = operation.Validate();
    // The whole message is compared. {ContactTechSupport} appears in angle brackets here, as the
    // fixture defines no text for it.
    EXPECT_EQ(validated.GetMessage(), c.validation);
    EXPECT_EQ(validated.GetLevel(), std::string(c.validation).empty() ? StatusOk : StatusError);
    // Later phases run only after a valid check, as in an install. For a refused case the lines
    // below therefore show that Validate itself wrote nothing.
    if (validated.GetLevel() == StatusOk) {
      EXPECT_EQ(operation.Execute().GetLevel(), StatusOk);
      EXPECT_TRUE(ClassesRootIsEmpty());  // nothing before the commit
      EXPECT_TRUE(Records(context_).empty());
      EXPECT_EQ(operation.Postflight().GetLevel(), StatusOk);
    }
    ExpectDefaults(c.keys);
    // ExpectDefaults has nothing to compare for these cases, so the root is checked directly.
    if (c.keys.empty()) {
      EXPECT_TRUE(ClassesRootIsEmpty());
    }
    EXPECT_EQ(Records(context_), ExpectedRecords(c.record));
  }
}

TEST_F(FileAssociationsTest, AFailedWriteIsAWarningAndAddsNoRecord) {
  // With the whole hive broken, all four writes fail, so Postflight never sees a written key and
  // has nothing to record.
  RegistryTesting::BreakHive(sandbox_, Hive::ClassesRoot);
  RegisterFileAssociation operation =
      Make({"extension", ".dmsave", "file_type", "Dunmarrow.Save", "executable", "View.exe", "icon_index", "0"});
  ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
  const InstallerStatus status = operation.Postflight();
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  // The symbol has no text here, so its name is shown with the extension and the file type run
  // together in place of the two %s.
  EXPECT_EQ(status.GetMessage(),
            "<CouldntRegisterFileAssociation.dmsaveDunmarrow.Save> (RegisterFileAssociation::Postflight)");
  EXPECT_TRUE(Records(context_).empty());
}

// A file type too long for a key name: the extension's and the program's keys are written, the type's
// are not. What was written is recorded, so an uninstall removes it, and the run is warned.
TEST_F(FileAssociationsTest, APartlyWrittenAssociationIsStillRecorded) {
  // One byte over the limit for a key name. The same text is still accepted as the value of the
  // extension's key, because the limit applies to names and not to stored strings.
  const std::string type(Registry::MaxKeyNameBytes + 1, 't');
  RegisterFileAssociation operation =
      Make({"extension", ".dmsave", "file_type", type.c_str(), "executable", "View.exe"});
  ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
  // Of the four writes the first and the last succeed. That is enough for the record and too few
  // for an ok status.
  EXPECT_EQ(operation.Postflight().GetLevel(), StatusWarning);
  EXPECT_EQ(ReadValue(Hive::ClassesRoot, ".dmsave", nullptr), StringValue(type));
  // The icon key has the long type as its first part, so it could not be created and reads back as
  // no value at all.
  EXPECT_EQ(ReadValue(Hive::ClassesRoot, type + "\\DefaultIcon", nullptr), std::nullopt);
  EXPECT_EQ(Records(context_), std::vector<std::string>{"<remove_file_association extension=\".dmsave\" file_type=\"" +
                                                        type + "\" executable=\"View.exe\" />"});
}

// A second run writes the same keys again: the values change, the record is listed once.
TEST_F(FileAssociationsTest, ASecondRunUpdatesInsteadOfDuplicating) {
  // Only the icon index differs between the runs, so the only text that changes is the one below
  // DefaultIcon.
  for (const char* icon : {"0", "2"}) {
    RegisterFileAssociation operation =
        Make({"extension", ".dmsave", "file_type", "Dunmarrow.Save", "executable", "View.exe", "icon_index", icon});
    ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
    ASSERT_EQ(operation.Postflight().GetLevel(), StatusOk);
  }
  // The index must be the 2 of the second run; a write that kept existing values would leave the
  // 0.
  ExpectDefaults(AssociationKeys(".dmsave", "Dunmarrow.Save", "View.exe", "View.exe", "2"));
  // The record does not hold the icon index, so both runs produce the same text and it may be
  // listed only once.
  EXPECT_EQ(Records(context_), std::vector<std::string>{"<remove_file_association extension=\".dmsave\" "
                                                        "file_type=\"Dunmarrow.Save\" executable=\"View.exe\" />"});
}

// Paths are UTF-8 from the file list to the hive: nothing passes through a narrower code page.
TEST_F(FileAssociationsTest, PathsStayUtf8) {
  // Non-ASCII letters are placed in both the folder and the file name, because the two reach the
  // registry by different ways: the folder only in value texts, the file name also as part of a
  // key.
  context_.targetPath = "C:\\Spiele\\Dunkelfl\u00fcgel\\";
  RegisterFileAssociation operation =
      Make({"extension", ".dmsave", "file_type", "Dunmarrow.Save", "executable", "\u00c4ra.exe", "icon_index", "0"});
  ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
  ASSERT_EQ(operation.Postflight().GetLevel(), StatusOk);
  const std::string program = "\"C:\\Spiele\\Dunkelfl\u00fcgel\\\u00c4ra.exe\"";
  // The Applications key also proves that cutting the file name off the path leaves its first
  // letter whole, though it takes two bytes in UTF-8.
  ExpectDefaults({{"Dunmarrow.Save\\shell\\open\\command", program + " \"%1\""},
                  {"Dunmarrow.Save\\DefaultIcon", program + ",0"},
                  {"Applications\\\u00c4ra.exe\\shell\\open\\command", program + " \"%1\""}});
}

TEST_F(FileAssociationsTest, AnotherRegistryToolReadsTheAssociation) {
  // The check needs a program from outside the tests, so it is skipped and not failed where that
  // is absent.
  if (!RegistryTesting::IsWineInstalled()) GTEST_SKIP() << "wine is not installed";
  RegisterFileAssociation operation =
      Make({"extension", ".dmsave", "file_type", "Dunmarrow.Save", "executable", "View.exe", "icon_index", "1"});
  ASSERT_EQ(operation.Validate().GetLevel(), StatusOk);
  ASSERT_EQ(operation.Postflight().GetLevel(), StatusOk);
  const std::string extension = RegistryTesting::WineQuery(sandbox_, Hive::ClassesRoot, "HKCR\\.dmsave");
  // The tool prints more than the bare value, so the text is searched for and not compared as a
  // whole.
  EXPECT_NE(extension.find("Dunmarrow.Save"), std::string::npos) << extension;
  const std::string command =
      RegistryTesting::WineQuery(sandbox_, Hive::ClassesRoot, "HKCR\\Dunmarrow.Save\\shell\\open\\command");
  // Looks for both pairs of quotes, which shows that they are stored as part of the value and
  // reach another reader unchanged.
  EXPECT_NE(command.find("\"C:\\Games\\View.exe\" \"%1\""), std::string::npos) << command;
}

}  // namespace
}  // namespace Kestrune::Installer
