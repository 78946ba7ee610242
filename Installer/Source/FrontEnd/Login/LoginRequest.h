// The account login request: asks the maker's account service whether an account name and password are
// valid. The credentials travel only in the form-encoded body of a POST over https; no status message
// or log line carries them, and an answer that redirects elsewhere is no acceptance.
//
// Thread safety: blocks the calling thread until the request ends (at most about twice the wait time);
// may be called from any thread but a web client callback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Status/InstallerStatus.h"

namespace Kestrune::Installer {

// What the login action passes.
inline constexpr std::uint32_t LoginWaitMilliseconds = 5000;

// Sends the credentials to the login URL, the product value "{VdrkLoginURL}". Ok when the service
// answered 200 or 204; otherwise an error (level 3) "Login request to URL returned STATUS", with the
// URL without its query and STATUS 0 when no answer came (or the URL is not https).
InstallerStatus SendLoginRequest(std::string_view accountName, std::string_view password, std::uint32_t waitTimeout);

// The same against a given login URL.
InstallerStatus SendLoginRequestTo(const std::string& loginURL, std::string_view accountName,
                                   std::string_view password, std::uint32_t waitTimeout);

// "user=NAME&pw=PASSWORD", each form-encoded (application/x-www-form-urlencoded).
std::string LoginFormBody(std::string_view accountName, std::string_view password);

}  // namespace Kestrune::Installer
