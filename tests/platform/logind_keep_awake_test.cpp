// The logind keep-awake against a bus of the test's own, where the test
// plays logind: the inhibitor is asked for once, held while the recording
// runs and closed when it is withdrawn; with no bus nothing happens.
#include "platform/systemd/logind_keep_awake.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace tovemar::platform {
namespace {

using namespace std::chrono_literals;

// Answers Inhibit with the write end of a pipe; the test keeps the read end,
// which reads end-of-file once every copy of the write end is closed.
struct FakeLogind {
  // One entry per Inhibit call, as what|who|mode. The reason text is read but left out, so its
  // wording can change freely.
  std::vector<std::string> calls;
  int read_end = -1;
};

// This runs on the server thread. It fills calls and read_end before replying, so both are set by
// the time the caller has its answer.
int on_inhibit(sd_bus_message* call, void* data, sd_bus_error*) {
  auto& fake = *static_cast<FakeLogind*>(data);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
  fake.calls.push_back(std::string(what) + "|" + who + "|" + mode);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
  fake.read_end = fds[0];
  // sd-bus duplicates the descriptor for the message, so the handler closes its own copy
  // afterwards. Left open, that copy would keep the read end from ever reaching end-of-file.
  const int r = sd_bus_reply_method_return(call, "h", fds[1]);
  ::close(fds[1]);
  return r;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A closed write end wakes poll as well, and the read then returns 0. Two seconds without any
  // event counts as still open.
  if (::poll(&p, 1, 2000) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

TEST(PlatformKeepAwake, LogindInhibitorIsHeldUntilWithdrawn) {
  testing::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "bus").string();
  ChildCommand daemon_command{.program = "dbus-daemon",
                              .args = {"--session", "--nofork", "--address=" + address}};
  auto daemon = ChildProcess::spawn(daemon_command);
  ASSERT_TRUE(daemon) << daemon.error().text;
  // The address has to be set before anything opens the system bus, so that both the fake service
  // and LogindKeepAwake reach this daemon.
  testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address);

  sd_bus* bus = nullptr;
  // The daemon needs a moment to create its socket, so connecting is retried for about 200 * 10
  // ms, or 2 seconds.
  for (int i = 0; i < 200 && sd_bus_open_system(&bus) < 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(bus, nullptr);
  FakeLogind fake;
  sd_bus_slot* slot = nullptr;
  ASSERT_GE(sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     kManager, &fake),
            0);
  // The name is requested after the object is in place, so a client that finds the service also
  // finds its Inhibit method.
  ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.login1", 0), 0);
  std::atomic<bool> serving{true};
  // From here until join() only this thread uses the bus. It handles queued messages without
  // waiting, then waits at most 50 ms so that it notices serving being cleared.
  std::thread server([&] {
    while (serving.load()) {
      if (sd_bus_process(bus, nullptr) > 0) continue;
      sd_bus_wait(bus, 50'000);
    }
  });

  {
    LogindKeepAwake keep_awake;
    keep_awake.keep_system_awake();
    EXPECT_TRUE(keep_awake.holds_inhibitor());
    keep_awake.keep_system_awake();
    EXPECT_EQ(fake.calls, std::vector<std::string>{"sleep|Tovemar|block"}) << "one inhibitor at a time";
    ASSERT_GE(fake.read_end, 0);
    pollfd p{fake.read_end, POLLIN, 0};
    // A zero timeout with no event means that the write end is still open somewhere, here in the
    // inhibitor being held.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "held while the recording runs";
    keep_awake.allow_sleep();
    EXPECT_FALSE(keep_awake.holds_inhibitor());
    EXPECT_TRUE(closed_by_peer(fake.read_end));
    ::close(fake.read_end);
  }

  // The thread must have ended before the slot and bus are released, and the daemon stops last
  // because the bus is still flushed to it.
  serving.store(false);
  server.join();
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  daemon->terminate();
  (void)daemon->wait();
}

TEST(PlatformKeepAwake, WithoutASystemBusNothingIsHeld) {
  testing::TempDir dir;
  // No socket exists at this path, so connecting fails. keep_system_awake() has to get through
  // that quietly, and allow_sleep() has to accept that nothing is held.
  testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string());
  LogindKeepAwake keep_awake;
  keep_awake.keep_system_awake();
  EXPECT_FALSE(keep_awake.holds_inhibitor());
  keep_awake.allow_sleep();
}

}  // namespace
}  // namespace tovemar::platform
