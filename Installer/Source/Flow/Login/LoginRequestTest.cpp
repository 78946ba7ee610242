/*
 * Exercises the account login request end to end against a local nginx server, and the building of
 * its URL without one. The fixture starts the server and makes the web client accept its
 * certificate authority; the tests then compare the returned status, its message and the server's
 * logs with what the credentials should have produced. The expected query comes from python's
 * urllib, so the encoder is not checked against itself.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Installer/Source/Flow/Login/LoginRequest.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/NginxTestServer.h"

namespace Kestrune::Installer {
namespace {

using Kestrune::Testing::NginxTestServer;

constexpr char Account[] = "player@example.org";
// Holds bytes that a query must not carry raw: a space, a two-byte UTF-8 character, "&" and "=".
// The "%41" has to arrive as "%2541"; left alone, the service would decode it to "A".
constexpr char Password[] = "S3cret pa\xc3\xa4ss&pw=x%41";

// The query python's urllib makes of the same credentials, every reserved byte percent-encoded.
std::string ReferenceQuery() {
  // quote writes a space as "%20", where urlencode's default would write "+". The single quotes
  // keep "&" and the space from the shell, so neither constant may contain a single quote.
  return Kestrune::Testing::RunCommand(
      "python3 -c 'import sys, urllib.parse; sys.stdout.write(urllib.parse.urlencode("
      "[(\"user\", sys.argv[1]), (\"pw\", sys.argv[2])], quote_via=urllib.parse.quote, safe=\"\"))' '" +
      std::string(Account) + "' '" + Password + "'");
}

class LoginRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    server_.PutFile("small.txt", "a small reply\n");
    URL::SetCertificateAuthorityFile(server_.CertificateAuthorityFile().c_str());
  }
  // GoogleTest also runs this after a skipped SetUp, so it must work when no server was started.
  // The client is shut down while server_ still exists, and the authority is reset so that later
  // tests do not inherit it.
  void TearDown() override {
    URL::ShutdownWebClient();
    URL::SetCertificateAuthorityFile(nullptr);
  }

  // Waits until the access log has `lines` lines (nginx writes each once its answer is out).
  std::string AccessLogWith(std::size_t lines) {
    NginxTestServer::CountInLog(server_.AccessLog(), "\n", lines);
    return NginxTestServer::ReadLog(server_.AccessLog());
  }

  NginxTestServer server_;
};

TEST_F(LoginRequestTest, OnlyAnAcceptingAnswerOverHttpsSucceeds) {
  struct LoginCase {
    std::string url;
    bool accepted;
    int status;
    bool reachesServer;
  };
  // The status is what the message must end with; 0 stands for no answer, here because the URL is
  // plain http or nothing listens on port 1.
  const LoginCase cases[] = {
      {server_.TlsUrl("/login/accept"), true, 204, true},
      {server_.TlsUrl("/login/reject"), false, 401, true},
      {server_.TlsUrl("/login/accept?from=page#top"), true, 204, true},
      // A redirect is an answer of its own, not the service accepting.
      {server_.TlsUrl("/moved/small.txt"), false, 302, true},
      {server_.TlsUrl("/status/500"), false, 500, true},
      // Never over plain http, not even to a service that would accept.
      {server_.Url("/login/accept"), false, 0, false},
      {"https://127.0.0.1:1/login/accept", false, 0, false},
  };
  std::size_t served = 0;
  for (const LoginCase& test : cases) {
    SCOPED_TRACE(test.url);
    InstallerStatus status = SendLoginRequestTo(test.url, Account, Password, LoginWaitMilliseconds);
    if (test.accepted) {
      EXPECT_EQ(status.GetLevel(), StatusOk);
      EXPECT_EQ(status.GetMessage(), "");
    } else {
      EXPECT_EQ(status.GetLevel(), StatusError);
      std::string shown = test.url.substr(0, test.url.find('?'));
      EXPECT_EQ(status.GetMessage(), "Login request to " + shown + " returned " + std::to_string(test.status));
      EXPECT_EQ(status.GetMessage().find(Account), std::string::npos);
    }
    if (test.reachesServer) ++served;
  }
  std::string access = AccessLogWith(served);
  // Five of the seven cases reach the server, so exactly five lines are expected; a sixth would
  // mean that the plain http case had sent its credentials.
  EXPECT_EQ(static_cast<std::size_t>(std::count(access.begin(), access.end(), '\n')), served) << access;
  const std::string query = ReferenceQuery();
  EXPECT_NE(access.find("\"GET /login/accept?" + query + " HTTP/1.1\" 204"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /login/reject?" + query + " HTTP/1.1\" 401"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /login/accept?from=page&" + query + " HTTP/1.1\" 204"), std::string::npos) << access;
}

TEST(LoginRequestURLTest, TheCredentialsArePercentEncodedIntoTheQuery) {
  const std::string query = ReferenceQuery();
  // An empty reference would let the searches at the end of this test pass without proving
  // anything.
  ASSERT_FALSE(query.empty());
  struct Case {
    const char* loginURL;
    std::string request;
  };
  const Case cases[] = {
      {"https://accounts.example/login", "https://accounts.example/login?" + query},
      {"https://accounts.example/login?from=page", "https://accounts.example/login?from=page&" + query},
      {"https://accounts.example/login#top", "https://accounts.example/login?" + query},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginRequestURL(c.loginURL, Account, Password), c.request) << c.loginURL;
  // Nothing of the password is left readable, and nothing of it can start another field.
  EXPECT_EQ(query.find("S3cret pa"), std::string::npos);
  // The real field starts "&pw=S3cret", so "&pw=x" could only come from an unencoded password.
  EXPECT_EQ(query.find("&pw=x"), std::string::npos);
}

TEST_F(LoginRequestTest, TheServiceReceivesAGetWithTheCredentialsInItsQuery) {
  InstallerStatus status = SendLoginRequestTo(server_.TlsUrl("/shape"), Account, Password, LoginWaitMilliseconds);
  EXPECT_EQ(status.GetLevel(), StatusOk);
  const std::string shape = NginxTestServer::ReadWrittenLog(server_.ShapeLog());
  // A match at position 0 means the log starts with this text.
  EXPECT_EQ(shape.rfind("GET /shape?" + ReferenceQuery() + " range=\"\" since=\"\" type=\"\" length=\"\"", 0), 0u)
      << shape;
  // What the installer itself says of a refused login names the service, never the credentials.
  status = SendLoginRequestTo(server_.TlsUrl("/login/reject"), Account, Password, LoginWaitMilliseconds);
  // "S3cret" has only unreserved characters, so it would also reveal a password copied in its
  // encoded form.
  for (const char* secret : {Account, Password, "S3cret"})
    EXPECT_EQ(status.GetMessage().find(secret), std::string::npos);
}

TEST_F(LoginRequestTest, TheLoginURLComesFromTheProductData) {
  InstallerProductData productData;
  productData.Set("VdrkLoginURL", server_.TlsUrl("/login/reject"));
  InstallerStatus status = SendLoginRequest(productData, Account, Password, LoginWaitMilliseconds);
  EXPECT_EQ(status.GetMessage(), "Login request to " + server_.TlsUrl("/login/reject") + " returned 401");

  productData.Clear();
  status = SendLoginRequest(productData, Account, Password, LoginWaitMilliseconds);
  // With the product data cleared the URL expands to nothing, which is not https: no request is
  // made, and the message has two spaces where the URL would stand.
  EXPECT_EQ(status.GetMessage(), "Login request to  returned 0");
}

}  // namespace
}  // namespace Kestrune::Installer
