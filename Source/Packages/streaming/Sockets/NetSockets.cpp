/*
 * Stream socket calls for IPv4 on top of a SocketPlatform that does the system work. Failures are
 * kept in two places: the platform's error in a per-thread value, and the step that failed in a
 * code shared by all threads. Functions return false on failure and callers then ask for either
 * value; success clears neither, so they mean something only right after a failure. Some false
 * results are ordinary, such as a connect still in progress, and carry no step code.
 */
#include "Source/Packages/streaming/Sockets/NetSockets.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "Source/System/Random/RandomNumber.h"
#include "Source/System/Thread/Thread.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Net {
namespace {

using Sockets::NetError;
using Sockets::NetErrorNone;

// Per thread, so a failure on one thread does not replace the error that another is about to read.
thread_local std::int32_t lastSocketError = NetErrorNone;
// Shared by all threads: the atomic prevents torn values, but a failure elsewhere can replace the
// code before it is read.
std::atomic<std::int32_t> socketErrorCode{SocketErrorNone};

// Keeps a platform outcome as the last error; true when it is success.
bool Succeeded(NetError error) {
  // Leaves the earlier error in place; a good call does not reset it.
  if (error == NetErrorNone) return true;
  lastSocketError = error;
  return false;
}

// Returns false so that a caller can record the step and fail in a single statement.
bool FailWith(SocketErrorCode code) {
  socketErrorCode.store(code);
  return false;
}

bool SetMode(Sockets::SocketPlatform& platform, SocketHandle socket, bool nonBlocking) {
  if (Succeeded(platform.SetNonBlocking(socket, nonBlocking))) return true;
  return FailWith(nonBlocking ? SocketErrorNonBlocking : SocketErrorBlocking);
}

// Gathers up to MaxWaitSockets sockets of an InvalidSocket-ended list.
void AddWaitEntries(const SocketHandle* list, bool forWriting, std::vector<Sockets::SocketWaitEntry>* entries) {
  // A null list adds nothing. Sockets after the first MaxWaitSockets are left out and so are
  // dropped when the list is rewritten.
  for (int i = 0; list != nullptr && i < MaxWaitSockets && list[i] != InvalidSocket; ++i) {
    entries->push_back({list[i], forWriting, false});
  }
}

// Rewrites a list with its ready sockets, taken from `entries` in order.
const Sockets::SocketWaitEntry* RewriteWithReady(SocketHandle* list, const Sockets::SocketWaitEntry* entry,
                                                 const Sockets::SocketWaitEntry* end, bool forWriting) {
  if (list == nullptr) return entry;
  int out = 0;
  // Read entries come before write entries, so a change of forWriting marks the end of this list's
  // share. The returned position is where the next list begins.
  for (; entry != end && entry->forWriting == forWriting; ++entry) {
    if (entry->ready) list[out++] = entry->socket;
  }
  // The list needs room for this end mark: if it held MaxWaitSockets sockets and all are ready,
  // the mark goes in the slot after them. For example {5, 7, 9} with 5 and 9 ready becomes {5, 9,
  // InvalidSocket}.
  list[out] = InvalidSocket;
  return entry;
}

}  // namespace

bool NetStartup(Sockets::SocketPlatform& platform) {
  if (Succeeded(platform.Startup())) return true;
  return FailWith(SocketErrorStartup);
}

bool NetCleanup(Sockets::SocketPlatform& platform) {
  platform.Cleanup();
  return true;
}

std::int32_t NetGetLastError() { return lastSocketError; }
void NetSetLastError(std::int32_t error) { lastSocketError = error; }
std::int32_t NetGetSocketError() { return socketErrorCode.load(); }
void NetSetSocketError(std::int32_t code) { socketErrorCode.store(code); }

// Only "would block" is translated, because its meaning depends on the operation: a connect is
// under way, while a send or receive should be tried again. Other errors and operations pass
// through unchanged.
std::int32_t NetMapError(std::int32_t error, std::int32_t operation) {
  if (error != Sockets::NetErrorWouldBlock) return error;
  if (operation == NetOperationConnect) return NetConnectPending;
  if (operation == NetOperationSend || operation == NetOperationReceive) return NetTransferWouldBlock;
  return error;
}

std::int32_t NetMapLastError(std::int32_t operation) { return NetMapError(lastSocketError, operation); }

bool NetCreateSocket(Sockets::SocketPlatform& platform, SocketHandle* socket) {
  SocketHandle created = InvalidSocket;
  if (!Succeeded(platform.CreateStreamSocket(&created))) return FailWith(SocketErrorCreate);
  for (Sockets::SocketBuffer buffer : {Sockets::SocketBuffer::Receive, Sockets::SocketBuffer::Send}) {
    int bytes = 0;
    // Buffer sizes are a preference: failures here are ignored and bypass Succeeded, so they
    // neither fail the creation nor disturb the last error.
    if (platform.GetBufferSize(created, buffer, &bytes) == NetErrorNone && bytes != SocketBufferBytes) {
      platform.SetBufferSize(created, buffer, SocketBufferBytes);
    }
  }
  *socket = created;
  return true;
}

bool NetSetNonBlocking(Sockets::SocketPlatform& platform, SocketHandle socket) {
  return SetMode(platform, socket, true);
}
bool NetSetBlocking(Sockets::SocketPlatform& platform, SocketHandle socket) { return SetMode(platform, socket, false); }

bool NetCloseSocket(Sockets::SocketPlatform& platform, SocketHandle* socket, bool abortive) {
  if (*socket == InvalidSocket) return true;
  // NetSetBlocking below may overwrite the last error. Restoring it lets a caller clean up after a
  // failure and still report the original cause.
  const std::int32_t saved = lastSocketError;
  NetSetBlocking(platform, *socket);
  // Has to come before Close, after which the handle can no longer be configured.
  if (abortive) platform.SetAbortiveClose(*socket);
  platform.Close(*socket);
  *socket = InvalidSocket;
  lastSocketError = saved;
  return true;
}

// Listens on the loopback address only, so other machines cannot connect. The port is given in
// host order; with port 0 the system picks one, which NetGetLocalPort then reports.
bool NetListen(Sockets::SocketPlatform& platform, SocketHandle* socket, std::uint16_t port) {
  *socket = InvalidSocket;
  SocketHandle listening = InvalidSocket;
  if (!NetCreateSocket(platform, &listening)) return false;
  SocketErrorCode failed = SocketErrorNone;
  SocketAddress address;
  address.address = Sockets::LoopbackAddress();
  address.port = Sockets::ToNetworkOrder16(port);
  if (!NetSetNonBlocking(platform, listening)) {
    failed = SocketErrorNonBlocking;
  } else if (!Succeeded(platform.Bind(listening, address))) {
    failed = SocketErrorBind;
  } else if (!Succeeded(platform.Listen(listening, ListenBacklog))) {
    failed = SocketErrorListen;
  }
  if (failed != SocketErrorNone) {
    // Closing comes before FailWith because it may store a step code of its own; this way the code
    // of the real failure is the one that remains.
    NetCloseSocket(platform, &listening, false);
    return FailWith(failed);
  }
  *socket = listening;
  return true;
}

bool NetAccept(Sockets::SocketPlatform& platform, SocketHandle listening, SocketAddress* peer, SocketHandle* accepted) {
  SocketAddress address;
  SocketHandle connection = InvalidSocket;
  // No step code is set: on a non-blocking listener, having nobody waiting is an ordinary outcome,
  // seen through the last error. The outputs are written only on success.
  if (!Succeeded(platform.Accept(listening, &address, &connection))) return false;
  *peer = address;
  *accepted = connection;
  return true;
}

bool NetGetLocalPort(Sockets::SocketPlatform& platform, SocketHandle socket, std::uint16_t* port) {
  SocketAddress address;
  if (!Succeeded(platform.GetLocalAddress(socket, &address))) return false;
  *port = Sockets::FromNetworkOrder16(address.port);
  return true;
}

bool NetConnectAddress(Sockets::SocketPlatform& platform, const SocketAddress& address, SocketHandle* socket) {
  NetError error = platform.Connect(*socket, address);
  if (error == NetErrorNone) return true;
  lastSocketError = error;
  // The connect is still in progress, so the socket stays open although the result is false.
  // Callers can tell this from a real failure by the handle, which the close below sets to
  // InvalidSocket.
  if (error == Sockets::NetErrorWouldBlock || error == NetConnectPending) return false;
  NetCloseSocket(platform, socket, false);
  return FailWith(SocketErrorConnect);
}

// Tells how a pending connect ended. The call can fail in two ways, by the query itself or by the
// outcome it fetched, and either error becomes the last error.
bool NetTakeConnectOutcome(Sockets::SocketPlatform& platform, SocketHandle socket) {
  NetError pending = NetErrorNone;
  if (!Succeeded(platform.TakePendingError(socket, &pending))) return false;
  return Succeeded(pending);
}

bool NetSocket::Connect(Sockets::SocketPlatform& platform, SocketHandle* socket, SocketAddress* address,
                        bool blocking) {
  *socket = InvalidSocket;
  address->family = Sockets::AddressFamilyIPv4;
  SocketHandle made = InvalidSocket;
  if (!NetCreateSocket(platform, &made)) return false;
  // The mode is set before connecting because it decides whether the connect waits or returns
  // while pending.
  if (!(blocking ? NetSetBlocking(platform, made) : NetSetNonBlocking(platform, made))) {
    NetCloseSocket(platform, &made, false);
    return false;
  }
  *socket = made;
  return NetConnectAddress(platform, *address, socket);
}

bool NetWaitSockets(Sockets::SocketPlatform& platform, SocketHandle* readList, SocketHandle* writeList,
                    std::int64_t timeoutMicroseconds) {
  std::vector<Sockets::SocketWaitEntry> entries;
  AddWaitEntries(readList, false, &entries);
  AddWaitEntries(writeList, true, &entries);
  if (entries.empty()) {
    // Rounds down to whole milliseconds, so 1999 microseconds sleep for 1. The false result here
    // leaves the last error as it was.
    if (timeoutMicroseconds > 0) Thread::Sleep(static_cast<std::uint32_t>(timeoutMicroseconds / 1000));
    return false;
  }
  int ready = 0;
  // If the wait fails, both lists keep their contents.
  if (!Succeeded(platform.Wait(entries, timeoutMicroseconds, &ready))) return false;
  const Sockets::SocketWaitEntry* next = entries.data();
  const Sockets::SocketWaitEntry* end = next + entries.size();
  next = RewriteWithReady(readList, next, end, false);
  RewriteWithReady(writeList, next, end, true);
  // Lets a caller tell a timeout from a failed wait, as both return false.
  if (ready == 0) lastSocketError = Sockets::NetErrorTimedOut;
  return ready > 0;
}

// True does not mean that all bytes went out: a stream may take fewer than length, so callers go
// by *sent.
bool NetSend(Sockets::SocketPlatform& platform, SocketHandle socket, const void* bytes, std::size_t length,
             std::size_t* sent) {
  *sent = 0;
  return Succeeded(platform.Send(socket, bytes, length, sent));
}

bool NetReceive(Sockets::SocketPlatform& platform, SocketHandle socket, void* buffer, std::size_t length,
                std::size_t* received) {
  *received = 0;
  return Succeeded(platform.Receive(socket, buffer, length, received));
}

int NetCompareAddress(const SocketAddress& a, const SocketAddress& b) {
  std::uint32_t left = Sockets::FromNetworkOrder32(a.address);
  std::uint32_t right = Sockets::FromNetworkOrder32(b.address);
  return left < right ? -1 : (left > right ? 1 : 0);
}

bool NetResolveHost(Sockets::SocketPlatform& platform, const char* name, SocketAddress* records, int* count) {
  // On entry *count is the room in records, on return the number filled in. It is zeroed first, so
  // a failure reports none.
  const int room = *count;
  *count = 0;
  // Declared outside the branch because name points into it until the lookup is done.
  std::string ownName;
  if (name == nullptr) {
    if (!Succeeded(platform.GetHostName(&ownName))) return false;
    name = ownName.c_str();
  }
  std::vector<std::uint32_t> addresses;
  if (!Succeeded(platform.ResolveIPv4(name, &addresses)) || room <= 0) return false;
  const int found = std::min(room, static_cast<int>(addresses.size()));
  for (int i = 0; i < found; ++i) {
    records[i] = SocketAddress{};
    records[i].address = addresses[static_cast<std::size_t>(i)];
  }
  std::sort(records, records + found,
            [](const SocketAddress& a, const SocketAddress& b) { return NetCompareAddress(a, b) < 0; });
  // Spreads the connections of many clients over a host's addresses.
  std::minstd_rand generator(static_cast<std::uint32_t>(Time::GetMilliseconds()));
  // The generator's first value is a plain multiple of the seed, so clients starting milliseconds
  // apart would draw related values; skipping a few mixes them.
  generator.discard(5);
  // Swaps each position with a random one from itself onwards. With 3 records, position 0 chooses
  // among 3 and position 1 among 2, and the last takes what remains.
  for (int j = 0; j + 1 < found; ++j) {
    int k = static_cast<int>(generator() % static_cast<std::uint32_t>(found - j));
    if (k != 0) std::swap(records[j], records[j + k]);
  }
  *count = found;
  return true;
}

// Takes the first address after the shuffle, so repeated calls for a host with several addresses
// can differ. Only the address is set; the record's port and family stay as they were.
bool NetAddress::Parse(Sockets::SocketPlatform& platform, const char* host, SocketAddress* record) {
  SocketAddress records[64];
  int count = 64;
  if (!NetResolveHost(platform, host, records, &count)) return false;
  record->address = records[0].address;
  return true;
}

// The upper end is excluded: 10 and 13 give 10, 11 or 12. An empty or reversed range gives lo,
// which also avoids a remainder by zero.
int NetRandomInRange(int lo, int hi) {
  if (hi <= lo) return lo;
  // Widened first because hi - lo can exceed an int: the full int range has a span of 4294967295,
  // which still fits in 32 unsigned bits.
  const std::uint32_t span = static_cast<std::uint32_t>(static_cast<std::int64_t>(hi) - lo);
  return static_cast<int>(static_cast<std::int64_t>(lo) + Util::RandomNumber() % span);
}

}  // namespace Kestrune::Net
