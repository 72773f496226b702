// libnotify behind the notification service interface.
#include "platform/libnotify/libnotify_service.h"

#include <libnotify/notify.h>

#include <mutex>

namespace tovemar::platform {

namespace {

constexpr const char* kAppName = "Tovemar";

class LibnotifyService : public NotificationService {
 public:
  Status show(const std::string& title, const std::string& body) override {
    // libnotify keeps process-wide state; one call at a time.
    std::lock_guard lock(mutex_);
    if (!notify_is_initted() && !notify_init(kAppName)) return fail("the notification library could not start");
    // Servers may read the body as markup; escaped, "<b>" shows as written.
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
    g_free(escaped);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    g_object_unref(G_OBJECT(n));
    if (!shown) {
      std::string text = error && error->message ? error->message : "the notification server did not answer";
      if (error) g_error_free(error);
      return fail(std::move(text));
    }
    return {};
  }

 private:
  // Plain, unranked: private to this class and never held across a call
  // into the application (see util/lock_ranks.h).
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<NotificationService> make_libnotify_service() { return std::make_shared<LibnotifyService>(); }

}  // namespace tovemar::platform
