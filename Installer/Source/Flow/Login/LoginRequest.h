// The account login request: asks the maker's account service whether an account name and password are
// valid, with a GET of the login URL whose query carries "user" and "pw" as the service reads them,
// each percent-encoded. It goes over https only; no status message or log line carries the
// credentials, and an answer that redirects elsewhere is no acceptance.
//
// Thread safety: blocks the calling thread until the request ends (at most about twice the wait time);
// may be called from any thread but a web client callback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class InstallerProductData;

// What the login action passes.
inline constexpr std::uint32_t LoginWaitMilliseconds = 5000;

// Sends the credentials to the login URL, the value "{VdrkLoginURL}" of `productData`. Ok when the service
// answered 200 or 204; otherwise an error (level 3) "Login request to URL returned STATUS", with the
// URL without its query and STATUS 0 when no answer came (or the URL is not https).
InstallerStatus SendLoginRequest(const InstallerProductData& productData, std::string_view accountName,
                                 std::string_view password, std::uint32_t waitTimeout);

// The same against a given login URL.
InstallerStatus SendLoginRequestTo(const std::string& loginURL, std::string_view accountName, std::string_view password,
                                   std::uint32_t waitTimeout);

// The login URL without its fragment, then "?user=NAME&pw=PASSWORD" ("&user=" when the URL has a query
// already), the name and password percent-encoded (every byte but letters, digits and "-._~").
std::string LoginRequestURL(const std::string& loginURL, std::string_view accountName, std::string_view password);

}  // namespace Kestrune::Installer
