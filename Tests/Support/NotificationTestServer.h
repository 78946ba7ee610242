// A desktop's notification server for tests: a session bus of the test's own (dbus-daemon, with a
// configuration that starts no service on demand, stopped by its own pid) and on it a server of
// org.freedesktop.Notifications that keeps every call it gets and answers ids from 41 on. Tests point
// DBUS_SESSION_BUS_ADDRESS at Address().
//
// Thread safety: the server answers on a thread of its own; Calls may be read from any thread.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Testing {

class NotificationTestServer {
 public:
  struct Call {
    std::string method;  // "Notify" or "CloseNotification"
    std::string appName, icon, summary, body;
    std::uint32_t id = 0;  // Notify: the one to replace; CloseNotification: the one to close
    std::int32_t timeout = 0;
  };

  // Starts the bus (its configuration in `folder`) and the server; a failure is a test failure.
  explicit NotificationTestServer(const TemporaryFolder& folder);
  ~NotificationTestServer();
  NotificationTestServer(const NotificationTestServer&) = delete;
  NotificationTestServer& operator=(const NotificationTestServer&) = delete;

  const std::string& Address() const { return address_; }
  std::vector<Call> Calls();

 private:
  static int OnNotify(sd_bus_message* message, void* server, sd_bus_error* error);
  static int OnClose(sd_bus_message* message, void* server, sd_bus_error* error);

  std::string address_;
  pid_t daemon_ = 0;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread serving_;
  std::mutex lock_;
  std::vector<Call> calls_;
  std::uint32_t lastId_ = 40;
};

}  // namespace Kestrune::Testing
