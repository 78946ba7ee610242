/*
 * Shows one desktop notification at a time over the user's session bus and closes it again. Show
 * and Close each open a connection of their own, which ends with the call. The id the server
 * answers is kept in shown_ under lock_, so that a later Show replaces that notification and Close
 * can name it. Show returns an empty text on success and otherwise the reason.
 */
#include "Source/Platform/Shell/internal/DesktopNotifications.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace Kestrune::Platform {

namespace {

// Serves as both the bus name and the interface name in each call.
constexpr char ServerName[] = "org.freedesktop.Notifications";
constexpr char ServerPath[] = "/org/freedesktop/Notifications";

// Flushes before closing, so that messages still queued are sent.
struct BusRelease {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageRelease {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;
using Message = std::unique_ptr<sd_bus_message, MessageRelease>;

// sd-bus returns errors as negative errno values, hence the sign change for strerror.
std::string Reason(const char* what, int result) { return std::string(what) + ": " + std::strerror(-result); }

// A connection to the user's session bus (DBUS_SESSION_BUS_ADDRESS, else the one of XDG_RUNTIME_DIR).
Bus OpenSessionBus(std::string* reason) {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_user(&bus);
  if (result < 0) {
    *reason = Reason("no session bus", result);
    return nullptr;
  }
  return Bus(bus);
}

// Calls the method `name` of the notification server with the arguments `call` appends; the reply, or
// null with the reason.
template <typename Append>
Message CallServer(sd_bus* bus, const char* name, Append append, std::string* reason) {
  sd_bus_message* call = nullptr;
  int result = sd_bus_message_new_method_call(bus, &call, ServerName, ServerPath, ServerName, name);
  // Owns the message on every way out; after a failed creation it is null and nothing is released.
  const Message owned(call);
  // Skipped when the message could not be made, so the first error is the one reported.
  if (result >= 0) result = append(call);
  if (result < 0) {
    *reason = Reason("the call could not be made", result);
    return nullptr;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Blocks until the reply, an error or the time-out.
  result = sd_bus_call(bus, call, NotificationCallMicroseconds, &error, &reply);
  if (result < 0) {
    *reason = std::string("the notification server did not take it: ") +
              (error.message != nullptr ? error.message : std::strerror(-result));
    // Freed only now, because the reason was copied from its message.
    sd_bus_error_free(&error);
    return nullptr;
  }
  return Message(reply);
}

}  // namespace

// Escapes the characters that servers may read as markup in a body: "a<b & c" becomes "a&lt;b
// &amp; c". A single pass keeps the inserted ampersands from being escaped again.
std::string NotificationBodyText(const std::string& text) {
  std::string body;
  for (const char c : text) {
    switch (c) {
      case '&': body += "&amp;"; break;
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      default: body += c;
    }
  }
  return body;
}

std::string DesktopNotifications::Show(const std::string& appName, const std::string& icon, const std::string& title,
                                       const std::string& text) {
  std::string reason;
  const Bus bus = OpenSessionBus(&reason);
  if (bus == nullptr) return reason;
  const std::string body = NotificationBodyText(text);
  // Held across the server call, so that two threads cannot both replace the same id; a concurrent
  // Close waits as well.
  const std::lock_guard<std::mutex> hold(lock_);
  // 0 asks the server for a new notification instead of a replacement.
  const std::uint32_t replaced = shown_;
  // Notify (app name, replaced id, icon, summary, body, actions, hints, time-out) answers the new id.
  const Message reply = CallServer(
      bus.get(), "Notify",
      [&](sd_bus_message* call) {
        // The two zeros are the element counts of the empty actions array and the empty hints
        // dictionary; no elements follow them.
        return sd_bus_message_append(call, "susssasa{sv}i", appName.c_str(), replaced, icon.c_str(), title.c_str(),
                                     body.c_str(), 0, 0, NotificationMilliseconds);
      },
      &reason);
  // shown_ keeps its old id here, so the earlier notification can still be replaced or closed.
  if (reply == nullptr) return reason;
  std::uint32_t id = 0;
  const int result = sd_bus_message_read(reply.get(), "u", &id);
  if (result < 0) return Reason("the notification server answered no id", result);
  shown_ = id;
  return {};
}

void DesktopNotifications::Close() {
  const std::lock_guard<std::mutex> hold(lock_);
  if (shown_ == 0) return;
  const std::uint32_t id = shown_;
  // Cleared before the call, whatever its outcome: a second Close does nothing and the next Show
  // starts afresh.
  shown_ = 0;
  std::string reason;
  const Bus bus = OpenSessionBus(&reason);
  // A notification that cannot be closed has gone with its bus or closes at its time-out.
  if (bus != nullptr) {
    (void)CallServer(
        bus.get(), "CloseNotification", [&](sd_bus_message* call) { return sd_bus_message_append(call, "u", id); },
        &reason);
  }
}

}  // namespace Kestrune::Platform
