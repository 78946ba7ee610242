// The installer's command line: long string options ("--name=value" or "--name value", names matched
// exactly, with case), parsed once at the start of the start-up sequence with popt and read anywhere by
// their index. Only `patchlist` may be given more than once: its slot keeps the last value and every
// value is also collected in order. An option not given reads as the empty text.
//
// An argument popt rejects (an unknown option, a missing value), another option given twice or a
// `cancelAt` that is no whole number stops the installer: the parse says why, and the start-up prints that with UsageText() on standard
// error and ends the process with exit status 2 (CommandLineRefusedExitStatus). Nothing after a
// rejected argument is ever taken on its own.
//
// Thread safety: ParseCommandLine runs on the start-up thread before other threads read options; the
// readers may then be called from any thread. A later parse (tests) replaces every value and
// invalidates the texts handed out before, so it REQUIRES that nothing reads options meanwhile.
#pragma once

#include <popt.h>

#include <string>
#include <string_view>
#include <vector>

namespace Kestrune::Installer {

// The index through which each option is read (indices 2 to 4 are used by none).
enum class CommandLineOption : int {
  Path = 1,                        // executable used as the bootstrap program when it exists
  Conditions = 5,                  // conditions passed to the main install flow of an automatic install
  Errors = 6,                      // file receiving the texts of message boxes instead of showing them
  NonDestructive = 7,              // flag: every change is undone after the execute phase
  NoVerify = 8,                    // flag: archive targets opened without their verification flags
  ForceIncremental = 9,            // accepted, ignored
  ExternalPatchCommand = 10,       // accepted, ignored
  ExternalLocalizationXml = 11,    // disk file loaded instead of Localization.xml
  ExternalProductDataXml = 12,     // disk file loaded instead of ProductData.xml
  ExternalProductVariantXml = 13,  // disk file loaded instead of ProductVariant.xml
  Locale = 14,                     // accepted, ignored
  WeakSignatureCheck = 15,         // flag: failed archive authentication is a warning
  Destination = 16,                // install path of an automatic install
  SkipPostLaunch = 17,             // flag: no launch at shutdown is armed
  NoPatchNotes = 18,               // accepted, ignored
  PatchList = 19,                  // repeatable; the first value names the installer data archive
  HiddenProcessing = 20,           // accepted, ignored
  HiddenPort = 21,                 // accepted, ignored
  ToolsPatching = 22,              // accepted, ignored
  Tomes = 23,                      // folder that replaces the bootstrap path
  PassthroughParams = 24,          // arguments of the program launched at shutdown
  OptOut = 25,                     // names the installer data archive; version check and kick-off skipped
  Xml = 26,                        // page file loaded first
  TestUI = 27,                     // given (even empty): the test UI is on
  CancelAt = 28,                   // whole-number percentage at which the execute phase stops
  GamePath = 29,                   // accepted, ignored
};

// Exit status of a run whose command line was refused.
constexpr int CommandLineRefusedExitStatus = 2;
// The argument that asks for the usage text: the installer prints it on standard output and ends with
// exit status 0, installing nothing.
constexpr std::string_view HelpArgument = "--help";

struct CommandLineParse {
  // False for a refused command line and for one that asks for help: either way nothing runs.
  bool accepted = true;
  // `--help` was among the arguments; no option is kept.
  bool helpAsked = false;
  // Why the command line was refused, naming the argument ("unknown option: --bogus"); empty when
  // accepted.
  std::string message;
  // CommandLineRefusedExitStatus when refused, else 0.
  int exitStatus = 0;
};

// Parses an argument vector whose first element is the program name (GetCommandLineArgumentsUtf8 of the
// start-up; a count of 0 is an empty command line). Every earlier value is dropped first. A refused
// command line keeps no value at all.
CommandLineParse ParseCommandLine(int count, const char* const* arguments);

// "Usage: <program> [--option=VALUE ...]" and every option with a line of description, for `--help` and
// for a refused command line.
std::string UsageText(const std::string& programName);

// The value of the option, the empty text (never null) when it was not given.
const char* GetCommandLineOption(CommandLineOption option);
// True when the option was given at all, also with an empty value (`testui`, `xml`).
bool IsCommandLineOptionGiven(CommandLineOption option);
// A flag option is on when its value is neither empty nor zero ("--noverify=1" and "--noverify=yes" turn
// it on, "--noverify=0" and "--noverify=000" leave it off).
bool IsCommandLineFlagOn(CommandLineOption option);
// An unattended run: the `errors` option names the file that receives every box, so nothing waits for a
// person and each question takes its preset answer.
bool IsUnattended();
// A non-destructive run (the `nondestructive` flag on, as IsCommandLineFlagOn reads it: neither empty
// nor zero): the install goes through the execute phase and undoes every change, so it must change
// nothing it cannot undo.
bool IsNonDestructiveRun();
// Every `patchlist` value in command-line order.
std::vector<std::string> GetPatchListValues();
// The `passthroughparams` value with every double quote removed.
std::string GetPassthroughParams();

// The parser's callback for each option it reads: a `patchlist` option (its name compared without regard
// to case) adds its value to the patchlist values; every other option, and every other reason, does
// nothing. `data` is not read.
void CollectPatchListOption(poptContext context, enum poptCallbackReason reason, const struct poptOption* option,
                            const char* argument, const void* data);

}  // namespace Kestrune::Installer
