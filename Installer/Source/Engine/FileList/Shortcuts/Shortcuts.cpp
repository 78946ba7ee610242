/*
 * Turns a shortcut operation's attributes into a shell link and finds the shell folders that named
 * locations stand for. Validate rejects missing names, ConflictCheck registers the link's path
 * with the conflict manager for the current pass, and Postflight writes the link itself. Both
 * later steps work out the program and link paths afresh from the shared context, so the context's
 * paths and pass must be the same at both calls. Trouble found in ConflictCheck is an error, while
 * Postflight reports at most a warning, because the install is committed by then.
 */
#include "Installer/Source/Engine/FileList/Shortcuts/Shortcuts.h"

#include <cstdlib>

#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/System/File/File.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/Shell/ShellLinks.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

using OperatingSystem::SpecialFolder;

const AttributeParser<CreateShortcut>& ShortcutAttributes() {
  using Op = CreateShortcut;
  // Built on the first call and kept until the process ends. The lambdas hold no state of their
  // own, so one table serves every CreateShortcut.
  static const NoDestructor<AttributeParser<Op>> table({
      {"origin", [](Op& o, const char* v) { return o.SetOrigin(v); }},
      {"path", [](Op& o, const char* v) { return o.StoreExpanded(o.path, v); }},
      {"shortcut_name", [](Op& o, const char* v) { return o.StoreExpanded(o.shortcutName, v); }},
      {"tooltip", [](Op& o, const char* v) { return o.StoreExpanded(o.tooltip, v); }},
      {"is_desktop_shortcut", [](Op& o, const char* v) { return o.StoreExpandedFlag(o.desktopShortcut, v); }},
      {"conflict", [](Op& o, const char* v) { return o.conflict.Parse(o.Expanded(v)); }},
      {"uninstall", [](Op& o, const char* v) { return o.uninstall.SetUninstallType(o.Expanded(v)); }},
      {"optional", [](Op& o, const char* v) { return o.StoreExpandedFlag(o.optional, v); }},
  });
  return *table;
}

// The subject is the other attribute, since the one complained about is empty. It is converted for
// display, so a shortcut name of Sub/Play is shown as Sub\Play.
InstallerStatus ValidationError(const char* format, const std::string& subject) {
  return InstallerStatus(StatusError, FormatLocalized(format, ToShownPath(subject)),
                         StatusDetail(StatusCodeGeneralError, nullptr));
}

// The drive and folder of the path, with its trailing separator.
std::string FolderOfFile(const std::string& path) { return GetPathDirectory(path); }

bool CreateShellLink(Shell::ShellPlatform& shell, const std::string& target, const std::string& link,
                     const std::string& description) {
  // The link also carries the program's own folder: for C:\Game\Ryn.exe that is C:\Game\.
  return shell.CreateLink(link.c_str(), Shell::ShellLink{target, FolderOfFile(target), description});
}

// The level tells the outcomes apart: a written link gives an information status and a failed one
// a warning. Postflight relies on this to decide whether the file left at the link's path must go.
InstallerStatus CreateShortcutWithStatus(Shell::ShellPlatform& shell, const std::string& target,
                                         const std::string& link, const std::string& description) {
  if (CreateShellLink(shell, target, link, description)) {
    return LogStatus(FormatLocalized("{CreatedShortcut%s}", ToBackslashes(link)));
  }
  // The link names what is missing: two links may start one program.
  return WarningStatus(FormatLocalized("{CouldntCreateShortcut%s}", ToShownPath(link)));
}

// StartMenuFolderName wins when the product defines it. With only ProductName set to Dunmarrow,
// the group is called Dunmarrow.
std::string ProgramGroupName(const InstallerProductData& productData) {
  return productData.Expand(productData.Has("StartMenuFolderName") ? "{StartMenuFolderName}" : "{ProductName}");
}

}  // namespace

InstallerStatus CreateShortcut::ParseAttributes(const char* const* attributes) {
  return ShortcutAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus CreateShortcut::SetOrigin(std::string_view word) {
  static constexpr struct {
    std::string_view word;
    Origin origin;
  } Origins[] = {{"source", OriginSource}, {"user", OriginUser}, {"uninstall", OriginUninstall}};
  // The match is exact and minds the case, so "User" is refused. After a refusal the origin keeps
  // the value it had before.
  for (const auto& entry : Origins) {
    if (entry.word == word) {
      origin = entry.origin;
      return InstallerStatus();
    }
  }
  return InstallerStatus(
      StatusError,
      FormatLocalized("Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)",
                      std::string(word)),
      StatusDetail(StatusCodeGeneralError, nullptr));
}

InstallerStatus CreateShortcut::Validate() {
  if (path.empty()) {
    return ValidationError(
        "Shortcut source path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)", shortcutName);
  }
  if (shortcutName.empty()) {
    return ValidationError("Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                           path);
  }
  // The link is the file this operation creates, so its name is what must pass as an operation
  // path. The uninstall settings are looked at only once the name has passed, and they can still
  // refuse a type that does not suit a single file, such as "recursive".
  const InstallerStatus inside = ValidateOperationPath(shortcutName, "CreateShortcut::Validate");
  return inside.IsError() ? inside : uninstall.ValidateForFile();
}

InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration() {
  // Fixed estimates: a link counts as 2048 bytes whatever its target and tooltip are.
  weight_ = 32768.0f;
  requiredBytes_ = 2048;
  return InstallerStatus();
}

std::string CreateShortcut::SourcePath() const {
  std::string folder;
  switch (origin) {
    case OriginUser: return context_.GetInstallPath() + path;
    case OriginUninstall: context_.GetNamedFolder(NamedLocation::Uninstall, &folder); return folder + path;
    case OriginSource: break;
  }
  return context_.GetSourcePath() + path;
}

std::string CreateShortcut::ShortcutPath() const {
  return context_.GetTargetPath() + FormatString("%s.lnk", shortcutName.c_str());
}

InstallerStatus CreateShortcut::ConflictCheck() {
  ConflictManager& manager = context_.GetConflictManager();
  const std::uint32_t pass = context_.GetPass();
  const std::string source = SourcePath();
  const std::string shortcut = ShortcutPath();
  // The link is written only in postflight: what a run killed during that write left goes now.
  Shell::ShellPlatform& shell = context_.Objects().shell;
  shell.RemoveUnfinishedLink(shortcut.c_str());
  InstallerStatus result;
  if (!shell.CheckLinkCanBeMade(shortcut.c_str())) {
    // Found now, before anything is written: in postflight it would leave the committed game without it.
    const Debug::ErrorRecord* record = Debug::GetErrorChain();
    // The first record of the error chain, if it has a text, is appended as the reason. Without
    // one the message ends after the link's path.
    result = InstallerStatus(
        StatusError,
        FormatLocalized("{CouldntCreateShortcut%s}", ToShownPath(shortcut)) +
            (record != nullptr && record->message != nullptr ? std::string(" ") + record->message : std::string()),
        StatusDetail(StatusCodeGeneralError, nullptr));
  } else if (manager.GetPathStateClassAtEnd(pass, source) != KindNothing) {
    // The program may be a file that this same install brings, so its planned state at the end of
    // the pass counts and not what is on the disk now.
    result.MergeWorse(manager.AddFileOrWarn(pass, shortcut, uninstall, conflict, optional));
  } else {
    // Only the last part is named, so C:\Game\Gone.exe is reported as Gone.exe.
    const std::string missing = File::GetFileName(TrimTrailingSlashes(source).c_str());
    result = InstallerStatus(StatusError,
                             FormatLocalized("{CouldntCreateShortcut%s}", ToShownPath(shortcut)) +
                                 FormatLocalized(" {File%sNotFound}", missing),
                             StatusDetail(StatusCodeGeneralError, nullptr));
  }
  // An optional shortcut gives way quietly: warnings are dropped as well as errors. Postflight
  // learns from the placeholder whether the link was registered.
  if (optional && result.GetLevel() >= StatusWarning) result = InstallerStatus();
  return result;
}

InstallerStatus CreateShortcut::Postflight() {
  ConflictManager& manager = context_.GetConflictManager();
  const std::uint32_t pass = context_.GetPass();
  const std::string source = SourcePath();
  const std::string shortcut = ShortcutPath();
  // ConflictCheck may have dropped an optional link and still answered OK. Without a placeholder
  // there is nothing to fill.
  if (optional && !manager.IsPlaceholderCreated(pass, shortcut)) return InstallerStatus();
  // A later pass has changed this path, and writing the link now would overwrite that result.
  if (manager.IsChangedAfterPass(pass, shortcut)) return InstallerStatus();
  // ConflictCheck went by the planned state. Now the commit is over and the disk itself is asked.
  if (File::GetTypeOfPath(source.c_str()) == File::FileTypeMissing) {
    return WarningStatus(
        FormatLocalized("{CouldntCreateShortcut%s} ", shortcutName) +
        FormatLocalized("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)", ToShownPath(source)));
  }
  InstallerStatus result = CreateShortcutWithStatus(context_.Objects().shell, source, shortcut, tooltip);
  // After the commit a missing link must not count as a failed install, so an error keeps its
  // message but is lowered to a warning.
  if (result.IsError()) result = WarningStatus(result.GetMessage());
  // The committed placeholder is empty: it must not stand for a link that could not be written.
  if (result.GetLevel() >= StatusWarning)
    Kestrune::Debug::IgnoreFailure(File::Delete(shortcut.c_str()), "the failed link is what is reported");
  return result;
}

// The path is put together in a local string and handed over only on success, so the caller's
// string is unchanged when the answer is false.
bool GetNamedShellFolder(const OperationObjects& objects, NamedLocation location, std::string* folder) {
  const auto specialFolderPath = [&](SpecialFolder special, std::string* path) {
    return objects.operatingSystem.GetSpecialFolder(special, false, path);
  };
  const bool nt = IsWindowsNT(objects.operatingSystem);
  std::string found;
  bool known = false;
  switch (location) {
    case NamedLocation::Desktop:
      // On NT systems the desktop of all users is tried first and the user's own is the fallback.
      // Other systems go straight to the user's own.
      known = (nt && specialFolderPath(SpecialFolder::CommonDesktop, &found)) ||
              specialFolderPath(SpecialFolder::Desktop, &found);
      found += "\\";
      break;
    case NamedLocation::StartMenu:
    case NamedLocation::StartMenuUser: {
      // The program groups of all users are used only on NT. On other systems StartMenu gives the
      // same folder as StartMenuUser.
      const bool common = nt && location == NamedLocation::StartMenu;
      known = specialFolderPath(common ? SpecialFolder::CommonPrograms : SpecialFolder::Programs, &found);
      found = FormatString("%s\\%s\\", found.c_str(), ProgramGroupName(objects.productData).c_str());
      break;
    }
    case NamedLocation::StartMenuUserRoot: known = specialFolderPath(SpecialFolder::Programs, &found); break;
    case NamedLocation::MyDocumentsUser:
      known = specialFolderPath(SpecialFolder::Documents, &found);
      found += "\\";
      break;
    case NamedLocation::AppDataUser:
      known = specialFolderPath(SpecialFolder::LocalAppData, &found);
      found += "\\";
      break;
    case NamedLocation::AppDataCommon:
      known = specialFolderPath(SpecialFolder::CommonAppData, &found);
      found += "\\";
      break;
    default: break;
  }
  // The cases above append separators even after a failed lookup. Such leftovers, for instance a
  // lone backslash, are dropped here.
  if (known) *folder = found;
  return known;
}

}  // namespace Kestrune::Installer
