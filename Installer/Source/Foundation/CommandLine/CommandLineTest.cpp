/*
 * These tests run ParseCommandLine on hand-written argument vectors and check what the option
 * readers return afterwards. The readers take no handle, so the outcome of the last parse is state
 * shared by the whole program. Each test that reads options therefore parses first and relies on
 * that parse to drop whatever an earlier test left. Accepted lines are checked option by option,
 * refused ones by their exact message, exit status and the absence of any kept value, and the
 * usage text is searched for one line per option.
 */
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kestrune::Installer::CollectPatchListOption;
using Kestrune::Installer::CommandLineOption;
using Kestrune::Installer::CommandLineParse;
using Kestrune::Installer::GetCommandLineOption;
using Kestrune::Installer::GetPassthroughParams;
using Kestrune::Installer::GetPatchListValues;
using Kestrune::Installer::IsCommandLineFlagOn;
using Kestrune::Installer::IsCommandLineOptionGiven;

// Parses "installer" followed by the arguments.
CommandLineParse Parse(std::vector<const char*> arguments) {
  // The parser takes the first element as the program name, so without this the first real
  // argument would be swallowed. The vector is a by-value copy, but its pointers are not deep
  // copies: the texts must outlive the call.
  arguments.insert(arguments.begin(), "installer");
  return Kestrune::Installer::ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

// A hand-kept copy of the enum, since C++ offers no way to loop over enumerators. An option left
// out here would escape the "nothing else was given" checks below without any test failing.
constexpr CommandLineOption EveryOption[] = {
    CommandLineOption::Path,
    CommandLineOption::Conditions,
    CommandLineOption::Errors,
    CommandLineOption::NonDestructive,
    CommandLineOption::NoVerify,
    CommandLineOption::ForceIncremental,
    CommandLineOption::ExternalPatchCommand,
    CommandLineOption::ExternalLocalizationXml,
    CommandLineOption::ExternalProductDataXml,
    CommandLineOption::ExternalProductVariantXml,
    CommandLineOption::Locale,
    CommandLineOption::WeakSignatureCheck,
    CommandLineOption::Destination,
    CommandLineOption::SkipPostLaunch,
    CommandLineOption::NoPatchNotes,
    CommandLineOption::PatchList,
    CommandLineOption::HiddenProcessing,
    CommandLineOption::HiddenPort,
    CommandLineOption::ToolsPatching,
    CommandLineOption::Tomes,
    CommandLineOption::PassthroughParams,
    CommandLineOption::OptOut,
    CommandLineOption::Xml,
    CommandLineOption::TestUI,
    CommandLineOption::CancelAt,
    CommandLineOption::GamePath,
};

// Checks the value and the given state separately, because an option given as "--xml=" also reads
// as the empty text. The EXPECT forms go on after a failure, so one run reports the index of every
// option that kept something.
void ExpectNothingGiven() {
  for (CommandLineOption option : EveryOption) {
    EXPECT_STREQ(GetCommandLineOption(option), "") << static_cast<int>(option);
    EXPECT_FALSE(IsCommandLineOptionGiven(option)) << static_cast<int>(option);
  }
  EXPECT_TRUE(GetPatchListValues().empty());
  EXPECT_EQ(GetPassthroughParams(), "");
}

TEST(CommandLineTest, NoArgumentsLeaveEveryOptionEmpty) {
  EXPECT_TRUE(Parse({}).accepted);
  ExpectNothingGiven();
  // A count of 0 has not even a program name, and the null vector must not be read.
  EXPECT_TRUE(Kestrune::Installer::ParseCommandLine(0, nullptr).accepted);
  ExpectNothingGiven();
}

// Each row is one option in one of the two spellings, "--name=value" or "--name" followed by the
// value. The last two rows give an empty value, which must still count as given.
TEST(CommandLineTest, ValuesAfterAnEqualsSignOrAsTheNextArgument) {
  struct Case {
    std::vector<const char*> arguments;
    CommandLineOption option;
    const char* value;
  } cases[] = {
      {{"--errors=C:\\log.txt"}, CommandLineOption::Errors, "C:\\log.txt"},
      {{"--errors", "C:\\log.txt"}, CommandLineOption::Errors, "C:\\log.txt"},
      {{"--destination=D:\\Games\\Tome"}, CommandLineOption::Destination, "D:\\Games\\Tome"},
      {{"--tomes", "/media/disc one"}, CommandLineOption::Tomes, "/media/disc one"},
      {{"--cancelAt=50"}, CommandLineOption::CancelAt, "50"},
      {{"--hiddenPort=4000"}, CommandLineOption::HiddenPort, "4000"},
      {{"--xml="}, CommandLineOption::Xml, ""},
      {{"--testui", ""}, CommandLineOption::TestUI, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Parse(c.arguments).accepted) << c.arguments[0];
    EXPECT_STREQ(GetCommandLineOption(c.option), c.value) << c.arguments[0];
    EXPECT_TRUE(IsCommandLineOptionGiven(c.option)) << c.arguments[0];
    // Each parse must also have dropped the option of the row before: after the "--tomes" row, for
    // instance, Destination may no longer count as given.
    for (CommandLineOption other : EveryOption) {
      if (other != c.option) {
        EXPECT_FALSE(IsCommandLineOptionGiven(other)) << c.arguments[0];
      }
    }
  }
}

// Zero is judged by the number, not by the text "0": "000" is off, while "10" is on although it
// contains a zero, and "yes" is on although it is no number. The last row, with no arguments,
// shows that a flag not given is off.
TEST(CommandLineTest, AFlagIsOnUnlessItsValueIsEmptyOrZero) {
  struct Case {
    std::vector<const char*> arguments;
    bool on;
  } cases[] = {
      {{"--weaksignaturecheck=1"}, true},
      {{"--weaksignaturecheck=yes"}, true},
      {{"--weaksignaturecheck=10"}, true},
      {{"--weaksignaturecheck=0"}, false},
      {{"--weaksignaturecheck=000"}, false},
      {{"--weaksignaturecheck="}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Parse(c.arguments).accepted);
    // The message guards against the row without arguments, where element 0 does not exist. Its
    // parentheses are needed because << binds tighter than the conditional operator.
    EXPECT_EQ(IsCommandLineFlagOn(CommandLineOption::WeakSignatureCheck), c.on)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

// Every flag option follows that one rule, and the usage text marks each as a flag and states the rule.
TEST(CommandLineTest, TheUsageTextMarksEveryFlagAndSaysWhenItIsOn) {
  const std::string usage = Kestrune::Installer::UsageText("installer");
  EXPECT_NE(usage.find(
                "\nA flag is on when its VALUE is neither empty nor zero: =1 and =yes turn it on, =0 leaves it off.\n"),
            std::string::npos)
      << usage;
  // The full list of flag options. The count at the end of the test compares it with the usage
  // text, so a new flag must be added both here and there.
  const std::pair<const char*, CommandLineOption> flags[] = {
      {"nondestructive", CommandLineOption::NonDestructive},
      {"weaksignaturecheck", CommandLineOption::WeakSignatureCheck},
      {"skippostlaunch", CommandLineOption::SkipPostLaunch},
      {"noverify", CommandLineOption::NoVerify}};
  for (const auto& [name, option] : flags) {
    // Both texts are named locals because Parse receives bare pointers into them.
    const std::string off = std::string("--") + name + "=0";
    const std::string on = std::string("--") + name + "=yes";
    ASSERT_TRUE(Parse({off.c_str()}).accepted);
    EXPECT_FALSE(IsCommandLineFlagOn(option)) << off;
    ASSERT_TRUE(Parse({on.c_str()}).accepted);
    EXPECT_TRUE(IsCommandLineFlagOn(option)) << on;
    // The leading newline ties the match to the start of a line, and "=VALUE " ensures that the
    // whole name matched, not just the beginning of a longer one.
    const std::size_t at = usage.find(std::string("\n  --") + name + "=VALUE ");
    ASSERT_NE(at, std::string::npos) << name;
    // Cuts out the one line without its newlines. With the newline before it at 10 and the next at
    // 50, this takes 39 characters from position 11, up to and including 49.
    const std::string line = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(" flag: "), std::string::npos) << line;
  }
  // The options that are not flags are not marked as such.
  std::size_t marked = 0;
  // The search resumes one past the last hit; starting at the hit itself would find it again
  // without end.
  for (std::size_t at = usage.find(" flag: "); at != std::string::npos; at = usage.find(" flag: ", at + 1)) ++marked;
  EXPECT_EQ(marked, std::size(flags));
}

// The two patchlist values use both spellings and have another option between them, so collecting
// must neither depend on the spelling nor on the values being neighbours.
TEST(CommandLineTest, EveryPatchlistValueIsCollectedInOrder) {
  ASSERT_TRUE(Parse({"--patchlist=a", "--path=x", "--patchlist", "b"}).accepted);
  EXPECT_STREQ(GetCommandLineOption(CommandLineOption::PatchList), "b");
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // further macro arguments.
  EXPECT_EQ(GetPatchListValues(), (std::vector<std::string>{"a", "b"}));
  // A new parse starts from nothing.
  ASSERT_TRUE(Parse({"--patchlist=c"}).accepted);
  EXPECT_EQ(GetPatchListValues(), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(IsCommandLineOptionGiven(CommandLineOption::Path));
}

// Calls the callback directly, without popt. The empty parse first clears the collected values,
// since the callback only adds to them.
TEST(CommandLineTest, TheCallbackCollectsOnlyPatchlistOptions) {
  ASSERT_TRUE(Parse({}).accepted);
  // The capitals differ from the real option name on purpose: the callback must compare names
  // without regard to case, although the parser itself refuses a name in the wrong case.
  struct poptOption patchlist = {"PatchList", '\0', POPT_ARG_STRING, nullptr, 0, nullptr, nullptr};
  struct poptOption other = {"path", '\0', POPT_ARG_STRING, nullptr, 0, nullptr, nullptr};
  CollectPatchListOption(nullptr, POPT_CALLBACK_REASON_OPTION, &patchlist, "one", nullptr);
  // The PRE and POST reasons must add nothing even for the patchlist option, so "pre" and "post"
  // are missing from the expected list.
  CollectPatchListOption(nullptr, POPT_CALLBACK_REASON_PRE, &patchlist, "pre", nullptr);
  CollectPatchListOption(nullptr, POPT_CALLBACK_REASON_POST, &patchlist, "post", nullptr);
  CollectPatchListOption(nullptr, POPT_CALLBACK_REASON_OPTION, &other, "path", nullptr);
  CollectPatchListOption(nullptr, POPT_CALLBACK_REASON_OPTION, &patchlist, "two", nullptr);
  EXPECT_EQ(GetPatchListValues(), (std::vector<std::string>{"one", "two"}));
}

// The option itself keeps its quotes; only GetPassthroughParams removes them. The spaces inside
// the quoted path stay, so the result no longer shows where that argument began and ended.
TEST(CommandLineTest, PassthroughParamsLoseTheirDoubleQuotes) {
  ASSERT_TRUE(Parse({"--passthroughparams=-window \"C:\\My Game\\save 1\" -fast"}).accepted);
  EXPECT_STREQ(GetCommandLineOption(CommandLineOption::PassthroughParams), "-window \"C:\\My Game\\save 1\" -fast");
  EXPECT_EQ(GetPassthroughParams(), "-window C:\\My Game\\save 1 -fast");
}

// Several rows put a good option before or after the bad one, so a parse that stored values as it
// went and stopped at the error would fail here. When two options are repeated, as xml and errors
// are in one row, the message names the one whose second use comes first on the command line, not
// the one with the lower index.
TEST(CommandLineTest, RefusedCommandLinesStopTheRunAndKeepNothing) {
  struct Case {
    std::vector<const char*> arguments;
    const char* message;
  } cases[] = {
      {{"--bogus", "--path=C:\\setup.exe"}, "--bogus: unknown option"},
      {{"--path=C:\\setup.exe", "--bogus=1"}, "--bogus=1: unknown option"},
      {{"--Path=C:\\setup.exe"}, "--Path=C:\\setup.exe: unknown option"},  // names match with case
      {{"-p", "x"}, "-p: unknown option"},
      {{"--errors=x.log", "--destination"}, "--destination: missing argument"},
      {{"--cancelAt=abc"}, "--cancelAt=abc: not a whole number"},
      {{"--cancelAt=5%"}, "--cancelAt=5%: not a whole number"},
      {{"--cancelAt=-5"}, "--cancelAt=-5: not a whole number"},
      {{"--cancelAt="}, "--cancelAt=: not a whole number"},
      {{"--cancelAt=99999999999"}, "--cancelAt=99999999999: not a whole number"},
      // Only patchlist may be given twice: of two values, which one was meant cannot be told.
      {{"--destination=A", "--destination=B"}, "--destination is given more than once: give it once"},
      {{"--destination=A", "--destination=A"}, "--destination is given more than once: give it once"},
      {{"--path", "first", "--errors=x.log", "--path=second"}, "--path is given more than once: give it once"},
      {{"--testui", "", "--testui="}, "--testui is given more than once: give it once"},
      {{"--xml=", "--errors=a", "--xml=", "--errors=b"}, "--xml is given more than once: give it once"},
      {{"--patchlist=a", "--conditions=x", "--patchlist=b", "--conditions=y"},
       "--conditions is given more than once: give it once"},
  };
  for (const Case& c : cases) {
    CommandLineParse parse = Parse(c.arguments);
    EXPECT_FALSE(parse.accepted) << c.message;
    // The whole message is compared, so any change of wording in the parser has to be made in this
    // table too.
    EXPECT_EQ(parse.message, c.message);
    EXPECT_EQ(parse.exitStatus, 2) << c.message;
    ExpectNothingGiven();
  }
}

TEST(CommandLineTest, TheUsageTextDescribesEveryOptionOnALineOfItsOwn) {
  const std::string usage = Kestrune::Installer::UsageText("installer");
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // text begins with these two lines.
  EXPECT_EQ(usage.rfind("Usage: installer [--option=VALUE ...]\nOptions:\n", 0), 0u);
  const char* const names[] = {"path",
                               "tomes",
                               "conditions",
                               "errors",
                               "nondestructive",
                               "forceincremental",
                               "externalpatchcmd",
                               "externallocalizationxml",
                               "externalproductdataxml",
                               "externalproductvariantxml",
                               "locale",
                               "weaksignaturecheck",
                               "destination",
                               "skippostlaunch",
                               "nopatchnotes",
                               "hiddenProcessing",
                               "hiddenPort",
                               "toolsPatching",
                               "patchlist",
                               "noverify",
                               "passthroughparams",
                               "optout",
                               "xml",
                               "testui",
                               "cancelAt",
                               "gamepath"};
  // Catches an option added to one list and not the other. It compares only the counts, so the
  // names themselves must still be kept right by hand.
  static_assert(std::size(names) == std::size(EveryOption));
  for (const char* name : names) {
    const std::string option = std::string("\n  --") + name + "=VALUE ";
    const std::size_t at = usage.find(option);
    ASSERT_NE(at, std::string::npos) << name;
    // A description follows on the same line.
    const std::size_t end = usage.find('\n', at + 1);
    // If only spaces followed the name, the first other character would be the newline at `end`,
    // and the comparison would fail.
    EXPECT_LT(usage.find_first_not_of(' ', at + option.size()), end) << name;
  }
  EXPECT_NE(usage.find("\n  --help "), std::string::npos);
}

// In the second row help stands after a valid option and before an unknown one. The request must
// win over both: the errors value is dropped, and "--bogus" does not turn the result into a
// refusal with status 2.
TEST(CommandLineTest, HelpAnywhereStopsTheRunWithoutAnError) {
  for (const std::vector<const char*>& arguments :
       {std::vector<const char*>{"--help"}, std::vector<const char*>{"--errors=x.log", "--help", "--bogus"}}) {
    const CommandLineParse parse = Parse(arguments);
    EXPECT_FALSE(parse.accepted);
    EXPECT_TRUE(parse.helpAsked);
    EXPECT_EQ(parse.exitStatus, 0);
    ExpectNothingGiven();
  }
}

}  // namespace
