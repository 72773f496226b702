// The headless host: JSON lines in, answers and events out.
#include "host/headless_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "host/platform_lines.h"
#include "host/request_reader.h"
#include "json/json.h"
#include "platform/console.h"
#include "features/updater/installer_launch.h"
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

// The events of the reader thread, handed to the dispatch thread in order.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<RequestLine> lines;
  bool eof = false;
  std::optional<int> exit_code;
  // A large answer was written: its memory goes back to the system once no
  // line has come for a moment (see memory::give_back_freed_memory).
  bool give_back_pending = false;
};

// How long the host waits for more lines after a large answer before it
// gives the freed memory back; requests arriving within it reuse it instead.
constexpr std::chrono::milliseconds kIdleBeforeGivingBack{400};

}  // namespace

int run_headless(ReadSome input, const HostOptions& options) {
  updater::set_installer_launch(options.real_installer_launch);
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

  std::thread reader([inbox_ptr, requests = RequestReader(std::move(input))]() mutable {
    RequestLine line;
    while (requests.next(line)) {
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
    RequestLine line;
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
    auto request = read_request(std::move(line));
    if (std::holds_alternative<BlankLine>(request)) continue;
    if (const auto* refused = std::get_if<LineRefused>(&request)) {
      write_line_error(refused->id_text, refused->reason);
      continue;
    }
    if (const auto* platform_line = std::get_if<PlatformLine>(&request)) {
      const auto result = run_platform_line(*application.handle(), application.config(), platform_line->action,
                                            platform_line->request.get());
      if (result) {
        write_answer(platform_line->id_text, platform::Answer{true, *result});
      } else {
        write_line_error(platform_line->id_text, result.error());
      }
      continue;
    }
    auto& command = std::get<CommandLine>(request);
    const std::string id_text = std::move(command.id_text);
    platform::CommandInvocation inv = std::move(command.invocation);
    inv.app = application.handle();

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
