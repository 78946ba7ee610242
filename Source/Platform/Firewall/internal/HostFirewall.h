// The host's FirewallPlatform (System/Firewall/Firewall.h). Linux has no firewall that lists programs,
// so the list is kept in <prefix>/firewall-applications.txt, one record a program:
//   <program path> TAB <name> TAB enabled|disabled
// and nothing outside the prefix changes. The firewall's state is the firewall setting of
// <prefix>/machine.ini: "off", "missing" (no firewall), anything else or no setting: on.
//
// Thread safety: every method may be called from any thread; changes hold the list's lock.
#pragma once

#include <string_view>

#include "Source/System/Firewall/Firewall.h"

namespace Kestrune::Platform {

constexpr std::string_view FirewallApplicationsFile = "firewall-applications.txt";

class HostFirewall : public Firewall::FirewallPlatform {
 public:
  HostFirewall() = default;
  HostFirewall(const HostFirewall&) = delete;
  HostFirewall& operator=(const HostFirewall&) = delete;

  Firewall::FirewallState GetState() override;
  bool FindApplication(const char* imagePath, Firewall::AuthorizedApplication* found) override;
  bool AuthorizeApplication(const char* imagePath, const char* name) override;
  bool RemoveApplication(const char* imagePath) override;
};

}  // namespace Kestrune::Platform
