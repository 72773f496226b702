// Desktop notifications: the service interface, the managed state through
// which features reach the installed service, and the headless back-end,
// which records what it was asked to show and can be told to fail.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tovemar::platform {

class App;

inline constexpr std::string_view kNotificationFailedPrefix = "Notification failed: ";

// Shows one notification with the title and body exactly as given. A
// failure is the service's own text (without the prefix above).
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual Status show(const std::string& title, const std::string& body) = 0;
};

// The managed state that holds the installed service; registered at
// start-up before the database, so every later feature finds it.
struct DesktopNotifier {
  std::shared_ptr<NotificationService> service;
};

// Shows the notification through the application's service.
// "Notification failed: <service's text>".
Status send_desktop_notification(App& app, std::string_view title, std::string_view body);
Status send_desktop_notification(NotificationService* service, std::string_view title, std::string_view body);

class RecordingNotificationService : public NotificationService {
 public:
  struct Shown {
    std::string title;
    std::string body;
    friend bool operator==(const Shown&, const Shown&) = default;
  };

  // Every call is recorded, also the ones told to fail.
  Status show(const std::string& title, const std::string& body) override;
  std::vector<Shown> shown() const;
  // From now on every call fails with the text; none: succeed again.
  void fail_with(std::optional<std::string> error);

 private:
  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::optional<std::string> error_;
};

}  // namespace tovemar::platform
