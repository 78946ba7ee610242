// The blocking socket calls of the local message channel: whole frames out, exact receives with waits
// that a stop flag or a deadline ends (SocketFrameSource hands them to the frame parser), and
// connecting to a loopback peer within a time limit, all through the socket platform the caller hands
// them. They run on the caller's thread on sockets in non-blocking mode; every wait is bounded, and a
// stalled peer is looked at again for the stop flag every StopCheckMicroseconds.
//
// Thread safety: any thread may call them; calls on one socket need external synchronization (the
// channel sends under its lock and receives on one read thread per connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Installer/Source/Product/MessageChannel/internal/ChannelMessage.h"

namespace Kestrune::Installer::CommChannel {

// How a channel receives. `stop` ends every receive and connect that watches these options.
struct NetSocketOptions {
  int waitMode = 1;  // 1: wait for readability before each receive; 0: receive at once
  // The wait for readability: these microseconds plus timeoutSeconds.
  std::int64_t receiveTimeoutMicroseconds = 3'000'000;
  std::int64_t timeoutSeconds = 0;
  std::atomic<bool> stop{false};
  // When not 0: receives fail once the microsecond clock has passed it (an exchange that must finish).
  std::uint64_t deadlineMicroseconds = 0;

  void Reset();
  std::int64_t ReceiveTimeout() const { return timeoutSeconds * 1'000'000 + receiveTimeoutMicroseconds; }
};

enum ConnectMode : int {
  ConnectBlocking = 0,
  ConnectNonBlocking = 1,
};

// How long a send waits for room before it gives up, and how long a receive waits at a time before it
// looks at the stop flag again.
constexpr std::int64_t SendWaitMicroseconds = 3'000'000;
constexpr std::int64_t StopCheckMicroseconds = 500'000;
// Would-blocks a send or an unwaited receive tries again before it gives up.
constexpr int WouldBlockRetries = 2;
// Transient receive failures in a row that NetRecvWait sits out (a second each) before giving up.
constexpr int ReceiveFailureLimit = 4;

// Sends the 4-byte length, then the bytes. 0, or -1 when not everything went out.
int NetSendFrame(Sockets::SocketPlatform& platform, const void* bytes, std::uint32_t length, SocketHandle socket);
// Sends every byte, waiting for room before each piece. 0, or -1 on a failure, a peer that has gone, or
// a socket with no room for SendWaitMicroseconds.
int NetSendAll(Sockets::SocketPlatform& platform, SocketHandle socket, const void* bytes, std::size_t length);

// Receives exactly `length` bytes. 0, or -1 on failure, a closed connection, or the stop flag.
int NetRecvAll(Sockets::SocketPlatform& platform, NetSocketOptions& options, SocketHandle socket, void* buffer,
               std::size_t length);
// Waits for readability and receives some bytes: their count, or -1. A closed or reset connection, the
// stop flag and the deadline end it at once, as does any failure that a later try cannot mend; a lack
// of buffers or an unknown failure is sat out a second at a time, ReceiveFailureLimit in a row at most.
int NetRecvWait(Sockets::SocketPlatform& platform, NetSocketOptions& options, SocketHandle socket, void* buffer,
                std::size_t length);

// Connects to `host` (which must resolve to a loopback address: the channel never leaves the machine)
// on `port`, retrying every 500 ms until the time-out (microseconds plus seconds) has passed or the
// options' stop flag is set. The connected socket (non-blocking unless `mode` is ConnectBlocking), or
// InvalidSocket.
SocketHandle NetConnectWithTimeout(Sockets::SocketPlatform& platform, const char* host, std::uint16_t port,
                                   std::int64_t timeoutMicroseconds, std::int64_t timeoutSeconds,
                                   NetSocketOptions& options, int mode);

// A FrameSource over a connection (NetRecvAll with the given options).
class SocketFrameSource : public FrameSource {
 public:
  SocketFrameSource(Sockets::SocketPlatform& platform, NetSocketOptions& options, SocketHandle socket)
      : platform_(platform), options_(options), socket_(socket) {}
  bool ReadExactly(void* buffer, std::size_t length) override;

 private:
  Sockets::SocketPlatform& platform_;
  NetSocketOptions& options_;
  SocketHandle socket_;
};

}  // namespace Kestrune::Installer::CommChannel
