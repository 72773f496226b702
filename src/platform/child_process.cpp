// Child programs: posix_spawn with an argument vector, a process group of
// their own, output read on a thread while they run, and the list of live
// children that quitting ends.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "util/monotonic_clock.h"
#include "util/os_error.h"

extern char** environ;

namespace tovemar::platform {
namespace {

// Plain, unranked: held for one container access, calls nothing but kill(2).
std::mutex g_registry_mutex;
std::set<pid_t> g_live;  // process groups of children not yet reaped
bool g_quitting = false;

void unregister_child(pid_t pid) {
  std::lock_guard lock(g_registry_mutex);
  g_live.erase(pid);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::expected<Pipe, SpawnError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SpawnError{errno, os_error_text(errno)});
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The application's environment with the command's changes.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> env;
  auto dropped = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    for (const auto& n : command.env_unset)
      if (n == name) return true;
    for (const auto& [n, v] : command.env_set)
      if (n == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  for (const auto& [n, v] : command.env_set) env.push_back(n + "=" + v);
  return env;
}

}  // namespace

bool SpawnError::not_found() const { return error_number == ENOENT || error_number == ENOTDIR; }

int ChildExit::code_or_signal() const {
  if (code) return *code;
  if (signal) return 128 + *signal;
  return -1;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  Fd stdin_fd, stdout_fd, stderr_fd;
  std::string stdin_data;
  std::size_t limit = 0;

  // Guards the fields below and every waitpid/kill, so a reaped pid is never
  // signalled (the system may already have given it to another process).
  mutable std::mutex mutex;
  bool reaped = false;
  ChildExit exit;
  std::string out, err;

  std::atomic<bool> child_ended{false};
  std::thread reader;

  ~Impl() {
    terminate();
    reap_blocking();
    finish_reader();
  }

  void terminate() {
    std::lock_guard lock(mutex);
    if (reaped || pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  void record_exit(int status) {
    reaped = true;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    unregister_child(pid);
    child_ended = true;
  }

  Result<bool> poll_exit() {
    std::lock_guard lock(mutex);
    if (reaped) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0) return fail(os_error_text(errno));
    record_exit(status);
    return true;
  }

  Status reap_blocking() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (reaped || pid <= 0) return {};
      }
      // Wait without reaping, outside the lock, so terminate() stays possible.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
        if (errno == ECHILD) {
          std::lock_guard lock(mutex);
          if (!reaped) {
            reaped = true;
            unregister_child(pid);
            child_ended = true;
          }
          return {};
        }
        return fail(os_error_text(errno));
      }
      auto done = poll_exit();
      if (!done) return std::unexpected(done.error());
      if (*done) return {};
    }
  }

  void finish_reader() {
    child_ended = true;
    if (reader.joinable()) reader.join();
  }

  // Reads both outputs and feeds the input until the pipes close, or, once
  // the child itself has ended, until nothing more arrives (a program it left
  // behind may hold the pipes open).
  void read_loop() {
    std::size_t written = 0;
    char buffer[16384];
    for (;;) {
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (stdout_fd.fd >= 0) { out_i = n; fds[n++] = {stdout_fd.fd, POLLIN, 0}; }
      if (stderr_fd.fd >= 0) { err_i = n; fds[n++] = {stderr_fd.fd, POLLIN, 0}; }
      if (stdin_fd.fd >= 0) { in_i = n; fds[n++] = {stdin_fd.fd, POLLOUT, 0}; }
      if (n == 0) return;
      const bool ended = child_ended.load();
      const int r = ::poll(fds, static_cast<nfds_t>(n), ended ? 20 : 100);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (r == 0) {
        if (ended) return;
        continue;
      }
      auto drain = [&](int i, Fd& fd, std::string& sink) {
        if (i < 0 || fds[i].revents == 0) return;
        const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
        if (got > 0) {
          std::lock_guard lock(mutex);
          const std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
          sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(out_i, stdout_fd, out);
      drain(err_i, stderr_fd, err);
      if (in_i >= 0 && fds[in_i].revents != 0) {
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          stdin_fd.reset();
        } else {
          const ssize_t put = ::write(stdin_fd.fd, stdin_data.data() + written, stdin_data.size() - written);
          if (put > 0) written += static_cast<std::size_t>(put);
          if ((put < 0 && errno != EINTR && errno != EAGAIN) || written >= stdin_data.size()) stdin_fd.reset();
        }
      }
    }
  }
};

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const ChildCommand& command) {
  auto impl = std::make_unique<Impl>();
  impl->limit = command.output_limit;
  impl->stdin_data = command.stdin_data;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  // Pipes whose child ends must stay open until the spawn is done.
  std::vector<Pipe> pipes;
  auto wire = [&](ChildStream mode, int target, bool child_reads, Fd& parent_end) -> std::expected<void, SpawnError> {
    switch (mode) {
      case ChildStream::Inherit:
        return {};
      case ChildStream::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        return {};
      case ChildStream::Pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        Fd& child_end = child_reads ? p->read_end : p->write_end;
        posix_spawn_file_actions_adddup2(&actions, child_end.fd, target);
        parent_end = std::move(child_reads ? p->write_end : p->read_end);
        pipes.push_back(std::move(*p));
        return {};
      }
    }
    return {};
  };
  if (auto w = wire(command.stdin_mode, 0, true, impl->stdin_fd); !w) return std::unexpected(w.error());
  if (auto w = wire(command.stdout_mode, 1, false, impl->stdout_fd); !w) return std::unexpected(w.error());
  if (auto w = wire(command.stderr_mode, 2, false, impl->stderr_fd); !w) return std::unexpected(w.error());
  if (impl->stdin_fd.fd >= 0) ::fcntl(impl->stdin_fd.fd, F_SETFL, O_NONBLOCK);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());

  // A process group of its own, so terminating it ends what it started; the
  // signals this process ignores or blocks are restored for it.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> arg_text;
  arg_text.push_back(command.program.string());
  arg_text.insert(arg_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string program = command.program.string();
  const bool search = program.find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = 0;
  {
    // Under the registry lock: quitting either sees this child or stops it
    // from starting.
    std::lock_guard lock(g_registry_mutex);
    if (g_quitting) return std::unexpected(SpawnError{ECANCELED, kQuittingText});
    if (program.empty()) {
      rc = ENOENT;
    } else {
      rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    if (rc == 0) g_live.insert(pid);
  }
  if (rc != 0) return std::unexpected(SpawnError{rc, os_error_text(rc)});
  pipes.clear();  // the child's ends, closed in this process
  impl->pid = pid;
  if (impl->stdin_fd.fd >= 0 && impl->stdin_data.empty()) impl->stdin_fd.reset();
  if (impl->stdout_fd.fd >= 0 || impl->stderr_fd.fd >= 0 || impl->stdin_fd.fd >= 0) {
    Impl* raw = impl.get();
    impl->reader = std::thread([raw] { raw->read_loop(); });
  }
  return ChildProcess(std::move(impl));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return impl_->pid; }

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  auto done = TRY(impl_->poll_exit());
  if (!done) return std::optional<ChildExit>{};
  impl_->finish_reader();
  std::lock_guard lock(impl_->mutex);
  return std::optional<ChildExit>{impl_->exit};
}

Result<ChildExit> ChildProcess::wait() {
  TRY_VOID(impl_->reap_blocking());
  impl_->finish_reader();
  std::lock_guard lock(impl_->mutex);
  return impl_->exit;
}

Result<std::optional<ChildExit>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = monotonic::now() + limit;
  for (;;) {
    auto exited = TRY(try_wait());
    if (exited || monotonic::now() >= deadline) return exited;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::terminate() { impl_->terminate(); }

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

std::expected<ChildRunOutcome, SpawnError> run_child(const ChildCommand& command, const ChildRunOptions& options) {
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(child.error());
  ChildRunOutcome outcome;
  const auto start = monotonic::now();
  for (;;) {
    auto exited = child->try_wait();
    if (!exited) return std::unexpected(SpawnError{0, exited.error()});
    if (*exited) {
      outcome.exit = **exited;
      break;
    }
    const bool stop = options.stop && options.stop();
    const bool late = options.timeout.count() > 0 && monotonic::now() - start > options.timeout;
    if (stop || late) {
      child->terminate();
      auto ended = child->wait();
      if (ended) outcome.exit = *ended;
      outcome.stopped = stop;
      outcome.timed_out = !stop && late;
      break;
    }
    std::this_thread::sleep_for(options.poll);
  }
  outcome.stdout_text = child->stdout_text();
  outcome.stderr_text = child->stderr_text();
  return outcome;
}

std::expected<void, SpawnError> spawn_detached(const ChildCommand& command) {
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(child.error());
  // Reaped on a thread of its own: the program may outlive the call.
  std::thread([c = std::make_shared<ChildProcess>(std::move(*child))] { (void)c->wait(); }).detach();
  return {};
}

std::expected<void, SpawnError> spawn_outliving(const ChildCommand& command) {
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(child.error());
  unregister_child(child->pid());
  std::thread([c = std::make_shared<ChildProcess>(std::move(*child))] { (void)c->wait(); }).detach();
  return {};
}

void terminate_all_children() {
  std::lock_guard lock(g_registry_mutex);
  g_quitting = true;
  for (pid_t pid : g_live) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void allow_children_again() {
  std::lock_guard lock(g_registry_mutex);
  g_quitting = false;
}

bool children_quitting() {
  std::lock_guard lock(g_registry_mutex);
  return g_quitting;
}

std::size_t live_child_count() {
  std::lock_guard lock(g_registry_mutex);
  return g_live.size();
}

}  // namespace tovemar::platform
