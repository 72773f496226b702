// Start-up: builds the application handle, registers the managed states in
// their order, runs the setup steps and installs the command dispatcher.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "ipc/dispatcher.h"
#include "features/reminders/checkpoint/reminder_checkpoint.h"
#include "platform/app.h"
#include "platform/instance_guard.h"
#include "platform/keep_awake.h"
#include "platform/notifications.h"
#include "util/result.h"

namespace tovemar::app {

// Why start-up stopped, and how the process ends: a second instance leaves
// quietly with code 0; everything else is a failure.
struct StartupFailure {
  StartupFailure(std::string text, int code = 1, bool as_is = false)
      : message(std::move(text)), exit_code(code), print_as_is(as_is) {}
  std::string message;
  int exit_code;
  // Printed as it is (the single-instance lines), not as a setup failure.
  bool print_as_is;
};

struct StartupOptions {
  std::vector<std::string> args;  // command-line arguments after the program name
  platform::App::Options app_options;
  // The desktop notification service; none: the headless back-end's
  // recorder, which shows nothing.
  std::shared_ptr<platform::NotificationService> notifications;
  // Whether the reminder thread runs (the headless host starts it unless
  // TOVEMAR_REMINDERS=0), and how long it waits between checkpoints.
  bool start_reminders = false;
  std::chrono::milliseconds reminder_interval = reminders::kReminderInterval;
  // Sets the desktop up before start-up runs (the headless host's
  // monitors and shortcuts held by other programs).
  std::function<void(platform::App&)> prepare_desktop;
  // What keeps the system awake while a recording runs; none: a logind
  // inhibitor (nothing without a system bus).
  std::shared_ptr<platform::KeepAwake> keep_awake;
};

class Application {
 public:
  // Runs the start-up sequence; a failure is fatal for the process and its
  // text says why.
  static Result<std::unique_ptr<Application>> start(std::shared_ptr<platform::EventSink> sink,
                                                    StartupOptions options);
  // The same, saying how the process should end when start-up stops.
  static tovemar::Expected<std::unique_ptr<Application>, StartupFailure> launch(std::shared_ptr<platform::EventSink> sink,
                                                                            StartupOptions options);
  ~Application();

  const platform::AppHandle& handle() const { return app_; }
  const config::AppConfig& config() const { return *config_; }
  ipc::Dispatcher& dispatcher() { return dispatcher_; }

  // Hands a call to the dispatcher; an unknown name is rejected with
  // "Command {} not found", and a call from a page that is not the
  // application's own with "Command {} not allowed from remote content".
  void invoke(platform::CommandInvocation inv);

  // The end of the event loop, once: the local AI runtime is told to stop
  // on the exit request, the reminder thread and the background work stop,
  // and the local AI runtime is told again on the exit itself; the process
  // may then exit.
  void quit();

 private:
  Application() = default;
  // Held for the life of the application: a second start on this desktop
  // stops before it touches any file.
  std::optional<platform::SingleInstanceGuard> instance_guard_;
  std::unique_ptr<config::AppConfig> config_;
  platform::AppHandle app_;
  ipc::Dispatcher dispatcher_;
  std::unique_ptr<reminders::ReminderThread> reminder_thread_;
  bool quit_ = false;
};


}  // namespace tovemar::app
