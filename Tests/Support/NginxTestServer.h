// A real HTTP and HTTPS server for tests: nginx run from a temporary prefix with its own configuration,
// pid file, logs and temporary folders, on free 127.0.0.1 ports, in the foreground as one process, and
// stopped by its own pid (SIGQUIT, then SIGKILL after a bound). It works as root and as a normal user.
// Its certificate is issued by a test CA made with openssl for the case.
//
// Locations (files are served from FilesFolder()):
//   /files/NAME        whole files with Range support; If-Modified-Since answers 304 from the file's time on
//   /norange/NAME      the same files, Range ignored (max_ranges 0)
//   /throttled/NAME    the same files at 256 KiB/s
//   /trickle/NAME      the first 16 KiB at once, then a byte a second
//   /drop/NAME         /trickle/ through a proxy that gives up after 500 ms: the connection is cut mid-body
//   /stall             the request is taken, no answer ever comes
//   /status/CODE       an empty answer with CODE: 204, 400, 401, 403, 404, 500, 503
//   /unavailable/NAME  503 for every name (a server that is down)
//   /moved/NAME        a 302 to /files/NAME; /moved-loop a 302 to itself; /moved-away a 302 to ftp://
//   /overlong          a 206 whose Content-Range is bytes 0-9, with a body of 16 bytes
//   /shape             answers 204 and writes what was sent (method, URI, Range, If-Modified-Since,
//                      content type and length, cookie, agent, body) as one line of ShapeLog()
//   /reply             200 with the text "a posted reply\n", for any method
//   /started           200 with the prefix folder, not logged: how a start knows the server is this one
//   /login/accept      204; /login/reject 401
// Every request is written to AccessLog() (request line, status, user agent, Range header, the number
// of the connection it came on).
//
// Not thread-safe: one test thread starts and stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Testing {

class NginxTestServer {
 public:
  enum class StartResult { Started, Missing, Failed };

  NginxTestServer() = default;
  ~NginxTestServer();
  NginxTestServer(const NginxTestServer&) = delete;
  NginxTestServer& operator=(const NginxTestServer&) = delete;

  // Makes the prefix and the certificates and starts nginx. Missing: nginx or openssl is not installed;
  // Failed: it is, but the server did not come up. `whyNot` says which and why.
  StartResult Start(std::string* whyNot);
  // Stops the server (SIGQUIT, SIGKILL when it has not ended within a few seconds); nothing when stopped.
  void Stop();

  // "http://127.0.0.1:PORT" + path, and the same on the TLS port.
  std::string Url(const std::string& path) const;
  std::string TlsUrl(const std::string& path) const;
  int Port() const { return port_; }

  std::string FilesFolder() const { return prefix_.Join("html/files"); }
  // Writes `bytes` as FilesFolder()/name.
  void PutFile(const std::string& name, const std::string& bytes) const;
  // The CA that issued the server's certificate, and one that did not.
  std::string CertificateAuthorityFile() const { return prefix_.Join("tls/ca.crt"); }
  std::string OtherCertificateAuthorityFile() const { return prefix_.Join("tls/other-ca.crt"); }

  std::string AccessLog() const { return prefix_.Join("logs/access.log"); }
  std::string ErrorLog() const { return prefix_.Join("logs/error.log"); }
  std::string ShapeLog() const { return prefix_.Join("logs/shape.log"); }
  // The whole text of a log; nginx writes each line when the request ends.
  static std::string ReadLog(const std::string& path);
  // The log once `ready` holds for its text, waiting at most 5 s (a client may read the log before nginx
  // wrote the line of the request it just finished, or of one it just gave up); the last text read otherwise.
  static std::string WaitForLog(const std::string& path, const std::function<bool(const std::string&)>& ready);
  // The log once it holds something.
  static std::string ReadWrittenLog(const std::string& path);
  // How often `needle` occurs in the log, once it occurs `expected` times or after 5 s.
  static std::size_t CountInLog(const std::string& path, const std::string& needle, std::size_t expected = 0);

 private:
  bool MakeCertificates(std::string* whyNot);
  void WriteConfiguration();
  StartResult Launch(const std::string& program, std::string* whyNot);

  TemporaryFolder prefix_;
  int pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
  int stallSocket_ = -1;  // listening, never accepted: the upstream of /stall
  int stallPort_ = 0;
};

// Fetches the first `size` bytes at `url` with one curl process, whose requests share one connection:
// in ranges of `piece` bytes one after another, or the whole span at once for 0. `config` is a scratch
// file for curl's request list. True when every request succeeded. For benchmarks against curl.
bool FetchWithCurl(const std::string& url, std::uint64_t size, std::uint64_t piece, const std::string& config);
// The same for the ranges given, in their order; a range of size 0 asks for the whole resource.
struct CurlRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
bool FetchRangesWithCurl(const std::string& url, const std::vector<CurlRange>& ranges, const std::string& config);

// Starts `server` in a test body or SetUp; skips the test when nginx is missing, except when the
// environment variable CI is set, where that is a failure like any failed start.
#define KESTRUNE_START_NGINX_OR_SKIP(server)                                                      \
  do {                                                                                            \
    std::string whyNot_;                                                                          \
    auto started_ = (server).Start(&whyNot_);                                                     \
    if (started_ == ::Kestrune::Testing::NginxTestServer::StartResult::Failed) FAIL() << whyNot_; \
    if (started_ == ::Kestrune::Testing::NginxTestServer::StartResult::Missing) {                 \
      if (::Kestrune::Testing::IsContinuousIntegration()) FAIL() << whyNot_;                      \
      GTEST_SKIP() << whyNot_;                                                                    \
    }                                                                                             \
  } while (0)

}  // namespace Kestrune::Testing
