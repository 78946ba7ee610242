/*
 * Checks an account name and password by posting them as a form over https and turning the outcome
 * into an InstallerStatus. SendLoginRequest looks up the address and passes it to
 * SendLoginRequestTo, which refuses a non-https address before the form body is even built.
 * LoginFetcher then owns that body for the length of the download, and LoginFailure words each
 * refusal.
 */
#include "Installer/Source/FrontEnd/Login/LoginRequest.h"

#include <cctype>
#include <utility>

#include "Installer/Source/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Web/DownloadCallbacks.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"

namespace Kestrune::Installer {
namespace {

// Posts the form and reads only the status: the reply's body means nothing here.
class LoginFetcher : public Rimel::TextFetcher {
 public:
  LoginFetcher(std::string url, std::string body, std::uint32_t waitTimeout)
      : TextFetcher(std::move(url), nullptr, waitTimeout), body_(std::move(body)) {}

  // The pointer stays good as long as the fetcher lives. The body can be read up to its terminator
  // because a zero byte in the input was encoded as %00.
  const char* GetPostData() override { return body_.c_str(); }
  const char* GetContentType() override { return "application/x-www-form-urlencoded"; }
  int GetTimeout() override { return static_cast<int>(GetWaitTimeout()); }
  // A redirect could carry the body to another address; it is taken as the answer instead.
  bool FollowsRedirects() override { return false; }
  bool OnData(const void*, int) override { return true; }

 private:
  std::string body_;
};

// Works byte by byte, so a two-byte UTF-8 letter C3 A9 becomes %C3%A9. The unsigned type keeps c
// >> 4 within 0 to 15, inside the digit table.
void AppendFormEncoded(std::string* out, std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '*';
    if (plain) {
      out->push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A space takes the plus sign, so a real plus must be escaped, as %2B.
      out->push_back('+');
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

// Cuts at the first ? or #, so "/login?x=1" is shown as "/login".
InstallerStatus LoginFailure(const std::string& loginURL, int status) {
  std::string shown = loginURL.substr(0, loginURL.find_first_of("?#"));
  return ErrorStatus("Login request to " + shown + " returned " + std::to_string(status));
}

}  // namespace

// The name "a&b" gives "user=a%26b&pw=...", so a value cannot start a field of its own.
std::string LoginFormBody(std::string_view accountName, std::string_view password) {
  std::string body = "user=";
  AppendFormEncoded(&body, accountName);
  body += "&pw=";
  AppendFormEncoded(&body, password);
  return body;
}

InstallerStatus SendLoginRequestTo(const std::string& loginURL, std::string_view accountName,
                                   std::string_view password, std::uint32_t waitTimeout) {
  // Over plain http the password would cross the network readable.
  if (!IsHttps(loginURL)) return LoginFailure(loginURL, 0);
  LoginFetcher fetcher(loginURL, LoginFormBody(accountName, password), waitTimeout);
  if (!URL::DownloadURL(loginURL.c_str(), &fetcher)) return LoginFailure(loginURL, 0);
  int status = fetcher.GetStatusCode();
  // Both must hold: the transfer ended well and the service said 200 or 204.
  bool accepted = fetcher.GetResult() == URL::DownloadOk && (status == 200 || status == 204);
  if (accepted) return InstallerStatus();
  return LoginFailure(loginURL, status);
}

InstallerStatus SendLoginRequest(std::string_view accountName, std::string_view password, std::uint32_t waitTimeout) {
  return SendLoginRequestTo(GetInstallerProductData().Expand("{VdrkLoginURL}"), accountName, password, waitTimeout);
}

}  // namespace Kestrune::Installer
