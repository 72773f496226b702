// Asynchronous runtime on asio thread pools.
#include "platform/runtime.h"

#include <cstdio>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace tovemar::platform {

struct AsyncRuntime::Impl {
  Impl(std::size_t workers, std::size_t blocking)
      : worker_pool(workers), blocking_pool(blocking) {}
  asio::thread_pool worker_pool;
  asio::thread_pool blocking_pool;
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers, blocking)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!impl_) return;
  asio::post(impl_->worker_pool, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tovemar] detached task panicked: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[tovemar] detached task panicked\n");
    }
  });
}

void AsyncRuntime::post_blocking(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!impl_) return;
  asio::post(impl_->blocking_pool, std::move(job));
}

void AsyncRuntime::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!impl_) return;
  auto timer = std::make_shared<asio::steady_timer>(impl_->worker_pool.get_executor(), delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

void AsyncRuntime::shutdown() {
  // Queued work and pending timers are abandoned; running jobs finish, and
  // work they hand over meanwhile is dropped. The abandoned work is
  // destroyed here, not left to the runtime's own end: it may hold the
  // application that owns the runtime (a command's job holds it), and would
  // keep that, and everything it owns, for good.
  std::unique_ptr<Impl> pools;
  {
    std::lock_guard lock(mutex_);
    pools = std::move(impl_);
  }
  if (!pools) return;
  pools->worker_pool.stop();
  pools->blocking_pool.stop();
  pools->worker_pool.join();
  pools->blocking_pool.join();
}

}  // namespace tovemar::platform
