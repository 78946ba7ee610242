// For tests: a socket platform that passes every call to the host's, so that a test overrides only the
// calls it wants to fail or watch, and hands it to the socket helpers.
#pragma once

#include "Source/System/Sockets/SocketPlatform.h"

namespace Kestrune::Sockets {

// Every override hands its arguments unchanged to the host platform and returns the host's result
// as it is, so handles made here are the host's own handles. A test derives from this class,
// replaces single calls and calls the base version where it still wants the real effect. A
// replacement that returns an error without calling the base leaves the host untouched.
class ForwardingSocketPlatform : public SocketPlatform {
 public:
  // Startup and Cleanup are passed on one for one. Nothing here counts them, so pairing them stays
  // with the caller.
  NetError Startup() override { return host_.Startup(); }
  void Cleanup() override { host_.Cleanup(); }
  NetError CreateStreamSocket(SocketHandle* socket) override { return host_.CreateStreamSocket(socket); }
  NetError GetBufferSize(SocketHandle socket, SocketBuffer buffer, int* bytes) override {
    return host_.GetBufferSize(socket, buffer, bytes);
  }
  NetError SetBufferSize(SocketHandle socket, SocketBuffer buffer, int bytes) override {
    return host_.SetBufferSize(socket, buffer, bytes);
  }
  NetError SetNonBlocking(SocketHandle socket, bool nonBlocking) override {
    return host_.SetNonBlocking(socket, nonBlocking);
  }
  NetError SetAbortiveClose(SocketHandle socket) override { return host_.SetAbortiveClose(socket); }
  NetError Bind(SocketHandle socket, const SocketAddress& address) override { return host_.Bind(socket, address); }
  NetError Listen(SocketHandle socket, int backlog) override { return host_.Listen(socket, backlog); }
  NetError Accept(SocketHandle listening, SocketAddress* peer, SocketHandle* accepted) override {
    return host_.Accept(listening, peer, accepted);
  }
  NetError Connect(SocketHandle socket, const SocketAddress& address) override {
    return host_.Connect(socket, address);
  }
  NetError TakePendingError(SocketHandle socket, NetError* pending) override {
    return host_.TakePendingError(socket, pending);
  }
  NetError GetLocalAddress(SocketHandle socket, SocketAddress* address) override {
    return host_.GetLocalAddress(socket, address);
  }
  NetError Send(SocketHandle socket, const void* bytes, std::size_t length, std::size_t* sent) override {
    return host_.Send(socket, bytes, length, sent);
  }
  NetError Receive(SocketHandle socket, void* buffer, std::size_t length, std::size_t* received) override {
    return host_.Receive(socket, buffer, length, received);
  }
  // The span views the caller's own entries, so an override can change them after the base call,
  // or fill them instead of it.
  NetError Wait(std::span<SocketWaitEntry> entries, std::int64_t timeoutMicroseconds, int* readyCount) override {
    return host_.Wait(entries, timeoutMicroseconds, readyCount);
  }
  // There is no result to fail here. An override that does not call the base leaves the host's
  // socket open.
  void Close(SocketHandle socket) override { host_.Close(socket); }
  NetError GetHostName(std::string* name) override { return host_.GetHostName(name); }
  NetError ResolveIPv4(const char* name, std::vector<std::uint32_t>* addresses) override {
    return host_.ResolveIPv4(name, addresses);
  }

 private:
  // Bound when the object is constructed and not owned, so the host platform must outlive it.
  SocketPlatform& host_ = GetHostSocketPlatform();
};

}  // namespace Kestrune::Sockets
