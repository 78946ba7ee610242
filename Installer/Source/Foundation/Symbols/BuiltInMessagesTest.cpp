// The installer's own message texts: each one formats with the values its key takes, a product's table
// lacking it shows its words instead of the key, and every message key of the installer has one.
#include "Installer/Source/Foundation/Symbols/BuiltInMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

namespace fs = std::filesystem;

class BuiltInMessagesTest : public ::testing::Test {
 protected:
  BuiltInMessagesTest() { messages_.SetBuiltInTexts(true); }

  MessageTable messages_;
};

// Values of the types a key's conversions take, in order: "%s" a text, "%d" a number, "%.1f" a fraction.
struct Arguments {
  std::vector<Kestrune::String::FormatArgument> values;
  std::size_t texts = 0;
};

Arguments ArgumentsOf(std::string_view key) {
  static const std::regex conversion(R"(%(\.\d+)?(ll)?([dsf]))");
  Arguments arguments;
  const std::string text(key);
  for (auto match = std::sregex_iterator(text.begin(), text.end(), conversion); match != std::sregex_iterator();
       ++match) {
    const char type = (*match)[3].str()[0];
    if (type == 's') {
      arguments.values.emplace_back("VALUE");
      ++arguments.texts;
    }
    if (type == 'd') arguments.values.push_back((*match)[2].matched ? ToFormatArgument(7LL) : ToFormatArgument(7));
    if (type == 'f') arguments.values.emplace_back(1.5);
  }
  return arguments;
}

// Each row formats as a message with the values its key takes: words, every value shown, nothing
// refused, no key rendered, nothing noted missing.
TEST_F(BuiltInMessagesTest, EveryTextFormatsWithTheValuesOfItsKey) {
  for (const BuiltInMessage& row : GetBuiltInMessages()) {
    SCOPED_TRACE(std::string(row.key));
    const Arguments arguments = ArgumentsOf(row.key);
    const std::string format = "{" + std::string(row.key) + "}";
    const std::string shown = FormatLocalizedV(messages_, format.c_str(), arguments.values);
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(shown.find('<'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('%'), std::string::npos) << shown;
    std::size_t values = 0;
    for (std::size_t at = shown.find("VALUE"); at != std::string::npos; at = shown.find("VALUE", at + 1)) ++values;
    EXPECT_GE(values, arguments.texts) << shown;
  }
  EXPECT_EQ(messages_.TakeRefusedNames(), std::vector<std::string>{});
  EXPECT_EQ(messages_.TakeMissingNames(), std::vector<std::string>{});
}

TEST_F(BuiltInMessagesTest, RowsAreSortedAndFound) {
  const auto rows = GetBuiltInMessages();
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].key, rows[i].key) << rows[i].key;
  for (const BuiltInMessage& row : rows) {
    const std::string_view* found = FindBuiltInMessage(row.key);
    ASSERT_NE(found, nullptr) << row.key;
    EXPECT_EQ(*found, row.text);
  }
  EXPECT_EQ(FindBuiltInMessage("NoSuchMessage"), nullptr);
}

// A product's text wins; a key it lacks shows the built-in words; a key neither has shows itself and is
// noted for the author; a bare table renders every key it lacks.
TEST_F(BuiltInMessagesTest, TheProductsTextsComeFirst) {
  messages_.Define("InstallFailed", "Die Installation ist fehlgeschlagen.");
  EXPECT_EQ(FormatLocalized(messages_, "{InstallFailed}"), "Die Installation ist fehlgeschlagen.");
  EXPECT_EQ(FormatLocalized(messages_, "{DiskIsTooFullFor%s} {PathTooLong}", "My Game"),
            "The disk is too full for My Game. A path is too long.");
  EXPECT_EQ(FormatLocalized(messages_, "{CertainDiskHas%sButNeeds%sToInstall%s}", "My Game", "1.0 MB", "2.0 MB"),
            "The disk has 1.0 MB free but needs 2.0 MB to install My Game.");
  EXPECT_EQ(FormatLocalized(messages_, "{NoSuchMessage%s}", "x"), "<NoSuchMessagex>");
  EXPECT_EQ(messages_.TakeMissingNames(), std::vector<std::string>{"NoSuchMessage%s"});
  messages_.SetBuiltInTexts(false);
  EXPECT_EQ(FormatLocalized(messages_, "{PathTooLong}"), "<PathTooLong>");
}

// A product text whose conversions do not fit is refused, and the built-in words stand in its place.
TEST_F(BuiltInMessagesTest, ARefusedTextShowsTheBuiltInWords) {
  messages_.Define("DiskIsTooFullFor%s", "The disk is too full for %d.");
  EXPECT_EQ(FormatLocalized(messages_, "{DiskIsTooFullFor%s}", "My Game"), "The disk is too full for My Game.");
  EXPECT_EQ(messages_.TakeRefusedNames(), std::vector<std::string>{"DiskIsTooFullFor%s"});
}

std::string InstallerSources() {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(KESTRUNE_SOURCE_DIR "/Installer/Source")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find("Test") != std::string::npos || name.find("Fuzz") != std::string::npos ||
        name.rfind("BuiltInMessages", 0) == 0 ||
        (entry.path().extension() != ".cpp" && entry.path().extension() != ".h")) {
      continue;
    }
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    all += text.str();
  }
  return all;
}

bool UsedIn(const std::string& sources, std::string_view key) {
  const std::string name(key);
  return sources.find("{" + name + "}") != std::string::npos || sources.find("\"" + name + "\"") != std::string::npos;
}

// Every message key the code shows that the demo's table translates has a built-in text, and every
// built-in text belongs to a key the code shows.
TEST_F(BuiltInMessagesTest, EveryMessageOfTheCodeHasWords) {
  const std::string sources = InstallerSources();
  for (const BuiltInMessage& row : GetBuiltInMessages()) EXPECT_TRUE(UsedIn(sources, row.key)) << row.key;
  std::ifstream demo(KESTRUNE_SOURCE_DIR "/Samples/InstallerData/InstallCD/ALL/Localization.xml");
  std::string line;
  while (std::getline(demo, line)) {
    if (line.empty() || line[0] == '<' || line[0] == '#') continue;
    const std::string key = line.substr(0, line.find_first_of(" \t"));
    if (UsedIn(sources, key)) {
      EXPECT_NE(FindBuiltInMessage(key), nullptr) << key;
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
