#pragma once
// The desktop's notification service (org.freedesktop.Notifications on the session bus), reached
// from a thread of its own: no caller ever waits on the bus, and a click on a notification runs
// what its sender asked for.

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

namespace brisel::shell {

// The parameters of one Notify call. With an action, the notification's default action (a click on
// it) is offered.
GVariant* NotifyParameters(const std::string& app_name, const std::string& title, const std::string& body,
                           bool default_action);

class DesktopNotifier {
 public:
  struct Notice {
    std::string app_name, title, body;  // body is plain text
    std::function<void()> on_click;     // run on the notifier's thread; may be empty
  };

  DesktopNotifier();
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Queues one notification and returns at once. A service that cannot be reached is written to
  // standard error once, until it answers again.
  void Send(Notice notice);

  // Waits until everything sent before has been handed to the service or has failed.
  void Flush();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace brisel::shell
