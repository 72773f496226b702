// Desktop notifications through the installed service.
#include "platform/notifications.h"

#include "platform/app.h"

namespace tovemar::platform {

Status send_desktop_notification(NotificationService* service, std::string_view title, std::string_view body) {
  if (!service) return fail(std::string(kNotificationFailedPrefix) + "no notification service is installed");
  if (auto shown = service->show(std::string(title), std::string(body)); !shown) {
    return fail(std::string(kNotificationFailedPrefix) + shown.error());
  }
  return {};
}

Status send_desktop_notification(App& app, std::string_view title, std::string_view body) {
  const auto notifier = app.states().try_get<DesktopNotifier>();
  // A missing notifier and one with an empty service pointer both arrive as null, so they give the
  // same failure.
  return send_desktop_notification(notifier ? notifier->service.get() : nullptr, title, body);
}

Status RecordingNotificationService::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  // Recorded before the error is looked at, so failed calls show up in shown() too.
  shown_.push_back({title, body});
  if (error_) return fail(*error_);
  return {};
}

// Returns a copy made under the lock, so later calls do not change what the caller holds.
std::vector<RecordingNotificationService::Shown> RecordingNotificationService::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void RecordingNotificationService::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // The error is not used up by a call; it stays until this is called again.
  error_ = std::move(error);
}

}  // namespace tovemar::platform
