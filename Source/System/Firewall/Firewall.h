// The firewall's list of programs allowed to accept network connections. The installer adds its
// programs to it after their files are in place, and takes them out again on uninstall. The host's
// implementation lives in Source/Platform/Firewall.
//
// Program paths are UTF-8 program paths ("C:\Games\Ryn\Ryn.exe"), compared ignoring case.
// Thread safety: every method may be called from any thread.
#pragma once

#include <string>

namespace Kestrune::Firewall {

enum class FirewallState {
  Missing,  // the machine has no firewall: nothing can be authorised
  Off,      // the firewall is switched off: the list cannot be changed
  On,
};

struct AuthorizedApplication {
  std::string imagePath;
  std::string name;  // shown in the firewall's exception list
  bool enabled = true;
};

class FirewallPlatform {
 public:
  virtual ~FirewallPlatform() = default;

  virtual FirewallState GetState() = 0;
  // The entry of the program in *found; false when it is not listed (or the list could not be read).
  virtual bool FindApplication(const char* imagePath, AuthorizedApplication* found) = 0;
  // Lists the program under `name`, enabled; an entry already listed is enabled and keeps its name.
  // False (with an error record) when the firewall is missing or off, or the list could not be changed.
  virtual bool AuthorizeApplication(const char* imagePath, const char* name) = 0;
  // Takes the program off the list. False (with an error record) when it is not listed, the firewall is
  // missing or off, or the list could not be changed.
  virtual bool RemoveApplication(const char* imagePath) = 0;
};

// The host's, defined in Source/Platform/Firewall.
FirewallPlatform& GetFirewall();

}  // namespace Kestrune::Firewall
