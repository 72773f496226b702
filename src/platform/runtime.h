// The asynchronous runtime: worker threads for detached tasks, a separate
// blocking pool for blocking jobs, and timers.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
  tovemar::Expected<T, JoinError> join() {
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

namespace detail {
// Runs a job, turning an exception into the runtime's failure description.
template <class F>
auto run_catching(F& job) -> tovemar::Expected<std::invoke_result_t<F&>, JoinError> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (const std::exception& e) {
    return std::unexpected(JoinError{std::string("task panicked: ") + e.what()});
  } catch (...) {
    return std::unexpected(JoinError{"task panicked"});
  }
}
}  // namespace detail

// The blocking part of an asynchronous command: the job for the blocking
// pool, and the outcome to answer with when the job ends abnormally.
template <class T>
struct BlockingJob {
  std::function<T()> job;
  std::function<T(const JoinError&)> on_failure;
};

// Blocking work that answers through a callback instead of returning: it
// may put the rest of itself in a queue and let its thread go, the answer
// then coming from whichever thread finishes it. `on_failure` answers when
// `start` throws.
template <class T>
struct DeferredBlockingJob {
  std::function<void(std::function<void(T)> answer)> start;
  std::function<T(const JoinError&)> on_failure;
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

  // Runs a job on the blocking pool and then `done` with how it ended, on the
  // same thread: nothing waits for it, so no worker thread is held.
  template <class F, class Done>
  void spawn_blocking_then(F job, Done done) {
    auto parts = std::make_shared<std::pair<F, Done>>(std::move(job), std::move(done));
    post_blocking([parts] { parts->second(detail::run_catching(parts->first)); });
  }

  // Runs a blocking job and waits for its outcome (for callers that are
  // themselves allowed to block).
  template <class T>
  T run_and_wait(BlockingJob<T> work) {
    auto joined = spawn_blocking(std::move(work.job)).join();
    if (!joined) return work.on_failure(joined.error());
    return std::move(*joined);
  }

  // Runs fn on a worker thread after the delay.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Stops the threads: queued work and pending timers are dropped, running
  // jobs finish first. The dropped work is destroyed then, with what it
  // holds; work handed over later is dropped at once.
  void shutdown();

 private:
  void post_blocking(std::function<void()> job);
  struct Impl;
  // Guards `impl_`, which is none once the shutdown has begun.
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovemar::platform
