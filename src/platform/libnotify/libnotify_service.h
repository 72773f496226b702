// The desktop back-end's notification service: libnotify over the session
// bus. Title and body show exactly as given (the body's markup is escaped).
// Without a reachable notification server every call fails with the
// library's own text, which callers prefix with "Notification failed: ".
#pragma once

#include <memory>

#include "platform/notifications.h"

namespace tovemar::platform {

std::shared_ptr<NotificationService> make_libnotify_service();

}  // namespace tovemar::platform
