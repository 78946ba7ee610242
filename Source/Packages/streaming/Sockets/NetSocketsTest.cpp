/*
 * Runs the socket helpers against the host's real sockets on the loopback address, and against
 * forwarding platforms that override one call where a test needs a fixed answer. Connection tests
 * listen on a port the system picks, read it back with NetGetLocalPort, and connect to it. The
 * last socket error and the process-wide SocketErrorCode outlive a call, so tests read them right
 * after the step they check, and set a marker first where a value must stay unchanged.
 */
#include "Source/Packages/streaming/Sockets/NetSockets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Source/System/Sockets/Test/TestSocketPlatform.h"

namespace {

using namespace Kestrune::Net;
using Kestrune::Sockets::ForwardingSocketPlatform;
namespace Sockets = Kestrune::Sockets;

// The host's sockets, for the tests that need no platform of their own.
Sockets::SocketPlatform& Host() { return Sockets::GetHostSocketPlatform(); }

// Closes the sockets a test made.
struct SocketGuard {
  // Starts as InvalidSocket, so a guard whose socket was never made, or was already closed by a
  // helper, has nothing to close when it goes out of scope.
  SocketHandle handle = InvalidSocket;
  ~SocketGuard() { NetCloseSocket(Host(), &handle, false); }
};

// The record holds address and port in network byte order, so the host-order port is converted
// here.
SocketAddress Loopback(std::uint16_t port) {
  SocketAddress address;
  address.address = Sockets::LoopbackAddress();
  address.port = Sockets::ToNetworkOrder16(port);
  return address;
}

// A port on 127.0.0.1 that nothing listens on (it was bound a moment ago and is free again).
std::uint16_t ClosedPort() {
  // The guard closes the listener only after the port has been read, as the function returns; the
  // port stays open while NetGetLocalPort needs it.
  SocketGuard bound;
  std::uint16_t port = 0;
  EXPECT_TRUE(NetListen(Host(), &bound.handle, 0));
  EXPECT_TRUE(NetGetLocalPort(Host(), bound.handle, &port));
  return port;
}

// Waits for one socket of a list; the list afterwards holds the ready ones.
bool WaitFor(SocketHandle socket, bool forWriting) {
  // The second element is the end marker the wait needs. The time-out is in microseconds, so
  // 10'000'000 is ten seconds: a socket that never becomes ready fails the test instead of hanging
  // it.
  SocketHandle list[] = {socket, InvalidSocket};
  return forWriting ? NetWaitSockets(Host(), nullptr, list, 10'000'000)
                    : NetWaitSockets(Host(), list, nullptr, 10'000'000);
}

TEST(NetListen, BindsTheLoopbackAddressOnAFreePort) {
  SocketGuard listening;
  ASSERT_TRUE(NetListen(Host(), &listening.handle, 0));
  SocketAddress bound;
  ASSERT_EQ(Host().GetLocalAddress(listening.handle, &bound), Sockets::NetErrorNone);
  EXPECT_EQ(bound.address, Sockets::LoopbackAddress());
  // Zero is the same in either byte order, so the port needs no conversion for this check.
  EXPECT_NE(bound.port, 0);

  // Listening is non-blocking: with nobody connecting, accept returns at once.
  SocketAddress peer;
  SocketHandle none = InvalidSocket;
  EXPECT_FALSE(NetAccept(Host(), listening.handle, &peer, &none));
  EXPECT_EQ(NetGetLastError(), Sockets::NetErrorWouldBlock);
  EXPECT_EQ(none, InvalidSocket);
}

TEST(NetListen, APortInUseFailsAtBindAndLeavesNoSocket) {
  SocketGuard first, second;
  std::uint16_t port = 0;
  ASSERT_TRUE(NetListen(Host(), &first.handle, 0));
  ASSERT_TRUE(NetGetLocalPort(Host(), first.handle, &port));
  // A made-up handle, so that InvalidSocket afterwards proves NetListen overwrote it. It also
  // leaves the guard nothing to close.
  second.handle = 12345;
  EXPECT_FALSE(NetListen(Host(), &second.handle, port));
  EXPECT_EQ(second.handle, InvalidSocket);
  EXPECT_EQ(NetGetSocketError(), SocketErrorBind);
  // The bind error is still readable although NetListen closed its half-made socket after the
  // failure, because closing keeps the last socket error.
  EXPECT_EQ(NetGetLastError(), Sockets::NetErrorAddressInUse);
}

TEST(NetConnect, NonBlockingConnectIsPendingUntilTheSocketIsWritable) {
  SocketGuard listening, client, accepted;
  std::uint16_t port = 0;
  ASSERT_TRUE(NetListen(Host(), &listening.handle, 0));
  ASSERT_TRUE(NetGetLocalPort(Host(), listening.handle, &port));
  SocketAddress address = Loopback(port);
  // Cleared so that the family check further down shows that Connect itself filled it in.
  address.family = 0;
  // A loopback connect may finish at once or go on in the background, so both results are accepted
  // and only the pending one takes the branch.
  if (!NetSocket::Connect(Host(), &client.handle, &address, false)) {
    ASSERT_NE(client.handle, InvalidSocket) << "a connect in progress keeps its socket";
    // Read before the wait below, which may replace the thread's last error.
    EXPECT_EQ(NetMapLastError(NetOperationConnect), NetConnectPending);
    ASSERT_TRUE(WaitFor(client.handle, true));
  }
  EXPECT_EQ(address.family, Sockets::AddressFamilyIPv4);
  EXPECT_TRUE(NetTakeConnectOutcome(Host(), client.handle));
  // The listener is non-blocking, so it is waited for first; an accept made too early would fail
  // with NetErrorWouldBlock even though the client is already connected.
  ASSERT_TRUE(WaitFor(listening.handle, false));
  SocketAddress peer;
  ASSERT_TRUE(NetAccept(Host(), listening.handle, &peer, &accepted.handle));
  EXPECT_TRUE(Sockets::IsLoopbackAddress(peer.address));
}

// The system decides when a loopback connect is in progress; this platform always says it is.
class ConnectInProgressPlatform : public ForwardingSocketPlatform {
 public:
  // Answers without touching the socket, so no connection attempt is made and the address given
  // does not matter.
  Sockets::NetError Connect(SocketHandle, const SocketAddress&) override { return Sockets::NetErrorWouldBlock; }
};

TEST(NetConnect, AConnectInProgressIsNotAFailure) {
  ConnectInProgressPlatform platform;
  // The code is shared by the process and may still hold an earlier test's failure, so it is
  // cleared to show that a pending connect does not set it.
  NetSetSocketError(SocketErrorNone);
  SocketGuard client;
  SocketAddress address = Loopback(ClosedPort());
  EXPECT_FALSE(NetSocket::Connect(platform, &client.handle, &address, false));
  EXPECT_NE(client.handle, InvalidSocket);
  EXPECT_EQ(NetGetLastError(), Sockets::NetErrorWouldBlock);
  EXPECT_EQ(NetGetSocketError(), SocketErrorNone);
}

TEST(NetConnect, ARefusedConnectClosesTheSocket) {
  // One port serves both modes. The guard inside the loop gives each round a fresh socket and
  // closes it before the next.
  const std::uint16_t port = ClosedPort();
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    SocketGuard client;
    SocketAddress address = Loopback(port);
    if (NetSocket::Connect(Host(), &client.handle, &address, blocking)) {
      ADD_FAILURE() << "connected to a closed port";
    } else if (client.handle != InvalidSocket) {
      // Refused in the background: the outcome tells.
      ASSERT_FALSE(blocking);
      // A refusal also makes a connecting socket count as writable, so writability alone does not
      // mean connected; NetTakeConnectOutcome tells the two apart.
      ASSERT_TRUE(WaitFor(client.handle, true));
      EXPECT_FALSE(NetTakeConnectOutcome(Host(), client.handle));
      EXPECT_EQ(NetGetLastError(), Sockets::NetErrorConnectionRefused);
    } else {
      // Refused at once: the helper has closed the socket itself, and the reason must have
      // survived that close.
      EXPECT_EQ(NetGetLastError(), Sockets::NetErrorConnectionRefused);
      EXPECT_EQ(NetGetSocketError(), SocketErrorConnect);
    }
  }
}

class FailingCreatePlatform : public ForwardingSocketPlatform {
 public:
  Sockets::NetError CreateStreamSocket(SocketHandle*) override { return Sockets::NetErrorTooManySockets; }
};

TEST(NetCreateSocket, AFailureLeavesTheCallersSocketAndNamesTheStep) {
  FailingCreatePlatform platform;
  // The same marker value goes through both helpers to show how they differ: NetCreateSocket
  // leaves the caller's handle at 77, while NetListen resets it to InvalidSocket.
  SocketHandle socket = 77;
  EXPECT_FALSE(NetCreateSocket(platform, &socket));
  EXPECT_EQ(socket, 77);
  EXPECT_EQ(NetGetSocketError(), SocketErrorCreate);
  EXPECT_EQ(NetGetLastError(), Sockets::NetErrorTooManySockets);
  SocketHandle listening = 77;
  EXPECT_FALSE(NetListen(platform, &listening, 0));
  EXPECT_EQ(listening, InvalidSocket);
}

TEST(NetCloseSocket, KeepsTheCallersLastErrorAndForgetsTheSocket) {
  SocketGuard listening;
  ASSERT_TRUE(NetListen(Host(), &listening.handle, 0));
  // Set once for both rounds, so the marker must outlive each successful NetCreateSocket as well
  // as each close, whether draining or abortive.
  NetSetLastError(4242);
  for (bool abortive : {false, true}) {
    SocketHandle socket = InvalidSocket;
    ASSERT_TRUE(NetCreateSocket(Host(), &socket));
    EXPECT_TRUE(NetCloseSocket(Host(), &socket, abortive));
    EXPECT_EQ(socket, InvalidSocket);
    EXPECT_EQ(NetGetLastError(), 4242);
  }
  SocketHandle none = InvalidSocket;
  EXPECT_TRUE(NetCloseSocket(Host(), &none, true));
}

TEST(NetWaitSockets, RewritesEachListWithItsReadySockets) {
  SocketGuard idle, busy, client;
  std::uint16_t port = 0;
  ASSERT_TRUE(NetListen(Host(), &idle.handle, 0));
  ASSERT_TRUE(NetListen(Host(), &busy.handle, 0));
  ASSERT_TRUE(NetGetLocalPort(Host(), busy.handle, &port));
  SocketAddress address = Loopback(port);
  // The result is ignored because connected and still connecting are both fine here; the check on
  // the handle rules out an outright failure.
  NetSocket::Connect(Host(), &client.handle, &address, false);
  ASSERT_NE(client.handle, InvalidSocket);

  // The idle listener stands first so that the ready one has to move up: {idle, busy, end} must
  // become {busy, end}.
  SocketHandle readList[] = {idle.handle, busy.handle, InvalidSocket};
  SocketHandle writeList[] = {client.handle, InvalidSocket};
  ASSERT_TRUE(NetWaitSockets(Host(), readList, writeList, 10'000'000));
  // The write list may be decided before the listening socket sees the connection: wait for that.
  if (readList[0] == InvalidSocket) {
    // The first wait left the end marker at index 0, so the handles are put back before waiting
    // again. The write list is left out this time, since the writable client would end the wait at
    // once.
    readList[0] = idle.handle;
    readList[1] = busy.handle;
    ASSERT_TRUE(NetWaitSockets(Host(), readList, nullptr, 10'000'000));
  }
  EXPECT_EQ(readList[0], busy.handle);
  EXPECT_EQ(readList[1], InvalidSocket);
  EXPECT_EQ(writeList[0], client.handle);
  EXPECT_EQ(writeList[1], InvalidSocket);
}

TEST(NetWaitSockets, TimesOutWithNothingReadyAndSleepsOnEmptyLists) {
  SocketGuard idle;
  ASSERT_TRUE(NetListen(Host(), &idle.handle, 0));
  SocketHandle readList[] = {idle.handle, InvalidSocket};
  EXPECT_FALSE(NetWaitSockets(Host(), readList, nullptr, 2500));
  // A time-out also rewrites the list, leaving it empty; a caller that polls must fill it again
  // before each wait.
  EXPECT_EQ(readList[0], InvalidSocket);

  SocketHandle empty[] = {InvalidSocket};
  // One array can stand for both lists here because it holds nothing but the end marker. Empty and
  // null lists must give the same result, and a time-out of 0 returns false without sleeping.
  EXPECT_FALSE(NetWaitSockets(Host(), empty, empty, 2500));
  EXPECT_FALSE(NetWaitSockets(Host(), nullptr, nullptr, 0));
}

TEST(NetWaitSockets, AClosedSocketIsAFailureNotAWaitForever) {
  SocketHandle socket = InvalidSocket;
  ASSERT_TRUE(NetCreateSocket(Host(), &socket));
  // Closing sets `socket` to InvalidSocket, which would read as an empty list and merely sleep.
  // The copy keeps the old handle value so that the wait really meets a closed socket.
  SocketHandle stale = socket;
  NetCloseSocket(Host(), &socket, false);
  SocketHandle readList[] = {stale, InvalidSocket};
  EXPECT_FALSE(NetWaitSockets(Host(), readList, nullptr, 60'000'000));
  // The wait returns false on a time-out too, so the error is what shows that the closed socket
  // was noticed.
  EXPECT_EQ(NetGetLastError(), Sockets::NetErrorBadSocket);
}

// Lists the addresses a test gives, in that order, for every name.
class FixedResolverPlatform : public ForwardingSocketPlatform {
 public:
  explicit FixedResolverPlatform(std::vector<std::uint32_t> addresses) : addresses_(std::move(addresses)) {}
  // Ignores the name and replaces the caller's list in both cases; an empty list is reported as a
  // host that was not found.
  Sockets::NetError ResolveIPv4(const char*, std::vector<std::uint32_t>* addresses) override {
    *addresses = addresses_;
    return addresses_.empty() ? Sockets::NetErrorHostNotFound : Sockets::NetErrorNone;
  }

 private:
  std::vector<std::uint32_t> addresses_;
};

// Lets the tests write addresses as ordinary numbers, first octet in the highest byte, and store
// them in the network order the resolver delivers.
std::uint32_t Address(std::uint32_t hostOrder) { return Sockets::ToNetworkOrder32(hostOrder); }

TEST(NetResolveHost, KeepsAtMostCountAddressesInAShuffledOrder) {
  // The first entry is deliberately not the lowest: with room for one, 0x0A000003 must come back,
  // whereas taking the first after sorting would give 0x0A000001.
  const std::vector<std::uint32_t> listed = {Address(0x0A000003), Address(0x0A000001), Address(0xC0A80002),
                                             Address(0x0A000002)};
  FixedResolverPlatform platform(listed);

  SocketAddress records[8];
  // `count` goes in as the room available, 8, and comes out as the number stored, 4, so it has to
  // be set again before each call.
  int count = 8;
  ASSERT_TRUE(NetResolveHost(platform, "many.example", records, &count));
  ASSERT_EQ(count, 4);
  std::vector<std::uint32_t> found;
  for (int i = 0; i < count; ++i) {
    found.push_back(records[i].address);
    EXPECT_EQ(records[i].port, 0);
    EXPECT_EQ(records[i].family, Sockets::AddressFamilyIPv4);
  }
  // The order is random, so only the set of addresses is compared. This form of is_permutation
  // needs ranges of equal length, which the assertion on the count ensures.
  EXPECT_TRUE(std::is_permutation(found.begin(), found.end(), listed.begin()));

  // With room for one, the resolver's first address, unshuffled.
  count = 1;
  ASSERT_TRUE(NetResolveHost(platform, "many.example", records, &count));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(records[0].address, listed[0]);

  // Parse picks one of them and keeps the record's port.
  SocketAddress target = Loopback(4321);
  ASSERT_TRUE(NetAddress::Parse(platform, "many.example", &target));
  EXPECT_NE(std::find(listed.begin(), listed.end(), target.address), listed.end());
  EXPECT_EQ(Sockets::FromNetworkOrder16(target.port), 4321);
}

TEST(NetResolveHost, AHostWithoutAddressesIsAFailure) {
  FixedResolverPlatform platform({});
  SocketAddress records[2];
  int count = 2;
  EXPECT_FALSE(NetResolveHost(platform, "none.example", records, &count));
  EXPECT_EQ(count, 0);
  SocketAddress target = Loopback(80);
  EXPECT_FALSE(NetAddress::Parse(platform, "none.example", &target));
  // The loopback address put in beforehand is still there, so a failed Parse leaves the record
  // usable as it was.
  EXPECT_EQ(target.address, Sockets::LoopbackAddress());
}

TEST(NetResolveHost, ResolvesTheLoopbackNameOfTheHost) {
  SocketAddress target;
  ASSERT_TRUE(NetAddress::Parse(Host(), "127.0.0.1", &target));
  EXPECT_EQ(target.address, Sockets::LoopbackAddress());
}

TEST(NetMapError, OnlyAWouldBlockDependsOnTheOperation) {
  struct Case {
    std::int32_t error;
    std::int32_t operation;
    std::int32_t expected;
  };
  // The entry with operation 1234 shows that a would-block passes through unchanged for an
  // operation the mapping does not know.
  const Case cases[] = {
      {0, NetOperationConnect, 0},
      {Sockets::NetErrorWouldBlock, NetOperationConnect, NetConnectPending},
      {Sockets::NetErrorWouldBlock, NetOperationSend, NetTransferWouldBlock},
      {Sockets::NetErrorWouldBlock, NetOperationReceive, NetTransferWouldBlock},
      {Sockets::NetErrorWouldBlock, 1234, Sockets::NetErrorWouldBlock},
      {Sockets::NetErrorConnectionRefused, NetOperationConnect, Sockets::NetErrorConnectionRefused},
  };
  for (const Case& item : cases) EXPECT_EQ(NetMapError(item.error, item.operation), item.expected);
}

TEST(NetRandomInRange, StaysInTheRangeAndSurvivesAnEmptyOne) {
  // The upper bound is exclusive, so the allowed values are -3 to 3. The draws are random, hence
  // many of them; a reversed range such as 9 to 2 counts as empty and gives its lower bound.
  for (int i = 0; i < 200; ++i) {
    int value = NetRandomInRange(-3, 4);
    EXPECT_GE(value, -3);
    EXPECT_LT(value, 4);
  }
  EXPECT_EQ(NetRandomInRange(9, 9), 9);
  EXPECT_EQ(NetRandomInRange(9, 2), 9);
}

}  // namespace
