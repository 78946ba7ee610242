// Socket helpers for TCP over IPv4: start-up and clean-up, sockets with fixed buffer sizes, blocking
// mode, listening on the loopback address, connecting without blocking, waiting on lists of sockets,
// closing, and host-name resolution. They reach the system only through the socket platform
// (System/Sockets/SocketPlatform.h) their caller hands them: the host's, or a test's.
//
// Failures return false and leave two things behind: the calling thread's last socket error (a
// NetError, or a mapped value of NetMapError; NetGetLastError) and the process-wide SocketErrorCode
// saying which step failed (NetGetSocketError). Closing preserves the caller's last socket error.
//
// Thread safety: every function may be called from any thread; the last socket error is per thread,
// SocketErrorCode is one value for the process (the last writer wins).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Source/System/Sockets/SocketPlatform.h"

namespace Kestrune::Net {

using Sockets::InvalidSocket;
using Sockets::SocketAddress;
using Sockets::SocketHandle;

// Which step of a helper failed (SocketErrorCode).
enum SocketErrorCode : std::int32_t {
  SocketErrorNone = 0,
  SocketErrorCreate = 8000,       // the socket could not be made
  SocketErrorNonBlocking = 8001,  // switching to non-blocking mode failed
  SocketErrorBlocking = 8002,     // switching to blocking mode failed
  SocketErrorBind = 8007,
  SocketErrorListen = 8008,
  SocketErrorConnect = 8009,  // a connect failed outright (not one still in progress)
  SocketErrorStartup = 8010,  // the system's socket service did not start
};

// The operations NetMapError tells apart, and what a would-block becomes for each.
enum NetOperation : std::int32_t {
  NetOperationConnect = 7000,
  NetOperationSend = 7001,
  NetOperationReceive = 7002,
};
constexpr std::int32_t NetConnectPending = 9000;      // a connect goes on in the background
constexpr std::int32_t NetTransferWouldBlock = 9001;  // a send or receive found nothing to do yet

// Each buffer size a new socket gets.
constexpr int SocketBufferBytes = 16384;
// Connections a listening socket holds before they are accepted.
constexpr int ListenBacklog = 10;
// The most sockets NetWaitSockets takes from each list.
constexpr int MaxWaitSockets = 64;

bool NetStartup(Sockets::SocketPlatform& platform);
bool NetCleanup(Sockets::SocketPlatform& platform);

std::int32_t NetGetLastError();
void NetSetLastError(std::int32_t error);
std::int32_t NetGetSocketError();
void NetSetSocketError(std::int32_t code);

// 0 stays 0; NetErrorWouldBlock becomes NetConnectPending for NetOperationConnect and
// NetTransferWouldBlock for sends and receives; every other value is returned as it is.
std::int32_t NetMapError(std::int32_t error, std::int32_t operation);
// The same for the calling thread's last socket error.
std::int32_t NetMapLastError(std::int32_t operation);

// A new TCP/IPv4 socket whose receive and send buffers are asked to be SocketBufferBytes (a system
// that refuses keeps its sizes). False (SocketErrorCreate) with *socket untouched when none was made.
bool NetCreateSocket(Sockets::SocketPlatform& platform, SocketHandle* socket);
bool NetSetNonBlocking(Sockets::SocketPlatform& platform, SocketHandle socket);  // failure: SocketErrorNonBlocking
bool NetSetBlocking(Sockets::SocketPlatform& platform, SocketHandle socket);     // failure: SocketErrorBlocking

// Closes a valid socket and sets *socket to InvalidSocket; nothing for InvalidSocket. The socket goes
// back to blocking mode first (a failure sets SocketErrorBlocking); `abortive` resets the connection
// instead of letting unsent data drain. The caller's last socket error is the same afterwards. True.
bool NetCloseSocket(Sockets::SocketPlatform& platform, SocketHandle* socket, bool abortive);

// A non-blocking socket listening on 127.0.0.1 and `port` (0: a free port the system picks; see
// NetGetLocalPort), with a backlog of ListenBacklog. Only this machine can connect to it. On failure
// *socket is InvalidSocket, anything made is closed and SocketErrorCode says which step failed.
bool NetListen(Sockets::SocketPlatform& platform, SocketHandle* socket, std::uint16_t port);
// Takes a waiting connection: the new socket goes to *accepted, the peer's address to *peer. False when
// none was taken (on a non-blocking socket with none waiting the last error is NetErrorWouldBlock).
bool NetAccept(Sockets::SocketPlatform& platform, SocketHandle listening, SocketAddress* peer, SocketHandle* accepted);
// The port (host byte order) a socket is bound to.
bool NetGetLocalPort(Sockets::SocketPlatform& platform, SocketHandle socket, std::uint16_t* port);

// Connects a socket to `address`. True when connected. False with the socket left open when the
// connection is still in progress (last error NetErrorWouldBlock: wait for the socket to become
// writable, then read its outcome with NetTakeConnectOutcome). Any other failure closes the socket
// (*socket becomes InvalidSocket) and sets SocketErrorConnect.
bool NetConnectAddress(Sockets::SocketPlatform& platform, const SocketAddress& address, SocketHandle* socket);
// How a connect that was in progress ended: true when connected; false with the reason as last error.
bool NetTakeConnectOutcome(Sockets::SocketPlatform& platform, SocketHandle socket);

namespace NetSocket {
// Makes a socket in blocking or non-blocking mode and connects it to `address` (whose family is set to
// IPv4) as NetConnectAddress does. *socket is InvalidSocket unless a socket was made and is either
// connected or connecting.
bool Connect(Sockets::SocketPlatform& platform, SocketHandle* socket, SocketAddress* address, bool blocking);
}  // namespace NetSocket

// Waits up to `timeoutMicroseconds` until a socket of `readList` is readable or one of `writeList`
// writable. Each list (null = empty) is an array ended by InvalidSocket, of which MaxWaitSockets are
// taken; each given list is rewritten with its ready sockets, ended by InvalidSocket. With both empty
// the thread sleeps the time-out (in whole milliseconds, when positive) and the result is false. True
// when at least one socket is ready; false on time-out (last error NetErrorTimedOut) or failure.
bool NetWaitSockets(Sockets::SocketPlatform& platform, SocketHandle* readList, SocketHandle* writeList,
                    std::int64_t timeoutMicroseconds);

// Sends up to `length` bytes (*sent: how many went); never raises a signal for a peer that has gone.
bool NetSend(Sockets::SocketPlatform& platform, SocketHandle socket, const void* bytes, std::size_t length,
             std::size_t* sent);
// Receives up to `length` bytes (*received: how many came; 0 with true: the peer has closed).
bool NetReceive(Sockets::SocketPlatform& platform, SocketHandle socket, void* buffer, std::size_t length,
                std::size_t* received);

// Orders two address records by their IPv4 addresses as numbers (<0, 0, >0).
int NetCompareAddress(const SocketAddress& a, const SocketAddress& b);

// The IPv4 addresses of a host name (null: this machine's own name) as address records with port 0:
// up to *count of them in the order the resolver lists them, sorted by address and then shuffled (a
// list of one stays as it is). *count becomes the number stored. False (count 0) when none was found.
bool NetResolveHost(Sockets::SocketPlatform& platform, const char* name, SocketAddress* records, int* count);

namespace NetAddress {
// Puts a randomly chosen IPv4 address of `host` (of its first 64) into *record; port and family stay.
// False, with *record unchanged, when the host has none.
bool Parse(Sockets::SocketPlatform& platform, const char* host, SocketAddress* record);
}  // namespace NetAddress

// A pseudo-random number in [lo, hi); lo when the range is empty.
int NetRandomInRange(int lo, int hi);

}  // namespace Kestrune::Net
