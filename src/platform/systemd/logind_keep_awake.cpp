/*
 * Keeps the machine from sleeping by holding a logind inhibitor, which lasts as long as its file
 * descriptor stays open. The descriptor lives in one atomic that taking, releasing and destruction
 * share. A failure at any step of taking it is silent and leaves the atomic at -1, so a later call
 * tries again.
 */
#include "platform/systemd/logind_keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tovemar::platform {

LogindKeepAwake::~LogindKeepAwake() { allow_sleep(); }

void LogindKeepAwake::keep_system_awake() {
  if (fd_.load() >= 0) return;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "sleep", "Tovemar", "Recording a meeting", "block") >= 0) {
    int received = -1;
    // The descriptor belongs to the reply; a copy outlives it.
    if (sd_bus_message_read(reply, "h", &received) >= 0) fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (fd < 0) return;
  // Another thread may have stored a descriptor since the first check; the exchange then fails and
  // this surplus one is closed rather than leaked.
  int none = -1;
  if (!fd_.compare_exchange_strong(none, fd)) ::close(fd);
}

void LogindKeepAwake::allow_sleep() {
  // Swapping in -1 hands the descriptor to one caller, so repeated or concurrent calls close it
  // once.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace tovemar::platform
