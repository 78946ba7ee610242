// The desktop's notifications, as the tray balloon reaches a Linux desktop: one notification at a time,
// sent to the notification server of the user's session bus (org.freedesktop.Notifications) and closed
// again there. Without a session bus or a server nothing is shown; the shell keeps its record either way.
//
// Thread safety: Show and Close may be called from any thread; they take the object's lock, so a close
// never misses the notification a show on another thread has just put up.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Kestrune::Platform {

// How long the desktop shows a notification, as the balloon's time-out.
constexpr std::int32_t NotificationMilliseconds = 30000;
// How long a call to the notification server may take before it counts as not answered.
constexpr std::uint64_t NotificationCallMicroseconds = 5000000;

class DesktopNotifications {
 public:
  DesktopNotifications() = default;
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Shows the notification (in place of the one shown before, if any) from the application `appName`
  // with the icon `icon` (an icon name of the desktop's theme or an absolute file path; empty for none),
  // the summary `title` and the plain text `text`. Returns an empty text when the server took it;
  // otherwise why it was not shown (no session bus, no server, no answer), and nothing is shown.
  std::string Show(const std::string& appName, const std::string& icon, const std::string& title,
                   const std::string& text);
  // Closes the notification Show put up, when there is one; the server's refusal changes nothing.
  void Close();

 private:
  std::mutex lock_;
  std::uint32_t shown_ = 0;  // the server's id of the notification on the desktop; 0 when none
};

// The text as a notification body shows it verbatim: the markup characters '&', '<' and '>' escaped,
// for servers that read the body as markup.
std::string NotificationBodyText(const std::string& text);

}  // namespace Kestrune::Platform
