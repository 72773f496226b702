// The application handle: managed states, events to windows, windows, the
// asynchronous runtime, folders and the exit request. The headless back-end
// records what a desktop back-end would show.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/value.h"
#include "platform/managed_state.h"
#include "platform/runtime.h"
#include "platform/shell_services.h"
#include "platform/windows.h"
#include "util/result.h"

namespace tovemar::platform {

// The application identifier that names the application's folders.
inline constexpr const char* kAppIdentifier = "cloud.oderin.tovemar";

struct Event {
  std::string name;
  std::optional<std::string> target;  // a window label, or all windows
  json::Value payload;
  // The payload already written as JSON text (a record whose members keep
  // their declared order); when set it stands for `payload`.
  std::optional<std::string> payload_text = std::nullopt;
};

// Where events go: the desktop webviews, or the headless host's output.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(const Event& event) = 0;
};

// Known folders of the platform.
struct Folders {
  std::filesystem::path roaming_app_data;  // application data of this app
  std::filesystem::path local_app_data;    // local application data of this app
  std::filesystem::path home;
};

// Resolves the folders from XDG_DATA_HOME and HOME.
Result<Folders> resolve_folders();

class App;
using AppHandle = std::shared_ptr<App>;

class App : public std::enable_shared_from_this<App> {
 public:
  struct Options {
    std::size_t worker_threads = 4;
    std::size_t blocking_threads = 8;
  };

  App(std::shared_ptr<EventSink> sink, Folders folders, Options options);
  ~App();

  ManagedStateRegistry& states() { return states_; }
  template <class T>
  std::shared_ptr<T> state(const char* type_name) const {
    return states_.get<T>(type_name);
  }

  // Sends an event to every window.
  Status emit(const std::string& name, json::Value payload);
  // Sends an event to every window with a payload already written as JSON.
  Status emit_text(const std::string& name, std::string payload_json);
  // Sends an event to one window.
  Status emit_to(const std::string& label, const std::string& name, json::Value payload);

  WindowRegistry& windows() { return windows_; }
  Tray& tray() { return tray_; }
  GlobalShortcuts& shortcuts() { return shortcuts_; }
  Opener& opener() { return opener_; }

  // Every wait of the shell goes through here, so a test can make time pass
  // without waiting. Real sleeps unless a sleeper is installed.
  void sleep_for(std::chrono::milliseconds duration);
  void set_sleeper(std::function<void(std::chrono::milliseconds)> sleeper);

  // Starts a short-lived thread of the shell that nobody joins (a window
  // re-check, a restore timer, a recovery run). False when no thread could
  // be started. The count of those still running lets tests and the
  // headless host wait for them to end.
  bool spawn_detached(std::function<void()> body);
  std::size_t detached_running() const;
  // Waits until no such thread runs (they may start others meanwhile).
  void wait_detached();

  // The command-line arguments after the program name, as given at start.
  const std::vector<std::string>& args() const { return args_; }
  void set_args(std::vector<std::string> args) { args_ = std::move(args); }

  // The application-wide handlers of menu events (the chosen entry's id)
  // and of tray icon events; the back-end calls them as the user acts.
  void on_menu_event(std::function<void(const std::string& id)> handler);
  void on_tray_event(std::function<void(TrayClick click)> handler);
  // False when no handler is installed.
  bool menu_event(const std::string& id);
  bool tray_event(TrayClick click);
  AsyncRuntime& runtime() { return *runtime_; }
  const Folders& folders() const { return folders_; }

  // Asks the event loop to end the process with the code.
  void request_exit(int code);
  std::optional<int> exit_requested() const;
  // Called by the back-end's loop to learn of an exit request.
  void on_exit_request(std::function<void(int)> fn);

  void shutdown_runtime();

 private:
  ManagedStateRegistry states_;
  std::shared_ptr<EventSink> sink_;
  Folders folders_;
  WindowRegistry windows_;
  Tray tray_;
  GlobalShortcuts shortcuts_;
  Opener opener_;
  std::vector<std::string> args_;
  std::function<void(std::chrono::milliseconds)> sleeper_;
  // The detached threads still running; shared with them, since a thread
  // lets go of the application before it counts itself out.
  struct DetachedThreads {
    // Plain, unranked: held only to count.
    std::mutex mutex;
    std::condition_variable done;
    std::size_t running = 0;
  };
  std::shared_ptr<DetachedThreads> detached_ = std::make_shared<DetachedThreads>();
  // Plain, unranked: held only to copy a handler in or out.
  mutable std::mutex handler_mutex_;
  std::shared_ptr<std::function<void(const std::string&)>> menu_handler_;
  std::shared_ptr<std::function<void(TrayClick)>> tray_handler_;
  std::unique_ptr<AsyncRuntime> runtime_;
  // Plain, unranked: held only to read or set the exit fields; the listener
  // is called after release (see util/lock_ranks.h).
  mutable std::mutex exit_mutex_;
  std::optional<int> exit_code_;
  std::function<void(int)> exit_listener_;
};

// An event sink that keeps every event, for tests and for the headless host.
class RecordingEventSink : public EventSink {
 public:
  Status emit(const Event& event) override;
  std::vector<Event> events() const;
  void fail_next(std::string error);

 private:
  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<std::string> fail_next_;
};

}  // namespace tovemar::platform
