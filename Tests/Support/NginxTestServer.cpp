/*
 * Runs a private nginx from a temporary prefix and asks it over HTTP whether it is up. Start looks
 * for the tools, makes the certificates and the stall socket, then lets Launch try with fresh
 * ports; since the ports stand in the configuration, each try writes it anew. The server's state
 * is its pid, its ports and the files under the prefix. nginx writes its logs in its own time, so
 * the log readers poll. The curl functions use no server object: they turn ranges into a request
 * list for one curl process.
 */
#include "Tests/Support/NginxTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Tests/Support/ChildPrograms.h"

extern char** environ;

namespace Kestrune::Testing {
namespace {

constexpr int StartAttempts = 5;  // a port taken between our probe and nginx's bind is tried again
constexpr auto StartBound = std::chrono::seconds(10);
constexpr auto StopBound = std::chrono::seconds(5);

// Asks the shell's PATH first, then the sbin folders, which a normal user's PATH may leave out.
// Empty when nginx is in none of them.
std::string FindNginx() {
  std::string found = RunCommand("command -v nginx 2>/dev/null");
  while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
  if (!found.empty()) return found;
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// A socket bound to 127.0.0.1 on a port the system picked; -1 on failure.
int BindLoopback(int* port) {
  // Close-on-exec keeps the socket out of spawned programs, so nginx does not inherit the stall
  // socket.
  int socketHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socketHandle < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, which lets the system choose; getsockname then tells which
  // port it chose.
  if (bind(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socketHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(socketHandle);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return socketHandle;
}

// True when the nginx of the prefix `root` answers on 127.0.0.1:`port` (its /started answer is the
// prefix). A port that merely accepts is not enough: when another process took one of the probed ports,
// nginx keeps trying to bind it for seconds with its other port already listening, and the taken one
// accepts for its owner. nginx serves only once it holds every port it was given, so its answer on one
// port means that it holds both.
bool Answers(int port, const std::string& root) {
  int socketHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socketHandle < 0) return false;
  timeval wait{1, 0};  // a listener that never answers is asked again at the next look
  setsockopt(socketHandle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string reply;
  // HTTP/1.0 without keep-alive makes nginx close after its answer, so the read loop ends at the
  // end of the stream and not at the timeout.
  const std::string request = "GET /started HTTP/1.0\r\n\r\n";
  // With MSG_NOSIGNAL a peer that has already closed makes send fail; without it SIGPIPE could end
  // the test process.
  if (connect(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(socketHandle, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; (got = recv(socketHandle, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(got));
  }
  close(socketHandle);
  // nginx puts HTTP/1.1 in its status line even for a 1.0 request. The blank line before the
  // prefix makes the whole body count: for the root /tmp/a, a body of /x/tmp/a does not match.
  return reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("\r\n\r\n" + root);
}

// True when the child has ended (and is reaped).
bool Ended(int pid) {
  int status = 0;
  // waitpid gives 0 while the child runs. After a true result the pid may be given to another
  // process, so the caller must forget it.
  return waitpid(pid, &status, WNOHANG) == pid;
}

// For the shell; the text itself must hold no single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// nginx goes first, while the upstream of its /stall location still listens. The prefix is a
// member and is destroyed after this body, when nginx no longer writes there.
NginxTestServer::~NginxTestServer() {
  Stop();
  if (stallSocket_ >= 0) close(stallSocket_);
}

NginxTestServer::StartResult NginxTestServer::Start(std::string* whyNot) {
  std::string program = FindNginx();
  if (program.empty()) {
    *whyNot = "nginx (Debian package nginx) is not installed";
    return StartResult::Missing;
  }
  if (RunCommand("command -v openssl").empty()) {
    *whyNot = "openssl (Debian package openssl) is not installed";
    return StartResult::Missing;
  }
  for (const char* folder : {"conf", "logs", "tls", "html/files", "temp"})
    std::filesystem::create_directories(prefix_.Join(folder));
  if (!MakeCertificates(whyNot)) return StartResult::Failed;
  // Nobody accepts on this socket: the kernel completes connections up to the backlog by itself,
  // so nginx can connect and send the /stall request, then waits for an answer.
  stallSocket_ = BindLoopback(&stallPort_);
  if (stallSocket_ < 0 || listen(stallSocket_, 64) != 0) {
    *whyNot = "cannot listen on 127.0.0.1";
    return StartResult::Failed;
  }
  StartResult result = StartResult::Failed;
  // The certificates and the stall socket serve all tries; only the ports and the process are new.
  // After a failed try and then a good one, whyNot still holds the text of the failure, so the
  // result alone tells the outcome.
  for (int attempt = 0; attempt < StartAttempts && result == StartResult::Failed; ++attempt)
    result = Launch(program, whyNot);
  return result;
}

// Makes two self-signed CAs and a server certificate signed by the first, so a client that trusts
// only other-ca.crt has to refuse the server. The commands are chained with &&, so the first
// failure ends the chain and gives the exit code.
bool NginxTestServer::MakeCertificates(std::string* whyNot) {
  std::string tls = prefix_.Join("tls");
  std::ofstream(tls + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // With -nodes the keys have no passphrase, so neither openssl nor nginx stops to ask for one.
  std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string commands =
      "cd " + Quote(tls) + " && " + "openssl req -x509 " + key +
      " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Kestrune Test CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && " +
      "openssl req -x509 " + key + " -keyout other-ca.key -out other-ca.crt -days 2 -subj '/CN=Kestrune Other CA'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && " + "openssl req " +
      key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && " +
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext" +
      " -out server.crt";
  int exitCode = -1;
  // The parentheses make the redirection cover the whole chain, so the messages of each openssl
  // step can reach whyNot.
  std::string output = RunCommand("(" + commands + ") 2>&1", &exitCode);
  if (exitCode == 0) return true;
  *whyNot = "openssl could not make the test certificates: " + output;
  return false;
}

// Needs port_, tlsPort_ and stallPort_ set beforehand, and the folders Start made.
void NginxTestServer::WriteConfiguration() {
  std::string root = prefix_.Path();
  std::string files = FilesFolder() + "/";
  std::string self = "http://127.0.0.1:" + std::to_string(port_);
  std::ostringstream conf;
  // Without daemon and master process, the spawned process is the server itself, so pid_ is the
  // one to signal and to wait for.
  conf << "daemon off;\n"
       << "master_process off;\n"
       << "worker_processes 1;\n"
       << "pid " << root << "/nginx.pid;\n"
       << "error_log " << ErrorLog() << " info;\n"
       << "worker_shutdown_timeout 1s;\n"
       << "events { worker_connections 1000; }\n"
       << "http {\n"
       << "  types { text/plain txt; application/octet-stream bin; }\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format main '$remote_addr \"$request\" $status $body_bytes_sent \"$http_user_agent\" "
          "range=\"$http_range\" connection=$connection';\n"
       << "  log_format shape escape=json '$request_method $request_uri range=\"$http_range\""
          " since=\"$http_if_modified_since\" type=\"$content_type\" length=\"$content_length\""
          " cookie=\"$http_cookie\" agent=\"$http_user_agent\" body=\"$request_body\"';\n"
       << "  access_log " << AccessLog() << " main;\n";
  // nginx makes these folders at start, and its built-in paths may lie where a normal user cannot
  // write.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << kind << "_temp_path " << root << "/temp/" << kind << ";\n";
  // The high request limit keeps long series on one connection. With "before", a date later than
  // the file's time also gives 304; the default wants the exact time. /drop/ reads /trickle/ from
  // this same server: after the first 16 KiB the bytes come a second apart, longer than the 500 ms
  // read timeout, so the proxy gives up mid-body. With buffering off, the client has by then been
  // sent what arrived.
  conf << "  sendfile on;\n"
       << "  keepalive_requests 100000;\n"
       << "  if_modified_since before;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << ";\n"
       << "    listen 127.0.0.1:" << tlsPort_ << " ssl;\n"
       << "    ssl_certificate " << root << "/tls/server.crt;\n"
       << "    ssl_certificate_key " << root << "/tls/server.key;\n"
       << "    root " << root << "/html;\n"
       << "    location /files/ { }\n"
       << "    location /norange/ { alias " << files << "; max_ranges 0; }\n"
       << "    location /throttled/ { alias " << files << "; limit_rate 256k; }\n"
       << "    location /trickle/ { alias " << files << "; limit_rate_after 16k; limit_rate 1; }\n"
       << "    location /drop/ { proxy_pass " << self
       << "/trickle/; proxy_buffering off;"
          " proxy_read_timeout 500ms; }\n"
       << "    location = /stall { proxy_pass http://127.0.0.1:" << stallPort_ << "; proxy_read_timeout 1h; }\n";
  for (int status : {204, 400, 401, 403, 404, 500, 503})
    conf << "    location = /status/" << status << " { return " << status << "; }\n";
  conf << "    location /unavailable/ { return 503; }\n";
  // nginx fills $request_body only where it reads the body to pass it on, so /shape proxies to
  // /sink instead of answering itself. The 1 MiB buffer keeps the body in memory; one spilled to a
  // file would be logged as empty. /sink and /started log nothing, so they add no lines to what a
  // test counts.
  conf << "    location /moved/ { rewrite ^/moved/(.*)$ /files/$1 redirect; }\n"
       << "    location = /moved-loop { return 302 /moved-loop; }\n"
       << "    location = /moved-away { return 302 ftp://127.0.0.1/files/; }\n"
       << "    location = /overlong { add_header Content-Range \"bytes 0-9/100\"; return 206 \"0123456789ABCDEF\"; }\n"
       << "    location = /shape { client_body_buffer_size 1m; proxy_pass " << self
       << "/sink;"
          " access_log "
       << ShapeLog() << " shape; }\n"
       << "    location = /sink { access_log off; return 204; }\n"
       << "    location = /reply { return 200 'a posted reply\\n'; }\n"
       << "    location = /started { access_log off; return 200 '" << root << "'; }\n"
       << "    location = /login/accept { return 204; }\n"
       << "    location = /login/reject { return 401; }\n"
       << "  }\n"
       << "}\n";
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // is spawned.
  std::ofstream(prefix_.Join("conf/nginx.conf")) << conf.str();
}

// One try, from choosing ports to the first answer. A failed try leaves no child running, so Start
// can simply call it again.
NginxTestServer::StartResult NginxTestServer::Launch(const std::string& program, std::string* whyNot) {
  int probe = BindLoopback(&port_);
  int tlsProbe = BindLoopback(&tlsPort_);
  // Both probes were open together, so the two ports differ. They must be closed before the spawn,
  // or nginx could not bind them.
  if (probe >= 0) close(probe);
  if (tlsProbe >= 0) close(tlsProbe);
  if (probe < 0 || tlsProbe < 0) {
    *whyNot = "no free port on 127.0.0.1";
    return StartResult::Failed;
  }
  WriteConfiguration();
  std::string prefixArgument = prefix_.Path() + "/";
  std::string configuration = prefix_.Join("conf/nginx.conf");
  std::string errorLog = ErrorLog();
  std::string output = prefix_.Join("logs/output.log");
  // The array holds bare pointers into the strings above, which must live until posix_spawn
  // returns. The -e option sends messages from before the configuration is read to the same error
  // log.
  std::vector<char*> arguments = {const_cast<char*>(program.c_str()),
                                  const_cast<char*>("-p"),
                                  prefixArgument.data(),
                                  const_cast<char*>("-c"),
                                  configuration.data(),
                                  const_cast<char*>("-e"),
                                  errorLog.data(),
                                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open of 1, so that stderr shares the output file. Appending keeps the output
  // of earlier tries.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *whyNot = "cannot start " + program;
    return StartResult::Failed;
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + StartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the port, so a start that fails reports its logs at once and not after the
    // full 10 s.
    if (Ended(pid_)) {
      // Already reaped, so Stop must not signal this number again.
      pid_ = -1;
      *whyNot = "nginx ended at start: " + ReadLog(output) + ReadLog(errorLog);
      return StartResult::Failed;
    }
    if (Answers(port_, prefix_.Path())) return StartResult::Started;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  *whyNot = "nginx did not take connections within 10 s: " + ReadLog(errorLog);
  return StartResult::Failed;
}

// SIGKILL cannot be caught, so the blocking waitpid after it ends. Each path reaps the child and
// clears pid_, which lets the destructor call this after a test already has.
void NginxTestServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGQUIT);
  auto deadline = std::chrono::steady_clock::now() + StopBound;
  while (!Ended(pid_)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string NginxTestServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxTestServer::TlsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

// Start makes the folder, so it has to come first; the stream creates no folders.
void NginxTestServer::PutFile(const std::string& name, const std::string& bytes) const {
  std::ofstream(FilesFolder() + "/" + name, std::ios::binary) << bytes;
}

// A file that does not exist yet reads as empty text, so polling may begin before nginx has made
// it.
std::string NginxTestServer::ReadLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 500 waits of 10 ms make the 5 s. When time runs out, the last text is returned without asking
// ready again, so the caller must check what it got.
std::string NginxTestServer::WaitForLog(const std::string& path, const std::function<bool(const std::string&)>& ready) {
  std::string text = ReadLog(path);
  for (int attempt = 0; attempt < 500 && !ready(text); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadLog(path);
  }
  return text;
}

std::string NginxTestServer::ReadWrittenLog(const std::string& path) {
  return WaitForLog(path, [](const std::string& text) { return !text.empty(); });
}

// Hits do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the search
// would not advance. With expected 0 the first read is enough, and the result may also exceed
// expected.
std::size_t NginxTestServer::CountInLog(const std::string& path, const std::string& needle, std::size_t expected) {
  const auto countOf = [&needle](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
      ++count;
    return count;
  };
  return countOf(WaitForLog(path, [&](const std::string& text) { return countOf(text) >= expected; }));
}

bool FetchRangesWithCurl(const std::string& url, const std::vector<CurlRange>& ranges, const std::string& config) {
  {
    // The inner block closes the stream, so the list is on disk before curl reads it.
    std::ofstream out(config);
    for (std::size_t index = 0; index < ranges.size(); ++index) {
      // "next" resets curl's options for the following request, which is why url, output, silent
      // and fail are written for each range.
      if (index != 0) out << "next\n";
      out << "url = \"" << url << "\"\noutput = \"/dev/null\"\nsilent\nfail\n";
      const CurlRange& range = ranges[index];
      // HTTP ranges include their last byte: offset 100 with size 50 gives 100-149.
      if (range.size != 0) out << "range = \"" << range.offset << "-" << range.offset + range.size - 1 << "\"\n";
    }
  }
  int exitCode = -1;
  RunCommand("curl -K '" + config + "'", &exitCode);
  return exitCode == 0;
}

// Size 10 in pieces of 4 gives the ranges (0, 4), (4, 4) and (8, 2), the last cut to what remains.
// Piece 0 steps by the whole size and gives the single range (0, 0), which is sent without a range
// line.
bool FetchWithCurl(const std::string& url, std::uint64_t size, std::uint64_t piece, const std::string& config) {
  std::vector<CurlRange> ranges;
  for (std::uint64_t offset = 0; offset < size; offset += piece == 0 ? size : piece) {
    ranges.push_back({offset, piece == 0 ? 0 : std::min(piece, size - offset)});
  }
  return FetchRangesWithCurl(url, ranges, config);
}

}  // namespace Kestrune::Testing
