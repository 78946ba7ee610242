/*
 * Checks how locale names turn into Windows language numbers and which environment variable
 * supplies the name. The first test takes its expected numbers from the locale table of a python3
 * child process, so they do not come from the code under test. The other two use fixed
 * expectations: one for names that have no number or territory of their own, one for the order in
 * which the three variables are consulted.
 */
#include "Source/Platform/Locale/internal/HostLocale.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace {

using namespace Kestrune::Locale;
using Kestrune::Platform::LanguageIdOfLocaleName;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::ScopedEnvironment;

const char* const ReferenceNames[] = {
    "de_DE", "de_CH", "de_AT", "en_US", "en_GB", "en_AU", "en_CA", "en_IE", "en_IN", "zh_TW",
    "zh_CN", "zh_HK", "zh_SG", "es_ES", "es_MX", "es_AR", "fr_FR", "fr_CA", "fr_BE", "it_IT",
    "it_CH", "ja_JP", "ko_KR", "pt_BR", "pt_PT", "ru_RU", "pl_PL", "nl_NL", "sv_SE",
};

// Every Windows number Python's own table gives each locale name (some names have two).
std::map<std::string, std::set<int>> PythonLanguageNumbers() {
  int exitCode = 0;
  // The line break in the literal reaches Python inside the shell's single quotes; Python needs
  // it, since a for statement cannot share a line with the import.
  const std::string output = RunCommand(
      "python3 -c 'import locale\nfor number, name in locale.windows_locale.items(): print(name, number)'", &exitCode);
  // A failed command does not stop the test here; the map then lacks the names that were not
  // printed, and the ASSERT_EQ on the count stops at the first of them.
  EXPECT_EQ(exitCode, 0);
  std::map<std::string, std::set<int>> numbers;
  std::istringstream lines(output);
  std::string name;
  int number = 0;
  while (lines >> name >> number) numbers[name].insert(number);
  return numbers;
}

TEST(HostLocaleTest, LocaleNamesGetTheNumbersWindowsGivesThem) {
  const std::map<std::string, std::set<int>> reference = PythonLanguageNumbers();
  for (const char* name : ReferenceNames) {
    SCOPED_TRACE(name);
    // Must be an ASSERT: reference.at would throw for a name the table does not hold.
    ASSERT_EQ(reference.count(name), 1u);
    EXPECT_EQ(reference.at(name).count(LanguageIdOfLocaleName(name)), 1u) << std::hex << LanguageIdOfLocaleName(name);
    // A codeset or modifier changes nothing.
    EXPECT_EQ(LanguageIdOfLocaleName(std::string(name) + ".UTF-8@euro"), LanguageIdOfLocaleName(name));
  }
}

TEST(HostLocaleTest, NamesWithoutANumberOrTerritory) {
  struct Case {
    const char* name;
    LanguageId id;
  } cases[] = {
      {"C", DefaultLanguageId},
      {"POSIX", DefaultLanguageId},
      {"C.UTF-8", DefaultLanguageId},
      {"", DefaultLanguageId},
      {"de", 0x0407},
      {"en_NG", 0x0409},
      {"zh", 0x0804},
      {"tlh_KL", MakeLanguageId(0, 1)},
      {"xx", MakeLanguageId(0, 1)},
      {"pt_AO.UTF-8", 0x0416},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageIdOfLocaleName(c.name), c.id) << c.name;
}

TEST(HostLocaleTest, TheMessagesLocaleComesFromTheFirstSettingGiven) {
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    LanguageId id;
  } cases[] = {
      {"de_DE.UTF-8", "fr_FR", "ja_JP", 0x0407},      {"", "fr_FR.UTF-8", "ja_JP", 0x040C},
      {nullptr, nullptr, "ja_JP.UTF-8", 0x0411},      {"", "", "", DefaultLanguageId},
      {nullptr, nullptr, nullptr, DefaultLanguageId},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment;
    // Keeps a null pointer apart from an empty string, so that Set gets both forms; either one is
    // expected to pass the choice on to the next variable.
    auto value = [](const char* text) { return text != nullptr ? std::optional<std::string>(text) : std::nullopt; };
    environment.Set("LC_ALL", value(c.all));
    environment.Set("LC_MESSAGES", value(c.messages));
    environment.Set("LANG", value(c.lang));
    EXPECT_EQ(GetHostLocale().GetUserDefaultLanguage(), c.id) << (c.lang != nullptr ? c.lang : "(none)");
  }
}

}  // namespace
