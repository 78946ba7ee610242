/*
 * Runs a message channel between local processes, as a client with one connection or as a server
 * with many. A connection starts with a hello and its answer; after that a read thread of its own
 * takes in messages, matches replies to waiting requests and passes the rest to handlers. Send
 * gives each request that expects a reply a numbered slot, and that number travels as the sequence
 * id and comes back in the reply. lock_ guards the slots, peers and settings, and is released
 * around handlers and failure callbacks. Stop sets the stop flags and waits until all counted
 * threads have left.
 */
#include "Installer/Source/Product/MessageChannel/internal/CommChannel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "Source/Packages/streaming/Sockets/NetSockets.h"
#include "Source/System/Time/Time.h"

namespace Kestrune::Installer::CommChannel {
namespace {

using namespace Kestrune::Net;

constexpr std::uint32_t StopPollMilliseconds = 20;
constexpr std::chrono::milliseconds ReplyPoll(500);

std::string DottedAddress(std::uint32_t networkOrder) {
  const std::uint32_t address = Sockets::FromNetworkOrder32(networkOrder);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return text;
}

bool WaitReadable(Sockets::SocketPlatform& platform, SocketHandle socket, std::int64_t microseconds) {
  SocketHandle list[] = {socket, InvalidSocket};
  return NetWaitSockets(platform, list, nullptr, microseconds);
}

bool SendHeader(Sockets::SocketPlatform& platform, const Message& message, SocketHandle socket) {
  std::uint8_t header[HeaderBytes];
  EncodeHeader(message, header);
  return NetSendFrame(platform, header, HeaderBytes, socket) == 0;
}

// Reads a hello or its answer within `microseconds`: a header frame of `type` without extra data.
bool ReadGreeting(Sockets::SocketPlatform& platform, SocketHandle socket, std::uint16_t type, std::int64_t microseconds,
                  Message* greeting) {
  // These options are local, so the channel's stop flag does not cut a greeting short; the
  // deadline is what bounds it, however slowly the bytes trickle in.
  NetSocketOptions options;
  options.deadlineMicroseconds = Time::GetMicroseconds() + static_cast<std::uint64_t>(microseconds);
  SocketFrameSource source(platform, options, socket);
  // Announced extra data is refused because only the header frame is read here; its bytes would
  // stay in the stream and be taken for the next message.
  return ReadHeaderFrame(source, greeting) == FrameResult::Ok && greeting->type == type && greeting->extraLength == 0;
}

}  // namespace

// --- Callbacks -------------------------------------------------------------------------------------

void CommChannelCallback::Set(Function function, void* user) {
  std::lock_guard guard(lock_);
  function_ = function;
  user_ = user;
}

// The lock is held during the call, so a Close on another thread returns only after a running
// callback has finished, and none starts after it.
void CommChannelCallback::Invoke(int channelError) {
  std::lock_guard guard(lock_);
  if (function_ != nullptr && !closed_) function_(user_, channelError);
}

void CommChannelCallback::Close() {
  std::lock_guard guard(lock_);
  closed_ = true;
}

// --- Channel ---------------------------------------------------------------------------------------

struct CCommChannel::ReadThreadStart {
  CCommChannel* channel;
  SocketHandle socket;
};

CCommChannel::CCommChannel(ChannelMode mode, Sockets::SocketPlatform& sockets)
    : mode_(mode), sockets_(sockets), slots_(ReplySlotCount) {}

CCommChannel::~CCommChannel() {
  // Stop comes first, because the read threads use the members of this object until they have
  // counted themselves out.
  Stop();
  receiveOptions_.Reset();
  receiveFailure_.Close();
  sendFailure_.Close();
}

void CCommChannel::SetMessageHandler(MessageHandler handler) {
  std::lock_guard guard(lock_);
  messageHandler_ = handler;
}

void CCommChannel::SetAcceptHandler(AcceptHandler handler) {
  std::lock_guard guard(lock_);
  acceptHandler_ = handler;
}

void CCommChannel::SetAcceptLimit(std::uint32_t limit) {
  std::lock_guard guard(lock_);
  acceptLimit_ = limit;
}

void CCommChannel::SetReplyWait(std::uint32_t milliseconds) {
  std::lock_guard guard(lock_);
  replyWaitMilliseconds_ = milliseconds;
}

int CCommChannel::GetLastError() {
  std::lock_guard guard(lock_);
  return lastError_;
}

std::string CCommChannel::GetPeerAddress(SocketHandle connection) {
  std::lock_guard guard(lock_);
  for (const Peer& peer : peers_) {
    if (peer.socket == connection) return peer.address;
  }
  return {};
}

bool CCommChannel::IsConnected(SocketHandle connection) {
  std::lock_guard guard(lock_);
  return IsConnectedLocked(connection);
}

bool CCommChannel::IsConnectedLocked(SocketHandle connection) const {
  if (mode_ == ModeClient) {
    // In client mode InvalidSocket stands for the one current connection; in server mode a
    // connection must be named and be among the peers.
    return connectedSocket_ != InvalidSocket && (connection == InvalidSocket || connection == connectedSocket_);
  }
  return std::any_of(peers_.begin(), peers_.end(), [&](const Peer& peer) { return peer.socket == connection; });
}

// Must not be called from a handler that runs on a read thread: that thread would wait for its own
// count to drop and never return.
void CCommChannel::Stop() {
  {
    std::lock_guard guard(lock_);
    stop_.store(true);
    receiveOptions_.stop.store(true);
    // Wakes senders in WaitReply, which see the stop flag and give their slots back.
    replyArrived_.notify_all();
  }
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (readThreadsRunning_ == 0) break;
    }
    // Sleeps with lock_ free, since each thread needs it to clean up and lower the count.
    Thread::Sleep(StopPollMilliseconds);
  }
  std::lock_guard guard(lock_);
  connectedSocket_ = InvalidSocket;
}

// Needs lock_ held by the caller, as lastError_ is shared by all threads. Returns -1 so that
// callers can fail in a single statement.
int CCommChannel::Fail(int error) {
  lastError_ = error;
  return -1;
}

// --- Sending ---------------------------------------------------------------------------------------

std::uint32_t CCommChannel::NextSequenceId() {
  // Stays within 31 bits: after 0x7FFFFFFF the next id is FirstCounterId, not 0.
  lastSequenceId_ = lastSequenceId_ >= 0x7FFFFFFFu ? FirstCounterId : lastSequenceId_ + 1;
  return lastSequenceId_;
}

// Frees the slots whose replies are overdue. nextExpiry_ holds the earliest possible expiry, so
// most calls need no scan. A slot taken at 1000 with a timeout of 500 is still good at 1500 and
// goes at 1501.
void CCommChannel::ExpireReplySlots() {
  const std::uint64_t now = Time::GetMilliseconds();
  if (slotsInUse_ == 0 || now <= nextExpiry_) return;
  nextExpiry_ = UINT64_MAX;
  for (ReplySlot& slot : slots_) {
    if (slot.number == 0) continue;
    if (now - slot.takenAt > slot.timeout) {
      FreeReplySlot(slot);
    } else {
      nextExpiry_ = std::min(nextExpiry_, slot.takenAt + slot.timeout);
    }
  }
}

// Leaves generation and answeredGeneration as they are: a sender still waiting reads them to learn
// how its slot ended. nextExpiry_ may now be too early, which costs one needless scan at worst.
void CCommChannel::FreeReplySlot(ReplySlot& slot) {
  if (slot.number == 0) return;
  slot.number = 0;
  slot.handler = {};
  slot.buffer = nullptr;
  slot.connection = InvalidSocket;
  --slotsInUse_;
}

// Takes a slot with lock_ held, clearing out expired ones only when none is free. Slot numbers are
// the index plus 1, so that 0 can mean a free slot.
int CCommChannel::RegisterReplySlot(ReplyHandler handler, Message* buffer, SocketHandle connection,
                                    std::uint32_t* number) {
  auto findFree = [&]() -> std::int64_t {
    if (slotsInUse_ == ReplySlotCount) return -1;
    for (std::uint32_t i = 0; i < ReplySlotCount; ++i) {
      std::uint32_t index = (nextSlotSearch_ + i) % ReplySlotCount;
      if (slots_[index].number == 0) return index;
    }
    return -1;
  };
  std::int64_t index = findFree();
  if (index < 0) {
    ExpireReplySlots();
    index = findFree();
  }
  if (index < 0) return Fail(ChannelErrorSlotsFull);
  ReplySlot& slot = slots_[static_cast<std::size_t>(index)];
  slot.number = static_cast<std::uint32_t>(index) + 1;
  // Numbers are reused but generations keep rising, so a sender can tell its own use of the slot
  // from a later one.
  slot.generation = ++slotGenerations_;
  slot.handler = handler;
  slot.buffer = buffer;
  slot.connection = connection;
  slot.takenAt = Time::GetMilliseconds();
  slot.timeout = replyWaitMilliseconds_;
  if (buffer != nullptr) buffer->Clear();
  // The search goes on behind this slot, so a number just freed is not handed out again at once.
  // Index 0 has number 1 and the next search starts at index 1; the last slot leads back to 0.
  nextSlotSearch_ = slot.number % ReplySlotCount;
  // With no other slot in use, the old nextExpiry_ is stale and is replaced instead of compared.
  nextExpiry_ = slotsInUse_ == 0 ? slot.takenAt + slot.timeout : std::min(nextExpiry_, slot.takenAt + slot.timeout);
  ++slotsInUse_;
  *number = slot.number;
  return 0;
}

int CCommChannel::SendFrames(const Message& message, SocketHandle connection) {
  // Checked before the header goes, so that the peer never waits for extra data that cannot follow.
  if (message.extraLength != 0 && (message.extraData == nullptr || message.extraLength > MaxExtraDataBytes)) {
    return -1;
  }
  if (!SendHeader(sockets_, message, connection)) return -1;
  if (message.extraLength == 0) return 0;
  return NetSendFrame(sockets_, message.extraData, message.extraLength, connection);
}

// Returns 0 once the message is sent, or, with a replyBuffer, waits for the reply as well. lock_
// is held while both frames go out, so messages from several threads do not mix on a socket. The
// message itself is changed: it gets its sequence id and perhaps FlagWaitsForReply.
int CCommChannel::Send(Message& message, ReplyHandler replyHandler, Message* replyBuffer, SocketHandle connection) {
  std::unique_lock lock(lock_);
  ExpireReplySlots();
  if (connection == InvalidSocket && mode_ == ModeServer) return Fail(ChannelErrorNoConnection);
  if (!IsConnectedLocked(connection)) {
    if (mode_ == ModeServer) return Fail(ChannelErrorNoConnection);
    Fail(ChannelErrorSend);
    // The callback runs without lock_, a plain mutex, so it may call back into the channel, for
    // instance GetLastError.
    lock.unlock();
    sendFailure_.Invoke(ChannelErrorSend);
    return -1;
  }
  if (connection == InvalidSocket) connection = connectedSocket_;

  const bool waitsForReply = replyHandler.function != nullptr || replyBuffer != nullptr;
  std::uint32_t slotNumber = 0;
  if (waitsForReply) {
    // The slot has to exist before sending, because its number goes into the header.
    if (RegisterReplySlot(replyHandler, replyBuffer, connection, &slotNumber) != 0) return -1;
    message.flags |= FlagWaitsForReply;
    message.sequenceId = slotNumber;
  } else if ((message.flags & FlagIsReply) == 0) {
    // Replies skip this and keep the id that PrepareReply copied, which is how the peer finds its
    // slot.
    message.sequenceId = NextSequenceId();
  }
  if (SendFrames(message, connection) != 0) {
    // Nothing will answer a request that did not go out whole, so its slot is freed now instead of
    // blocking a place until it expires.
    if (waitsForReply) FreeReplySlot(slots_[slotNumber - 1]);
    Fail(ChannelErrorSend);
    lock.unlock();
    sendFailure_.Invoke(ChannelErrorSend);
    return -1;
  }
  if (replyBuffer == nullptr) return 0;
  // The generation is read under the same lock that registered the slot, so it is still this
  // sender's.
  return WaitReply(lock, slotNumber, slots_[slotNumber - 1].generation);
}

// Waits until the reply is in the buffer, the channel stops, the connection goes or the time is
// up. The lock is released only inside wait_for, so everything is checked anew after each wake-up.
int CCommChannel::WaitReply(std::unique_lock<std::mutex>& lock, std::uint32_t number, std::uint64_t generation) {
  ReplySlot& slot = slots_[number - 1];
  for (;;) {
    // Checked first, because HandleReply has already freed an answered slot and it would no longer
    // look like ours.
    if (slot.answeredGeneration == generation) return 0;
    const bool ours = slot.number == number && slot.generation == generation;
    if (stop_.load()) {
      // The buffer is the caller's: no reply may reach it once this call has returned.
      if (ours) FreeReplySlot(slot);
      return 0;
    }
    // The slot was freed without an answer, for example by ExpireReplySlots on another thread, and
    // must not be freed again here.
    if (!ours) return Fail(ChannelErrorNoReply);
    const std::uint64_t waited = Time::GetMilliseconds() - slot.takenAt;
    if (!IsConnectedLocked(slot.connection) || waited > slot.timeout) {
      FreeReplySlot(slot);
      return Fail(ChannelErrorNoReply);
    }
    // The added 1 carries the wait past the limit, since only more than the timeout counts as
    // late: with 500 allowed and 500 waited, one more millisecond is slept. ReplyPoll caps each
    // wait, so a lost connection is noticed even without a wake-up.
    const auto left = std::chrono::milliseconds(slot.timeout - waited + 1);
    replyArrived_.wait_for(lock, std::min<std::chrono::milliseconds>(ReplyPoll, left));
  }
}

// --- Receiving -------------------------------------------------------------------------------------

bool CCommChannel::HandleReply(const Message& message) {
  const std::uint32_t id = message.sequenceId;
  // A request of the peer may carry a slot number of the peer's own: only replies are matched.
  if ((message.flags & FlagIsReply) == 0 || id == 0 || id > ReplySlotCount) return false;
  std::unique_lock lock(lock_);
  ReplySlot& slot = slots_[id - 1];
  // The connection must match too, or one peer could answer a request sent to another. A reply
  // that comes after its slot was freed returns false and goes to the message handlers like any
  // other message.
  if (slot.number != id || slot.connection != message.connection) return false;
  if (slot.buffer != nullptr) {
    *slot.buffer = message;
    // The extra data belongs to ReadLoop's current message and is freed after this round, so the
    // waiting sender gets the header values only. A reply handler does see it, during its call.
    slot.buffer->extraLength = 0;
    slot.buffer->extraData = nullptr;
  }
  const ReplyHandler handler = slot.handler;
  // Set before the slot is freed, while both happen under the lock, so the waiting sender finds
  // the answer rather than a lost slot.
  slot.answeredGeneration = slot.generation;
  FreeReplySlot(slot);
  replyArrived_.notify_all();
  lock.unlock();
  if (handler.function != nullptr) handler.function(handler.user, message);
  return true;
}

// A handler adopted for this connection gets its messages directly; before that they go to the
// channel's handler, which may name one through the third argument. An adopted handler is passed
// nullptr there, so it cannot hand the connection on.
void CCommChannel::DeliverToHandlers(const Message& message, MessageHandler* connectionHandler) {
  if (connectionHandler->function != nullptr) {
    connectionHandler->function(connectionHandler->user, message, nullptr);
    return;
  }
  MessageHandler channelHandler;
  {
    // Copied under the lock and called outside it, so the handler may use Send or replace itself.
    std::lock_guard guard(lock_);
    channelHandler = messageHandler_;
  }
  if (channelHandler.function == nullptr) return;
  MessageHandler adopted;
  if (channelHandler.function(channelHandler.user, message, &adopted) == HandlerAdoptsConnection &&
      adopted.function != nullptr) {
    *connectionHandler = adopted;
  }
}

void CCommChannel::AddPeer(SocketHandle socket, const std::string& address) {
  for (Peer& peer : peers_) {
    // The system reuses socket numbers, so an entry with the same number gets the new address
    // instead of a second entry that lookups would never reach.
    if (peer.socket == socket) {
      peer.address = address.substr(0, MaxPeerAddressLength);
      return;
    }
  }
  peers_.push_back({socket, address.substr(0, MaxPeerAddressLength)});
}

void CCommChannel::RemovePeer(SocketHandle socket) {
  std::erase_if(peers_, [&](const Peer& peer) { return peer.socket == socket; });
}

// Body of a read thread, which owns the socket from here on. It leaves on stop or on the first
// failed read, because the position in the stream is unknown after one.
void CCommChannel::ReadLoop(SocketHandle socket) {
  MessageHandler connectionHandler;
  int error = ChannelErrorNone;
  while (!stop_.load()) {
    // Waiting here between messages keeps an idle connection from counting as a failure, and the
    // timeout brings the loop back to the stop flag.
    if (!WaitReadable(sockets_, socket, AcceptWaitMicroseconds)) {
      if (NetGetLastError() == Sockets::NetErrorTimedOut) continue;
      error = ChannelErrorReceive;
      break;
    }
    ReceivedMessage received;
    SocketFrameSource source(sockets_, receiveOptions_, socket);
    FrameResult result = ReadMessage(source, &received);
    if (result != FrameResult::Ok) {
      error = result == FrameResult::NoMemory ? ChannelErrorNoMemory : ChannelErrorReceive;
      break;
    }
    received.message.connection = socket;
    // Replies are tried first. Handlers run on this thread, so the next message of this connection
    // is read only once they return; one that waits here for a reply on the same connection would
    // hold up the very thread that reads it.
    if (!HandleReply(received.message)) DeliverToHandlers(received.message, &connectionHandler);
  }

  std::unique_lock lock(lock_);
  if (error != ChannelErrorNone && !stop_.load()) lastError_ = error;
  // Removed before the handler is told, so in server mode a Send to this connection fails from now
  // on. The socket stays open until after that call, which keeps its number from going to a new
  // peer meanwhile.
  RemovePeer(socket);
  const bool tellHandler = !stop_.load() && connectionHandler.function != nullptr;
  lock.unlock();
  if (tellHandler) {
    Message lost;
    lost.type = TypeConnectionLost;
    lost.connection = socket;
    connectionHandler.function(connectionHandler.user, lost, nullptr);
  }
  lock.lock();
  // Closed under the lock, so no send can be using the number when the system hands it out again.
  SocketHandle closing = socket;
  NetCloseSocket(sockets_, &closing, false);
  if (mode_ == ModeClient && connectedSocket_ == socket) connectedSocket_ = InvalidSocket;
  replyArrived_.notify_all();
  // The last touch of the channel: Stop may return, and the channel go, as soon as this is counted.
  --readThreadsRunning_;
}

std::int32_t CCommChannel::ReadThreadMain(void* argument) {
  // Takes over the start record, which is thereby freed when the loop ends.
  std::unique_ptr<ReadThreadStart> start(static_cast<ReadThreadStart*>(argument));
  start->channel->ReadLoop(start->socket);
  return 0;
}

// With a record the thread is created for the caller to keep track of, without one it is detached.
// On success the new thread owns start; on failure it is freed and the count taken back here, and
// the socket stays with the caller.
bool CCommChannel::StartReadThread(SocketHandle socket, Thread::ThreadRecord** record) {
  auto* start = new (std::nothrow) ReadThreadStart{this, socket};
  if (start == nullptr) return false;
  {
    // Counted before it starts, so that a Stop in between waits for it.
    std::lock_guard guard(lock_);
    ++readThreadsRunning_;
  }
  const bool started = record != nullptr
                           ? Thread::CreateThread(ReadThreadMain, start, record, "KScc Read Thread")
                           : Thread::CreateDetachedThread(ReadThreadMain, start, "KScc Read Connected Thread");
  if (!started) {
    std::lock_guard guard(lock_);
    --readThreadsRunning_;
    delete start;
  }
  return started;
}

// --- Client mode -----------------------------------------------------------------------------------

int CCommChannel::Connect(const char* host, std::uint16_t port, Thread::ThreadRecord** thread) {
  std::unique_lock lock(lock_);
  if (host == nullptr || host[0] == '\0' || std::strlen(host) > MaxHostLength) return Fail(ChannelErrorNoHost);
  if (messageHandler_.function == nullptr) return Fail(ChannelErrorNoHandler);
  if (mode_ != ModeClient || connectedSocket_ != InvalidSocket || stop_.load()) return Fail(ChannelErrorConnect);
  port_ = port;
  // Connecting and greeting may take long, so they run without the lock; otherwise Stop could not
  // even set the flag that ends the connect attempts.
  lock.unlock();

  SocketHandle socket =
      NetConnectWithTimeout(sockets_, host, port, ConnectTimeoutMicroseconds, 0, receiveOptions_, ConnectNonBlocking);
  if (socket == InvalidSocket) {
    lock.lock();
    return Fail(ChannelErrorConnect);
  }
  Message hello;
  hello.type = TypeHello;
  int error = ChannelErrorNone;
  Message answer;
  if (!SendHeader(sockets_, hello, socket)) {
    error = ChannelErrorSend;
    sendFailure_.Invoke(error);
  } else if (!ReadGreeting(sockets_, socket, TypeHelloAnswer, ConnectTimeoutMicroseconds, &answer)) {
    error = ChannelErrorReceive;
    receiveFailure_.Invoke(error);
  }
  lock.lock();
  if (error == ChannelErrorNone) {
    // Set before the thread starts: a handler may want to Send at once, and ReadLoop clears the
    // field only if it already holds this socket.
    connectedSocket_ = socket;
    lock.unlock();
    if (StartReadThread(socket, thread)) return 0;
    lock.lock();
    connectedSocket_ = InvalidSocket;
    error = ChannelErrorConnect;
  }
  NetCloseSocket(sockets_, &socket, false);
  return Fail(error);
}

// --- Server mode -----------------------------------------------------------------------------------

bool CCommChannel::GreetPeer(SocketHandle connection) {
  Message hello;
  if (!ReadGreeting(sockets_, connection, TypeHello, receiveOptions_.ReceiveTimeout(), &hello)) return false;
  // The answer is the hello itself with a new type, so its flags, fields and sequence id go back
  // as they came. ReadGreeting has made sure that no extra data is announced, so a header is
  // enough.
  hello.type = TypeHelloAnswer;
  return SendHeader(sockets_, hello, connection);
}

// Takes ownership of the connection: either a read thread gets it or it is closed here.
void CCommChannel::ServePeer(SocketHandle connection, const std::string& peerAddress) {
  AcceptHandler handler = nullptr;
  void* user = nullptr;
  {
    std::lock_guard guard(lock_);
    handler = acceptHandler_;
    user = messageHandler_.user;
    // Registered before anyone hears of it, so that a Send to it right away finds it.
    AddPeer(connection, peerAddress);
  }
  // Without an accept handler every peer is taken; with one, only -1 turns it away. The handler is
  // called without the lock, so it can already Send to the new peer.
  if ((handler == nullptr || handler(user, connection, peerAddress.c_str()) != -1) &&
      StartReadThread(connection, nullptr)) {
    return;
  }
  std::lock_guard guard(lock_);
  RemovePeer(connection);
  NetCloseSocket(sockets_, &connection, false);
}

void CCommChannel::AcceptLoop(SocketHandle listening) {
  {
    std::lock_guard guard(lock_);
    // The accept loop counts itself among the read threads, so Stop waits for it too. The port is
    // noted for listening again after a failure.
    ++readThreadsRunning_;
    NetGetLocalPort(sockets_, listening, &port_);
  }
  while (!stop_.load()) {
    {
      std::lock_guard guard(lock_);
      if (acceptLimit_ == 0) break;
    }
    // Only a timeout goes back to the stop flag. After any other failed wait NetAccept is tried,
    // and its error decides what happens.
    if (!WaitReadable(sockets_, listening, AcceptWaitMicroseconds) && NetGetLastError() == Sockets::NetErrorTimedOut)
      continue;
    Sockets::SocketAddress peer;
    SocketHandle connection = InvalidSocket;
    if (!NetAccept(sockets_, listening, &peer, &connection)) {
      const std::int32_t error = NetGetLastError();
      // The caller went away between its connect and our accept: nothing is wrong with listening.
      if (error == Sockets::NetErrorWouldBlock || error == Sockets::NetErrorConnectionAborted ||
          error == Sockets::NetErrorInterrupted) {
        continue;
      }
      // The listening socket is given up and opened anew on the same port, after a pause that
      // keeps a lasting failure from turning into a busy loop.
      NetCloseSocket(sockets_, &listening, true);
      Thread::Sleep(RelistenPauseMilliseconds);
      std::lock_guard guard(lock_);
      // Checked again after the pause, so no new listening socket is opened once a stop has begun.
      // Leaving the loop releases this guard before the lock is taken again at the end.
      if (stop_.load()) break;
      if (!NetListen(sockets_, &listening, port_)) {
        Fail(ChannelErrorConnect);
        break;
      }
      continue;
    }
    // Only this machine may talk to the installer.
    if (!Sockets::IsLoopbackAddress(peer.address) || !NetSetNonBlocking(sockets_, connection) ||
        !GreetPeer(connection)) {
      // Peers dropped here never reach ServePeer and do not use up the accept limit.
      NetCloseSocket(sockets_, &connection, true);
      continue;
    }
    ServePeer(connection, DottedAddress(peer.address));
    std::lock_guard guard(lock_);
    if (acceptLimit_ != NoAcceptLimit) --acceptLimit_;
  }
  std::lock_guard guard(lock_);
  NetCloseSocket(sockets_, &listening, false);
  // Comes last and under the lock: once the count is 0, Stop may return and the channel may be
  // destroyed.
  --readThreadsRunning_;
}

}  // namespace Kestrune::Installer::CommChannel
