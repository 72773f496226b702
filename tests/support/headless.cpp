/*
 * Runs the headless host as a child process, either in one go with its output collected or as a
 * live session over two pipes. In a session, requests leave through send_line; the bytes that come
 * back gather in buffer_, are cut into lines, and those that look like JSON objects are parsed.
 * wait_answer and wait_exit sort the parsed messages into events and answers, so one that nobody
 * is waiting for yet is kept. Both ways of starting build the child's environment with
 * host_environment.
 */
#include "support/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace tovemar::testing {

namespace {

// The caller's `env` is applied last, so it can replace even the values set here:
// TOVEMAR_REMINDERS=1 from a test beats the "0" below. The map keeps one value per name, so the
// result holds no duplicates.
std::vector<std::string> host_environment(const std::string& home, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars.erase("XDG_DATA_HOME");
  // The single-instance lock then lives in each test's own data folder.
  vars.erase("XDG_RUNTIME_DIR");
  vars["HOME"] = home;
  // The reminder thread would write housekeeping and daily rows on its own
  // schedule; a test that wants it passes TOVEMAR_REMINDERS itself.
  vars["TOVEMAR_REMINDERS"] = "0";
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::string drain_fd(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const auto n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A sanitizer build of the host runs the leak check before it exits and ends
// with this code when memory was lost; every test that lets the host end
// fails on it.
constexpr int kHostLeakExitCode = 23;

// A normal end gives the exit code itself; death by a signal gives 128 plus its number, so SIGKILL
// (9) reads as 137. The leak code marks the test as failed but is still returned.
int checked_exit_status(int status) {
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == kHostLeakExitCode) {
    ADD_FAILURE() << "the host's leak check found memory nothing owns (the report is on standard error)";
  }
  return code;
}

}  // namespace

HeadlessRun HeadlessProcess::run_to_end(const std::string& home, std::map<std::string, std::string> env,
                                        std::vector<std::string> args, const std::string& input) {
  // Output goes to files, not pipes, so the host can write any amount while this function is still
  // feeding it input or waiting for its end.
  char out_name[] = "/tmp/tovemar-host-out-XXXXXX";
  char err_name[] = "/tmp/tovemar-host-err-XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  int in_pipe[2];
  if (out_fd < 0 || err_fd < 0 || pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("run_to_end set-up");
  // The open descriptors keep the files alive without their names, so nothing is left in /tmp.
  unlink(out_name);
  unlink(err_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 survives the exec, while the O_CLOEXEC pipe ends do not. The host
  // therefore holds no write end of its own input and can see it end.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  auto env_strings = host_environment(home, env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = TOVEMAR_HEADLESS_BIN;
  std::vector<std::string> argv_strings{bin};
  for (auto& a : args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  std::size_t off = 0;
  while (off < input.size()) {
    const auto n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;  // the host may have ended without reading
    off += static_cast<std::size_t>(n);
  }
  // Must come before waitpid: a host that reads until end of input would otherwise never finish.
  close(in_pipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  HeadlessRun run;
  run.exit_code = checked_exit_status(status);
  // The host's copies share their file offset with these descriptors, which now stand at the end
  // of what it wrote; without the rewind drain_fd would read nothing.
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  run.out = drain_fd(out_fd);
  run.err = drain_fd(err_fd);
  close(out_fd);
  close(err_fd);
  return run;
}

HeadlessProcess::HeadlessProcess(const std::string& home, std::map<std::string, std::string> env,
                                 std::vector<std::string> args, const std::string& stderr_path,
                                 const std::string& working_dir, std::optional<uid_t> as_user) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  // File actions run in the order they were added, so a relative stderr_path is opened from the
  // test's own folder before this change.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  auto env_strings = host_environment(home, env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string bin = TOVEMAR_HEADLESS_BIN;
  std::vector<std::string> argv_strings{bin};
  if (as_user) {
    const passwd* pw = getpwuid(*as_user);
    // A user id without a passwd entry serves as its own group id.
    const auto group = std::to_string(pw ? pw->pw_gid : *as_user);
    // Takes `bin` before the next line replaces it. The host's path follows "--", so the args
    // appended below reach the host and not setpriv.
    argv_strings = {"setpriv", "--reuid=" + std::to_string(*as_user), "--regid=" + group, "--clear-groups", "--", bin};
    bin = "/usr/bin/setpriv";
  }
  for (auto& a : args) argv_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // While the test kept this write end open, reading out_fd_ would never report the end of output.
  close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

HeadlessProcess::~HeadlessProcess() {
  close_input();
  // A stored status means the pid has been reaped and must not be signalled again. Otherwise the
  // host gets 40 seconds to end by itself before it is killed and reaped.
  if (!exit_status_ && pid_ > 0) {
    if (wait_exit(std::chrono::seconds(40)) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void HeadlessProcess::kill_hard() {
  if (exit_status_ || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Any stored value marks the pid as reaped, so the destructor leaves it alone; a later wait_exit
  // returns this -1 at once.
  exit_status_ = -1;
}

void HeadlessProcess::send_line(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t off = 0;
  // A pipe may take only part of the data per write. After close_input the descriptor is -1, so
  // the write fails and this throws.
  while (off < data.size()) {
    const auto n = write(in_fd_, data.data() + off, data.size() - off);
    if (n <= 0) throw std::runtime_error("write to host failed");
    off += static_cast<std::size_t>(n);
  }
}

// Serves buffered lines first, even with a zero time-out, since one read may bring several. An
// unfinished last line stays in buffer_ and is not returned when the output ends.
std::optional<std::string> HeadlessProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check above, which decides
    // whether to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const auto n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// The time-out applies to each line read, so every non-protocol line starts it afresh.
std::optional<std::string> HeadlessProcess::read_protocol_line(std::chrono::milliseconds timeout) {
  while (true) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    if (line->empty() || (*line)[0] != '{') {
      other_lines_.push_back(*line);
      continue;
    }
    return line;
  }
}

std::optional<nlohmann::json> HeadlessProcess::read_message(std::chrono::milliseconds timeout) {
  auto line = read_protocol_line(timeout);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

nlohmann::json HeadlessProcess::wait_answer(const nlohmann::json& id, std::chrono::milliseconds timeout) {
  // Answers may arrive out of order: if the one for id 2 comes while id 1 is awaited, it is parked
  // in pending_answers_ and found here later.
  for (auto it = pending_answers_.begin(); it != pending_answers_.end(); ++it) {
    if ((*it)["id"] == id) {
      auto answer = *it;
      pending_answers_.erase(it);
      return answer;
    }
  }
  while (true) {
    auto msg = read_message(timeout);
    if (!msg) throw std::runtime_error("no answer from host for id " + id.dump());
    if (msg->contains("event")) {
      keep_event(*msg);
    } else if ((*msg)["id"] == id) {
      answered_ = true;
      return *msg;
    } else {
      answered_ = true;
      pending_answers_.push_back(*msg);
    }
  }
}

bool HeadlessProcess::wait_until_up(std::chrono::milliseconds limit) {
  // The text id "up" cannot equal the integers from next_id_. A failed write still throws, as it
  // happens outside the try. The answer also sets answered_, so later events count as ordinary
  // ones.
  send_line(R"({"id":"up","cmd":"hotkey_status"})");
  try {
    return wait_answer("up", limit)["ok"] == true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

nlohmann::json HeadlessProcess::call(const std::string& cmd, const nlohmann::json& args,
                                     const std::optional<nlohmann::json>& window) {
  const int id = next_id_++;
  nlohmann::json req{{"id", id}, {"cmd", cmd}, {"args", args}};
  if (window) req["window"] = *window;
  send_line(req.dump());
  return wait_answer(id);
}

// The first answer of any id flips answered_, and from then on events go to events_.
void HeadlessProcess::keep_event(const nlohmann::json& event) {
  (answered_ ? events_ : startup_events_).push_back(event);
}

nlohmann::json HeadlessProcess::platform(const std::string& action, const nlohmann::json& fields) {
  const int id = next_id_++;
  // The id and action are set after the copy, so they win over fields of the same name.
  nlohmann::json req = fields;
  req["id"] = id;
  req["platform"] = action;
  send_line(req.dump());
  return wait_answer(id);
}

void HeadlessProcess::close_input() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    // Makes a second call harmless; the number could by then belong to another open file.
    in_fd_ = -1;
  }
}

int HeadlessProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  close_input();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Keep draining output so the host never blocks on a full pipe.
    while (auto msg = read_message(std::chrono::milliseconds(50))) {
      if (msg->contains("event")) {
        keep_event(*msg);
      } else {
        answered_ = true;
        pending_answers_.push_back(*msg);
      }
    }
    int status = 0;
    // WNOHANG returns at once while the host runs, so the loop gets back to draining its output.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = checked_exit_status(status);
      return *exit_status_;
    }
  }
  // No status is stored here, so a caller may wait again and the destructor can still kill the
  // host.
  return -1;
}

}  // namespace tovemar::testing
