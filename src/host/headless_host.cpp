// The headless host: JSON lines in, answers and events out.
#include "host/headless_host.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "host/platform_lines.h"
#include "host/request_id.h"
#include "json/json.h"
#include "platform/console.h"
#include "util/memory.h"

namespace tovemar::host {

namespace {

// Events go to standard output as protocol lines.
class StdoutEventSink : public platform::EventSink {
 public:
  Status emit(const platform::Event& event) override {
    std::string line = "{\"event\":";
    json::append_quoted(line, event.name);
    line += ",\"target\":";
    if (event.target) {
      json::append_quoted(line, *event.target);
    } else {
      line += "null";
    }
    line += ",\"payload\":";
    if (event.payload_text) {
      line += *event.payload_text;
    } else {
      json::Writer w(line);
      w.value(event.payload);
      if (!w.ok()) return fail(w.error());
    }
    line += '}';
    platform::stdout_line(line);
    return {};
  }
};

// Counts the calls that have not been answered yet.
// The host's mutexes stay plain (they wait on condition variables): each is
// held only around its own counters or queue and never while the core runs
// (see util/lock_ranks.h).
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --count_;
    cv_.notify_all();
  }
  bool wait_zero(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_ = 0;
};

// The answer goes out in pieces: a result of several megabytes is not copied
// again into one line.
void write_answer(const std::string& id_text, const platform::Answer& answer) {
  platform::stdout_line_parts({"{\"id\":", id_text, answer.ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":",
                               answer.json_text, "}"});
}

void write_line_error(const std::string& id_text, std::string_view reason) {
  std::string quoted;
  json::append_quoted(quoted, reason);
  platform::stdout_line(fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", id_text, quoted));
}

// Lines refused for their depth, a number out of range or the text inside a
// string (invalid UTF-8, a lone surrogate, a bad escape: a title cut
// mid-emoji by an interface) still have a readable structure, so their id can
// be found and echoed; a client pipelining requests then knows which failed.
// A line whose structure breaks answers null.
bool structure_still_readable(std::string_view error) {
  static constexpr std::string_view kReadable[] = {
      "recursion limit exceeded",          "number out of range",
      "invalid unicode code point",        "lone leading surrogate in hex escape",
      "unexpected end of hex escape",      "invalid escape",
      "control character (\\u0000-\\u001F) found while parsing a string",
  };
  for (const auto start : kReadable) {
    if (error.starts_with(start)) return true;
  }
  return false;
}

// The events of the reader thread, handed to the dispatch thread in order.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool eof = false;
  std::optional<int> exit_code;
  // A large answer was written: its memory goes back to the system once no
  // line has come for a moment (see memory::give_back_freed_memory).
  bool give_back_pending = false;
};

// How long the host waits for more lines after a large answer before it
// gives the freed memory back; requests arriving within it reuse it instead.
constexpr std::chrono::milliseconds kIdleBeforeGivingBack{400};

std::optional<std::string> decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

int run_headless(std::istream& in, const HostOptions& options) {
  auto sink = std::make_shared<StdoutEventSink>();
  app::StartupOptions startup{options.args, {}};
  startup.start_reminders = options.reminders;
  startup.prepare_desktop = prepare_headless_desktop;
  // The headless back-end counts keep-awake requests instead of making them.
  startup.keep_awake = std::make_shared<platform::CountingKeepAwake>();
  auto started = app::Application::launch(sink, std::move(startup));
  if (!started) {
    const auto& failure = started.error();
    if (failure.print_as_is) {
      std::fprintf(stderr, "%s\n", failure.message.c_str());
    } else {
      std::fprintf(stderr, "error while running tovemar application: %s\n", failure.message.c_str());
    }
    std::fflush(stderr);
    return failure.exit_code;
  }
  auto& application = **started;

  auto inbox_ptr = std::make_shared<Inbox>();
  Inbox& inbox = *inbox_ptr;
  application.handle()->on_exit_request([inbox_ptr](int code) {
    std::lock_guard lock(inbox_ptr->mutex);
    if (!inbox_ptr->exit_code) inbox_ptr->exit_code = code;
    inbox_ptr->cv.notify_all();
  });

  std::thread reader([inbox_ptr, &in] {
    std::string line;
    while (std::getline(in, line)) {
      std::lock_guard lock(inbox_ptr->mutex);
      inbox_ptr->lines.push_back(std::move(line));
      inbox_ptr->cv.notify_all();
    }
    std::lock_guard lock(inbox_ptr->mutex);
    inbox_ptr->eof = true;
    inbox_ptr->cv.notify_all();
  });
  reader.detach();  // blocked in a read when the host exits on request

  auto outstanding = std::make_shared<Outstanding>();
  std::optional<int> exit_code;
  while (true) {
    std::string line;
    {
      std::unique_lock lock(inbox.mutex);
      const auto ready = [&] { return !inbox.lines.empty() || inbox.eof || inbox.exit_code.has_value(); };
      while (!ready()) {
        if (!inbox.give_back_pending) {
          inbox.cv.wait(lock, [&] { return ready() || inbox.give_back_pending; });
          continue;
        }
        if (inbox.cv.wait_for(lock, kIdleBeforeGivingBack, ready)) break;
        inbox.give_back_pending = false;
        lock.unlock();
        memory::give_back_freed_memory();
        lock.lock();
      }
      if (inbox.exit_code) {
        exit_code = inbox.exit_code;
        break;
      }
      if (inbox.lines.empty()) break;  // end of input
      line = std::move(inbox.lines.front());
      inbox.lines.pop_front();
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;

    auto parsed = json::parse(line);
    if (!parsed) {
      const auto id_text = structure_still_readable(parsed.error()) ? request_id_text(line) : std::nullopt;
      write_line_error(id_text.value_or("null"), "request is not valid JSON: " + parsed.error());
      continue;
    }
    const nlohmann::json& req = parsed->get();
    if (!req.is_object()) {
      write_line_error("null", "request must be a JSON object");
      continue;
    }
    // The id as it was written (a large integer, an exponent, the order of
    // an object's keys), not as read back.
    const std::string id_text = request_id_text(line).value_or("null");
    // The desktop's side: a platform line acts as the user or looks at
    // what the desktop shows.
    if (const auto platform_it = req.find("platform"); platform_it != req.end()) {
      if (!platform_it->is_string()) {
        write_line_error(id_text, "\"platform\" must be a string");
        continue;
      }
      const auto result = run_platform_line(*application.handle(), application.config(), platform_it->get<std::string>(), req);
      if (result) {
        write_answer(id_text, platform::Answer{true, *result});
      } else {
        write_line_error(id_text, result.error());
      }
      continue;
    }
    const auto cmd_it = req.find("cmd");
    if (cmd_it == req.end() || !cmd_it->is_string()) {
      write_line_error(id_text, "request needs a string \"cmd\"");
      continue;
    }

    platform::CommandInvocation inv;
    inv.name = cmd_it->get<std::string>();
    inv.app = application.handle();
    if (const auto origin_it = req.find("origin"); origin_it != req.end()) {
      if (!origin_it->is_string()) {
        write_line_error(id_text, "\"origin\" must be a string");
        continue;
      }
      if (!app_config::is_local_origin(origin_it->get<std::string>())) inv.remote_origin = origin_it->get<std::string>();
    }
    const auto window_it = req.find("window");
    if (window_it == req.end()) {
      inv.window_label = "main";
    } else if (window_it->is_string()) {
      inv.window_label = window_it->get<std::string>();
    } else if (!window_it->is_null()) {
      write_line_error(id_text, "\"window\" must be a string or null");
      continue;
    }
    const auto bytes_it = req.find("bytes");
    if (bytes_it != req.end()) {
      if (!bytes_it->is_string()) {
        write_line_error(id_text, "\"bytes\" must be a base64 string");
        continue;
      }
      auto bytes = decode_base64(bytes_it->get<std::string>());
      if (!bytes) {
        write_line_error(id_text, "\"bytes\" must be a base64 string");
        continue;
      }
      inv.payload.body = std::move(*bytes);
    } else {
      const auto args_it = req.find("args");
      inv.payload.body = json::Value(args_it == req.end() ? nlohmann::json::object() : *args_it);
    }

    outstanding->add();
    inv.responder = platform::CommandResponder([outstanding, id_text, inbox_ptr](platform::Answer answer) {
      const bool large = answer.json_text.size() >= memory::kLargeAnswerBytes;
      write_answer(id_text, answer);
      std::string().swap(answer.json_text);  // freed before the give-back can run
      if (large) {
        std::lock_guard lock(inbox_ptr->mutex);
        inbox_ptr->give_back_pending = true;
        inbox_ptr->cv.notify_all();
      }
      outstanding->done();
    });
    application.invoke(std::move(inv));
  }

  if (!exit_code) {
    if (!outstanding->wait_zero(std::chrono::milliseconds(options.drain_timeout_ms))) {
      std::fprintf(stderr, "[tovemar] headless host: answers still outstanding at exit\n");
    }
  }
  application.quit();
  return exit_code.value_or(0);
}

}  // namespace tovemar::host
