/*
 * Runs manifest loading against a real nginx that serves one folder over plain http and TLS. The
 * tests publish manifests, some under names holding their md5, load them through ManifestInfo, and
 * judge the outcome by the parsed items, the text of the error chain and the requests in the
 * server's access log. The log shows what the return value cannot: how often a manifest was
 * fetched, or that no request was made. A test that loads more than once clears the error chain in
 * between, so that later checks see new errors only.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/CanonicalPath.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Streaming {
namespace {

using Testing::NginxTestServer;

// Empty when nothing is recorded, so it can be streamed into an assertion message whether or not
// there was an error.
std::string ErrorChainText() {
  Debug::ErrorRecord* chain = Debug::GetErrorChain();
  return chain == nullptr ? std::string() : std::string(chain->fullText);
}

// The digest as md5sum gives it, so the names are not made by the code under test.
std::string Md5sumOf(const std::string& path) {
  std::FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[33] = {};
  // md5sum prints 32 hex digits and then the file name, so only the digits are read. A command
  // that fails gives a shorter or empty string.
  const std::size_t read = std::fread(digest, 1, 32, pipe);
  pclose(pipe);
  return std::string(digest, read);
}

class IndirectManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    // The https loads need the client to accept this server's certificate, so its authority is set
    // before a test makes any request.
    URL::SetCertificateAuthorityFile(server_.CertificateAuthorityFile().c_str());
    // Errors left on this thread by an earlier test could satisfy the text checks here.
    Debug::SetErrorChain(nullptr);
  }
  // Runs before the fixture's members are destroyed, so the client is shut down while server_
  // still exists.
  void TearDown() override { URL::ShutdownWebClient(); }

  // Serves `text` as "stem-<its md5>.mfst" and returns that name.
  std::string PutWithDigest(const std::string& stem, const std::string& text) {
    // The first copy exists only so that md5sum can read the text from the served folder; the
    // second carries the name the client asks for.
    server_.PutFile(stem, text);
    const std::string name = stem + "-" + Md5sumOf(server_.FilesFolder() + "/" + stem) + ".mfst";
    server_.PutFile(name, text);
    return name;
  }
  // nginx logs a request once it has ended, which may be just after the client saw the reply.
  std::size_t LoggedRequests(const std::string& request, std::size_t expected) const {
    return NginxTestServer::CountInLog(server_.AccessLog(), request, expected);
  }

  NginxTestServer server_;
  ManifestInfo info_;
};

TEST_F(IndirectManifestTest, ADigestInTheNameIsChecked) {
  const std::string good = PutWithDigest("good", "file=streamed.vda\n\tsize=77\n");
  ASSERT_TRUE(info_.Load(server_.Url("/files/" + good).c_str())) << ErrorChainText();
  EXPECT_EQ(info_.FindFileItem(File::GetCanonicalPath("streamed.vda"))->size, 77);

  // The right name over the wrong text: fetched twice, then refused.
  const std::string name = PutWithDigest("bad", "file=one.vda\n");
  server_.PutFile(name, "file=tampered.vda\n");
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(info_.Load(server_.Url("/files/" + name).c_str()));
  EXPECT_FALSE(info_.FindFileItem(File::GetCanonicalPath("tampered.vda")).has_value());
  EXPECT_NE(ErrorChainText().find("MD5 validation failed"), std::string::npos);
  // The transfer itself succeeded both times, so the closing error has no download result to
  // report.
  EXPECT_NE(ErrorChainText().find("DownloadURL failed with no error"), std::string::npos);
  EXPECT_EQ(LoggedRequests("GET /files/" + name, 2), 2u);
}

TEST_F(IndirectManifestTest, WithoutADigestOnlyHttpsIsTrusted) {
  server_.PutFile("plain.mfst", "file=plain.vda\n\tsize=5\n");
  EXPECT_FALSE(info_.Load(server_.Url("/files/plain.mfst").c_str()));
  EXPECT_NE(ErrorChainText().find("names no digest and is not https"), std::string::npos);
  // Refused before any request went out.
  EXPECT_EQ(NginxTestServer::CountInLog(server_.AccessLog(), "plain.mfst"), 0u);

  Debug::SetErrorChain(nullptr);
  ASSERT_TRUE(info_.Load(server_.TlsUrl("/files/plain.mfst").c_str())) << ErrorChainText();
  EXPECT_EQ(info_.FindFileItem(File::GetCanonicalPath("plain.vda"))->size, 5);
  // ValidateMD5 lets a name without a digest pass but still records a warning, so the chain is not
  // empty after this successful load.
  EXPECT_NE(ErrorChainText().find("failed to find MD5"), std::string::npos);
}

TEST_F(IndirectManifestTest, AMissingManifestFailsWithTheResult) {
  EXPECT_FALSE(info_.Load(server_.TlsUrl("/files/missing.mfst").c_str()));
  Debug::ErrorRecord* chain = Debug::GetErrorChain();
  ASSERT_NE(chain, nullptr);
  EXPECT_NE(std::string(chain->message).find("DownloadURL failed - "), std::string::npos) << chain->fullText;
  EXPECT_EQ(chain->err, URL::DownloadNotFound);
  // A missing file is tried again like other failures, hence two requests.
  EXPECT_EQ(LoggedRequests("GET /files/missing.mfst", 2), 2u);
}

TEST_F(IndirectManifestTest, NestedManifestsOverTheServer) {
  // A local manifest includes an https one, which includes one named by its digest over plain http.
  const std::string leaf = PutWithDigest("leaf", "file=leaf.vda\n\tsize=3\n");
  // The server is defined here and the file in the leaf; both end up in the same info_, which is
  // what lets GetFileURL join them below.
  server_.PutFile("middle.mfst", "server=s\n\tlocation=" + server_.Url("/files/") +
                                     "\nmanifest=" + server_.Url("/files/" + leaf) + "\n");
  Testing::TemporaryFolder folder;
  const std::string top = folder.Join("top.mfst");
  // CRLF line ends here and bare LF in the served texts: the reader takes both.
  Testing::WriteFileText(top, "version=2\r\nmanifest=" + server_.TlsUrl("/files/middle.mfst") + "\r\n");
  ASSERT_TRUE(info_.LoadAndFinalize(top.c_str())) << ErrorChainText();
  EXPECT_EQ(info_.FindFileItem(File::GetCanonicalPath("leaf.vda"))->size, 3);
  // leaf.vda sets no remote path, so its URL is just the location of the only server.
  EXPECT_EQ(info_.GetFileURL(File::GetCanonicalPath("leaf.vda")), server_.Url("/files/"));

  // One that includes itself is read once and refused.
  const std::string self = server_.TlsUrl("/files/self.mfst");
  server_.PutFile("self.mfst", "file=self.vda\n\tsize=1\nmanifest=" + self + "\n");
  Debug::SetErrorChain(nullptr);
  EXPECT_FALSE(info_.Load(self.c_str()));
  EXPECT_NE(ErrorChainText().find("includes itself"), std::string::npos);
  // The inner load is refused before it downloads, and the outer one fails in parsing, which is
  // not retried. So there is one request, not two.
  EXPECT_EQ(LoggedRequests("GET /files/self.mfst", 1), 1u);
}

TEST_F(IndirectManifestTest, ThePartialManifestOfAnInstalledGame) {
  const std::string partial = PutWithDigest("ryn-a", "file=game.vda\n\tsize=11\n");
  // The server has to come before manifest_partial, because a server is picked as soon as that
  // line is read. The last line has no line break and ends with the buffer.
  const std::string text =
      "version=2\r\nserver=main\r\n\tlocation=" + server_.Url("/files/") + "\r\nmanifest_partial=" + partial;
  ASSERT_TRUE(info_.ReadDirectFileFromBuffer(text.data(), text.size())) << ErrorChainText();
  EXPECT_EQ(info_.FindFileItem(File::GetCanonicalPath("game.vda"))->size, 11);
}

}  // namespace
}  // namespace Kestrune::Streaming
