// The asynchronous runtime: worker threads for detached tasks, a separate
// blocking pool for blocking jobs, and timers.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "util/result.h"

namespace tovemar::platform {

// A job that ended abnormally: the runtime's description of the failure.
struct JoinError {
  std::string description;
};

template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<T> f) : future_(std::move(f)) {}
  // Waits for the job. A job that threw is reported as failed, with the
  // description "task panicked: <what>".
  std::expected<T, JoinError> join() {
    try {
      if constexpr (std::is_void_v<T>) {
        future_.get();
        return {};
      } else {
        return future_.get();
      }
    } catch (const std::future_error& e) {
      return std::unexpected(JoinError{std::string("task was cancelled: ") + e.what()});
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{std::string("task panicked: ") + e.what()});
    } catch (...) {
      return std::unexpected(JoinError{"task panicked"});
    }
  }

 private:
  std::future<T> future_;
};

class AsyncRuntime {
 public:
  AsyncRuntime(std::size_t workers, std::size_t blocking);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs a detached task on a worker thread. A task that throws is reported on
  // standard error; nothing waits for it.
  void spawn(std::function<void()> task);

  // Runs a job on the blocking pool; its handle reports how it ended.
  template <class F>
  auto spawn_blocking(F job) -> JoinHandle<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto future = task->get_future();
    post_blocking([task] { (*task)(); });
    return JoinHandle<R>(std::move(future));
  }

  // Runs fn on a worker thread after the delay.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Stops the threads: queued work and pending timers are dropped, running
  // jobs finish first.
  void shutdown();

 private:
  void post_blocking(std::function<void()> job);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovemar::platform
