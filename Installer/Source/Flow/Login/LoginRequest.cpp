#include "Installer/Source/Flow/Login/LoginRequest.h"

#include <cctype>
#include <utility>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"

namespace Kestrune::Installer {
namespace {

// Reads only the status: the reply's body means nothing here.
class LoginFetcher : public Rimel::TextFetcher {
 public:
  LoginFetcher(std::string url, std::uint32_t waitTimeout) : TextFetcher(std::move(url), nullptr, waitTimeout) {}

  int GetTimeout() override { return static_cast<int>(GetWaitTimeout()); }
  // A redirect would carry the credentials to another address; it is taken as the answer instead.
  bool FollowsRedirects() override { return false; }
  bool OnData(const void*, int) override { return true; }
};

// Every byte but the unreserved ones (letters, digits, "-._~") as "%XX", so no credential can end or
// change the query.
void AppendPercentEncoded(std::string* out, std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(digits[c >> 4]);
      out->push_back(digits[c & 15]);
    }
  }
}

bool IsHttps(const std::string& url) {
  static constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != scheme[i]) return false;
  return true;
}

InstallerStatus LoginFailure(const std::string& loginURL, int status) {
  std::string shown = loginURL.substr(0, loginURL.find_first_of("?#"));
  return ErrorStatus("Login request to " + shown + " returned " + std::to_string(status));
}

}  // namespace

std::string LoginRequestURL(const std::string& loginURL, std::string_view accountName, std::string_view password) {
  // A fragment is never sent: the credentials go before it, after a query the URL may have.
  std::string url = loginURL.substr(0, loginURL.find('#'));
  url += url.find('?') == std::string::npos ? "?user=" : "&user=";
  AppendPercentEncoded(&url, accountName);
  url += "&pw=";
  AppendPercentEncoded(&url, password);
  return url;
}

InstallerStatus SendLoginRequestTo(const std::string& loginURL, std::string_view accountName, std::string_view password,
                                   std::uint32_t waitTimeout) {
  // Over plain http the password would cross the network readable.
  if (!IsHttps(loginURL)) return LoginFailure(loginURL, 0);
  const std::string request = LoginRequestURL(loginURL, accountName, password);
  LoginFetcher fetcher(request, waitTimeout);
  if (!URL::DownloadURL(request.c_str(), &fetcher)) return LoginFailure(loginURL, 0);
  int status = fetcher.GetStatusCode();
  bool accepted = fetcher.GetResult() == URL::DownloadOk && (status == 200 || status == 204);
  if (accepted) return InstallerStatus();
  return LoginFailure(loginURL, status);
}

InstallerStatus SendLoginRequest(const InstallerProductData& productData, std::string_view accountName,
                                 std::string_view password, std::uint32_t waitTimeout) {
  return SendLoginRequestTo(productData.Expand("{VdrkLoginURL}"), accountName, password, waitTimeout);
}

}  // namespace Kestrune::Installer
