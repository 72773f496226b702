// Drives tovemar-headless as a child process: send request lines, read
// answers and events.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovemar::testing {

// One run of the host to its end: what it wrote and how it ended.
struct HeadlessRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class HeadlessProcess {
 public:
  // Starts the host with the input text, waits for it to end and collects
  // both output streams (standard error included).
  static HeadlessRun run_to_end(const std::string& home, std::map<std::string, std::string> env,
                                std::vector<std::string> args, const std::string& input);

  // Starts the host with the given HOME and extra environment; the reminder
  // thread is off (TOVEMAR_REMINDERS=0) unless the environment says otherwise.
  // Its standard error is the test's own, or the file `stderr_path` (made
  // anew) for a test that reads what the host tells the user there. It
  // runs in the test's working folder, or in `working_dir` when given, and
  // as the test's own user or, given `as_user` (the test runs as root), as
  // that user and its group alone (through setpriv, which becomes the host).
  explicit HeadlessProcess(const std::string& home, std::map<std::string, std::string> env = {},
                           std::vector<std::string> args = {}, const std::string& stderr_path = {},
                           const std::string& working_dir = {}, std::optional<uid_t> as_user = std::nullopt);
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  void send_line(const std::string& line);
  // Sends a platform line {"id":<n>,"platform":action,...fields} and waits
  // for its answer.
  nlohmann::json platform(const std::string& action, const nlohmann::json& fields = nlohmann::json::object());
  // Sends {"id":<n>,"cmd":cmd,"args":args,...} and waits for the answer with
  // that id; events seen meanwhile are kept in events().
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      const std::optional<nlohmann::json>& window = std::nullopt);
  // The next protocol line (answer or event); empty on time-out or end.
  std::optional<nlohmann::json> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next protocol line exactly as written; empty on time-out or end.
  std::optional<std::string> read_protocol_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the answer with this id.
  nlohmann::json wait_answer(const nlohmann::json& id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the host is up: its answer to a cheap command, for as long
  // as a loaded machine may take to start a process. The bounds of the
  // steps after it then count from a host that is up, not from its start.
  // False when no answer came.
  bool wait_until_up(std::chrono::milliseconds limit = std::chrono::minutes(2));

  // The host's process id (its /proc entry while it runs).
  pid_t pid() const { return pid_; }

  void close_input();
  // Ends the host at once with SIGKILL, wherever it is, and reaps it.
  void kill_hard();
  // Exit status after end of input; -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(40));

  // The events seen, without the start-up's own announcements (events that
  // came before the first answer: no call has run yet then).
  const std::vector<nlohmann::json>& events() const { return events_; }
  const std::vector<nlohmann::json>& startup_events() const { return startup_events_; }
  // Non-protocol lines seen on standard output.
  const std::vector<std::string>& other_lines() const { return other_lines_; }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  int next_id_ = 1;
  std::vector<nlohmann::json> events_;
  std::vector<nlohmann::json> startup_events_;
  bool answered_ = false;
  void keep_event(const nlohmann::json& event);
  std::vector<nlohmann::json> pending_answers_;
  std::vector<std::string> other_lines_;
  std::optional<int> exit_status_;
};

}  // namespace tovemar::testing
