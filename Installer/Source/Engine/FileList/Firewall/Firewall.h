// The file list's windows_firewall_add_app element, and the firewall as shutdown and the front end use
// it before they start the game (WindowsFirewall).
//
// windows_firewall_add_app: an installed program is allowed through the firewall. The change is made in postflight, after the commit, so a failed, cancelled or
// non-destructive run leaves the firewall as it was. The uninstall record that takes the program off
// again is added only when this run put it on the list: a program listed before (enabled or not) stays
// listed on uninstall. A machine without a firewall, or with it switched off, is no failure; a firewall
// that refuses the program is one the install reports.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"

namespace Kestrune::Installer {

class WindowsFirewallAddApp : public FileOperation, public ExpandsAttributes {
 public:
  explicit WindowsFirewallAddApp(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // display_name and executable, both expanded through Symbols.
  InstallerStatus ParseAttributes(const char* const* attributes);

  // Both attributes are required.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Lists the program (install path + executable) and adds the record
  // <windows_firewall_remove_app executable="..." /> when it was not listed before. A warning when the
  // firewall refused the program.
  InstallerStatus Postflight() override;

  std::string displayName;
  std::string executable;  // relative to the install path

 private:
  OperationContext& context_;
};

// One authorisation: construct, Connect, SetApplicationAuthorization. Failures never stop the caller;
// the last error says what went wrong. Used by one thread at a time.
class WindowsFirewall {
 public:
  explicit WindowsFirewall(Firewall::FirewallPlatform& firewall) : firewall_(firewall) {}

  // True when the machine has a firewall and it is switched on; else false with the last error set.
  bool Connect();
  // Adding: lists the program under `name`, or enables its entry when it is listed; *alreadyPresent
  // is set when it was listed, *wasEnabled when it was listed and enabled. Removing: takes the program
  // off the list, unless *alreadyPresent is set on entry (a program listed before stays listed). False,
  // with the last error set, when it failed.
  bool SetApplicationAuthorization(bool* alreadyPresent, bool* wasEnabled, const std::string& imagePath,
                                   const std::string& name, bool add);
  const std::string& GetLastError() const { return lastError_; }

 private:
  bool Fail(std::string message);

  Firewall::FirewallPlatform& firewall_;
  std::string lastError_;
};

}  // namespace Kestrune::Installer
