// Desktop notifications: the recording back-end, the prefix every failure
// carries, and the libnotify back-end without a session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/libnotify/libnotify_service.h"
#include "platform/notifications.h"

namespace tovemar::platform {
namespace {

// A refused call is listed in `shown()` like the others, so three sends with one failure leave
// three entries. Passing `nullopt` takes the failure request back.
TEST(PlatformNotifications, RecorderKeepsEveryCallAndFailsOnRequest) {
  RecordingNotificationService recorder;
  EXPECT_TRUE(send_desktop_notification(&recorder, "", ""));
  recorder.fail_with("server gone");
  const auto failed = send_desktop_notification(&recorder, "Tovemar", "<b>x</b>");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Notification failed: server gone");
  recorder.fail_with(std::nullopt);
  EXPECT_TRUE(send_desktop_notification(&recorder, "T", "B"));
  using Shown = RecordingNotificationService::Shown;
  EXPECT_EQ(recorder.shown(), (std::vector<Shown>{{"", ""}, {"Tovemar", "<b>x</b>"}, {"T", "B"}}));

  // A null service is answered with an error instead of being called through. The cause after the
  // prefix is left open here.
  const auto none = send_desktop_notification(static_cast<NotificationService*>(nullptr), "T", "B");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Notification failed: ")) << none.error();
}

// Points the session bus at nothing for the life of the object.
class NoSessionBus {
 public:
  NoSessionBus() {
    // The value is copied because `setenv` may invalidate the pointer from `getenv`. The optional
    // keeps "was unset" apart from "was set to an empty string", which the destructor restores
    // differently.
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = v;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovemar-test-bus", 1);
  }
  ~NoSessionBus() {
    if (old_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(PlatformNotifications, DesktopServiceWithoutASessionBusFails) {
  // Declared before the service, so the variable is already changed when the service is made and
  // still changed when it is destroyed.
  NoSessionBus no_bus;
  const auto service = make_libnotify_service();
  const auto failed = send_desktop_notification(service.get(), "Tovemar", "1 < 2 & <i>markup</i>");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Notification failed: ")) << failed.error();
  // The prefix alone is not enough: some cause must follow it.
  EXPECT_GT(failed.error().size(), std::string("Notification failed: ").size());
}

}  // namespace
}  // namespace tovemar::platform
