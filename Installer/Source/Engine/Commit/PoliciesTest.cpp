/*
 * Drives the policy values through tables of cases: a text to its type, a type and message to
 * attributes and validity, and a policy text to the verdict on an existing file. ReplaceFile is
 * told whether the file is read-only, so no file has to exist. The tests set up no localised
 * texts, and the expected messages show such names in angle brackets.
 */
#include "Installer/Source/Engine/Commit/Policies.h"

#include <gtest/gtest.h>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

TEST(UninstallInfo, TypesAreLookedUpExactly) {
  struct Case {
    const char* text;
    UninstallType type;
    bool known;
  };
  // "Recursive" with a capital is unknown, as the lookup does not ignore case.
  const Case cases[] = {{"normal", UninstallNormal, true},     {"skip", UninstallSkip, true},
                        {"defer", UninstallDefer, true},       {"recursive", UninstallRecursive, true},
                        {"Recursive", UninstallNormal, false}, {"", UninstallNormal, false}};
  for (const Case& c : cases) {
    // Starts as skip, so finding normal after an unknown text proves that the fallback was stored
    // and the old type not kept.
    UninstallInfo info(UninstallSkip);
    InstallerStatus status = info.SetUninstallType(c.text);
    EXPECT_EQ(info.GetType(), c.type) << c.text;
    EXPECT_EQ(status.IsError(), !c.known) << c.text;
    if (!c.known) {
      EXPECT_EQ(status.GetCode(), StatusCodeGeneralError);
      EXPECT_NE(status.GetMessage().find("(UninstallInfo::SetUninstallType)"), std::string::npos);
    }
  }
}

TEST(UninstallInfo, AttributesAndValidationFollowTheType) {
  struct Case {
    UninstallType type;
    const char* message;
    const char* attributes;
    bool fileValid;
    bool folderValid;
    bool listed;
  };
  // The last row sets a message on a normal policy: both validations refuse it, while the
  // attribute text just leaves it out. Skip is the one type that is not listed.
  const Case cases[] = {
      {UninstallNormal, "", "", true, true, true},
      {UninstallSkip, "", "type=\"skip\"", true, true, false},
      {UninstallDefer, "", "type=\"defer\"", true, true, true},
      {UninstallRecursive, "", "type=\"recursive\"", false, true, true},
      // The message is escaped, so that it cannot break the uninstall description.
      {UninstallRecursive, "Keep \"saves\" & <logs>?",
       "type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; &lt;logs&gt;?\"", false, true, true},
      {UninstallNormal, "Remove?", "", false, false, true},
  };
  for (const Case& c : cases) {
    UninstallInfo info(c.type);
    info.SetOptionMessage(c.message);
    EXPECT_EQ(info.GetTypeAttributes(), c.attributes) << c.type << " " << c.message;
    EXPECT_EQ(!info.ValidateForFile().IsError(), c.fileValid) << c.type << " " << c.message;
    EXPECT_EQ(!info.ValidateForFolder().IsError(), c.folderValid) << c.type << " " << c.message;
    EXPECT_EQ(info.IsListed(), c.listed) << c.type;
  }
  // The table sees only that an error came back. This checks that it is the one about recursion,
  // not the one about messages.
  UninstallInfo recursive(UninstallRecursive);
  EXPECT_NE(recursive.ValidateForFile().GetMessage().find("You can only use recursive uninstallation on folders."),
            std::string::npos);
}

TEST(ConflictResolution, ParseSplitsStrategyAndText) {
  struct Case {
    const char* text;
    ConflictStrategy strategy;
    const char* message;
    bool known;
  };
  // The text ends at the second slash, so "already_installed/Installed/twice" keeps "Installed".
  // "Replace/text" fails on its capital letter, yet its text is stored beside the fallback
  // strategy.
  const Case cases[] = {
      {"warn", ConflictWarn, "", true},
      {"replace/", ConflictReplace, "", true},
      {"warn/Your saved games will be replaced.", ConflictWarn, "Your saved games will be replaced.", true},
      {"already_installed/Installed/twice", ConflictAlreadyInstalled, "Installed", true},
      {"overlay_folders", ConflictOverlayFolders, "", true},
      {"Replace/text", ConflictWarn, "text", false},
  };
  for (const Case& c : cases) {
    // Starts as replace, so a warn found afterwards must come from Parse and not from the default.
    ConflictResolution resolution(ConflictReplace);
    InstallerStatus status = resolution.Parse(c.text);
    EXPECT_EQ(resolution.GetStrategy(), c.strategy) << c.text;
    EXPECT_EQ(resolution.GetText(), c.message) << c.text;
    EXPECT_EQ(status.IsError(), !c.known) << c.text;
    if (!c.known) {
      // The error quotes the whole input, not just the part before the slash that was looked up.
      EXPECT_NE(status.GetMessage().find("\"Replace/text\""), std::string::npos) << status.GetMessage();
    }
  }
}

TEST(ConflictResolution, ReplaceFileChecksReadOnlyBeforeReplaceAndWarn) {
  InstallerProductData product;
  // The display name is needed for already_installed without a text, whose message is built from
  // it.
  product.Set("DisplayProductName", "Tower");
  struct Case {
    const char* policy;
    bool readOnly;
    StatusLevel level;
    std::int32_t code;
    const char* message;
  };
  // Two rows with a read-only file settle the order: "replace" still fails, so read-only wins over
  // it, while "already_installed/Already there." keeps its own message, so it wins over read-only.
  // "overlay_folders" parses without error and is refused only when a file is to be replaced.
  const Case cases[] = {
      {"replace", false, StatusOk, StatusCodeNone, ""},
      {"replace", true, StatusError, StatusCodeFileNotOpened, "<FileC:\\Game\\a.datIsReadOnly>"},
      {"warn", true, StatusError, StatusCodeFileNotOpened, "<FileC:\\Game\\a.datIsReadOnly>"},
      {"warn", false, StatusWarning, StatusCodeNone, "<FileC:\\Game\\a.datWillBeOverwritten>"},
      {"warn/Replacing the data.", false, StatusWarning, StatusCodeNone, "Replacing the data."},
      {"already_installed", false, StatusError, StatusCodeFileNotOpened, "<TowerAlreadyInstalled>"},
      {"already_installed/Already there.", true, StatusError, StatusCodeFileNotOpened, "Already there."},
      {"overlay_folders", false, StatusError, StatusCodeGeneralError,
       "Folder-overlay isn't a valid file conflict resolution strategy. <ContactTechSupport> "
       "(ConflictResolution::ReplaceFile)"},
  };
  for (const Case& c : cases) {
    ConflictResolution resolution;
    // Makes sure the verdict below belongs to the strategy in the row and not to the warn that an
    // unknown word would leave.
    EXPECT_FALSE(resolution.Parse(c.policy).IsError());
    // Passed with forward slashes, while the expected messages hold "C:\Game\a.dat": the path is
    // converted for display.
    InstallerStatus status = resolution.ReplaceFile("C:/Game/a.dat", c.readOnly, product);
    EXPECT_EQ(status.GetLevel(), c.level) << c.policy << " " << c.readOnly;
    EXPECT_EQ(status.GetCode(), c.code) << c.policy << " " << c.readOnly;
    EXPECT_EQ(status.GetMessage(), c.message) << c.policy << " " << c.readOnly;
  }
}

}  // namespace
}  // namespace Kestrune::Installer
