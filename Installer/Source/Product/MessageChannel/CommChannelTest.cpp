/*
 * Exercises the message channel over real loopback sockets, from the hello exchange and framing to
 * reply slots, failure callbacks and the accept loop. Client and Server pair a channel with a
 * Recorder, so a test sends on one side and waits for what the other side saw. ScriptedPartner and
 * RawPeer speak the frame format by hand, to produce answers and bytes that a channel itself would
 * not. Messages arrive on other threads, so tests wait through the recorder or Eventually before
 * they check. Handlers hold plain pointers to recorders, so a channel must be stopped before its
 * recorder is destroyed.
 */
#include "Installer/Source/Product/MessageChannel/internal/CommChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Product/MessageChannel/internal/ChannelSockets.h"
#include "Installer/Source/Product/MessageChannel/Test/ChannelTestServer.h"
#include "Installer/Source/Product/MessageChannel/CommChannelClient.h"
#include "Source/Packages/streaming/Sockets/NetSockets.h"
#include "Source/System/Time/Time.h"

namespace {

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::CommChannel;
using namespace Kestrune::Net;
using namespace Kestrune::Installer::CommChannel::Testing;

void SendHeaderTo(SocketHandle socket, const Message& message) {
  std::uint8_t header[HeaderBytes];
  EncodeHeader(message, header);
  EXPECT_EQ(NetSendFrame(HostSockets(), header, HeaderBytes, socket), 0);
}

// A channel in client mode that records what it is sent; stopped when it goes.
struct Client {
  Client() { channel.SetMessageHandler({&Recorder::Handle, &seen}); }
  // Members are destroyed in reverse order, seen before channel, so the channel has to be stopped
  // here, while the recorder that its handler points to still exists.
  ~Client() {
    channel.Stop();
    Kestrune::Thread::ReleaseThread(readThread);
  }
  int Connect(std::uint16_t port, const char* host = "127.0.0.1") { return channel.Connect(host, port, &readThread); }

  CCommChannel channel{ModeClient, HostSockets()};
  Recorder seen{&channel};
  Kestrune::Thread::ThreadRecord* readThread = nullptr;
};

// A partner made by hand: listens on 127.0.0.1 and a free port and, on a thread, runs
// script(connection, options) on the first connection after reading its hello (a header frame).
class ScriptedPartner {
 public:
  using Script = void (*)(SocketHandle connection, NetSocketOptions& options, Message& hello);
  // Listening and reading the port happen on the constructing thread, so port is valid and a
  // client can connect as soon as the constructor returns. Only the accept and the script run on
  // the new thread, which takes its own copies of the script and the socket.
  explicit ScriptedPartner(Script script) {
    SocketHandle listening = InvalidSocket;
    EXPECT_TRUE(NetListen(HostSockets(), &listening, 0));
    EXPECT_TRUE(NetGetLocalPort(HostSockets(), listening, &port));
    thread_ = std::thread([script, listening]() mutable {
      NetSocketOptions options;
      options.deadlineMicroseconds = Kestrune::Time::GetMicroseconds() + 20'000'000;
      // The list is passed without a count; InvalidSocket marks its end.
      SocketHandle list[] = {listening, InvalidSocket};
      Kestrune::Sockets::SocketAddress peer;
      SocketHandle connection = InvalidSocket;
      if (NetWaitSockets(HostSockets(), list, nullptr, 20'000'000) &&
          NetAccept(HostSockets(), listening, &peer, &connection)) {
        SocketFrameSource source(HostSockets(), options, connection);
        Message hello;
        if (ReadHeaderFrame(source, &hello) == FrameResult::Ok) script(connection, options, hello);
        std::uint8_t byte = 0;
        // Holding the connection open here keeps a script's last frame from being followed at once
        // by a close. The wait ends when the other side closes or sends a byte, or at the
        // 20-second deadline set above.
        NetRecvWait(HostSockets(), options, connection, &byte, 1);  // until the other side goes
        NetCloseSocket(HostSockets(), &connection, false);
      }
      NetCloseSocket(HostSockets(), &listening, false);
    });
  }
  // Blocks until the partner's thread is done, so the client should have closed its connection by
  // then; otherwise the join lasts until the thread's deadline runs out.
  ~ScriptedPartner() { thread_.join(); }
  ScriptedPartner(const ScriptedPartner&) = delete;
  ScriptedPartner& operator=(const ScriptedPartner&) = delete;

  std::uint16_t port = 0;

 private:
  std::thread thread_;
};

// A connection made by hand, to say what the channel's own client never would.
struct RawPeer {
  SocketHandle socket = InvalidSocket;
  NetSocketOptions options;

  // With greet set, the constructor completes the hello exchange, and the next frame sent is an
  // ordinary message. Without it the connection is open but the server has heard nothing, which
  // lets a test choose the first frame itself.
  explicit RawPeer(std::uint16_t port, bool greet = true) {
    socket = NetConnectWithTimeout(HostSockets(), "127.0.0.1", port, 5'000'000, 0, options, ConnectNonBlocking);
    EXPECT_NE(socket, InvalidSocket);
    options.deadlineMicroseconds = Kestrune::Time::GetMicroseconds() + 20'000'000;
    if (!greet) return;
    Message hello;
    hello.type = TypeHello;
    SendHeader(hello);
    Message answer;
    SocketFrameSource source(HostSockets(), options, socket);
    EXPECT_EQ(ReadHeaderFrame(source, &answer), FrameResult::Ok);
    EXPECT_EQ(answer.type, TypeHelloAnswer);
  }
  ~RawPeer() { NetCloseSocket(HostSockets(), &socket, false); }

  void SendHeader(const Message& message) { SendHeaderTo(socket, message); }
  void SendBytes(const std::vector<std::uint8_t>& bytes) {
    EXPECT_EQ(NetSendAll(HostSockets(), socket, bytes.data(), bytes.size()), 0);
  }
  // True once the other side has closed the connection (bounded by the deadline).
  bool SeesClose() {
    std::uint8_t byte = 0;
    for (;;) {
      int count = NetRecvWait(HostSockets(), options, socket, &byte, 1);
      // Bytes that still arrive are dropped and the loop goes on. A negative count means either a
      // closed connection or a wait that ran out, and only the clock tells them apart: before the
      // deadline it counts as a close.
      if (count < 0) return Kestrune::Time::GetMicroseconds() < options.deadlineMicroseconds;
    }
  }
};

// Gives the length prefix of a frame, lowest byte first: 51 becomes 51, 0, 0, 0, and 0xFFFFFFFF
// becomes four bytes of 255.
std::vector<std::uint8_t> LengthBytes(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// Waits (bounded) until `condition` holds.
template <typename Condition>
bool Eventually(Condition condition) {
  // The condition is tested before the clock, so one that already holds succeeds without sleeping.
  // It runs about every 5 ms and may be called many times, so any side effect it has is repeated.
  const auto until = std::chrono::steady_clock::now() + Patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Covers the normal path through CommChannelClient: two messages that wait for nothing, then two
// questions that block until the server's recorder has answered. The answer is changed between the
// questions, which is free of races because the first SendFlag has returned by then.
TEST(CommChannel, AClientAndAServerOnLoopbackExchangeMessages) {
  Server server;
  server.recorder.AnswerQuestionsWith(0);
  CommChannelClient client(nullptr, HostSockets());
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port));

  EXPECT_TRUE(client.SendProgress(40, 7));
  EXPECT_TRUE(client.SendText("Copying files", 3, true, 2, "Installing"));
  EXPECT_TRUE(client.SendFlag(true)) << "the partner answered yes";
  server.recorder.AnswerQuestionsWith(1);
  EXPECT_FALSE(client.SendFlag(false)) << "the partner answered no";

  std::vector<Seen> seen = server.recorder.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].message.type, TypeProgress);
  EXPECT_EQ(seen[0].message.fields[0], 40u);
  EXPECT_EQ(seen[0].message.fields[1], 7u);
  EXPECT_EQ(seen[0].message.sequenceId, 50002u) << "the counter's first id";
  EXPECT_TRUE(server.channel.IsConnected(seen[0].message.connection));
  EXPECT_EQ(server.channel.GetPeerAddress(seen[0].message.connection), "127.0.0.1");

  const Message& status = seen[1].message;
  EXPECT_EQ(status.type, TypeStatusText);
  EXPECT_EQ(status.sequenceId, 50003u);
  // In order: the value 3, the flag as 1, the fixed 1, the status level 2, the lengths 10 and 13
  // of "Installing" and "Copying files", and a last field that SendText leaves at 0.
  const std::uint32_t expectedFields[] = {3, 1, 1, 2, 10, 13, 0};
  for (int i = 0; i < MessageFieldCount; ++i) EXPECT_EQ(status.fields[i], expectedFields[i]) << "field " << i + 1;
  // The length is given because the literal contains NULs and would otherwise be cut at the first:
  // 10 + 1 + 13 + 1 = 25.
  EXPECT_EQ(seen[1].extra, std::string("Installing\0Copying files\0", 25));

  // Questions are numbered by the reply slot they hold, not by the counter that gave the two
  // messages before them 50002 and 50003.
  for (int i : {2, 3}) {
    const Message& question = seen[static_cast<std::size_t>(i)].message;
    EXPECT_EQ(question.type, TypeQuestion);
    EXPECT_EQ(question.flags & FlagWaitsForReply, FlagWaitsForReply);
    EXPECT_GE(question.sequenceId, 1u) << "a reply slot's number";
    EXPECT_LE(question.sequenceId, CCommChannel::ReplySlotCount);
    EXPECT_EQ(question.fields[0], 1u);
  }
  EXPECT_EQ(seen[2].message.fields[1], 1u);
  EXPECT_EQ(seen[3].message.fields[1], 0u);
  EXPECT_NE(seen[2].message.sequenceId, seen[3].message.sequenceId);
}

// Messages with extra data go out as two frames each; senders on several threads must never get
// between the two frames of another's message.
TEST(CommChannel, ConcurrentSendersNeverInterleaveTheirFrames) {
  Server server;
  CommChannelClient client(nullptr, HostSockets());
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
  constexpr int Senders = 4;
  constexpr int PerSender = 100;
  // Both ends can compute the text from sender and index, so the receiver can check each byte.
  // Lengths vary from message to message, and the letter names the sender: sender 1, index 82
  // gives 50 + 3034 % 3000 = 84 letters 'b'. A frame of another sender in between would show as a
  // wrong letter or length.
  auto textOf = [](int sender, int index) {
    return std::string(static_cast<std::size_t>(50 + (index * 37) % 3000), static_cast<char>('a' + sender));
  };
  std::vector<std::thread> senders;
  for (int sender = 0; sender < Senders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int index = 0; index < PerSender; ++index) {
        // The sender travels as the value (fields[0]) and the index as the status level
        // (fields[3]), which is where the checks below read them back.
        EXPECT_TRUE(client.SendText(textOf(sender, index).c_str(), static_cast<std::uint32_t>(sender), false,
                                    static_cast<std::uint32_t>(index), "status"));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  std::vector<Seen> seen = server.recorder.WaitFor(Senders * PerSender);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(Senders * PerSender));
  // Holds the index expected next from each sender. Messages of different senders may mix in any
  // order, but those of one sender have to arrive as 0, 1, 2 and so on.
  std::vector<int> next(Senders, 0);
  for (const Seen& item : seen) {
    const int sender = static_cast<int>(item.message.fields[0]);
    ASSERT_LT(sender, Senders);
    const int index = static_cast<int>(item.message.fields[3]);
    EXPECT_EQ(index, next[static_cast<std::size_t>(sender)]++) << "one sender's messages stay in order";
    EXPECT_EQ(item.extra, std::string("status") + '\0' + textOf(sender, index) + '\0');
  }
}

TEST(CommChannel, TheServerReachesTheClientAndRepliesFindTheirRequests) {
  Server server;
  Client client;
  client.seen.AnswerQuestionsWith(0);
  ASSERT_EQ(client.Connect(server.port, "localhost"), 0);

  Message progress;
  progress.type = TypeProgress;
  ASSERT_EQ(client.channel.Send(progress, {}, nullptr, InvalidSocket), 0);
  // A server can have several connections, so it has to name one when it sends. The test learns
  // the handle from a message that the client sent first.
  const SocketHandle connection = server.recorder.WaitFor(1).at(0).message.connection;

  // The server asks; the client's handler answers; the server's buffer gets the answer.
  Message question;
  question.type = TypeQuestion;
  question.fields[0] = 1;
  Message answer;
  // Send blocks this thread until the answer is in the buffer; meanwhile the client's handler
  // receives the question and replies.
  ASSERT_EQ(server.channel.Send(question, {}, &answer, connection), 0);
  EXPECT_EQ(answer.type, TypeAnswer);
  EXPECT_EQ(answer.flags & FlagIsReply, FlagIsReply);
  EXPECT_EQ(client.seen.WaitFor(1).at(0).message.type, TypeQuestion);

  // A server needs a registered connection to send on.
  EXPECT_EQ(server.channel.Send(progress, {}, nullptr, InvalidSocket), -1);
  EXPECT_EQ(server.channel.GetLastError(), ChannelErrorNoConnection);
  // The handle is not one the server has registered, so the send has to be refused rather than
  // tried on some other socket.
  EXPECT_EQ(server.channel.Send(progress, {}, nullptr, connection + 1000), -1);
}

TEST(CommChannel, ARequestWithoutAReplyInTimeFailsAndItsLateReplyGoesToTheHandler) {
  Server server;  // records questions, answers none by itself
  Client client;
  // A short wait makes the request give up quickly; the server replies only after that, when the
  // test tells it to.
  client.channel.SetReplyWait(100);
  ASSERT_EQ(client.Connect(server.port), 0);
  Message question;
  question.type = TypeQuestion;
  Message answer;
  // A value that no reply here carries, so the 0 checked below can only come from the buffer
  // having been cleared.
  answer.type = 0x4444;
  EXPECT_EQ(client.channel.Send(question, {}, &answer, InvalidSocket), -1);
  EXPECT_EQ(client.channel.GetLastError(), ChannelErrorNoReply);
  EXPECT_EQ(answer.type, 0) << "the buffer is cleared when the request is sent";

  const Message asked = server.recorder.WaitFor(1).at(0).message;
  Message late;
  // PrepareReply makes the message a reply to the recorded question, with the same sequence
  // number, as the check further down confirms. No request waits under that number any more, so
  // the client passes the reply to its message handler.
  late.PrepareReply(&asked);
  late.type = TypeAnswer;
  late.fields[2] = 77;
  ASSERT_EQ(server.channel.Send(late, {}, nullptr, asked.connection), 0);
  std::vector<Seen> seen = client.seen.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message.type, TypeAnswer);
  EXPECT_EQ(seen[0].message.fields[2], 77u);
  EXPECT_EQ(seen[0].message.sequenceId, asked.sequenceId);
  EXPECT_EQ(answer.type, 0) << "the buffer of a request that gave up is left alone";
}

// Only a reply answers a request: a request of the peer that carries the same number (the peer numbers
// its own waiting requests from 1 too) goes to the handler.
TEST(CommChannel, APeerRequestWithTheSameNumberIsNoReply) {
  ScriptedPartner partner([](SocketHandle connection, NetSocketOptions& options, Message& hello) {
    // The received hello is sent back with only its type changed, which is enough of an answer for
    // Connect to succeed.
    hello.type = TypeHelloAnswer;
    SendHeaderTo(connection, hello);
    SocketFrameSource source(HostSockets(), options, connection);
    Message question;
    if (ReadHeaderFrame(source, &question) != FrameResult::Ok) return;
    Message request;
    request.type = TypeProgress;
    request.flags = FlagWaitsForReply;
    // The request goes out first, with the number of the waiting question but without the reply
    // flag. If the client matched by number alone, SendFlag would get a TypeProgress message and
    // return false.
    request.sequenceId = question.sequenceId;
    SendHeaderTo(connection, request);
    Message answer;
    answer.PrepareReply(&question);
    answer.type = TypeAnswer;
    SendHeaderTo(connection, answer);
  });
  CommChannelClient client(nullptr, HostSockets());
  ASSERT_TRUE(client.Connect("127.0.0.1", partner.port));
  EXPECT_TRUE(client.SendFlag(true));
  client.Shutdown();
}

// Each case sends one good message first, to show that the connection was working, then the bad
// bytes, and expects the server to close it and report a receive error. The frames are built as
// raw bytes because the channel's own send path would not produce them.
TEST(CommChannel, MalformedFramesCloseTheConnection) {
  auto header = [](const Message& message) {
    std::vector<std::uint8_t> bytes = LengthBytes(HeaderBytes);
    bytes.resize(4 + HeaderBytes);
    EncodeHeader(message, bytes.data() + 4);
    return bytes;
  };
  Message huge;
  huge.type = TypeStatusText;
  huge.extraLength = 0xFFFFFFFF;
  Message overCap = huge;
  overCap.extraLength = MaxExtraDataBytes + 1;
  Message announcing = huge;
  announcing.extraLength = 8;
  // The header announces 8 bytes of extra data, but the frame after it has a length of 9 and
  // really carries 9 bytes, so only the disagreement of the two lengths is wrong.
  std::vector<std::uint8_t> longExtra = header(announcing);
  for (std::uint8_t byte : LengthBytes(9)) longExtra.push_back(byte);
  longExtra.resize(longExtra.size() + 9, 'x');
  std::vector<std::uint8_t> shortHeader = LengthBytes(51);
  shortHeader.resize(4 + 51, 0);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"a short header frame", shortHeader},
      {"a header frame of 0xFFFFFFFF", LengthBytes(0xFFFFFFFF)},
      {"extra data of 0xFFFFFFFF", header(huge)},
      {"extra data beyond the cap", header(overCap)},
      {"an extra frame longer than announced", longExtra},
  };
  Server server;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    // Each case needs a fresh connection, since the one before has been closed by the server.
    RawPeer peer(server.port);
    Message progress;
    progress.type = TypeProgress;
    peer.SendHeader(progress);
    const SocketHandle connection = server.recorder.WaitFor(1).back().message.connection;
    peer.SendBytes(item.bytes);
    EXPECT_TRUE(peer.SeesClose());
    // The peer can see the close before the server has finished dropping the connection from its
    // records, hence the wait.
    EXPECT_TRUE(Eventually([&] { return !server.channel.IsConnected(connection); }));
    EXPECT_EQ(server.channel.GetLastError(), ChannelErrorReceive);
  }
}

TEST(CommChannel, AConnectionThatDoesNotSayHelloIsClosed) {
  Server server;
  // The message that follows is well formed; it is refused only because it comes where the hello
  // is due.
  RawPeer peer(server.port, false);
  Message progress;
  progress.type = TypeProgress;
  peer.SendHeader(progress);
  EXPECT_TRUE(peer.SeesClose());
  EXPECT_TRUE(server.recorder.WaitFor(0).empty());
}

int RefuseEveryone(void*, SocketHandle, const char*) { return -1; }

TEST(CommChannel, TheAcceptHandlerMayRefuseAConnection) {
  Server server;
  // Set before the peer connects, so that the handler is in place for its connection. RawPeer's
  // constructor still expects a hello answer, so the refusal shows as a close after the hello
  // exchange.
  server.channel.SetAcceptHandler(&RefuseEveryone);
  RawPeer peer(server.port);
  EXPECT_TRUE(peer.SeesClose());
}

// Extra data the peer would refuse is not sent at all: no header goes that announces it.
TEST(CommChannel, ExtraDataBeyondTheCapIsNotSent) {
  Server server;
  Client client;
  ASSERT_EQ(client.Connect(server.port), 0);
  // One byte over the cap is the smallest size that must fail. The test uses the channel directly
  // because CommChannelClient::SendText has a length check of its own and would return before
  // reaching Send.
  std::vector<std::uint8_t> extra(MaxExtraDataBytes + 1, 'e');
  Message status;
  status.type = TypeStatusText;
  status.extraLength = static_cast<std::uint32_t>(extra.size());
  status.extraData = extra.data();
  EXPECT_EQ(client.channel.Send(status, {}, nullptr, InvalidSocket), -1);
  EXPECT_EQ(client.channel.GetLastError(), ChannelErrorSend);
  Message progress;
  progress.type = TypeProgress;
  ASSERT_EQ(client.channel.Send(progress, {}, nullptr, InvalidSocket), 0);
  // Had the refused message's header gone out, the server would have taken the progress frame for
  // its extra data. Getting exactly one message, of the right type, shows that nothing was sent.
  std::vector<Seen> seen = server.recorder.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message.type, TypeProgress) << "the connection still carries whole messages";
}

TEST(CommChannel, AnAdoptedConnectionHandlerHearsOfTheClosedPeer) {
  Server server;
  server.recorder.AdoptConnections();
  SocketHandle connection = InvalidSocket;
  {
    // The inner scope ends the peer's life, and its destructor closes the socket; that close is
    // what produces the TypeConnectionLost message awaited below.
    RawPeer peer(server.port);
    Message first, second;
    first.type = TypeProgress;
    second.type = TypeProgress;
    second.fields[0] = 2;
    peer.SendHeader(first);
    // Waiting for the first message before sending the second keeps the two cases apart: the first
    // reaches the channel's handler, the second the handler of the adopted connection.
    connection = server.recorder.WaitFor(1).at(0).message.connection;
    peer.SendHeader(second);
    ASSERT_EQ(server.recorder.WaitForConnectionHandler(1).size(), 1u);
  }
  std::vector<Seen> seen = server.recorder.WaitForConnectionHandler(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message.fields[0], 2u) << "after adoption the connection's handler gets its messages";
  EXPECT_EQ(seen[1].message.type, TypeConnectionLost);
  EXPECT_EQ(seen[1].message.connection, connection);
  EXPECT_EQ(server.recorder.WaitFor(1).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !server.channel.IsConnected(connection); }));
}

struct CallbackCount {
  std::mutex lock;
  std::vector<int> errors;
  // A static function, because the callback takes a plain function pointer and hands the object
  // back through user. The lock lets failures be noted from more than one thread.
  static void Note(void* user, int error) {
    auto* self = static_cast<CallbackCount*>(user);
    std::lock_guard guard(self->lock);
    self->errors.push_back(error);
  }
};

class LostOwner : public ChannelOwner {
 public:
  void OnChannelLost() override { ++lost; }
  // Atomic, so that the count may be raised on whichever thread sends while the test reads it.
  std::atomic<int> lost{0};
};

// Writing to a peer that has gone is a failure to report, never SIGPIPE (which would end this process).
TEST(CommChannel, SendingToAPeerThatHasGoneFailsWithoutASignal) {
  LostOwner owner;
  CommChannelClient client(&owner, HostSockets());
  std::vector<std::uint8_t> block(65536, 'y');
  {
    // The server goes at the end of this scope while the client stays connected, so the sends that
    // follow meet a peer that has gone.
    Server server;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
    EXPECT_TRUE(client.SendProgress(1, 1));
    server.recorder.WaitFor(1);
  }
  std::string text(60000, 't');
  bool failed = false;
  // One send may not be enough: the system can accept data into its buffers before it learns that
  // the peer is gone. The loop stops at the first failure, and the bound of 200 keeps it from
  // running forever.
  for (int i = 0; i < 200 && !failed; ++i) failed = !client.SendText(text.c_str(), 0, false, 0, "");
  EXPECT_TRUE(failed);
  // Once the read thread has seen the close, a failed progress report tells the owner.
  EXPECT_TRUE(Eventually([&] { return !client.SendProgress(2, 2) && owner.lost.load() >= 1; }));

  // The same at the socket level, on a connection whose peer closed.
  Server server;
  RawPeer peer(server.port);
  Message progress;
  progress.type = TypeProgress;
  peer.SendHeader(progress);
  server.recorder.WaitFor(1);
  server.channel.Stop();
  int result = 0;
  // Writes at most 200 blocks of 65536 bytes, 13,107,200 in all, and stops at the first failure.
  for (int i = 0; i < 200 && result == 0; ++i)
    result = NetSendAll(HostSockets(), peer.socket, block.data(), block.size());
  EXPECT_EQ(result, -1);
}

TEST(CommChannel, AFailedSendCallsTheSendFailureCallback) {
  CCommChannel client(ModeClient, HostSockets());
  CallbackCount failures;
  client.SendFailure().Set(&CallbackCount::Note, &failures);
  Message progress;
  progress.type = TypeProgress;
  EXPECT_EQ(client.Send(progress, {}, nullptr, InvalidSocket), -1) << "nothing is connected";
  EXPECT_EQ(client.GetLastError(), ChannelErrorSend);
  ASSERT_EQ(failures.errors.size(), 1u);
  EXPECT_EQ(failures.errors[0], ChannelErrorSend);
  // Once closed, the callback must not run even though the next send fails just as the first did;
  // the count therefore stays at 1.
  client.SendFailure().Close();
  client.Send(progress, {}, nullptr, InvalidSocket);
  EXPECT_EQ(failures.errors.size(), 1u) << "a closed callback is not called";
}

TEST(CommChannel, ConnectNeedsAHostAHandlerAndALoopbackPeer) {
  CCommChannel client(ModeClient, HostSockets());
  Kestrune::Thread::ThreadRecord* thread = nullptr;
  // No handler is set in this test, yet a null or overlong host reports ChannelErrorNoHost. The
  // host is therefore judged first, and only a usable one gets as far as the missing handler.
  EXPECT_EQ(client.Connect(nullptr, 1, &thread), -1);
  EXPECT_EQ(client.GetLastError(), ChannelErrorNoHost);
  EXPECT_EQ(client.Connect(std::string(100, 'h').c_str(), 1, &thread), -1);
  EXPECT_EQ(client.GetLastError(), ChannelErrorNoHost);
  EXPECT_EQ(client.Connect("127.0.0.1", 1, &thread), -1);
  EXPECT_EQ(client.GetLastError(), ChannelErrorNoHandler);
  EXPECT_EQ(thread, nullptr);

  // An address off this machine is refused at once, never tried (the time-out would be a minute).
  NetSocketOptions options;
  EXPECT_EQ(NetConnectWithTimeout(HostSockets(), "192.0.2.1", 9, 60'000'000, 0, options, ConnectNonBlocking),
            InvalidSocket);
  EXPECT_EQ(NetGetLastError(), Kestrune::Sockets::NetErrorAccessDenied);
}

TEST(CommChannel, ARefusedConnectIsRetriedUntilTheTimeOut) {
  // Listening on port 0 makes the system pick a free port; closing the socket again leaves a
  // number on which nothing is expected to listen, so a connect is refused.
  std::uint16_t port = 0;
  {
    SocketHandle bound = InvalidSocket;
    ASSERT_TRUE(NetListen(HostSockets(), &bound, 0));
    ASSERT_TRUE(NetGetLocalPort(HostSockets(), bound, &port));
    NetCloseSocket(HostSockets(), &bound, false);
  }
  NetSocketOptions options;
  // Time-outs are in microseconds: 300'000 is 0.3 seconds of retries, after which the last refusal
  // is reported.
  EXPECT_EQ(NetConnectWithTimeout(HostSockets(), "127.0.0.1", port, 300'000, 0, options, ConnectNonBlocking),
            InvalidSocket);
  EXPECT_EQ(NetGetLastError(), Kestrune::Sockets::NetErrorConnectionRefused);
  // With stop set the connect should give up early. The time is not checked, so a connect that
  // ignored the flag would show only as a test lasting a minute.
  options.stop = true;
  EXPECT_EQ(NetConnectWithTimeout(HostSockets(), "127.0.0.1", port, 60'000'000, 0, options, ConnectNonBlocking),
            InvalidSocket);
}

TEST(CommChannel, AWrongHelloAnswerFailsTheConnect) {
  ScriptedPartner partner([](SocketHandle connection, NetSocketOptions&, Message& hello) {
    // The partner answers in the right place with a valid frame of the wrong type, so the failure
    // comes from the check of the type and not from framing or a time-out.
    hello.type = TypeProgress;
    SendHeaderTo(connection, hello);
  });
  CCommChannel client(ModeClient, HostSockets());
  Recorder seen(&client);
  CallbackCount failures;
  client.SetMessageHandler({&Recorder::Handle, &seen});
  client.ReceiveFailure().Set(&CallbackCount::Note, &failures);
  Kestrune::Thread::ThreadRecord* thread = nullptr;
  EXPECT_EQ(client.Connect("127.0.0.1", partner.port, &thread), -1);
  EXPECT_EQ(client.GetLastError(), ChannelErrorReceive);
  EXPECT_EQ(failures.errors, std::vector<int>{ChannelErrorReceive});
  EXPECT_FALSE(client.IsConnected(InvalidSocket));
}

TEST(CommChannel, TheAcceptLoopEndsWhenItsLimitIsUsedUp) {
  CCommChannel server(ModeServer, HostSockets());
  Recorder seen(&server);
  server.SetMessageHandler({&Recorder::Handle, &seen});
  server.SetAcceptLimit(1);
  SocketHandle listening = InvalidSocket;
  std::uint16_t port = 0;
  ASSERT_TRUE(NetListen(HostSockets(), &listening, 0));
  ASSERT_TRUE(NetGetLocalPort(HostSockets(), listening, &port));
  // The loop runs on its own thread because it blocks until its limit of one connection is used
  // up; the test thread has to make that connection.
  std::thread acceptThread([&server, listening] { server.AcceptLoop(listening); });
  {
    RawPeer first(port);
    acceptThread.join();  // returns once the one connection is taken
    Message progress;
    progress.type = TypeProgress;
    first.SendHeader(progress);
    EXPECT_EQ(seen.WaitFor(1).size(), 1u) << "the accepted connection is still read";
  }
  NetSocketOptions options;
  // The test never closes the listening socket itself. If AcceptLoop had left it open, the system
  // would still complete this connect.
  SocketHandle refused =
      NetConnectWithTimeout(HostSockets(), "127.0.0.1", port, 100'000, 0, options, ConnectNonBlocking);
  EXPECT_EQ(refused, InvalidSocket) << "nothing listens any more";
  // Ends the reading before seen, which is declared after server and so destroyed first, goes
  // away.
  server.Stop();
}

// Every waiting request holds one of the slots, numbered from 1 and never an id of the counter; a full
// table refuses the next request (after trying to expire old ones).
TEST(CommChannel, RepliesWaitInAFixedTableOfSlots) {
  Server server;
  Client client;
  ASSERT_EQ(client.Connect(server.port), 0);
  // Slots that wait this long never expire while the table fills, however slow the build.
  client.channel.SetReplyWait(std::numeric_limits<std::uint32_t>::max());
  // With a reply handler instead of an answer buffer, Send returns at once and the slot stays
  // taken. The server answers nothing by itself, so no slot comes free during the loop.
  ReplyHandler noted{[](void*, const Message&) {}, nullptr};
  Message question;
  question.type = TypeQuestion;
  for (std::uint32_t i = 0; i < CCommChannel::ReplySlotCount; ++i) {
    // Send writes into the message it is given, as the sequence number checked below shows, so a
    // reused message starts each round with its flags cleared.
    question.flags = 0;
    ASSERT_EQ(client.channel.Send(question, noted, nullptr, InvalidSocket), 0) << i;
    ASSERT_EQ(question.sequenceId, i + 1);
  }
  EXPECT_EQ(client.channel.Send(question, noted, nullptr, InvalidSocket), -1);
  EXPECT_EQ(client.channel.GetLastError(), ChannelErrorSlotsFull);
  Message progress;
  progress.type = TypeProgress;
  EXPECT_EQ(client.channel.Send(progress, {}, nullptr, InvalidSocket), 0) << "messages that wait for nothing still go";
  // Still the counter's first id: the questions sent before took slot numbers and used up none of
  // the counter's.
  EXPECT_EQ(progress.sequenceId, 50002u);
}

}  // namespace
