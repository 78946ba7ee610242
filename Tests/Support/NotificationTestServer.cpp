/*
 * Starts a private D-Bus daemon, takes the desktop notification name on it and records the calls
 * it receives instead of showing them. The constructor sets up the connection and then hands it to
 * one thread, which runs the handlers until the destructor stops it. The handlers and Calls share
 * the list under a mutex; the connection has no lock here, so other threads must leave it alone
 * while that thread runs.
 */
#include "Tests/Support/NotificationTestServer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Testing {

NotificationTestServer::NotificationTestServer(const TemporaryFolder& folder) {
  const std::string configuration = folder.Join("bus.conf");
  WriteFileText(configuration,
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                "</policy></busconfig>\n");
  // The daemon prints its address on the first line and its pid on the second, and they are read
  // in that order. The pid is kept because the forked daemon must be ended by signal.
  std::istringstream printed(
      RunCommand("dbus-daemon --config-file='" + configuration + "' --fork --print-address=1 --print-pid=1"));
  std::getline(printed, address_);
  printed >> daemon_;
  if (address_.empty() || daemon_ <= 0) {
    ADD_FAILURE() << "dbus-daemon did not start";
    return;
  }
  sd_bus_new(&bus_);
  sd_bus_set_address(bus_, address_.c_str());
  // Makes sd-bus say Hello first, which a bus daemon demands before it passes any message.
  sd_bus_set_bus_client(bus_, 1);
  // Static because sd-bus keeps using the table after the constructor has returned.
  static const sd_bus_vtable methods[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", OnClose, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  const bool serving = sd_bus_start(bus_) >= 0 &&
                       sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", methods, this) >= 0 &&
                       sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0;
  if (!serving) ADD_FAILURE() << "the notification server could not take its name on " << address_;
  serving_ = std::thread([this] {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      // The timeout is in microseconds: after at most 50 ms the loop looks at stop_ again.
      sd_bus_wait(bus_, 50000);
    }
  });
}

NotificationTestServer::~NotificationTestServer() {
  stop_ = true;
  // The thread uses bus_, so it must end before the connection is closed. The daemon goes last, so
  // that pending replies can still be flushed to it.
  if (serving_.joinable()) serving_.join();
  sd_bus_flush_close_unref(bus_);
  if (daemon_ > 0) kill(daemon_, SIGTERM);
}

std::vector<NotificationTestServer::Call> NotificationTestServer::Calls() {
  const std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

int NotificationTestServer::OnNotify(sd_bus_message* message, void* server, sd_bus_error*) {
  auto* self = static_cast<NotificationTestServer*>(server);
  Call call;
  call.method = "Notify";
  const char *appName = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  sd_bus_message_read(message, "susss", &appName, &call.id, &icon, &summary, &body);
  // A message is read in order, so the actions and hints have to be stepped over to reach the
  // timeout.
  sd_bus_message_skip(message, "asa{sv}");
  sd_bus_message_read(message, "i", &call.timeout);
  call.appName = appName, call.icon = icon, call.summary = summary, call.body = body;
  const std::lock_guard<std::mutex> hold(self->lock_);
  self->calls_.push_back(call);
  // Each call gets the next id, even one that names a notification to replace; that id is only
  // recorded.
  return sd_bus_reply_method_return(message, "u", ++self->lastId_);
}

int NotificationTestServer::OnClose(sd_bus_message* message, void* server, sd_bus_error*) {
  auto* self = static_cast<NotificationTestServer*>(server);
  Call call;
  call.method = "CloseNotification";
  sd_bus_message_read(message, "u", &call.id);
  const std::lock_guard<std::mutex> hold(self->lock_);
  self->calls_.push_back(call);
  return sd_bus_reply_method_return(message, "");
}

}  // namespace Kestrune::Testing
