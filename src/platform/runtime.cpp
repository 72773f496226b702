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
  asio::post(impl_->blocking_pool, std::move(job));
}

void AsyncRuntime::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->worker_pool.get_executor(), delay);
  timer->async_wait([timer, fn = std::move(fn)](const std::error_code& ec) {
    if (!ec) fn();
  });
}

void AsyncRuntime::shutdown() {
  // Queued work and pending timers are abandoned; running jobs finish.
  if (!impl_) return;
  impl_->worker_pool.stop();
  impl_->blocking_pool.stop();
  impl_->worker_pool.join();
  impl_->blocking_pool.join();
}

}  // namespace tovemar::platform
