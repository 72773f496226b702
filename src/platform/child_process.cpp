// Child programs: forked from one long-lived thread and started with an
// argument vector, a process group of their own (a session, for those that
// outlive us) and a death signal tied to this process; output read on a
// thread while they run, and the list of live children that quitting ends.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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
std::function<bool(const ChildCommand&)> g_stalls;  // tests only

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

SpawnError spawn_error(int error) { return SpawnError{error, os_error_text(error)}; }

// A descriptor numbered above the standard streams, so placing one child
// end on 0, 1 or 2 never overwrites another still to be placed.
tovemar::Expected<Fd, SpawnError> above_stdio(int fd) {
  if (fd < 0) return std::unexpected(spawn_error(errno));
  Fd owned(fd);
  if (fd > 2) return owned;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(spawn_error(errno));
  return Fd(moved);
}

tovemar::Expected<Pipe, SpawnError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error(errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  auto r = above_stdio(std::exchange(p.read_end.fd, -1));
  if (!r) return std::unexpected(r.error());
  auto w = above_stdio(std::exchange(p.write_end.fd, -1));
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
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

// The places to try for the program, in order: the path itself, or each
// folder of this process's PATH for a bare name (as posix_spawnp searches).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto colon = folders.find(':', at);
    const std::string folder = folders.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    out.push_back(folder.empty() ? program : folder + "/" + program);
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return out;
}

// Everything the child does between fork and exec, prepared by the parent:
// the child runs only async-signal-safe system calls (another thread of this
// process may have held the allocator's lock at the fork).
struct ExecPlan {
  std::vector<const char*> candidates;
  int program_fd = -1;  // close-on-exec; run instead of the candidates
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // placed on 0, 1, 2; -1 keeps the application's
  const char* working_dir = nullptr;
  bool dies_with_host = true;
  bool stall = false;  // tests only
  pid_t parent = -1;
  int report_fd = -1;  // close-on-exec: end of file says the program started
  std::uint64_t defaults = 0;  // bit s-1: signal s gets its default action
};

// The child calls the system directly, never through the C library's
// wrappers: a sanitizer's runtime replaces those wrappers (write, _exit,
// dup2, sigaction, sigprocmask, prctl) with code that takes its own locks and
// may wait for ever in a child forked while another thread held them.
// syscall(2) itself is left alone by them.
[[noreturn]] void child_exit(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  while (::syscall(SYS_write, report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  child_exit(127);
}

// The kernel's own form of a signal action (not the C library's): the
// handler first; an all-zero one is the default action, no flags, no mask.
struct KernelSigaction {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  std::uint64_t mask = 0;
};
constexpr long kKernelSigsetSize = sizeof(std::uint64_t);
constexpr int kKernelSignals = 64;

// Runs in the child only.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  if (plan.dies_with_host) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) != 0) report_and_exit(plan.report_fd, errno);
    // The application died before the signal was armed: nothing would send it.
    if (static_cast<pid_t>(::syscall(SYS_getppid)) != plan.parent) child_exit(127);
  }
  while (plan.stall) ::syscall(SYS_ppoll, nullptr, 0L, nullptr, nullptr, 0L);
  // A program that outlives the application leaves its session too: the
  // terminal it may have been started from hanging up does not end it.
  if (::syscall(plan.dies_with_host ? SYS_setpgid : SYS_setsid, 0L, 0L) < 0) report_and_exit(plan.report_fd, errno);
  // Every end to place is numbered above 2, so dup3 never meets its one
  // difference from dup2 (the same number twice).
  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && ::syscall(SYS_dup3, plan.stdio[target], target, 0L) < 0) {
      report_and_exit(plan.report_fd, errno);
    }
  }
  if (plan.working_dir && ::syscall(SYS_chdir, plan.working_dir) != 0) report_and_exit(plan.report_fd, errno);
  // The application's handlers never run in the child, and the signals it
  // ignores or blocks are the program's defaults again.
  const KernelSigaction default_action{};
  for (int s = 1; s <= kKernelSignals; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, s, nullptr, &current, kKernelSigsetSize) != 0) continue;
    const bool handled = current.handler != reinterpret_cast<void*>(SIG_DFL) &&
                         current.handler != reinterpret_cast<void*>(SIG_IGN);
    if (handled || (plan.defaults >> (s - 1) & 1u) != 0) {
      ::syscall(SYS_rt_sigaction, s, &default_action, nullptr, kKernelSigsetSize);
    }
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize);
  if (plan.program_fd >= 0) {
    ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    int error = errno;
    // A "#!" script is handed to its interpreter as /dev/fd/<n>, which a
    // descriptor closed at exec would leave unreadable: the system refuses
    // with ENOENT. Only then is it kept open, for the interpreter.
    if (error == ENOENT && ::syscall(SYS_fcntl, plan.program_fd, F_SETFD, 0L) == 0) {
      ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
      error = errno;
    }
    report_and_exit(plan.report_fd, error);
  }
  // The errors posix_spawnp searches past; any other ends the search.
  int error = ENOENT;
  bool denied = false;
  for (const char* path : plan.candidates) {
    ::syscall(SYS_execve, path, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      report_and_exit(plan.report_fd, error);
    }
  }
  report_and_exit(plan.report_fd, denied ? EACCES : error);
}

// The thread every child is forked from. The system sends a child's death
// signal when the THREAD that forked it ends, not the process: a child forked
// on a job or pool thread would be killed as soon as that thread finished,
// while the application still needs it. This thread starts once, blocks every
// signal and never ends, so the signal comes only when the process dies.
class Spawner {
 public:
  static Spawner* instance() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Spawner* const spawner = [] {
      auto* s = new Spawner();
      try {
        std::thread([s] { s->serve(); }).detach();
      } catch (const std::system_error&) {
        delete s;
        return static_cast<Spawner*>(nullptr);
      }
      return s;
    }();
    return spawner;
  }

  // Runs `work` on the spawner thread and waits for it.
  void run(const std::function<void()>& work) {
    Request request{&work};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_one();
    finished_.wait(lock, [&] { return request.done; });
  }

 private:
  struct Request {
    const std::function<void()>* work;
    bool done = false;
  };

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*request->work)();
      lock.lock();
      request->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;  // plain, unranked: guards the queue and the requests' ends
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Request*> queue_;
};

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
    // A destructor has nobody to tell; reaping still keeps a zombie from
    // outliving the handle.
    (void)reap_blocking();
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

namespace {

// Ends a child that has not reached its program: it is still ours (never
// reaped), so its number names nobody else; it may not have made its own
// process group yet, hence both signals.
void kill_unstarted(pid_t pid) {
  unregister_child(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child's report: end of file says the program runs; an error
// number says it never started, and the child has exited. The wait is the
// command's: past its start limit, or once its stop says so, the child is
// killed and reaped and the start fails.
tovemar::Expected<void, SpawnError> wait_for_exec_report(int report_fd, pid_t pid, const ChildCommand& command) {
  const bool limited = command.start_limit.count() > 0;
  const auto deadline = limited ? monotonic::now() + command.start_limit : monotonic::Instant{};
  // Without a limit or a stop, only quitting (which kills the child, closing
  // its end) ends the wait.
  const int slice_ms = limited || command.start_stop ? 20 : -1;
  int exec_error = 0;
  std::size_t got = 0;
  for (;;) {
    pollfd ready{report_fd, POLLIN, 0};
    const int r = ::poll(&ready, 1, slice_ms);
    if (r < 0 && errno != EINTR) {
      const int error = errno;
      kill_unstarted(pid);
      return std::unexpected(spawn_error(error));
    }
    if (r > 0) {
      const ssize_t n = ::read(report_fd, reinterpret_cast<char*>(&exec_error) + got, sizeof exec_error - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == sizeof exec_error) break;
      continue;
    }
    if (command.start_stop && command.start_stop()) {
      kill_unstarted(pid);
      return std::unexpected(SpawnError{.error_number = ECANCELED, .text = kStartStoppedText, .stopped = true});
    }
    if (limited && monotonic::now() >= deadline) {
      kill_unstarted(pid);
      return std::unexpected(SpawnError{.error_number = ETIMEDOUT, .text = kStartTimedOutText, .timed_out = true});
    }
  }
  if (got == 0) return {};
  unregister_child(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(spawn_error(got == sizeof exec_error ? exec_error : EIO));
}

}  // namespace

tovemar::Expected<ChildProcess, SpawnError> ChildProcess::spawn(const ChildCommand& command) {
  return start(command, true);
}

tovemar::Expected<ChildProcess, SpawnError> ChildProcess::start(const ChildCommand& command, bool dies_with_host) {
  auto impl = std::make_unique<Impl>();
  impl->limit = command.output_limit;
  impl->stdin_data = command.stdin_data;

  // The child's ends stay open here until the fork is done.
  Fd child_ends[3];
  auto wire = [&](ChildStream mode, int target, bool child_reads, Fd& parent_end) -> tovemar::Expected<void, SpawnError> {
    switch (mode) {
      case ChildStream::Inherit:
        return {};
      case ChildStream::Null: {
        auto null = above_stdio(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) return std::unexpected(null.error());
        child_ends[target] = std::move(*null);
        return {};
      }
      case ChildStream::Pipe: {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        child_ends[target] = std::move(child_reads ? p->read_end : p->write_end);
        parent_end = std::move(child_reads ? p->write_end : p->read_end);
        return {};
      }
    }
    return {};
  };
  if (auto w = wire(command.stdin_mode, 0, true, impl->stdin_fd); !w) return std::unexpected(w.error());
  if (auto w = wire(command.stdout_mode, 1, false, impl->stdout_fd); !w) return std::unexpected(w.error());
  if (auto w = wire(command.stderr_mode, 2, false, impl->stderr_fd); !w) return std::unexpected(w.error());
  if (impl->stdin_fd.fd >= 0) ::fcntl(impl->stdin_fd.fd, F_SETFL, O_NONBLOCK);
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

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
  const auto candidates = program_candidates(command.program.string());
  const std::string working_dir = command.working_dir ? command.working_dir->string() : std::string();

  // The caller's descriptor, numbered above the standard streams and closed
  // at exec, whatever flags the caller gave it.
  Fd program_fd;
  if (command.program_fd >= 0) {
    const int copy = ::fcntl(command.program_fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return std::unexpected(spawn_error(errno));
    program_fd = Fd(copy);
  }
  ExecPlan plan;
  plan.program_fd = program_fd.fd;
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_ends[i].fd;
  plan.working_dir = command.working_dir ? working_dir.c_str() : nullptr;
  plan.dies_with_host = dies_with_host;
  plan.parent = ::getpid();
  plan.report_fd = report->write_end.fd;
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    plan.defaults |= std::uint64_t{1} << (s - 1);
  }
  std::function<bool(const ChildCommand&)> stalls;
  {
    std::lock_guard lock(g_registry_mutex);
    stalls = g_stalls;
  }
  plan.stall = stalls && stalls(command);

  Spawner* spawner = Spawner::instance();
  if (!spawner) return std::unexpected(spawn_error(EAGAIN));
  pid_t pid = -1;
  int fork_error = 0;
  spawner->run([&] {
    // Under the registry lock: quitting either sees this child or stops it
    // from starting.
    std::lock_guard lock(g_registry_mutex);
    if (g_quitting) {
      fork_error = ECANCELED;
      return;
    }
    if (plan.candidates.empty() && plan.program_fd < 0) {
      fork_error = ENOENT;
      return;
    }
    // _Fork runs no fork handlers: the child only calls the system.
    pid = ::_Fork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) fork_error = errno;
    else g_live.insert(pid);
  });
  if (fork_error == ECANCELED) return std::unexpected(SpawnError{ECANCELED, kQuittingText});
  if (fork_error != 0) return std::unexpected(spawn_error(fork_error));
  for (auto& end : child_ends) end.reset();
  program_fd.reset();
  report->write_end.reset();
  auto report_read = wait_for_exec_report(report->read_end.fd, pid, command);
  if (!report_read) return std::unexpected(report_read.error());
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

tovemar::Expected<ChildRunOutcome, SpawnError> run_child(const ChildCommand& command, const ChildRunOptions& options) {
  const auto start = monotonic::now();
  ChildCommand bounded = command;
  if (bounded.start_limit.count() == 0) bounded.start_limit = options.timeout;
  if (!bounded.start_stop) bounded.start_stop = options.stop;
  auto child = ChildProcess::spawn(bounded);
  ChildRunOutcome outcome;
  if (!child && (child.error().timed_out || child.error().stopped)) {
    // Killed before its program ran: told as a run the limit or the stop ended.
    outcome.exit.signal = SIGKILL;
    outcome.timed_out = child.error().timed_out;
    outcome.stopped = child.error().stopped;
    return outcome;
  }
  if (!child) return std::unexpected(child.error());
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

tovemar::Expected<void, SpawnError> spawn_detached(const ChildCommand& command) {
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(child.error());
  // Reaped on a thread of its own: the program may outlive the call, and
  // nobody is left to hear how it ended.
  std::thread([c = std::make_shared<ChildProcess>(std::move(*child))] { (void)c->wait(); }).detach();
  return {};
}

tovemar::Expected<void, SpawnError> spawn_outliving(const ChildCommand& command,
                                                std::function<void(const ChildExit&)> on_exit) {
  auto child = ChildProcess::start(command, false);
  if (!child) return std::unexpected(child.error());
  unregister_child(child->pid());
  std::thread([c = std::make_shared<ChildProcess>(std::move(*child)), on_exit = std::move(on_exit)] {
    auto ended = c->wait();
    if (ended && on_exit) on_exit(*ended);
  }).detach();
  return {};
}

void stall_children_before_exec_for_testing(std::function<bool(const ChildCommand&)> stalls) {
  std::lock_guard lock(g_registry_mutex);
  g_stalls = std::move(stalls);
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
