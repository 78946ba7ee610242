// A partner for tests of the local message channel: a channel in server mode on 127.0.0.1 and a free
// port, whose handler records every message it receives and answers questions when told how.
//
// Thread safety: the recorder is locked; the channel's threads call it while the test thread waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/Product/MessageChannel/internal/ChannelSockets.h"
#include "Installer/Source/Product/MessageChannel/internal/CommChannel.h"
#include "Source/Packages/streaming/Sockets/NetSockets.h"

namespace Kestrune::Installer::CommChannel::Testing {

// The longest a test waits for messages.
inline constexpr auto Patience = std::chrono::seconds(20);

// The host's sockets, which the channels of the tests use.
inline Sockets::SocketPlatform& HostSockets() { return Sockets::GetHostSocketPlatform(); }

// A message as a handler saw it, with its extra data kept.
struct Seen {
  Message message;
  std::string extra;
};

// Collects what a channel's handlers receive; answers questions when told how.
class Recorder {
 public:
  explicit Recorder(CCommChannel* channel = nullptr) : channel_(channel) {}

  static int Handle(void* user, const Message& message, MessageHandler* connectionHandler) {
    auto* self = static_cast<Recorder*>(user);
    self->Note(message);
    if (self->answer_ >= 0 && message.type == TypeQuestion) {
      Message answer;
      answer.PrepareReply(&message);
      answer.type = TypeAnswer;
      answer.fields[0] = static_cast<std::uint32_t>(self->answer_);
      self->channel_->Send(answer, {}, nullptr, message.connection);
    }
    if (self->adopt_ && connectionHandler != nullptr) {
      *connectionHandler = {&Recorder::HandleForConnection, self};
      return HandlerAdoptsConnection;
    }
    return HandlerDone;
  }
  static int HandleForConnection(void* user, const Message& message, MessageHandler*) {
    static_cast<Recorder*>(user)->Note(message, true);
    return HandlerDone;
  }

  void AnswerQuestionsWith(int answer) { answer_ = answer; }
  void AdoptConnections() { adopt_ = true; }

  // Waits (bounded) until `count` messages were seen and returns them.
  std::vector<Seen> WaitFor(std::size_t count) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, Patience, [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<Seen> SeenByConnectionHandler() {
    std::lock_guard guard(lock_);
    return byConnectionHandler_;
  }
  std::vector<Seen> WaitForConnectionHandler(std::size_t count) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, Patience, [&] { return byConnectionHandler_.size() >= count; });
    return byConnectionHandler_;
  }

 private:
  void Note(const Message& message, bool byConnection = false) {
    Seen seen{message, {}};
    if (message.extraData != nullptr)
      seen.extra.assign(reinterpret_cast<const char*>(message.extraData), message.extraLength);
    seen.message.extraData = nullptr;
    std::lock_guard guard(lock_);
    (byConnection ? byConnectionHandler_ : seen_).push_back(seen);
    changed_.notify_all();
  }

  CCommChannel* channel_;
  int answer_ = -1;
  bool adopt_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<Seen> byConnectionHandler_;
};

// A channel in server mode on 127.0.0.1 and a free port, with its accept loop on a thread.
class Server {
 public:
  Server() : recorder(&channel) {
    channel.SetMessageHandler({&Recorder::Handle, &recorder});
    SocketHandle listening = InvalidSocket;
    EXPECT_TRUE(Net::NetListen(HostSockets(), &listening, 0));
    EXPECT_TRUE(Net::NetGetLocalPort(HostSockets(), listening, &port));
    acceptThread_ = std::thread([this, listening] { channel.AcceptLoop(listening); });
  }
  ~Server() {
    channel.Stop();
    acceptThread_.join();
  }

  CCommChannel channel{ModeServer, HostSockets()};
  Recorder recorder;
  std::uint16_t port = 0;

 private:
  std::thread acceptThread_;
};

}  // namespace Kestrune::Installer::CommChannel::Testing
