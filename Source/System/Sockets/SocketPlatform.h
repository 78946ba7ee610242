// What the socket helpers need from the operating system: TCP over IPv4 streams (create, options,
// bind, listen, accept, connect, send, receive, close), waiting on several sockets at once, the host's
// name and name resolution. The helpers above it (Source/Packages/streaming/Sockets) build their
// services on this interface only; the host's implementation lives in Source/Platform/Sockets, and tests
// may put their own in place.
//
// Every method reports its outcome as a NetError (NetErrorNone on success) and keeps no error state of
// its own. No method ever raises a signal on a connection the peer has closed.
//
// Thread safety: every method may be called from any thread; calls on one socket from two threads at
// once need external synchronization, as with the system's own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Kestrune::Sockets {

// A socket of the system; InvalidSocket means none.
using SocketHandle = std::intptr_t;
constexpr SocketHandle InvalidSocket = -1;

constexpr std::uint16_t AddressFamilyIPv4 = 2;

// An IPv4 address and port, laid out as the system's 16-byte address record: port and address are in
// network byte order, the last 8 bytes zero.
struct SocketAddress {
  std::uint16_t family = AddressFamilyIPv4;
  std::uint16_t port = 0;     // network byte order
  std::uint32_t address = 0;  // network byte order
  std::uint8_t zero[8] = {};
};
static_assert(sizeof(SocketAddress) == 16);

// Network byte order from and to host values.
std::uint16_t ToNetworkOrder16(std::uint16_t value);
std::uint32_t ToNetworkOrder32(std::uint32_t value);
std::uint16_t FromNetworkOrder16(std::uint16_t value);
std::uint32_t FromNetworkOrder32(std::uint32_t value);

// 127.0.0.1 in network byte order, and whether an address (network order) lies in 127.0.0.0/8.
std::uint32_t LoopbackAddress();
bool IsLoopbackAddress(std::uint32_t address);

// Why a socket call failed. The values are the Windows Sockets numbers, so numbers in older logs keep
// their meaning.
enum NetError : std::int32_t {
  NetErrorNone = 0,
  NetErrorInterrupted = 10004,         // a wait was cut short by a signal
  NetErrorBadSocket = 10009,           // not an open socket of this process
  NetErrorAccessDenied = 10013,        // the system refused (a privileged port, a policy)
  NetErrorInvalidArgument = 10022,     // a malformed argument, or a call the socket's state does not allow
  NetErrorTooManySockets = 10024,      // the process or system ran out of descriptors
  NetErrorWouldBlock = 10035,          // a non-blocking call would have waited; for a connect: in progress
  NetErrorAddressInUse = 10048,        // the port is taken
  NetErrorAddressUnavailable = 10049,  // the address is not one of this machine
  NetErrorNetworkUnreachable = 10051,
  NetErrorConnectionAborted = 10053,  // the connection was given up on this side
  NetErrorConnectionReset = 10054,    // the peer reset the connection, or has closed it for good
  NetErrorNoBuffers = 10055,          // the system lacked memory for the call
  NetErrorNotConnected = 10057,
  NetErrorTimedOut = 10060,
  NetErrorConnectionRefused = 10061,  // nothing listens on the port
  NetErrorHostUnreachable = 10065,
  NetErrorHostNotFound = 11001,  // the name resolves to no IPv4 address
  NetErrorTryAgain = 11002,      // the resolver could not answer for now
  NetErrorOther = 10101,         // any other failure of the system
};

// The readiness a wait asks for on one socket, and (out) whether it was found. A socket with an error
// or a closed connection counts as ready for either, so that the next call reports it.
struct SocketWaitEntry {
  SocketHandle socket = InvalidSocket;
  bool forWriting = false;  // false: readable (data, a closed connection, or a connection to accept)
  bool ready = false;       // out
};

enum class SocketBuffer { Receive, Send };

class SocketPlatform {
 public:
  virtual ~SocketPlatform() = default;

  // Brings up and ends the system's socket service where it has one (nothing to do on POSIX hosts).
  virtual NetError Startup() = 0;
  virtual void Cleanup() = 0;

  // A new TCP/IPv4 stream socket in blocking mode, not inherited by started programs. Stores it in
  // *socket; leaves *socket unchanged on failure.
  virtual NetError CreateStreamSocket(SocketHandle* socket) = 0;
  // The size in bytes of one of the socket's buffers as the system reports it, and asks for a size.
  virtual NetError GetBufferSize(SocketHandle socket, SocketBuffer buffer, int* bytes) = 0;
  virtual NetError SetBufferSize(SocketHandle socket, SocketBuffer buffer, int bytes) = 0;
  // Switches between non-blocking and blocking mode.
  virtual NetError SetNonBlocking(SocketHandle socket, bool nonBlocking) = 0;
  // Makes a later Close reset the connection at once (linger on with a time of 0).
  virtual NetError SetAbortiveClose(SocketHandle socket) = 0;
  // Binds to the address; a port that a closed connection of this program still holds can be bound
  // again.
  virtual NetError Bind(SocketHandle socket, const SocketAddress& address) = 0;
  virtual NetError Listen(SocketHandle socket, int backlog) = 0;
  // Takes one waiting connection of a listening socket: the new socket (blocking, not inherited) goes
  // to *accepted, the peer's address to *peer. NetErrorWouldBlock when none waits on a non-blocking
  // socket.
  virtual NetError Accept(SocketHandle listening, SocketAddress* peer, SocketHandle* accepted) = 0;
  // Connects. On a non-blocking socket a connection that goes on in the background is
  // NetErrorWouldBlock; the socket becomes writable once it is decided (TakePendingError tells how).
  virtual NetError Connect(SocketHandle socket, const SocketAddress& address) = 0;
  // The outcome of a background connect (the socket's pending error, which reading clears).
  virtual NetError TakePendingError(SocketHandle socket, NetError* pending) = 0;
  // The address the socket is bound to (its port once Bind chose one for port 0).
  virtual NetError GetLocalAddress(SocketHandle socket, SocketAddress* address) = 0;
  // Sends up to `length` bytes; *sent gets the count taken. Never raises a signal when the peer has
  // closed: that is NetErrorConnectionReset.
  virtual NetError Send(SocketHandle socket, const void* bytes, std::size_t length, std::size_t* sent) = 0;
  // Receives up to `length` bytes; *received gets the count. 0 bytes with NetErrorNone: the peer has
  // closed the connection.
  virtual NetError Receive(SocketHandle socket, void* buffer, std::size_t length, std::size_t* received) = 0;
  // Waits until at least one entry is ready or `timeoutMicroseconds` (0 or less: no wait) has passed,
  // and sets each entry's `ready`. *readyCount gets the number of ready entries (0 on time-out).
  virtual NetError Wait(std::span<SocketWaitEntry> entries, std::int64_t timeoutMicroseconds, int* readyCount) = 0;
  // Closes the socket (whatever the outcome, the handle is no longer valid).
  virtual void Close(SocketHandle socket) = 0;

  virtual NetError GetHostName(std::string* name) = 0;
  // The IPv4 addresses of a host name or dotted address, in network byte order and in the order the
  // resolver lists them. NetErrorHostNotFound when there is none.
  virtual NetError ResolveIPv4(const char* name, std::vector<std::uint32_t>* addresses) = 0;
};

// The host's implementation, defined in Source/Platform/Sockets. The entry points hand it to the
// socket helpers; a test hands them its own.
SocketPlatform& GetHostSocketPlatform();

}  // namespace Kestrune::Sockets
