// The installer's side of the local message channel: a client connection over which it reports
// progress, status texts and error lists to a partner process and asks it yes/no questions. Every
// sender returns false, sending nothing, while no client is connected.
//
// Thread safety: the senders may be called from any thread; Connect and Shutdown REQUIRE external
// synchronization with each other and with the senders.
#pragma once

#include <cstdint>
#include <memory>

#include "Installer/Source/Product/MessageChannel/internal/CommChannel.h"

namespace Kestrune::Installer {

// Told when a send found the connection gone.
class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  virtual void OnChannelLost() = 0;
};

class CommChannelClient {
 public:
  // `owner` (may be null) and `sockets`, through which the client reaches its sockets, must outlive
  // the client.
  CommChannelClient(ChannelOwner* owner, Sockets::SocketPlatform& sockets);
  ~CommChannelClient();
  CommChannelClient(const CommChannelClient&) = delete;
  CommChannelClient& operator=(const CommChannelClient&) = delete;

  // Connects to the partner listening on `host` (a loopback address) and `port`. False, leaving the
  // client unconnected, when the channel could not be set up.
  bool Connect(const char* host, std::uint16_t port);
  bool IsConnected() const { return connected_; }

  // Asks the partner a question (TypeQuestion) and waits for the answer: true only when it was sent
  // and the answer says yes (TypeAnswer with field 1 = 0).
  bool SendFlag(bool flag);
  // Reports progress (TypeProgress); a failure on a lost connection tells the owner.
  bool SendProgress(std::uint32_t percentage, std::uint32_t value);
  // Sends a status text (TypeStatusText): field 1 = value, field 2 = flag, field 3 = 1, field 4 = the
  // status level, fields 5 and 6 = the lengths of the status message and the text; the extra data is
  // the status message, NUL, the text, NUL. False when both do not fit one message.
  bool SendText(const char* text, std::uint32_t value, bool flag, std::uint32_t statusLevel, const char* statusMessage);

  // Ends the channel and its read thread, and the system's socket service.
  void Shutdown();

 private:
  ChannelOwner* owner_;
  Sockets::SocketPlatform& sockets_;
  std::unique_ptr<CommChannel::CCommChannel> channel_;
  Thread::ThreadRecord* readThread_ = nullptr;
  bool connected_ = false;
};

}  // namespace Kestrune::Installer
