// The local message channel: a small request/reply channel over TCP between two processes on this
// machine. One side listens (server mode: AcceptLoop on a thread of its own), the other connects
// (client mode: Connect). Each connection opens with a hello, then carries messages (ChannelMessage.h);
// one read thread per connection delivers replies to the requests waiting for them and every other
// message to a handler. A request may wait for its reply.
//
// What a peer sends is data only: frame lengths are checked before anything is allocated, no value of
// a message is ever used as an address or called, and only loopback peers are accepted or connected
// to. The channel installs no signal handlers.
//
// Thread safety: Send, IsConnected and Stop may be called from any thread; the channel lock keeps the
// frames of two messages from interleaving. Handlers run on read threads without the channel lock held
// (they may Send, but not wait for a reply on their own connection: its read thread is the one that
// would deliver it). Set the handlers and settings before Connect or AcceptLoop. A stopped channel is not
// started again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Product/MessageChannel/internal/ChannelMessage.h"
#include "Installer/Source/Product/MessageChannel/internal/ChannelSockets.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Installer::CommChannel {

enum ChannelMode : int {
  ModeServer = 0,
  ModeClient = 1,
};

// The channel's last error (GetLastError).
enum ChannelError : int {
  ChannelErrorNone = 0,
  ChannelErrorNoReply = 1,       // no reply in time, or the connection was lost while waiting
  ChannelErrorReceive = 2,       // a frame could not be received, was malformed, or the hello answer was wrong
  ChannelErrorSend = 3,          // a frame could not be sent
  ChannelErrorNoMemory = 4,      // no memory for a message's extra data
  ChannelErrorNoConnection = 5,  // server mode: no registered connection was given
  ChannelErrorSlotsFull = 6,     // every reply slot is waiting
  ChannelErrorConnect = 7,       // connecting or listening failed
  ChannelErrorNoHandler = 8,     // no message handler set
  ChannelErrorNoHost = 9,        // no host given, or one longer than MaxHostLength
};

// What a message handler returns.
enum HandlerResult : int {
  HandlerDone = 0,
  // The handler has put a handler into `connectionHandler`: from now on it receives this connection's
  // messages (and, when the connection is lost, a message of type TypeConnectionLost).
  HandlerAdoptsConnection = 2,
};

struct MessageHandler;
// Gets every message that is not a reply (its extra data lives until the call returns).
// `connectionHandler` is null for a connection's own handler.
using MessageHandlerFunction = int (*)(void* user, const Message& message, MessageHandler* connectionHandler);
struct MessageHandler {
  MessageHandlerFunction function = nullptr;
  void* user = nullptr;
};

// Runs on the read thread when the reply to a request arrives.
struct ReplyHandler {
  void (*function)(void* user, const Message& reply) = nullptr;
  void* user = nullptr;
};

// Server mode: decides on a connection that said hello (-1 refuses it). Gets the message handler's
// user value and the peer's dotted address.
using AcceptHandler = int (*)(void* user, SocketHandle connection, const char* peerAddress);

// A failure callback: invoking it does nothing without a function or once closed; otherwise it calls
// the function under its own lock.
class CommChannelCallback {
 public:
  using Function = void (*)(void* user, int channelError);
  void Set(Function function, void* user);
  void Invoke(int channelError);
  void Close();

 private:
  std::mutex lock_;
  Function function_ = nullptr;
  void* user_ = nullptr;
  bool closed_ = false;
};

class CCommChannel {
 public:
  static constexpr std::uint32_t ReplySlotCount = 50000;
  static constexpr std::uint32_t FirstCounterId = 50001;  // the counter's ids follow the slot numbers
  static constexpr std::uint32_t NoAcceptLimit = 0xEFFFFFFF;
  static constexpr std::size_t MaxHostLength = 99;
  static constexpr std::size_t MaxPeerAddressLength = 49;
  static constexpr std::uint32_t DefaultReplyWaitMilliseconds = 10000;
  static constexpr std::int64_t ConnectTimeoutMicroseconds = 5'000'000;
  static constexpr std::int64_t AcceptWaitMicroseconds = 500'000;
  static constexpr std::uint32_t RelistenPauseMilliseconds = 1000;

  // The channel reaches its sockets through `sockets`, which must outlive it.
  CCommChannel(ChannelMode mode, Sockets::SocketPlatform& sockets);
  // Stops (every read thread closes its connection) and closes both callbacks. REQUIRES: not called
  // from a handler.
  virtual ~CCommChannel();
  CCommChannel(const CCommChannel&) = delete;
  CCommChannel& operator=(const CCommChannel&) = delete;

  void SetMessageHandler(MessageHandler handler);
  void SetAcceptHandler(AcceptHandler handler);
  // Server mode: the connections AcceptLoop takes before it ends (NoAcceptLimit: no limit).
  void SetAcceptLimit(std::uint32_t limit);
  // How long a request waits for its reply, and how long its reply slot is kept.
  void SetReplyWait(std::uint32_t milliseconds);
  CommChannelCallback& ReceiveFailure() { return receiveFailure_; }
  CommChannelCallback& SendFailure() { return sendFailure_; }

  // Sends `message` (and its extra data) on `connection`; InvalidSocket means the connected socket in
  // client mode and is an error in server mode, where the connection must be a registered peer. With a
  // reply handler or buffer the message waits for a reply: it gets a reply slot's number as sequence id;
  // the handler runs when the reply arrives. With a buffer the call waits (up to the reply wait, while
  // the connection is up) and the buffer receives the reply's header (its extra data is not kept).
  // Otherwise a message that is no reply gets the next counter id. 0 on success (also when the channel
  // stopped during the wait), -1 with the last error set.
  int Send(Message& message, ReplyHandler replyHandler, Message* replyBuffer, SocketHandle connection);

  // Client mode: connects to `host` (a loopback address) on `port` within ConnectTimeoutMicroseconds,
  // says hello, checks the answer and starts the read thread "KScc Read Thread", whose record goes to
  // *thread (the caller releases it after Stop). 0, or -1 with the last error set.
  int Connect(const char* host, std::uint16_t port, Thread::ThreadRecord** thread);

  // Server mode: the body of the thread that takes connections from `listening` (a socket of NetListen,
  // which the loop owns and closes on leaving). Each connection must come from a loopback address and
  // open with a hello; it is answered, offered to the accept handler and read on a detached thread
  // "KScc Read Connected Thread". Runs until Stop, the accept limit, or a failure to listen again.
  // REQUIRES: the thread running it is joined before the channel is destroyed.
  void AcceptLoop(SocketHandle listening);

  // Client mode: whether there is a connected socket; server mode: whether `connection` is a peer.
  bool IsConnected(SocketHandle connection);

  // Ends every read thread and the accept loop, waiting for them in 20 ms steps, and forgets the
  // connected socket. REQUIRES: not called from a handler (it would wait for its own thread).
  void Stop();

  // Server mode: the dotted address a connection came from; empty for no registered connection.
  std::string GetPeerAddress(SocketHandle connection);

  int GetLastError();
  ChannelMode Mode() const { return mode_; }

 private:
  struct Peer {
    SocketHandle socket;
    std::string address;
  };
  struct ReplySlot {
    std::uint32_t number = 0;  // 0: free
    std::uint64_t generation = 0;
    std::uint64_t answeredGeneration = 0;
    ReplyHandler handler;
    Message* buffer = nullptr;
    SocketHandle connection = InvalidSocket;
    std::uint64_t takenAt = 0;  // milliseconds
    std::uint32_t timeout = 0;
  };
  struct ReadThreadStart;

  static std::int32_t ReadThreadMain(void* argument);
  void ReadLoop(SocketHandle socket);
  // Starts a read thread for a connection, counted as running before it starts: with `record`, a
  // thread whose record goes there, else a detached one. False (nothing counted) when it could not start.
  bool StartReadThread(SocketHandle socket, Thread::ThreadRecord** record);
  // Takes the hello from a new connection and answers it. False: close the connection.
  bool GreetPeer(SocketHandle connection);
  void ServePeer(SocketHandle connection, const std::string& peerAddress);
  // Delivers a message to its reply slot when it answers a waiting request. True when it did.
  bool HandleReply(const Message& message);
  void DeliverToHandlers(const Message& message, MessageHandler* connectionHandler);

  // REQUIRE lock_ held.
  int Fail(int error);
  std::uint32_t NextSequenceId();
  int RegisterReplySlot(ReplyHandler handler, Message* buffer, SocketHandle connection, std::uint32_t* number);
  void ExpireReplySlots();
  void FreeReplySlot(ReplySlot& slot);
  bool IsConnectedLocked(SocketHandle connection) const;
  void AddPeer(SocketHandle socket, const std::string& address);
  void RemovePeer(SocketHandle socket);
  int SendFrames(const Message& message, SocketHandle connection);
  // Waits for the reply to a request that holds slot `number` of `generation`.
  int WaitReply(std::unique_lock<std::mutex>& lock, std::uint32_t number, std::uint64_t generation);

  const ChannelMode mode_;
  Sockets::SocketPlatform& sockets_;
  NetSocketOptions receiveOptions_;
  CommChannelCallback receiveFailure_;
  CommChannelCallback sendFailure_;
  std::uint32_t replyWaitMilliseconds_ = DefaultReplyWaitMilliseconds;
  std::vector<Peer> peers_;
  std::vector<ReplySlot> slots_;
  std::uint32_t nextSlotSearch_ = 0;
  std::uint32_t slotsInUse_ = 0;
  std::uint64_t nextExpiry_ = 0;  // no slot in use expires before this (milliseconds)
  std::uint64_t slotGenerations_ = 0;
  std::uint32_t lastSequenceId_ = FirstCounterId;
  int readThreadsRunning_ = 0;
  int lastError_ = ChannelErrorNone;
  std::mutex lock_;
  std::condition_variable replyArrived_;
  MessageHandler messageHandler_;
  std::atomic<bool> stop_{false};
  std::uint16_t port_ = 0;
  SocketHandle connectedSocket_ = InvalidSocket;
  std::uint32_t acceptLimit_ = NoAcceptLimit;
  AcceptHandler acceptHandler_ = nullptr;
};

}  // namespace Kestrune::Installer::CommChannel
