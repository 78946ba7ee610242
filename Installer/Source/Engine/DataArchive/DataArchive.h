// Finding the installer data archive at start-up: the archive appended to the installer executable,
// else archives beside it, else archives on installation discs found by their volume labels. The
// candidates are spelled as templates ("{BootstrapPath}Installer Tome.vda") that a tome symbol table
// expands; a disc that was not found leaves its "{CD<n>}" undefined, which expands to "?", and such a
// candidate is skipped. Every candidate, those named by the `optout` and `patchlist` options included,
// must prove that it comes from its maker (VDAArchive::OpenEx).
//
// Discs asked for during an install are requested from the front end's insert-disc dialog; unattended
// runs (the `errors` option) never wait for it: the request is written to the message log and cancelled.
//
// Thread safety: the disc search and FindInstallerDataArchive run on the UI thread during start-up.
// PromptForDisc may be called from any thread and blocks it until the dialog is done.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Sources/SourceArchives.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {

constexpr std::size_t ArchiveNameTemplateCount = 34;
constexpr int DiscCount = 15;
// Priority of the installer data archive among the open archives.
constexpr std::int32_t InstallerDataArchivePriority = 1000;

// The candidates in the order they are tried: "{BootstrapEXE}", "{Bundle}standalone.VDA", "{BootstrapPath}"
// with "Installer UI.vda", "Installer Tome.vda" and "Installer Tome 2.vda" to "Installer Tome 15.vda", then
// "{CD0}Installer UI.vda", "{CD0}Installer Tome.vda" and "{CD<n>}Installer Tome <n + 2>.vda" for n = 0
// to 13 ("{Bundle}" is never defined).
const std::string& ArchiveNameTemplate(std::size_t index);

// The volume label of disc 0 to 14: "RynDisc1" to "RynDisc15".
std::string DiscLabel(int disc);

// Finds the first drive from C: to Z: whose volume has a label, equal to `label` ignoring case (or any
// label when `label` is empty), and on which `fileName` below the root opens as a file (a status below
// warning; any volume of the label when `fileName` is empty). True with its root ("X:\") in `root`; false with `root` emptied when there is none. Drives
// that cannot be read are passed over.
bool FindDiscVolume(std::string_view label, std::string_view fileName, std::string& root);
// The root FindDiscVolume finds; empty when none.
std::string FindFileOnDisc(std::string_view label, std::string_view fileName);

// The disc search of start-up: for every template naming a disc ("{CD<n>}" and a file name), when the disc
// labelled DiscLabel(n) holds that file, "CD<n>" is set in `tomes` to its root.
void FindInstallationDiscs(SymbolTable& tomes);

// Opens the installer data archive into `archive` and leaves in `name` the last candidate it tried (the
// one it opened, else the expansion of the last template, a skipped one included):
//   - `optout` given: "{BootstrapPath}" followed by its value; the archive is closed again unless it holds
//     "Localization.xml" under its InstallCD roots (those the product definitions `productDefs` name);
//   - else `patchlist` given: "{BootstrapPath}" followed by the first value;
//   - else every template in order until one opens with a status below error.
// `archive` is left closed when no candidate opened. Returns ok, or, when no candidate opened, the
// refusal of the first one that was there but not authentic (detail NotAuthenticDetail) or damaged
// (DamagedArchiveDetail), so an unsigned or damaged installer data archive is told apart from a missing
// one. REQUIRES: `archive` is closed.
InstallerStatus FindInstallerDataArchive(VDAArchive& archive, std::string& name, const SymbolTable& tomes,
                                         const SymbolTable& productDefs);

// The front end's insert-disc dialog as disc requests use it.
class DiscPrompt {
 public:
  virtual ~DiscPrompt() = default;
  // Asks the user for the medium labelled `label` that holds `fileName` (shown as `displayName`) and
  // returns the root of the drive that holds it, empty when the user cancelled. Called from any thread;
  // blocks it until the dialog on the UI thread is done.
  virtual std::string RequestDisc(const std::string& label, const std::string& fileName,
                                  const std::string& displayName) = 0;
};

// Makes `prompt` the one disc requests use (it must outlive its use); null, the default, cancels every
// request. REQUIRES: no request is being made.
void SetDiscPrompt(DiscPrompt* prompt);

// Asks for a disc: with the `errors` option, appends a box "{PleaseInsertCD%s}" (with the display name) to
// the message log and returns empty without waiting; otherwise returns the prompt's answer.
std::string PromptForDisc(std::string_view label, std::string_view fileName, std::string_view displayName);

}  // namespace Kestrune::Installer
