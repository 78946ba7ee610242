/*
 * Carries the socket interface onto POSIX calls for IPv4 TCP sockets. A handle is a file
 * descriptor in a wider range: each method that takes one first passes it through Descriptor, and
 * a handle that does not fit is answered without a system call. A failing system call leaves its
 * reason in errno, which LastError and FromErrno turn into a NetError at once. Results travel
 * through out-parameters, and the return value tells only whether the call worked. A connect that
 * cannot finish at once is completed in steps: Connect reports would-block, Wait watches the
 * socket for writing, and TakePendingError tells how it ended.
 */
#include "Source/Platform/Sockets/internal/HostSocketPlatform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Platform {
namespace {

using Sockets::NetError;
using Sockets::NetErrorNone;
using Sockets::SocketAddress;
using Sockets::SocketHandle;

#ifdef MSG_NOSIGNAL
// With this flag, sending to a connection the peer has closed fails with EPIPE instead of raising
// SIGPIPE, whose default action ends the process.
constexpr int SendFlags = MSG_NOSIGNAL;
#else
constexpr int SendFlags = 0;
#endif

// The range is checked before the cast, since narrowing a handle above INT_MAX could yield the
// number of some other open descriptor. On false, fd is left as it was.
bool Descriptor(SocketHandle socket, int* fd) {
  if (socket < 0 || socket > INT_MAX) return false;
  *fd = static_cast<int>(socket);
  return true;
}

// Must be called straight after the failing call: another library call in between may overwrite
// errno.
NetError LastError() { return HostSocketPlatform::FromErrno(errno); }

// Where SO_NOSIGPIPE exists (it stands in for MSG_NOSIGNAL there), every socket carries it.
void KeepSignalsAway(int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)fd;
#endif
}

// Port and address are copied without htons or htonl, so a SocketAddress holds both in network
// byte order. Port 80 is the bytes 00 50, which a little-endian machine reads as 0x5000.
sockaddr_in ToSystem(const SocketAddress& address) {
  sockaddr_in system{};
  system.sin_family = AF_INET;
  system.sin_port = address.port;
  system.sin_addr.s_addr = address.address;
  return system;
}

SocketAddress FromSystem(const sockaddr_in& system) {
  SocketAddress address;
  address.port = system.sin_port;
  address.address = system.sin_addr.s_addr;
  return address;
}

int OptionName(Sockets::SocketBuffer buffer) {
  return buffer == Sockets::SocketBuffer::Receive ? SO_RCVBUF : SO_SNDBUF;
}

// The monotonic clock is used so that setting the system time neither stretches nor cuts a wait.
std::int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// poll's time-out: whole milliseconds, rounded up so that no wait ends before it was asked to.
int PollMilliseconds(std::int64_t microseconds) {
  // A deadline already past gives a negative remainder, which poll would take as a wait without
  // end.
  if (microseconds <= 0) return 0;
  // 1 and 1000 microseconds both give 1 millisecond, 1001 give 2. Rounding down would turn the
  // last fraction of a wait into a busy loop or an early end.
  std::int64_t milliseconds = (microseconds + 999) / 1000;
  return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

}  // namespace

// Several system errors share one NetError, so the mapping cannot be reversed. Zero has its own
// case because TakePendingError passes on SO_ERROR, which is 0 when nothing went wrong.
NetError HostSocketPlatform::FromErrno(int error) {
  switch (error) {
    case 0: return NetErrorNone;
    case EINTR: return Sockets::NetErrorInterrupted;
    case EBADF:
    case ENOTSOCK: return Sockets::NetErrorBadSocket;
    case EACCES:
    case EPERM: return Sockets::NetErrorAccessDenied;
    case EINVAL:
    case EFAULT:
    case EOPNOTSUPP: return Sockets::NetErrorInvalidArgument;
    case EMFILE:
    case ENFILE: return Sockets::NetErrorTooManySockets;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ; where they are equal, a second label of the same
    // value would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
    // A non-blocking connect under way gives EINPROGRESS, and a repeated one EALREADY. Neither is
    // a failure.
    case EINPROGRESS:
    case EALREADY: return Sockets::NetErrorWouldBlock;
    case EADDRINUSE: return Sockets::NetErrorAddressInUse;
    case EADDRNOTAVAIL: return Sockets::NetErrorAddressUnavailable;
    case ENETDOWN:
    case ENETUNREACH: return Sockets::NetErrorNetworkUnreachable;
    case ECONNABORTED: return Sockets::NetErrorConnectionAborted;
    case ECONNRESET:
    case EPIPE: return Sockets::NetErrorConnectionReset;
    case ENOBUFS:
    case ENOMEM: return Sockets::NetErrorNoBuffers;
    case ENOTCONN: return Sockets::NetErrorNotConnected;
    case ETIMEDOUT: return Sockets::NetErrorTimedOut;
    case ECONNREFUSED: return Sockets::NetErrorConnectionRefused;
    case EHOSTDOWN:
    case EHOSTUNREACH: return Sockets::NetErrorHostUnreachable;
    default: return Sockets::NetErrorOther;
  }
}

NetError HostSocketPlatform::Startup() { return NetErrorNone; }

void HostSocketPlatform::Cleanup() {}

NetError HostSocketPlatform::CreateStreamSocket(SocketHandle* socket) {
  // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
  // exec could pass the descriptor to a child program.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return LastError();
  KeepSignalsAway(fd);
  *socket = fd;
  return NetErrorNone;
}

NetError HostSocketPlatform::GetBufferSize(SocketHandle socket, Sockets::SocketBuffer buffer, int* bytes) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  int value = 0;
  socklen_t length = sizeof value;
  // Linux doubles the size it is given for its own bookkeeping and reports the doubled value, so
  // 8192 set through SetBufferSize can read back as 16384.
  if (getsockopt(fd, SOL_SOCKET, OptionName(buffer), &value, &length) != 0) return LastError();
  *bytes = value;
  return NetErrorNone;
}

NetError HostSocketPlatform::SetBufferSize(SocketHandle socket, Sockets::SocketBuffer buffer, int bytes) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  if (setsockopt(fd, SOL_SOCKET, OptionName(buffer), &bytes, sizeof bytes) != 0) return LastError();
  return NetErrorNone;
}

NetError HostSocketPlatform::SetNonBlocking(SocketHandle socket, bool nonBlocking) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return LastError();
  // Only the one bit changes; the descriptor's other status flags are written back as they were
  // read.
  int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return LastError();
  return NetErrorNone;
}

NetError HostSocketPlatform::SetAbortiveClose(SocketHandle socket) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  // Lingering for zero seconds makes a later Close drop unsent data and reset the connection
  // instead of ending it in order.
  linger abortive{};
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) return LastError();
  return NetErrorNone;
}

NetError HostSocketPlatform::Bind(SocketHandle socket, const SocketAddress& address) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  int on = 1;
  // Has to come before bind to have effect: it lets a listener take its port again while old
  // connections on it are still in TIME_WAIT. Its result is ignored, as bind reports what matters.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in system = ToSystem(address);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&system), sizeof system) != 0) return LastError();
  return NetErrorNone;
}

NetError HostSocketPlatform::Listen(SocketHandle socket, int backlog) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  if (listen(fd, backlog) != 0) return LastError();
  return NetErrorNone;
}

NetError HostSocketPlatform::Accept(SocketHandle listening, SocketAddress* peer, SocketHandle* accepted) {
  int fd = -1;
  if (!Descriptor(listening, &fd)) return Sockets::NetErrorBadSocket;
  sockaddr_in system{};
  socklen_t length = sizeof system;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it starts
  // out blocking until SetNonBlocking is called on it.
  int connection = accept4(fd, reinterpret_cast<sockaddr*>(&system), &length, SOCK_CLOEXEC);
  if (connection < 0) return LastError();
  KeepSignalsAway(connection);
  *peer = FromSystem(system);
  *accepted = connection;
  return NetErrorNone;
}

NetError HostSocketPlatform::Connect(SocketHandle socket, const SocketAddress& address) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  sockaddr_in system = ToSystem(address);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&system), sizeof system) == 0) return NetErrorNone;
  // An interrupted connect goes on in the background, as a non-blocking one does.
  if (errno == EINTR) return Sockets::NetErrorWouldBlock;
  return LastError();
}

// Two results are kept apart: the return value is about the query, pending about the socket.
// Reading SO_ERROR also clears it, so a second call no longer sees the same error.
NetError HostSocketPlatform::TakePendingError(SocketHandle socket, NetError* pending) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return LastError();
  *pending = FromErrno(error);
  return NetErrorNone;
}

NetError HostSocketPlatform::GetLocalAddress(SocketHandle socket, SocketAddress* address) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  sockaddr_in system{};
  socklen_t length = sizeof system;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&system), &length) != 0) return LastError();
  *address = FromSystem(system);
  return NetErrorNone;
}

NetError HostSocketPlatform::Send(SocketHandle socket, const void* bytes, std::size_t length, std::size_t* sent) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  // The count may be smaller than length, above all on a non-blocking socket; the caller has to
  // send the rest.
  ssize_t count = send(fd, bytes, length, SendFlags);
  if (count < 0) return LastError();
  *sent = static_cast<std::size_t>(count);
  return NetErrorNone;
}

NetError HostSocketPlatform::Receive(SocketHandle socket, void* buffer, std::size_t length, std::size_t* received) {
  int fd = -1;
  if (!Descriptor(socket, &fd)) return Sockets::NetErrorBadSocket;
  // A count of 0 for a non-zero length means the peer has finished sending. It is returned as
  // success with received set to 0.
  ssize_t count = recv(fd, buffer, length, 0);
  if (count < 0) return LastError();
  *received = static_cast<std::size_t>(count);
  return NetErrorNone;
}

// A time-out is no error: it returns NetErrorNone with readyCount 0. A timeout of zero or less
// looks at the sockets once without waiting.
NetError HostSocketPlatform::Wait(std::span<Sockets::SocketWaitEntry> entries, std::int64_t timeoutMicroseconds,
                                  int* readyCount) {
  std::vector<pollfd> descriptors(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    int fd = -1;
    if (!Descriptor(entries[i].socket, &fd)) return Sockets::NetErrorBadSocket;
    descriptors[i].fd = fd;
    descriptors[i].events = entries[i].forWriting ? POLLOUT : POLLIN;
  }
  // The deadline is fixed once, so a signal does not restart the wait: 500 ms interrupted after
  // 200 go on with about 300.
  const std::int64_t deadline = MonotonicMicroseconds() + (timeoutMicroseconds > 0 ? timeoutMicroseconds : 0);
  int count = 0;
  for (;;) {
    count = poll(descriptors.data(), descriptors.size(), PollMilliseconds(deadline - MonotonicMicroseconds()));
    if (count >= 0) break;
    if (errno != EINTR) return LastError();
  }
  int ready = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    short events = descriptors[i].revents;
    // poll marks a descriptor that is not open this way instead of failing, so it is turned into
    // an error here, before readyCount is written.
    if ((events & POLLNVAL) != 0) return Sockets::NetErrorBadSocket;
    // poll reports POLLERR and POLLHUP unasked. They count as ready so that the caller goes on to
    // the call that reveals the error; a refused connect would otherwise not wake its waiter
    // reliably.
    entries[i].ready = (events & (descriptors[i].events | POLLERR | POLLHUP)) != 0;
    if (entries[i].ready) ++ready;
  }
  *readyCount = ready;
  return NetErrorNone;
}

void HostSocketPlatform::Close(SocketHandle socket) {
  int fd = -1;
  // Not retried after EINTR: on Linux the descriptor is gone either way, and a retry could close a
  // descriptor another thread has just been given.
  if (Descriptor(socket, &fd)) close(fd);
}

NetError HostSocketPlatform::GetHostName(std::string* name) {
  char buffer[256] = {};
  // One byte less is offered, so the zeroed last byte ends the text even if a long name is cut
  // without a terminator.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return LastError();
  name->assign(buffer);
  return NetErrorNone;
}

NetError HostSocketPlatform::ResolveIPv4(const char* name, std::vector<std::uint32_t>* addresses) {
  addresses->clear();
  if (name == nullptr || name[0] == '\0') return Sockets::NetErrorHostNotFound;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once for each type, giving
  // duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0) {
    // getaddrinfo returns its own codes; errno holds the reason only for EAI_SYSTEM.
    if (result == EAI_AGAIN) return Sockets::NetErrorTryAgain;
    if (result == EAI_SYSTEM) return LastError();
    return Sockets::NetErrorHostNotFound;
  }
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    // Kept in network byte order, as SocketAddress holds it, so a result can go into an address
    // unchanged.
    addresses->push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(found);
  return addresses->empty() ? Sockets::NetErrorHostNotFound : NetErrorNone;
}

}  // namespace Kestrune::Platform

namespace Kestrune::Sockets {

SocketPlatform& GetHostSocketPlatform() {
  // Built on the first call, which the language makes safe between threads; later calls return the
  // same object.
  static NoDestructor<Platform::HostSocketPlatform> host;
  return *host;
}

}  // namespace Kestrune::Sockets
