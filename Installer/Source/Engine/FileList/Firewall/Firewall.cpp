/*
 * Lets an installed program through the Windows firewall in two separate ways over the same
 * platform interface. The file list operation takes in and checks its attributes first; its
 * Postflight then joins the executable to the install path and hands it to AddToFirewall, whose
 * outcome decides between an uninstall record, silence and a warning. WindowsFirewall does similar
 * work for callers outside the file list, reports through flags and a last error text, and can
 * also take a program off the list.
 */
#include "Installer/Source/Engine/FileList/Firewall/Firewall.h"

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/System/Firewall/Firewall.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

const AttributeParser<WindowsFirewallAddApp>& FirewallAttributes() {
  using Op = WindowsFirewallAddApp;
  // Built on the first call and shared by the later ones; the lambdas hold no state and write into
  // the operation they are handed.
  static const NoDestructor<AttributeParser<Op>> table({
      {"display_name", [](Op& o, const char* v) { return o.StoreExpanded(o.displayName, v); }},
      {"executable", [](Op& o, const char* v) { return o.StoreExpanded(o.executable, v); }},
  });
  return *table;
}

enum class Listing {
  Added,      // this call put the program on the list
  Unchanged,  // no firewall to use, or the program was listed before
  Failed,
};

Listing AddToFirewall(Firewall::FirewallPlatform& firewall, const std::string& program, const std::string& name) {
  if (firewall.GetState() != Firewall::FirewallState::On) return Listing::Unchanged;
  Firewall::AuthorizedApplication listed;
  // Looked up before the change, because after AuthorizeApplication the program would be listed
  // either way. An entry that exists but is disabled goes on to be authorised and still counts as
  // Unchanged.
  const bool listedBefore = firewall.FindApplication(program.c_str(), &listed);
  if (listedBefore && listed.enabled) return Listing::Unchanged;
  if (!firewall.AuthorizeApplication(program.c_str(), name.c_str())) return Listing::Failed;
  return listedBefore ? Listing::Unchanged : Listing::Added;
}

}  // namespace

InstallerStatus WindowsFirewallAddApp::ParseAttributes(const char* const* attributes) {
  return FirewallAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus WindowsFirewallAddApp::Validate() {
  if (executable.empty()) {
    return ErrorStatus(
        FormatLocalized("Executable left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
  }
  if (displayName.empty()) {
    return ErrorStatus(
        FormatLocalized("Display name left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
  }
  return InstallerStatus();
}

InstallerStatus WindowsFirewallAddApp::Postflight() {
  std::string program;
  // A path that cannot be joined ends the step quietly: the firewall is not touched, no record is
  // added and the status stays ok.
  if (!JoinPath(program, context_.GetInstallPath(), executable)) return InstallerStatus();
  switch (AddToFirewall(context_.Objects().firewall, program, displayName)) {
    case Listing::Added:
      // The record is XML, so a path such as Ryn & "Co".exe has to be escaped to fit in the
      // attribute.
      context_.AddUninstallRecord("<windows_firewall_remove_app executable=\"" + EscapeXml(program) + "\" />");
      break;
    case Listing::Unchanged: break;
    case Listing::Failed:
      return WarningStatus(
          FormatLocalized("{CouldntLetThroughFirewall%s} (WindowsFirewallAddApp::Postflight)", ToShownPath(program)));
  }
  return InstallerStatus();
}

bool WindowsFirewall::Fail(std::string message) {
  lastError_ = std::move(message);
  return false;
}

bool WindowsFirewall::Connect() {
  switch (firewall_.GetState()) {
    case Firewall::FirewallState::Missing:
      return Fail("Could not connect to the firewall because it is not present on this machine.\n");
    case Firewall::FirewallState::Off: return Fail("Could not use the firewall. (FirewallEnabled: switched off)");
    case Firewall::FirewallState::On: break;
  }
  return true;
}

// *alreadyPresent is read when removing, and when adding it is only ever raised to true, so the
// caller has to set it beforehand. *wasEnabled is cleared on entry, even when the call then fails.
bool WindowsFirewall::SetApplicationAuthorization(bool* alreadyPresent, bool* wasEnabled, const std::string& imagePath,
                                                  const std::string& name, bool add) {
  *wasEnabled = false;
  // Connects by itself, so removing also fails when the firewall is missing or switched off.
  if (!Connect()) return false;
  if (!add) {
    if (*alreadyPresent) return true;
    if (firewall_.RemoveApplication(imagePath.c_str())) return true;
    return Fail("Could not disconnect this program from the firewall. (Unknown error)");
  }
  Firewall::AuthorizedApplication listed;
  if (firewall_.FindApplication(imagePath.c_str(), &listed)) {
    *alreadyPresent = true;
    *wasEnabled = listed.enabled;
    // A disabled entry falls through to AuthorizeApplication, which switches it on; the flags then
    // read present but not enabled.
    if (listed.enabled) return true;
  }
  if (firewall_.AuthorizeApplication(imagePath.c_str(), name.c_str())) return true;
  return Fail("Could not use the firewall. (AuthorizedApplications Add)");
}

}  // namespace Kestrune::Installer
