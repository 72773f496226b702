// Application handle and headless back-end pieces.
#include "platform/app.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/child_process.h"
#include "json/json.h"

namespace tovemar::platform {

// Falls back to the raw name when demangling fails. The demangled text comes from malloc, so it is
// released with std::free.
std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

[[noreturn]] void fatal_stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

Result<Folders> resolve_folders() {
  const char* home = std::getenv("HOME");
  // Required even when XDG_DATA_HOME is usable, because home is a folder of its own in the result.
  if (!home || !*home) return fail("HOME is not set");
  std::filesystem::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG: a relative value is invalid and ignored.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    data = xdg;
  } else {
    data = std::filesystem::path(home) / ".local" / "share";
  }
  Folders f;
  f.home = home;
  // Both application folders are the same directory here. With HOME=/home/u and no XDG_DATA_HOME
  // it is kAppIdentifier under /home/u/.local/share. Nothing is created on disk.
  f.roaming_app_data = data / kAppIdentifier;
  f.local_app_data = data / kAppIdentifier;
  return f;
}

App::App(std::shared_ptr<EventSink> sink, Folders folders, Options options)
    : sink_(std::move(sink)),
      folders_(std::move(folders)),
      runtime_(std::make_unique<AsyncRuntime>(options.worker_threads, options.blocking_threads)) {}

// Runs while the members still exist, so jobs that are finishing can go on using them.
App::~App() { shutdown_runtime(); }

Status App::emit(const std::string& name, json::Value payload) {
  return sink_->emit(Event{name, std::nullopt, std::move(payload)});
}

Status App::emit_text(const std::string& name, std::string payload_json) {
  Event event{name, std::nullopt, json::Value()};
  event.payload_text = std::move(payload_json);
  return sink_->emit(event);
}

Status App::emit_to(const std::string& label, const std::string& name, json::Value payload) {
  return sink_->emit(Event{name, label, std::move(payload)});
}

// The handler sits behind a shared pointer, so a call already under way in menu_event keeps the
// old one alive while it is replaced.
void App::on_menu_event(std::function<void(const std::string& id)> handler) {
  std::lock_guard lock(handler_mutex_);
  menu_handler_ = std::make_shared<std::function<void(const std::string&)>>(std::move(handler));
}

void App::on_tray_event(std::function<void(TrayClick click)> handler) {
  std::lock_guard lock(handler_mutex_);
  tray_handler_ = std::make_shared<std::function<void(TrayClick)>>(std::move(handler));
}

// Copies the pointer under the lock and calls after releasing it: a handler that installs another
// handler or calls sleep_for takes the same mutex and would otherwise deadlock.
bool App::menu_event(const std::string& id) {
  std::shared_ptr<std::function<void(const std::string&)>> handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = menu_handler_;
  }
  if (!handler) return false;
  (*handler)(id);
  return true;
}

bool App::tray_event(TrayClick click) {
  std::shared_ptr<std::function<void(TrayClick)>> handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = tray_handler_;
  }
  if (!handler) return false;
  (*handler)(click);
  return true;
}

// Sleeps outside the lock, so that menu and tray events are not held up for the duration.
void App::sleep_for(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> sleeper;
  {
    std::lock_guard lock(handler_mutex_);
    sleeper = sleeper_;
  }
  if (sleeper) {
    sleeper(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// An empty function brings back real sleeping.
void App::set_sleeper(std::function<void(std::chrono::milliseconds)> sleeper) {
  std::lock_guard lock(handler_mutex_);
  sleeper_ = std::move(sleeper);
}

// Counts the thread before it starts, so wait_detached cannot see 0 between this call and the
// thread's first step. The App must be owned by a shared_ptr, as shared_from_this needs one.
bool App::spawn_detached(std::function<void()> body) {
  const auto threads = detached_;
  {
    std::lock_guard lock(threads->mutex);
    ++threads->running;
  }
  // Captures the shared counter and not the App, which may already be gone when this runs.
  const auto done = [threads] {
    std::lock_guard lock(threads->mutex);
    --threads->running;
    threads->done.notify_all();
  };
  try {
    // The thread holds the application alive until its work is done.
    std::thread([self = shared_from_this(), body = std::move(body), done]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "background thread failed: %s\n", e.what());
      }
      // The order matters: what the body captured goes first, then the thread's hold on the App,
      // which may destroy it right here, and only then the count. Whoever wakes from wait_detached
      // can rely on this thread having let go of both.
      body = nullptr;
      self.reset();
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread ran, so the count taken above is given back here.
    done();
    return false;
  }
  return true;
}

std::size_t App::detached_running() const {
  std::lock_guard lock(detached_->mutex);
  return detached_->running;
}

// A body that spawns another raises the count before its own is taken off, so a chain is waited
// for as a whole. Calling this from a detached body would never return, since that thread is
// itself counted.
void App::wait_detached() {
  std::unique_lock lock(detached_->mutex);
  detached_->done.wait(lock, [this] { return detached_->running == 0; });
}

// The first code is kept, while the listener hears each request: after calls with 0 and then 3,
// exit_requested answers 0 and the listener has had both. It is called unlocked, so it may ask
// exit_requested itself.
void App::request_exit(int code) {
  std::function<void(int)> listener;
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = code;
    listener = exit_listener_;
  }
  if (listener) listener(code);
}

std::optional<int> App::exit_requested() const {
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

// A request made before the listener was set is not replayed; exit_requested tells of it.
void App::on_exit_request(std::function<void(int)> fn) {
  std::lock_guard lock(exit_mutex_);
  exit_listener_ = std::move(fn);
}

// The destructor calls this again after an explicit call, and runtime_ is still set then, so the
// runtime's shutdown has to bear being repeated.
void App::shutdown_runtime() {
  // Jobs waiting on a child program end when it does: the runtime's running
  // jobs must finish before it is down, and none may start a new child.
  terminate_all_children();
  if (runtime_) runtime_->shutdown();
  allow_children_again();
}

// An armed failure is used up by one event, which is not recorded; the next one is kept as usual.
Status RecordingEventSink::emit(const Event& event) {
  std::lock_guard lock(mutex_);
  if (fail_next_) {
    auto error = std::move(*fail_next_);
    fail_next_.reset();
    return fail(error);
  }
  events_.push_back(event);
  // Kept readable as a value as well.
  if (event.payload_text) {
    // Text that does not parse leaves payload as it came, and the event stays recorded.
    if (auto parsed = json::parse(*event.payload_text)) events_.back().payload = std::move(*parsed);
  }
  return {};
}

std::vector<Event> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Holds one error at most: a second call before the next emit replaces the first.
void RecordingEventSink::fail_next(std::string error) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(error);
}

}  // namespace tovemar::platform
