/*
 * Compares the installed DirectX with the minimum given in the file list and, when it is older,
 * carries the player's answer through to the DirectX setup. Attributes are expanded and stored
 * first, since Validate reads the parsed minimum and refuses a version of zero. Validate then
 * makes sure a source folder or disc is in reach and hands over to PromptAndInstall, which asks,
 * logs the decision, checks disk space, shows the licence and runs the setup. A needed restart
 * comes back through a flag and ends up in the shared conditions. The dialog is a single pointer
 * for the whole program, so it has to be set before a check starts.
 */
#include "Installer/Source/Engine/FileList/DirectX/DirectX.h"

#include <cstdio>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/DirectX/DirectX.h"
#include "Source/System/File/File.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// Relative to a folder path that already ends in a backslash; GetDirectXFolder joins the two
// without adding a separator.
constexpr char SetupProgram[] = "DirectX\\dxsetup.exe";
// 78,643,200 bytes, the room demanded on the Windows folder's disk before the setup is started.
// The ull suffix makes the product a 64-bit one.
constexpr std::uint64_t SetupBytes = 75ull * 1024 * 1024;

// Borrowed, never deleted here. While it is null, AskPlayer answers NotShown, which
// PromptAndInstall turns into a cancelled install.
DirectXDialog* installedDialog = nullptr;

const AttributeParser<InstallDirectX>& DirectXAttributes() {
  using Op = InstallDirectX;
  // Built on the first call and shared by every operation after that. The lambdas capture nothing
  // and get the operation as an argument, so the table holds no state of any one operation. Only
  // minimum_version is parsed as it is stored; the others are kept as expanded text.
  static const NoDestructor<AttributeParser<Op>> table({
      {"minimum_version", [](Op& o, const char* v) { return o.SetMinimumVersion(o.Expanded(v)); }},
      {"version_string", [](Op& o, const char* v) { return o.StoreExpanded(o.versionText, v); }},
      {"using_cd_title", [](Op& o, const char* v) { return o.StoreExpanded(o.discTitle, v); }},
      {"cd_file", [](Op& o, const char* v) { return o.StoreExpanded(o.discCheckFile, v); }},
      {"cd_name", [](Op& o, const char* v) { return o.StoreExpanded(o.discName, v); }},
  });
  return *table;
}

InstallerStatus Cancelled() { return CancelledStatus(FormatLocalized("{InstallCanceled}")); }
InstallerStatus SetupError() { return ErrorStatus(FormatLocalized("{ErrorInstallingDirectX}")); }

// The revision counts only when the versions are equal. Against a minimum of 40009,904, an
// installed 40009,903 is older, while 4000A,0 is not, although its revision is lower.
bool IsOlder(const DirectX::DirectXVersion& installed, std::uint32_t version, std::uint32_t revision) {
  return installed.version < version || (installed.version == version && installed.revision < revision);
}

// The player's answer; unattended runs log the question and take the preset, installing.
DirectXDialog::Answer AskPlayer(const DirectXDialogTexts& texts) {
  if (IsUnattended()) {
    // The box's result is dropped because the preset is the first button, Install, which is what
    // the next line returns. The call is still needed to put the question in the log.
    ShowResultBox(WarningStatus(texts.message), texts.title, texts.installButton.c_str(), texts.continueButton.c_str(),
                  1);
    return DirectXDialog::Install;
  }
  return installedDialog != nullptr ? installedDialog->Ask(texts) : DirectXDialog::NotShown;
}

}  // namespace

void SetDirectXDialog(DirectXDialog* dialog) { installedDialog = dialog; }

std::string GetDirectXFolder() {
  const std::string bootstrap = GetBootstrapPath();
  // The bootstrap folder wins over a disc, and it counts only when the setup program itself is
  // there, not just the directory.
  if (File::IsFile((bootstrap + SetupProgram).c_str())) return bootstrap + "DirectX\\";
  const std::string disc = FindFileOnDisc(DiscLabel(0), SetupProgram);
  // An empty disc path must stay empty: with "DirectX\" added it would look like a relative
  // folder, and the caller's empty() test would no longer catch it.
  return disc.empty() ? disc : disc + "DirectX\\";
}

InstallerStatus InstallDirectX::ParseAttributes(const char* const* attributes) {
  return DirectXAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus InstallDirectX::SetMinimumVersion(const std::string& text) {
  unsigned int version = 0, revision = 0;
  char rest = 0;
  // The trailing %c catches leftovers, so exactly two conversions mean a well-formed text.
  // "40009,904" gives 2 and is read as 0x40009 and 0x904; "40009" gives 1, "40009,0,1" gives 3,
  // and an empty text gives EOF.
  if (std::sscanf(text.c_str(), "%x,%x%c", &version, &revision, &rest) != 2) {
    return ErrorStatus(FormatLocalized(
        "Minimum DirectX version \"%s\" is not <version>,<revision> in hexadecimal. {ContactTechSupport} "
        "(InstallDirectX::SetMinimumVersion)",
        text));
  }
  // Reached only after a full match, so a refused text leaves the earlier minimum untouched.
  minimumVersion = version;
  minimumRevision = revision;
  return InstallerStatus();
}

InstallerStatus InstallDirectX::Validate() {
  // Validate can run again on the same operation after a reload; without this reset, Execute would
  // return the line left by the earlier run.
  pendingStatus_ = InstallerStatus();
  // The version alone decides whether a minimum was given, so "0,904" is refused as well. This
  // comes before the streaming test, so a missing minimum is reported in streamed installs too.
  if (minimumVersion == 0) {
    return ErrorStatus(
        FormatLocalized("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)"));
  }
  if (Streaming::IsStreamingEnabled()) return InstallerStatus();
  if (!File::IsDirectory((std::string(GetBootstrapPath()) + "DirectX\\").c_str())) {
    // Both disc attributes are needed before a disc is looked for. The quiet search runs first,
    // and the player is prompted for the disc only when it finds nothing.
    const bool discInReach = !discCheckFile.empty() && !discName.empty() &&
                             (!FindFileOnDisc(discTitle, discCheckFile).empty() ||
                              !PromptForDisc(discTitle, discCheckFile, discName).empty());
    if (!discInReach) return AskWithoutDirectXFolder();
  }
  bool restart = false;
  const InstallerStatus status = PromptAndInstall(&restart);
  // The conditions are only ever set here, never cleared, so a restart that something else asked
  // for stays in force.
  if (restart) {
    Conditions& conditions = context_.Objects().conditions;
    conditions.Set("PromptForRestart", true);
    conditions.Set("RestartRequired", true);
  }
  return status;
}

InstallerStatus InstallDirectX::AskWithoutDirectXFolder() {
  const InstallerStatus warning = WarningStatus(FormatLocalized("{Folder%sNotFound}", "DirectX"));
  const int button = ShowResultBox(warning, FormatLocalized("{ConflictWarning}"), FormatLocalized("{Install}").c_str(),
                                   FormatLocalized("{Cancel}").c_str(), 1);
  // Button 1 is Install, the preset. Any other result cancels, with an empty message because the
  // player has just answered.
  if (button != 1) return CancelledStatus(std::string());
  // Kept for Execute instead of returned, so that validation passes and the install goes on while
  // the failure is still reported later.
  pendingStatus_ = LogStatus(FormatLocalized("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
  return InstallerStatus();
}

void InstallDirectX::LogDecision(const DirectX::DirectXVersion& installed, const char* decision) {
  context_.AddLogLine(FormatString("DirectX %s (%x,%x) is needed and %x,%x is installed: %s.", versionText.c_str(),
                                   minimumVersion, minimumRevision, installed.version, installed.revision, decision));
}

InstallerStatus InstallDirectX::PromptAndInstall(bool* restart) {
  const std::string folder = GetDirectXFolder();
  // Validate tests for a directory or for the disc's check file, and neither proves that
  // dxsetup.exe is there. An empty folder is therefore possible here and ends in an error.
  if (folder.empty()) return SetupError();
  const OperationObjects& objects = context_.Objects();
  DirectX::DirectXPlatform& directX = objects.directX;
  DirectX::DirectXVersion installed;
  // A library that cannot tell counts as the newest DirectX: nothing to install.
  if (!directX.GetInstalledVersion(folder.c_str(), &installed)) installed = {0x7FFFFFFF, 0x7FFFFFFF};
  if (!IsOlder(installed, minimumVersion, minimumRevision)) return InstallerStatus();

  const std::string product = objects.productData.Expand("{DisplayProductName}");
  const DirectXDialogTexts texts{product, FormatLocalized("{Win32_DirectX%sRequiredFor%s}", versionText, product),
                                 FormatLocalized("{Win32_YesInstallDirectX}"),
                                 FormatLocalized("{Win32_NoButContinueInstall}"),
                                 FormatLocalized("{Win32_CancelInstall}")};
  // Each answer is logged before it takes effect. Only Install leaves the switch by break and goes
  // on to the steps below.
  switch (AskPlayer(texts)) {
    case DirectXDialog::ContinueWithout:
      LogDecision(installed, "the player chose to go on without it");
      return InstallerStatus();
    case DirectXDialog::CancelInstall: LogDecision(installed, "the player cancelled the install"); return Cancelled();
    case DirectXDialog::NotShown:
      LogDecision(installed, "no dialog could ask the player, so the install is cancelled");
      return Cancelled();
    case DirectXDialog::Install:
      LogDecision(installed, IsUnattended() ? "the unattended run installs it" : "the player chose to install it");
      break;
  }
  // Checked after the answer, so a player who goes on without DirectX is not held up by a full
  // disk. A warning is enough to stop here, before the licence is shown.
  const InstallerStatus space = CheckDiskSpace(GetWindowsFolder(context_.Objects().operatingSystem), "DirectX",
                                               "{CertainDiskHas%sButNeeds%sToInstall%s}", SetupBytes);
  if (space.GetLevel() >= StatusWarning) return space;
  // The licence is a dialog of its own; an unattended run agreed to the install by its preset.
  if (!IsUnattended() && !directX.ShowLicence(folder.c_str())) return Cancelled();
  switch (directX.RunSetup(folder.c_str())) {
    case DirectX::SetupResult::Installed: return InstallerStatus();
    // The one place that raises the flag; the status is still ok, since the setup itself
    // succeeded.
    case DirectX::SetupResult::InstalledRestartNeeded: *restart = true; return InstallerStatus();
    case DirectX::SetupResult::Failed: break;
  }
  return SetupError();
}

}  // namespace Kestrune::Installer
