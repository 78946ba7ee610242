/*
 * Reads the program's arguments with popt into one process-wide ParsedOptions and answers
 * questions about them. ParseCommandLine clears the old values, looks for the help argument, then
 * lets popt call StoreOption, which puts each value into the slot numbered by its
 * CommandLineOption. A refused command line clears everything again, so the getters then answer as
 * if nothing had been given. They take no lock, and the text pointers they return must not be kept
 * across another parse.
 */
#include "Installer/Source/Foundation/CommandLine/CommandLine.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "Installer/Source/Foundation/Text/Characters.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

// Must be greater than the highest CommandLineOption value: StoreOption skips numbers outside 1 to
// 29, while the getters index the slots without a check.
constexpr int OptionSlots = 30;
// Where the description of each option starts in the usage text.
constexpr std::size_t UsageDescriptionColumn = 38;

struct OptionName {
  const char* longName;
  CommandLineOption option;
  const char* description;  // the line `--help` prints
};

// In the order of the parser's table.
constexpr OptionName OptionNames[] = {
    {"path", CommandLineOption::Path, "program used as the installer's own executable, when it exists"},
    {"tomes", CommandLineOption::Tomes, "folder holding the installer data and game archives"},
    {"conditions", CommandLineOption::Conditions, "conditions set for the file list of an automatic install"},
    {"errors", CommandLineOption::Errors,
     "unattended run: every message goes to this file and takes its preset answer"},
    {"nondestructive", CommandLineOption::NonDestructive, "flag: check the whole install, then undo every change"},
    {"forceincremental", CommandLineOption::ForceIncremental, "accepted and ignored"},
    {"externalpatchcmd", CommandLineOption::ExternalPatchCommand, "accepted and ignored"},
    {"externallocalizationxml", CommandLineOption::ExternalLocalizationXml,
     "disk file read instead of Localization.xml"},
    {"externalproductdataxml", CommandLineOption::ExternalProductDataXml, "disk file read instead of ProductData.xml"},
    {"externalproductvariantxml", CommandLineOption::ExternalProductVariantXml,
     "disk file read instead of ProductVariant.xml"},
    {"locale", CommandLineOption::Locale, "accepted and ignored"},
    {"weaksignaturecheck", CommandLineOption::WeakSignatureCheck,
     "flag: an archive whose signature fails is a warning, not an error"},
    {"destination", CommandLineOption::Destination, "install folder of an automatic install (C:\\Games\\Name)"},
    {"skippostlaunch", CommandLineOption::SkipPostLaunch, "flag: start no program when the installer ends"},
    {"nopatchnotes", CommandLineOption::NoPatchNotes, "accepted and ignored"},
    {"hiddenProcessing", CommandLineOption::HiddenProcessing, "accepted and ignored"},
    {"hiddenPort", CommandLineOption::HiddenPort, "accepted and ignored"},
    {"toolsPatching", CommandLineOption::ToolsPatching, "accepted and ignored"},
    {"patchlist", CommandLineOption::PatchList, "repeatable; the first value names the installer data archive"},
    {"noverify", CommandLineOption::NoVerify, "flag: archives written without their read-back checks"},
    {"passthroughparams", CommandLineOption::PassthroughParams,
     "arguments of the program started when the installer ends (double quotes removed)"},
    {"optout", CommandLineOption::OptOut,
     "names the installer data archive; no version check and no automatic install"},
    {"xml", CommandLineOption::Xml, "page file shown first instead of InstallerChecking.xml"},
    {"testui", CommandLineOption::TestUI, "given, even empty: the test pages are on (testui.cfg)"},
    {"cancelAt", CommandLineOption::CancelAt, "whole-number percentage at which the install stops"},
    {"gamepath", CommandLineOption::GamePath, "accepted and ignored"},
};
constexpr std::size_t OptionCount = std::size(OptionNames);

// An empty optional means the option was not given, an empty string that it was given with an
// empty value. `patchList` keeps every value of the repeatable option, whose slot holds just the
// last. `repeated` points at a literal from OptionNames, so it stays valid after popt's table is
// gone.
struct ParsedOptions {
  std::array<std::optional<std::string>, OptionSlots> values;
  std::vector<std::string> patchList;
  // The long name of the first option given twice that may be given once only; null when there is none.
  const char* repeated = nullptr;
};

// Built on first use, so a getter called before any parse finds empty slots.
ParsedOptions& Parsed() {
  static ParsedOptions parsed;
  return parsed;
}

// The table's callback for every option read. The records have no value pointer of their own: popt
// would copy each value and leave the copies of a repeated option behind, so the value is kept here,
// under the index the record's value field carries.
void StoreOption(poptContext context, enum poptCallbackReason reason, const struct poptOption* option,
                 const char* argument, const void* data) {
  // popt's callback can come with other reasons, and the number indexes the array below, so both
  // are checked first.
  if (reason == POPT_CALLBACK_REASON_OPTION && option != nullptr && option->val > 0 && option->val < OptionSlots) {
    ParsedOptions& parsed = Parsed();
    std::optional<std::string>& value = parsed.values[option->val];
    // Which of two values was meant cannot be told, so neither is taken.
    if (value.has_value() && option->val != static_cast<int>(CommandLineOption::PatchList) &&
        parsed.repeated == nullptr)
      parsed.repeated = option->longName;
    value = argument != nullptr ? argument : "";
  }
  // Called for every option, as it picks out patchlist itself. After --patchlist=a --patchlist=b
  // the slot holds "b" and the list holds "a", "b".
  CollectPatchListOption(context, reason, option, argument, data);
}

// The callback record first, then one record per option, then the end record.
using OptionTable = std::array<struct poptOption, OptionCount + 2>;

// The 26 options give 28 records: the callback at index 0, option i at i + 1 and the end record at
// 27. Each option takes a string, flags included, so popt wants a value for every one.
OptionTable MakeOptionTable() {
  OptionTable table{};
  table[0] = {nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&StoreOption), 0, nullptr, nullptr};
  for (std::size_t i = 0; i < OptionCount; ++i) {
    table[i + 1] = {OptionNames[i].longName,
                    '\0',
                    POPT_ARG_STRING,
                    nullptr,
                    static_cast<int>(OptionNames[i].option),
                    nullptr,
                    nullptr};
  }
  table[OptionCount + 1] = POPT_TABLEEND;
  return table;
}

// A percentage the execute phase can compare: decimal digits only, within 32 bits.
bool IsWholeNumber(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= std::numeric_limits<std::int32_t>::max();
}

// "  --name=VALUE", then the description from a fixed column on.
std::string UsageLine(std::string option, const char* description) {
  option.insert(0, "  ");
  // The + 1 keeps a space before the description even when the option reaches the column. "
  // --xml=VALUE" has 13 characters and gets 25 spaces.
  option.resize(std::max<std::size_t>(option.size() + 1, UsageDescriptionColumn), ' ');
  return option + description + "\n";
}

// Drops whatever was read before the refusal, so no option stays half in force. The message has to
// own its text, since callers build it from values that this reset destroys.
CommandLineParse Refuse(std::string message) {
  Parsed() = ParsedOptions();
  return CommandLineParse{false, false, std::move(message), CommandLineRefusedExitStatus};
}

}  // namespace

// Compares the name without regard to case and stores a missing argument as an empty entry, so the
// list gets one entry per patchlist option, in the order given.
void CollectPatchListOption(poptContext, enum poptCallbackReason reason, const struct poptOption* option,
                            const char* argument, const void*) {
  if (reason != POPT_CALLBACK_REASON_OPTION || option == nullptr) return;
  if (!String::EqualsNoCase(option->longName, "patchlist")) return;
  Parsed().patchList.emplace_back(argument != nullptr ? argument : "");
}

CommandLineParse ParseCommandLine(int count, const char* const* arguments) {
  Parsed() = ParsedOptions();
  if (count <= 0 || arguments == nullptr) return CommandLineParse();
  // Help is looked for before popt runs, so it wins even when another argument would be refused or
  // popt would take it as an option's value. Index 0 is the program's name.
  for (int i = 1; i < count; ++i) {
    if (arguments[i] != nullptr && std::string_view(arguments[i]) == HelpArgument) {
      return CommandLineParse{false, true, "", 0};
    }
  }
  // popt keeps a pointer to the table, so the table must live until the context is freed.
  const OptionTable table = MakeOptionTable();
  poptContext context = poptGetContext(nullptr, count, const_cast<const char**>(arguments), table.data(), 0);
  if (context == nullptr) return Refuse("the command line could not be read");
  // No option returns a value of its own, so one call reads them all, up to the first one refused.
  const int result = poptGetNextOpt(context);
  std::string refusal;
  // popt returns -1 at the end of the options and lower numbers for errors. The text is copied
  // here because the option's name belongs to the context, which is freed next.
  if (result < -1) refusal = std::string(poptBadOption(context, POPT_BADOPTION_NOALIAS)) + ": " + poptStrerror(result);
  poptFreeContext(context);
  if (!refusal.empty()) return Refuse(refusal);
  if (Parsed().repeated != nullptr)
    return Refuse(std::string("--") + Parsed().repeated + " is given more than once: give it once");
  // Checked at parse time, so a bad percentage ends the run's start instead of turning up during
  // an install. An empty --cancelAt= is refused too; leaving the option out is fine.
  const std::optional<std::string>& cancelAt = Parsed().values[static_cast<int>(CommandLineOption::CancelAt)];
  if (cancelAt.has_value() && !IsWholeNumber(*cancelAt))
    return Refuse("--cancelAt=" + *cancelAt + ": not a whole number");
  return CommandLineParse();
}

// Walks the same OptionNames that the parser's table is built from, so an option added there is
// both read and listed.
std::string UsageText(const std::string& programName) {
  std::string text = "Usage: " + programName + " [--option=VALUE ...]\nOptions:\n";
  for (const OptionName& name : OptionNames)
    text += UsageLine(std::string("--") + name.longName + "=VALUE", name.description);
  return text + UsageLine(std::string(HelpArgument), "print this text and end") +
         "A flag is on when its VALUE is neither empty nor zero: =1 and =yes turn it on, =0 leaves it off.\n"
         "Exit status: 0 installed, 1 failed or stopped, 2 command line refused,\n"
         "3 left before installing (the window was closed before any install started; nothing was installed).\n";
}

// An option left out and one given empty both read as ""; IsCommandLineOptionGiven tells them
// apart.
const char* GetCommandLineOption(CommandLineOption option) {
  const std::optional<std::string>& value = Parsed().values[static_cast<int>(option)];
  return value.has_value() ? value->c_str() : "";
}

// An empty --errors= does not make the run unattended.
bool IsUnattended() { return GetCommandLineOption(CommandLineOption::Errors)[0] != '\0'; }

bool IsNonDestructiveRun() { return IsCommandLineFlagOn(CommandLineOption::NonDestructive); }

bool IsCommandLineOptionGiven(CommandLineOption option) {
  return Parsed().values[static_cast<int>(option)].has_value();
}

// On when the value holds a character other than '0': "0" and "000" are off, "10" and "yes" are
// on. An option left out reads as "", where nothing is found, so it is off.
bool IsCommandLineFlagOn(CommandLineOption option) {
  const std::string_view value = GetCommandLineOption(option);
  return value.find_first_not_of('0') != std::string_view::npos;
}

std::vector<std::string> GetPatchListValues() { return Parsed().patchList; }

// The quotes are removed from the returned copy, while the slot keeps the value as given: "-a" -b
// comes back as -a -b.
std::string GetPassthroughParams() {
  return RemoveChar(GetCommandLineOption(CommandLineOption::PassthroughParams), '"');
}

}  // namespace Kestrune::Installer
