/*
 * Exercises HostSocketPlatform with real stream sockets connected over loopback. The fixture
 * builds a connection in steps: a listening socket on a free port, a client whose non-blocking
 * connect is waited out, then the accepted server end. Most tests start from one of these stages
 * and check the returned errors along with what the out parameters hold afterwards.
 */
#include "Source/Platform/Sockets/internal/HostSocketPlatform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

using namespace Kestrune::Sockets;
using Kestrune::Platform::HostSocketPlatform;

// `port` is in host byte order and converted here; 0 asks Bind for a free port.
SocketAddress Loopback(std::uint16_t port) {
  SocketAddress address;
  address.address = LoopbackAddress();
  address.port = ToNetworkOrder16(port);
  return address;
}

// Owns a socket of the host platform for one test.
struct OwnedSocket {
  // InvalidSocket means there is nothing to close. A test that closes the handle itself must put
  // this value back, or the destructor closes the same number again, which may by then belong to
  // another socket.
  SocketHandle handle = InvalidSocket;
  OwnedSocket() = default;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (handle != InvalidSocket) GetHostSocketPlatform().Close(handle);
  }
};

// A failed ASSERT only leaves the helper it stands in, so tests call Listen and ConnectPair inside
// ASSERT_NO_FATAL_FAILURE, which ends the test too.
class HostSocketPlatformTest : public testing::Test {
 protected:
  // A socket listening on 127.0.0.1 with a port the system chose.
  void Listen(OwnedSocket* listening, std::uint16_t* port) {
    ASSERT_EQ(platform_.CreateStreamSocket(&listening->handle), NetErrorNone);
    ASSERT_EQ(platform_.Bind(listening->handle, Loopback(0)), NetErrorNone);
    ASSERT_EQ(platform_.Listen(listening->handle, 4), NetErrorNone);
    SocketAddress bound;
    ASSERT_EQ(platform_.GetLocalAddress(listening->handle, &bound), NetErrorNone);
    EXPECT_EQ(bound.address, LoopbackAddress());
    *port = FromNetworkOrder16(bound.port);
    ASSERT_NE(*port, 0);
  }

  // Connects `client` to `port` without blocking and waits until the connect has been decided.
  NetError ConnectAndSettle(OwnedSocket* client, std::uint16_t port) {
    EXPECT_EQ(platform_.CreateStreamSocket(&client->handle), NetErrorNone);
    EXPECT_EQ(platform_.SetNonBlocking(client->handle, true), NetErrorNone);
    NetError started = platform_.Connect(client->handle, Loopback(port));
    if (started != NetErrorWouldBlock) return started;
    // Waits for writability, which a connect reaches on success and on failure alike, so the
    // outcome has to come from the socket's pending error afterwards.
    SocketWaitEntry entry{client->handle, true, false};
    int ready = 0;
    EXPECT_EQ(platform_.Wait({&entry, 1}, 10'000'000, &ready), NetErrorNone);
    EXPECT_EQ(ready, 1);
    NetError outcome = NetErrorOther;
    EXPECT_EQ(platform_.TakePendingError(client->handle, &outcome), NetErrorNone);
    return outcome;
  }

  // A client connected to a server socket through a listening one.
  void ConnectPair(OwnedSocket* listening, OwnedSocket* client, OwnedSocket* server) {
    std::uint16_t port = 0;
    ASSERT_NO_FATAL_FAILURE(Listen(listening, &port));
    ASSERT_EQ(ConnectAndSettle(client, port), NetErrorNone);
    SocketAddress peer;
    ASSERT_EQ(platform_.Accept(listening->handle, &peer, &server->handle), NetErrorNone);
    EXPECT_TRUE(IsLoopbackAddress(peer.address));
  }

  HostSocketPlatform platform_;
};

TEST_F(HostSocketPlatformTest, ConnectedPairCarriesBytesBothWays) {
  OwnedSocket listening, client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(&listening, &client, &server));

  // sizeof counts the terminating null: 11 characters make 12 bytes, sent and expected back.
  const char text[] = "seven bytes";
  std::size_t sent = 0;
  ASSERT_EQ(platform_.Send(client.handle, text, sizeof text, &sent), NetErrorNone);
  EXPECT_EQ(sent, sizeof text);
  char buffer[64] = {};
  SocketWaitEntry readable{server.handle, false, false};
  int ready = 0;
  ASSERT_EQ(platform_.Wait({&readable, 1}, 10'000'000, &ready), NetErrorNone);
  std::size_t received = 0;
  ASSERT_EQ(platform_.Receive(server.handle, buffer, sizeof buffer, &received), NetErrorNone);
  EXPECT_EQ(received, sizeof text);
  EXPECT_STREQ(buffer, text);

  // The peer's close reads as 0 bytes, and makes the socket readable.
  platform_.Close(client.handle);
  client.handle = InvalidSocket;
  ASSERT_EQ(platform_.Wait({&readable, 1}, 10'000'000, &ready), NetErrorNone);
  EXPECT_TRUE(readable.ready);
  ASSERT_EQ(platform_.Receive(server.handle, buffer, sizeof buffer, &received), NetErrorNone);
  EXPECT_EQ(received, 0u);
}

TEST_F(HostSocketPlatformTest, NonBlockingCallsWithNothingToDoWouldBlock) {
  OwnedSocket listening, client, server;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(Listen(&listening, &port));
  ASSERT_EQ(platform_.SetNonBlocking(listening.handle, true), NetErrorNone);
  SocketAddress peer;
  SocketHandle none = InvalidSocket;
  EXPECT_EQ(platform_.Accept(listening.handle, &peer, &none), NetErrorWouldBlock);
  EXPECT_EQ(none, InvalidSocket);

  // The connect succeeds though nothing accepts it: the system completes it into the listening
  // socket's queue.
  ASSERT_EQ(ConnectAndSettle(&client, port), NetErrorNone);
  char byte = 0;
  // 99 can't come from a one-byte read, so finding it unchanged shows that the count is left alone
  // when the call would block.
  std::size_t received = 99;
  EXPECT_EQ(platform_.Receive(client.handle, &byte, 1, &received), NetErrorWouldBlock);
  EXPECT_EQ(received, 99u);
}

TEST_F(HostSocketPlatformTest, ConnectToAPortNobodyListensOnIsRefused) {
  std::uint16_t port = 0;
  {
    // Leaving the scope closes the listening socket, which leaves a port number that was valid a
    // moment ago and has no listener now.
    OwnedSocket bound;
    ASSERT_NO_FATAL_FAILURE(Listen(&bound, &port));
  }
  OwnedSocket blocking;
  ASSERT_EQ(platform_.CreateStreamSocket(&blocking.handle), NetErrorNone);
  EXPECT_EQ(platform_.Connect(blocking.handle, Loopback(port)), NetErrorConnectionRefused);

  OwnedSocket nonBlocking;
  EXPECT_EQ(ConnectAndSettle(&nonBlocking, port), NetErrorConnectionRefused);
}

// Without MSG_NOSIGNAL the second send to a peer that has gone raises SIGPIPE. The signal is blocked
// here, so a raised one stays pending where the test can see it instead of ending the process.
TEST_F(HostSocketPlatformTest, SendingToAClosedPeerFailsWithoutSigpipe) {
  OwnedSocket listening, client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(&listening, &client, &server));
  platform_.Close(server.handle);
  server.handle = InvalidSocket;

  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  // The mask belongs to this thread alone, which is enough because SIGPIPE goes to the thread that
  // made the send.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous), 0);
  NetError error = NetErrorNone;
  std::vector<char> block(4096, 'x');
  // The first send can still succeed, as it only fills the local buffer; the error shows once the
  // peer's reset has come back. The loop allows up to 1000 sends of 4096 bytes for that.
  for (int i = 0; i < 1000 && error == NetErrorNone; ++i) {
    std::size_t sent = 0;
    error = platform_.Send(client.handle, block.data(), block.size(), &sent);
  }
  sigset_t pending;
  sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  if (raised) {
    timespec none{};
    // A pending signal has to be taken off before the old mask returns, or unblocking would
    // deliver it and end the process. The zero time-out keeps this from waiting.
    sigtimedwait(&pipeOnly, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(error, NetErrorConnectionReset);
  EXPECT_FALSE(raised);
}

TEST_F(HostSocketPlatformTest, WaitTimesOutWithNothingReady) {
  OwnedSocket listening;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(Listen(&listening, &port));
  // `ready` starts true and the count at -1, so the checks below prove that Wait resets both.
  SocketWaitEntry entry{listening.handle, false, true};
  int ready = -1;
  ASSERT_EQ(platform_.Wait({&entry, 1}, 2500, &ready), NetErrorNone);
  EXPECT_EQ(ready, 0);
  EXPECT_FALSE(entry.ready);
}

TEST_F(HostSocketPlatformTest, WaitRefusesAClosedSocket) {
  SocketHandle socket = InvalidSocket;
  ASSERT_EQ(platform_.CreateStreamSocket(&socket), NetErrorNone);
  platform_.Close(socket);
  SocketWaitEntry entry{socket, false, false};
  int ready = 0;
  EXPECT_EQ(platform_.Wait({&entry, 1}, 1000, &ready), NetErrorBadSocket);
}

TEST_F(HostSocketPlatformTest, AbortiveCloseResetsThePeer) {
  OwnedSocket listening, client, server;
  ASSERT_NO_FATAL_FAILURE(ConnectPair(&listening, &client, &server));
  // Has to be set before Close, as it changes how Close ends the connection: the peer gets a reset
  // instead of the 0 bytes that an ordinary close reads as.
  ASSERT_EQ(platform_.SetAbortiveClose(server.handle), NetErrorNone);
  platform_.Close(server.handle);
  server.handle = InvalidSocket;
  SocketWaitEntry readable{client.handle, false, false};
  int ready = 0;
  ASSERT_EQ(platform_.Wait({&readable, 1}, 10'000'000, &ready), NetErrorNone);
  char byte = 0;
  std::size_t received = 0;
  EXPECT_EQ(platform_.Receive(client.handle, &byte, 1, &received), NetErrorConnectionReset);
}

TEST_F(HostSocketPlatformTest, ResolvesDottedAndLoopbackNames) {
  std::vector<std::uint32_t> addresses;
  ASSERT_EQ(platform_.ResolveIPv4("127.0.0.1", &addresses), NetErrorNone);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], LoopbackAddress());
  ASSERT_EQ(platform_.ResolveIPv4("localhost", &addresses), NetErrorNone);
  // The system's configuration decides how many addresses localhost has, so each one is checked
  // rather than an exact list.
  for (std::uint32_t address : addresses) EXPECT_TRUE(IsLoopbackAddress(address));
  EXPECT_EQ(platform_.ResolveIPv4("", &addresses), NetErrorHostNotFound);
  std::string name;
  ASSERT_EQ(platform_.GetHostName(&name), NetErrorNone);
  EXPECT_FALSE(name.empty());
}

}  // namespace
