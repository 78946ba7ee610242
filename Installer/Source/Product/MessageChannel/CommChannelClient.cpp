/*
 * Wraps one client-mode CCommChannel and turns plain calls into Message records sent on it.
 * Connect starts the socket service, builds the channel and gets a read thread from it; the
 * senders fill in numbered fields and hand the message to Send; Shutdown takes it all down again.
 * Once Connect or Shutdown has returned, connected_ and channel_ are either both set or both
 * clear, which is why the senders may test the flag and then use the pointer.
 */
#include "Installer/Source/Product/MessageChannel/CommChannelClient.h"

#include <cstring>
#include <string>

#include "Source/Packages/streaming/Sockets/NetSockets.h"

namespace Kestrune::Installer {
namespace {

using namespace CommChannel;

// The partner's messages that answer nothing are of no use to the installer.
int IgnoreMessage(void*, const Message&, MessageHandler*) { return HandlerDone; }

}  // namespace

CommChannelClient::CommChannelClient(ChannelOwner* owner, Sockets::SocketPlatform& sockets)
    : owner_(owner), sockets_(sockets) {}

CommChannelClient::~CommChannelClient() { Shutdown(); }

bool CommChannelClient::Connect(const char* host, std::uint16_t port) {
  // The order matters: an already connected client does not start the socket service again, so
  // each successful NetStartup is matched by one NetCleanup, on the failure path below or in
  // Shutdown.
  if (connected_ || !Net::NetStartup(sockets_)) return false;
  channel_ = std::make_unique<CCommChannel>(ModeClient, sockets_);
  channel_->SetMessageHandler({IgnoreMessage, nullptr});
  if (channel_->Connect(host, port, &readThread_) != 0) {
    channel_.reset();
    Net::NetCleanup(sockets_);
    return false;
  }
  connected_ = true;
  return true;
}

bool CommChannelClient::SendFlag(bool flag) {
  if (!connected_) return false;
  Message question;
  question.type = TypeQuestion;
  question.fields[0] = 1;
  question.fields[1] = flag ? 1 : 0;
  Message answer;
  if (channel_->Send(question, {}, &answer, InvalidSocket) != 0) return false;
  return answer.type == TypeAnswer && answer.fields[0] == 0;
}

bool CommChannelClient::SendProgress(std::uint32_t percentage, std::uint32_t value) {
  if (!connected_) return false;
  Message progress;
  progress.type = TypeProgress;
  progress.fields[0] = percentage;
  progress.fields[1] = value;
  if (channel_->Send(progress, {}, nullptr, InvalidSocket) == 0) return true;
  // The owner is called on the sending thread, and only when the failed send also left no
  // connection.
  if (owner_ != nullptr && !channel_->IsConnected(InvalidSocket)) owner_->OnChannelLost();
  return false;
}

bool CommChannelClient::SendText(const char* text, std::uint32_t value, bool flag, std::uint32_t statusLevel,
                                 const char* statusMessage) {
  if (!connected_) return false;
  const std::size_t messageLength = statusMessage != nullptr ? std::strlen(statusMessage) : 0;
  const std::size_t textLength = text != nullptr ? std::strlen(text) : 0;
  // The 2 counts both NULs: "Installing" and "Copying files" need 10 + 13 + 2 = 25 bytes.
  if (messageLength + textLength + 2 > MaxExtraDataBytes) return false;
  std::string extra;
  extra.reserve(messageLength + textLength + 2);
  extra.append(statusMessage != nullptr ? statusMessage : "", messageLength).push_back('\0');
  extra.append(text != nullptr ? text : "", textLength).push_back('\0');

  Message status;
  status.type = TypeStatusText;
  status.fields[0] = value;
  status.fields[1] = flag ? 1 : 0;
  status.fields[2] = 1;
  status.fields[3] = statusLevel;
  status.fields[4] = static_cast<std::uint32_t>(messageLength);
  status.fields[5] = static_cast<std::uint32_t>(textLength);
  status.extraLength = static_cast<std::uint32_t>(extra.size());
  status.extraData = reinterpret_cast<const std::uint8_t*>(extra.data());
  return channel_->Send(status, {}, nullptr, InvalidSocket) == 0;
}

void CommChannelClient::Shutdown() {
  // The destructor comes here too, so a repeated call must not clean up the socket service twice.
  if (channel_ == nullptr) return;
  channel_->Stop();
  // Released only after Stop, and before the channel that started the thread is destroyed.
  Thread::ReleaseThread(readThread_);
  readThread_ = nullptr;
  channel_.reset();
  connected_ = false;
  Net::NetCleanup(sockets_);
}

}  // namespace Kestrune::Installer
