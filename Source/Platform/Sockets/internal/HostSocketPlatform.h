// The host's SocketPlatform (System/Sockets/SocketPlatform.h) on Linux and other POSIX systems:
//   - sockets are made close-on-exec; sends pass MSG_NOSIGNAL (SO_NOSIGPIPE where the system has that
//     instead), so a closed peer is an error to report, never SIGPIPE;
//   - waits use poll, whose descriptors have no upper bound (select's sets stop at FD_SETSIZE), with the
//     time-out rounded up to whole milliseconds and resumed after a signal;
//   - a connect that the system carries on in the background (EINPROGRESS, EINTR, EALREADY) is reported
//     as NetErrorWouldBlock;
//   - bound sockets set SO_REUSEADDR, so a port can be listened on again while old connections linger;
//   - names resolve through getaddrinfo (IPv4 only), which unlike gethostbyname is thread-safe.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include "Source/System/Sockets/SocketPlatform.h"

namespace Kestrune::Platform {

class HostSocketPlatform : public Sockets::SocketPlatform {
 public:
  HostSocketPlatform() = default;
  HostSocketPlatform(const HostSocketPlatform&) = delete;
  HostSocketPlatform& operator=(const HostSocketPlatform&) = delete;

  Sockets::NetError Startup() override;
  void Cleanup() override;
  Sockets::NetError CreateStreamSocket(Sockets::SocketHandle* socket) override;
  Sockets::NetError GetBufferSize(Sockets::SocketHandle socket, Sockets::SocketBuffer buffer, int* bytes) override;
  Sockets::NetError SetBufferSize(Sockets::SocketHandle socket, Sockets::SocketBuffer buffer, int bytes) override;
  Sockets::NetError SetNonBlocking(Sockets::SocketHandle socket, bool nonBlocking) override;
  Sockets::NetError SetAbortiveClose(Sockets::SocketHandle socket) override;
  Sockets::NetError Bind(Sockets::SocketHandle socket, const Sockets::SocketAddress& address) override;
  Sockets::NetError Listen(Sockets::SocketHandle socket, int backlog) override;
  Sockets::NetError Accept(Sockets::SocketHandle listening, Sockets::SocketAddress* peer,
                           Sockets::SocketHandle* accepted) override;
  Sockets::NetError Connect(Sockets::SocketHandle socket, const Sockets::SocketAddress& address) override;
  Sockets::NetError TakePendingError(Sockets::SocketHandle socket, Sockets::NetError* pending) override;
  Sockets::NetError GetLocalAddress(Sockets::SocketHandle socket, Sockets::SocketAddress* address) override;
  Sockets::NetError Send(Sockets::SocketHandle socket, const void* bytes, std::size_t length,
                         std::size_t* sent) override;
  Sockets::NetError Receive(Sockets::SocketHandle socket, void* buffer, std::size_t length,
                            std::size_t* received) override;
  Sockets::NetError Wait(std::span<Sockets::SocketWaitEntry> entries, std::int64_t timeoutMicroseconds,
                         int* readyCount) override;
  void Close(Sockets::SocketHandle socket) override;
  Sockets::NetError GetHostName(std::string* name) override;
  Sockets::NetError ResolveIPv4(const char* name, std::vector<std::uint32_t>* addresses) override;

  // The NetError for an errno value of a socket call.
  static Sockets::NetError FromErrno(int error);
};

}  // namespace Kestrune::Platform
