// Start-up: builds the application handle, registers the managed states in
// their order, runs the setup steps and installs the command dispatcher.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ipc/dispatcher.h"
#include "platform/app.h"

namespace tovemar::app {

struct StartupOptions {
  std::vector<std::string> args;  // command-line arguments after the program name
  platform::App::Options app_options;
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

  // Quits in order: stops the background work; the process may then exit.
  void quit();

 private:
  Application() = default;
  platform::AppHandle app_;
  ipc::Dispatcher dispatcher_;
};

// Whether the process was started by the start-up shortcut to stay hidden.
bool started_hidden(const std::vector<std::string>& args);

}  // namespace tovemar::app
