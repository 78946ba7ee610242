/*
 * Moves frames over sockets with bounded waits. MoveAll repeats partial sends and receives until
 * the whole length has gone through, with its steps supplied by NetSendAll and NetRecvAll.
 * NetRecvWait cuts a long wait into slices, so that a stop flag set by another thread or an
 * expired deadline is noticed between them. NetConnectWithTimeout repeats attempts on a loopback
 * address within one time budget. SocketFrameSource puts the receiving side behind ReadExactly,
 * which the frame parser reads from.
 */
#include "Installer/Source/Product/MessageChannel/internal/ChannelSockets.h"

#include <algorithm>

#include "Source/Packages/streaming/Sockets/NetSockets.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer::CommChannel {
namespace {

using namespace Kestrune::Net;

// Receives are handed at most this much at once, so that a count always fits an int.
constexpr std::size_t LargestPiece = 1u << 30;
constexpr std::uint32_t FailurePauseMilliseconds = 1000;
constexpr std::uint32_t ConnectRetryMilliseconds = 500;

bool WaitFor(Sockets::SocketPlatform& platform, SocketHandle socket, bool forWriting,
             std::int64_t timeoutMicroseconds) {
  SocketHandle list[] = {socket, InvalidSocket};
  return forWriting ? NetWaitSockets(platform, nullptr, list, timeoutMicroseconds)
                    : NetWaitSockets(platform, list, nullptr, timeoutMicroseconds);
}

bool IsAgain(std::int32_t error) {
  return error == Sockets::NetErrorWouldBlock || error == Sockets::NetErrorInterrupted;
}

// Failures a later receive may not meet again; every other one ends the connection.
bool IsTransient(std::int32_t error) { return error == Sockets::NetErrorNoBuffers || error == Sockets::NetErrorOther; }

// Sleeps, looking at the stop flag every StopCheckMicroseconds; false when it was set.
bool PauseUnlessStopped(NetSocketOptions& options, std::uint32_t milliseconds) {
  const std::uint32_t slice = static_cast<std::uint32_t>(StopCheckMicroseconds / 1000);
  for (std::uint32_t slept = 0; slept < milliseconds; slept += slice) {
    if (options.stop.load()) return false;
    // The last nap is cut to what is left: with a slice of 100 and 250 to sleep, the naps are 100,
    // 100 and 50.
    Thread::Sleep(std::min(slice, milliseconds - slept));
  }
  return !options.stop.load();
}

enum class Step { Moved, Again, Failed };

// Moves `length` bytes by calls of move(done, left, &moved), each moving some of the `left` bytes after
// the first `done`. A step that would have blocked is tried again, WouldBlockRetries times in a row at
// most; a step that moves nothing (a closed connection) ends it. 0 once all have moved, else -1.
template <typename Move>
int MoveAll(std::size_t length, Move move) {
  std::size_t done = 0;
  int retries = 0;
  while (done < length) {
    std::size_t moved = 0;
    switch (move(done, length - done, &moved)) {
      case Step::Failed: return -1;
      case Step::Again:
        // Only an unbroken run counts, since progress sets retries back to 0 below. The continue
        // belongs to the while loop, so the same step is tried again.
        if (retries++ >= WouldBlockRetries) return -1;
        continue;
      case Step::Moved:
        if (moved == 0) return -1;
        break;
    }
    retries = 0;
    done += moved;
  }
  return 0;
}

enum class Attempt { Connected, Failed, Refused };

// Makes one attempt. Failed may be tried again by the caller, while Refused is final, because
// waiting does not turn another address into a loopback one. *socket is written only on Connected;
// a socket that did not get through is closed here.
Attempt TryConnect(Sockets::SocketPlatform& platform, const char* host, std::uint16_t port, int mode,
                   std::int64_t waitMicroseconds, SocketHandle* socket) {
  Sockets::SocketAddress address;
  address.port = Sockets::ToNetworkOrder16(port);
  if (!NetAddress::Parse(platform, host, &address)) return Attempt::Failed;
  if (!Sockets::IsLoopbackAddress(address.address)) {
    NetSetLastError(Sockets::NetErrorAccessDenied);
    return Attempt::Refused;
  }
  SocketHandle made = InvalidSocket;
  if (NetSocket::Connect(platform, &made, &address, mode == ConnectBlocking)) {
    *socket = made;
    return Attempt::Connected;
  }
  // Without a socket there is nothing to wait on or to close.
  if (made == InvalidSocket) return Attempt::Failed;
  // In progress: decided once the socket is writable.
  if (WaitFor(platform, made, true, waitMicroseconds) && NetTakeConnectOutcome(platform, made)) {
    *socket = made;
    return Attempt::Connected;
  }
  NetCloseSocket(platform, &made, false);
  return Attempt::Failed;
}

}  // namespace

void NetSocketOptions::Reset() {
  waitMode = 1;
  receiveTimeoutMicroseconds = 3'000'000;
  timeoutSeconds = 0;
  stop.store(false);
  // 0 means no deadline to NetRecvWait, not one that has passed.
  deadlineMicroseconds = 0;
}

// Prefix and body go out in separate sends, so callers that share a socket must keep others out
// for the whole call or their frames would mix. After -1 part of the frame may already have left,
// and the stream cannot be carried on.
int NetSendFrame(Sockets::SocketPlatform& platform, const void* bytes, std::uint32_t length, SocketHandle socket) {
  std::uint8_t prefix[FrameLengthBytes];
  EncodeFrameLength(length, prefix);
  if (NetSendAll(platform, socket, prefix, sizeof prefix) != 0) return -1;
  return NetSendAll(platform, socket, bytes, length);
}

int NetSendAll(Sockets::SocketPlatform& platform, SocketHandle socket, const void* bytes, std::size_t length) {
  const std::uint8_t* at = static_cast<const std::uint8_t*>(bytes);
  return MoveAll(length, [&](std::size_t done, std::size_t left, std::size_t* moved) {
    // Each step waits afresh, so SendWaitMicroseconds limits a single stall and not the whole
    // send.
    if (!WaitFor(platform, socket, true, SendWaitMicroseconds)) return Step::Failed;
    if (NetSend(platform, socket, at + done, left, moved)) return Step::Moved;
    return IsAgain(NetGetLastError()) ? Step::Again : Step::Failed;
  });
}

// Returns the byte count of one receive, which may be less than length, or -1. A slice that runs
// out merely starts the next one; what ends the wait is data, a closed peer, the stop flag, the
// deadline or a lasting failure.
int NetRecvWait(Sockets::SocketPlatform& platform, NetSocketOptions& options, SocketHandle socket, void* buffer,
                std::size_t length) {
  length = std::min(length, LargestPiece);
  const std::int64_t timeout = options.ReceiveTimeout();
  const std::int64_t slice = timeout > 0 ? std::min(timeout, StopCheckMicroseconds) : StopCheckMicroseconds;
  int failures = 0;
  for (;;) {
    if (options.stop.load()) return -1;
    std::int64_t wait = slice;
    if (options.deadlineMicroseconds != 0) {
      const std::uint64_t now = Time::GetMicroseconds();
      if (now >= options.deadlineMicroseconds) return -1;
      // The last wait is cut to the deadline: with 40,000 microseconds left, a longer slice
      // becomes 40,000.
      wait = std::min<std::int64_t>(wait, static_cast<std::int64_t>(options.deadlineMicroseconds - now));
    }
    std::size_t received = 0;
    if (!WaitFor(platform, socket, false, wait)) {
      if (NetGetLastError() == Sockets::NetErrorTimedOut) continue;
    } else if (NetReceive(platform, socket, buffer, length, &received)) {
      // 0 bytes: the peer has closed, and no later receive will bring more.
      return received > 0 ? static_cast<int>(received) : -1;
    }
    const std::int32_t error = NetGetLastError();
    if (IsAgain(error)) continue;
    // Transient failures are counted over the whole call, each followed by a pause except the one
    // that reaches ReceiveFailureLimit. Would-block and interrupted results are not counted.
    if (!IsTransient(error) || ++failures >= ReceiveFailureLimit) return -1;
    if (!PauseUnlessStopped(options, FailurePauseMilliseconds)) return -1;
  }
}

int NetRecvAll(Sockets::SocketPlatform& platform, NetSocketOptions& options, SocketHandle socket, void* buffer,
               std::size_t length) {
  std::uint8_t* at = static_cast<std::uint8_t*>(buffer);
  return MoveAll(length, [&](std::size_t done, std::size_t left, std::size_t* moved) {
    // Mode 1 heeds the stop flag and the deadline through NetRecvWait. Other modes receive
    // directly, look at neither, and rely on MoveAll's retry limit when no data is there.
    if (options.waitMode == 1) {
      int count = NetRecvWait(platform, options, socket, at + done, left);
      if (count < 0) return Step::Failed;
      *moved = static_cast<std::size_t>(count);
      return Step::Moved;
    }
    if (NetReceive(platform, socket, at + done, std::min(left, LargestPiece), moved)) return Step::Moved;
    return IsAgain(NetGetLastError()) ? Step::Again : Step::Failed;
  });
}

SocketHandle NetConnectWithTimeout(Sockets::SocketPlatform& platform, const char* host, std::uint16_t port,
                                   std::int64_t timeoutMicroseconds, std::int64_t timeoutSeconds,
                                   NetSocketOptions& options, int mode) {
  // The two parts add up: 2 seconds and 500,000 microseconds make 2,500,000. A negative sum
  // becomes 0, which still allows one attempt, because the budget is checked only after it.
  const std::int64_t limit = std::max<std::int64_t>(0, timeoutSeconds * 1'000'000 + timeoutMicroseconds);
  const std::uint64_t start = Time::GetMicroseconds();
  for (;;) {
    if (options.stop.load()) return InvalidSocket;
    const std::int64_t elapsed = static_cast<std::int64_t>(Time::GetMicroseconds() - start);
    SocketHandle socket = InvalidSocket;
    switch (TryConnect(platform, host, port, mode, std::max<std::int64_t>(limit - elapsed, 1), &socket)) {
      case Attempt::Connected: return socket;
      case Attempt::Refused: return InvalidSocket;
      case Attempt::Failed: break;
    }
    const std::int64_t left = limit - static_cast<std::int64_t>(Time::GetMicroseconds() - start);
    if (left <= 0) return InvalidSocket;
    // Keeps the pause close to the remaining budget: 200,000 microseconds left give 201
    // milliseconds instead of 500. The added 1 keeps a rest below one millisecond from becoming a
    // pause of 0.
    const auto pause = static_cast<std::uint32_t>(std::min<std::int64_t>(ConnectRetryMilliseconds, left / 1000 + 1));
    if (!PauseUnlessStopped(options, pause)) return InvalidSocket;
  }
}

// On false some bytes may already have been taken from the socket, so the reader has lost its
// place in the stream and cannot simply try again.
bool SocketFrameSource::ReadExactly(void* buffer, std::size_t length) {
  return NetRecvAll(platform_, options_, socket_, buffer, length) == 0;
}

}  // namespace Kestrune::Installer::CommChannel
