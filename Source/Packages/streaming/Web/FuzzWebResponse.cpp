// Hostile HTTP responses through the web client: a server on loopback answers each request with the
// fuzzed bytes (status line, headers such as Content-Length and Content-Range, body) and closes; the
// client must end every request once, with whatever result. The first byte picks a whole-file or a
// range request. Redirects are not followed: a fuzzed Location must never lead off this machine.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Source/Packages/streaming/Web/DownloadURL.h"
#include "Source/System/Sockets/SocketPlatform.h"

namespace {

using namespace Kestrune;

// The listening socket and the answer the next connection gets.
struct LoopbackServer {
  Sockets::SocketHandle listening = Sockets::InvalidSocket;
  std::uint16_t port = 0;
  std::mutex lock;
  std::string answer;
};

LoopbackServer& Server() {
  static LoopbackServer* server = new LoopbackServer;  // serves until the process ends
  return *server;
}

// Reads the request up to its blank line (or what arrives of it), then sends the answer and closes.
void Serve() {
  Sockets::SocketPlatform& sockets = Sockets::GetHostSocketPlatform();
  for (;;) {
    Sockets::SocketAddress peer;
    Sockets::SocketHandle connection = Sockets::InvalidSocket;
    if (sockets.Accept(Server().listening, &peer, &connection) != Sockets::NetErrorNone) continue;
    std::string request;
    char buffer[4096];
    std::size_t received = 0;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
           sockets.Receive(connection, buffer, sizeof buffer, &received) == Sockets::NetErrorNone && received > 0) {
      request.append(buffer, received);
    }
    std::string answer;
    {
      std::lock_guard<std::mutex> hold(Server().lock);
      answer = Server().answer;
    }
    for (std::size_t sent = 0, done = 0; done < answer.size(); done += sent) {
      if (sockets.Send(connection, answer.data() + done, answer.size() - done, &sent) != Sockets::NetErrorNone) break;
    }
    sockets.Close(connection);
  }
}

class FuzzedRequest : public URL::DownloadCallback {
 public:
  explicit FuzzedRequest(bool range) : range_(range) {}

  int GetTimeout() override { return 2000; }
  void GetRange(std::int64_t* first, std::int64_t* last) override {
    *first = range_ ? 16384 : -1;
    *last = range_ ? 32767 : -1;
  }
  bool FollowsRedirects() override { return false; }
  bool IsBlocking() override { return true; }
  void Wait() override {
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait(hold, [this] { return done_; });
  }
  bool OnData(const void*, int count) override { return (received_ += count) < (1 << 24); }
  void OnComplete(URL::DownloadResult) override {
    std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
    ended_.notify_all();
  }

 private:
  bool range_;
  std::int64_t received_ = 0;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Sockets::SocketPlatform& sockets = Sockets::GetHostSocketPlatform();
  Sockets::SocketAddress address;
  address.address = Sockets::LoopbackAddress();
  if (sockets.Startup() != Sockets::NetErrorNone ||
      sockets.CreateStreamSocket(&Server().listening) != Sockets::NetErrorNone ||
      sockets.Bind(Server().listening, address) != Sockets::NetErrorNone ||
      sockets.Listen(Server().listening, 16) != Sockets::NetErrorNone ||
      sockets.GetLocalAddress(Server().listening, &address) != Sockets::NetErrorNone) {
    return 1;
  }
  Server().port = Sockets::FromNetworkOrder16(address.port);
  std::thread(Serve).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  {
    std::lock_guard<std::mutex> hold(Server().lock);
    Server().answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  FuzzedRequest request((data[0] & 1) != 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().port) + "/Game.vda";
  if (!URL::DownloadURL(url.c_str(), &request)) return 0;
  return 0;
}
