// The file list's create_shortcut element and the shell folders behind the named locations of the
// source and target scopes (desktop, start menu, documents, application data).
//
// The shortcut is registered in the conflict check like any file the install creates, so the commit and
// the uninstall description know it; it is written in postflight, after the commit, when the program it
// starts exists at its final path. A missing program or a link that cannot be written is a warning, which
// the install reports as a change it lacks; the link's empty placeholder is then deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Commit/Policies.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"

namespace Kestrune::Installer {

class CreateShortcut : public FileOperation, public ExpandsAttributes {
 public:
  enum Origin : std::int32_t { OriginSource = 0, OriginUser = 1, OriginUninstall = 2 };

  explicit CreateShortcut(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // origin, path, shortcut_name, tooltip, is_desktop_shortcut, conflict, uninstall, optional; values are
  // expanded through Symbols except origin.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // "source", "user" or "uninstall"; anything else is an error naming the word.
  InstallerStatus SetOrigin(std::string_view word);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  // Registers the link as a file of the pass when the program exists at the end of the pass.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  InstallerStatus Postflight() override;

  std::string path;          // the program, below the origin folder
  std::string shortcutName;  // the link's name without ".lnk", below the current target path
  std::string tooltip;
  bool desktopShortcut = false;  // accepted; the target path decides where the link goes
  bool optional = false;
  Origin origin = OriginSource;
  UninstallInfo uninstall;
  ConflictResolution conflict;

 private:
  std::string SourcePath() const;
  std::string ShortcutPath() const;

  OperationContext& context_;
};

// The shell folder of a named location (desktop, the start-menu program groups, documents, application
// data), with a trailing backslash except for the user's Programs folder itself. False for the other
// locations and for a folder the system cannot tell. The program groups are named by the product values.
bool GetNamedShellFolder(const OperationObjects& objects, NamedLocation location, std::string* folder);

}  // namespace Kestrune::Installer
