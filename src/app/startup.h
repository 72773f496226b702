// Start-up: builds the application handle, registers the managed states in
// their order, runs the setup steps and installs the command dispatcher.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ipc/dispatcher.h"
#include "features/reminders/reminder_checkpoint.h"
#include "platform/app.h"
#include "platform/notifications.h"

namespace tovemar::app {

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
};

class Application {
 public:
  // Runs the start-up sequence; a failure is fatal for the process and its
  // text says why.
  static Result<std::unique_ptr<Application>> start(std::shared_ptr<platform::EventSink> sink,
                                                    StartupOptions options);
  ~Application();

  const platform::AppHandle& handle() const { return app_; }
  ipc::Dispatcher& dispatcher() { return dispatcher_; }

  // Hands a call to the dispatcher; an unknown name is rejected with
  // "Command {} not found".
  void invoke(platform::CommandInvocation inv);

  // Quits in order: stops the reminder thread and the background work; the
  // process may then exit.
  void quit();

 private:
  Application() = default;
  platform::AppHandle app_;
  ipc::Dispatcher dispatcher_;
  std::unique_ptr<reminders::ReminderThread> reminder_thread_;
};

// Whether the process was started by the start-up shortcut to stay hidden.
bool started_hidden(const std::vector<std::string>& args);

}  // namespace tovemar::app
