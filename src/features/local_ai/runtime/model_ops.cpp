// Talking to the running runtime: the model list, the streamed pull, the
// delete, the generation probe, and the health check built on them.
#include <time.h>

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "features/local_ai/runtime/runtime_state.h"
#include "net/http_client.h"
#include "platform/app.h"
#include "util/text.h"

namespace tovemar::local_ai {

namespace {

constexpr auto kPullProgressInterval = std::chrono::milliseconds(800);

// When the pull's throttle is due. Reading the precise clock costs about as
// much as reading a whole progress line, and a download sends tens of
// thousands of them. The kernel's coarse clock tells the same monotonic time
// as of its last tick, for next to nothing: it is never ahead of the precise
// clock and lags it by about a tick. While it shows the interval well short
// of its end, the line is certainly not due and the precise clock is not
// read; near the end, and with a clock given by a test, the precise clock
// decides every line as before.
class ThrottleClock {
 public:
  explicit ThrottleClock(const LocalAiEnvironment& env) : env_(env) {
    const auto* given = env.monotonic_now.target<std::chrono::steady_clock::time_point (*)()>();
    coarse_ = given && *given == &local_ai_steady_now;
  }
  // Takes now as the time of the last applied update.
  void mark() {
    // The coarse reading first: it is then no later than the precise one.
    if (coarse_) last_coarse_ = coarse_now();
    last_ = env_.monotonic_now();
  }
  bool interval_passed() const {
    if (coarse_ && coarse_now() - last_coarse_ + kCoarseLagBound < kPullProgressInterval) return false;
    return env_.monotonic_now() - last_ >= kPullProgressInterval;
  }

 private:
  // Far beyond a tick of any kernel (1 to 10 ms).
  static constexpr auto kCoarseLagBound = std::chrono::milliseconds(100);

  static std::chrono::nanoseconds coarse_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  const LocalAiEnvironment& env_;
  bool coarse_ = false;
  std::chrono::nanoseconds last_coarse_{};
  std::chrono::steady_clock::time_point last_{};
};

net::HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body,
                              std::chrono::milliseconds timeout) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.timeout = timeout;
  r.max_redirects = 0;
  return r;
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The failure of a request to the runtime: the connection check's answer
// when it kept the request back, otherwise the step's text and the error's.
std::string refusal_or(std::string_view step, const net::HttpError& error) {
  if (error.refused_by_check) return error.causes.front();
  return std::string(step) + error.text();
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<LocalAiRuntimeModel> local_ai_model_list_entry_parse(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  LocalAiRuntimeModel model;
  model.name = text::trimmed(name->get<std::string>());
  if (model.name.empty()) return std::nullopt;
  if (const auto d = element.find("digest"); d != element.end() && d->is_string()) model.digest = d->get<std::string>();
  model.size = non_negative_integer(element, "size");
  return model;
}

Result<LocalAiInstalledModel> local_ai_find_installed_model(const LocalAiRuntimeState& state,
                                                            const std::string& model_name) {
  const auto runtime = TRY(require_local_ai_operation_authorization(state));
  const auto version = TRY(check_local_ai_runtime_version(state, runtime.base_url));
  net::HttpRequest request;
  request.url = runtime.base_url + "/api/tags";
  request.timeout = std::chrono::seconds(30);
  request.max_redirects = 0;
  send_only_to_own_runtime(state, request);
  const auto response = net::send(request);
  if (!response) return fail(refusal_or("Local AI model list request failed: ", response.error()));
  if (!is_2xx(response->status)) {
    return fail(fmt::format("Local AI model list failed with HTTP {}.", http_status_text(response->status)));
  }
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded()) return fail(std::string("Local AI model list parse failed: the body is not JSON"));
  if (body.is_object()) {
    if (const auto models = body.find("models"); models != body.end() && models->is_array()) {
      for (const auto& element : *models) {
        auto model = local_ai_model_list_entry_parse(element);
        if (model && model->name == model_name) return LocalAiInstalledModel{runtime, version, std::move(*model)};
      }
    }
  }
  return fail(std::string("The approved Local AI model is not installed yet."));
}

namespace {

// text::trim's answer, without decoding the whole line when both of its ends
// are ASCII (a byte below 0x80 is never part of a longer sequence, so the
// ends are where the full trim finds them); otherwise the full trim.
std::string_view trim_line(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && blank(s[begin])) ++begin;
  while (end > begin && blank(s[end - 1])) --end;
  if (begin == end) return {};
  if (static_cast<unsigned char>(s[begin]) < 0x80 && static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return s.substr(begin, end - begin);
  }
  return text::trim(s);
}

}  // namespace

std::optional<std::uint8_t> pull_line_percent(const PullLine& line) {
  if (line.total && line.completed) {
    if (*line.total == 0) return 18;
    const float ratio = std::min(1.0f, static_cast<float>(*line.completed) / static_cast<float>(*line.total));
    return static_cast<std::uint8_t>(std::round(18.0f + 70.0f * ratio));
  }
  const std::string_view status = line.status;
  if (status == "pulling manifest") return 14;
  if (status == "verifying sha256 digest") return 88;
  if (status == "writing manifest") return 92;
  if (status == "success") return 96;
  if (!status.empty()) return 24;
  return std::nullopt;
}

Status local_ai_pull_model(platform::App& app, const LocalAiRuntimeState& state, const std::string& base_url,
                           const std::string& model_name) {
  auto request = json_request("POST", base_url + "/api/pull", {{"name", model_name}, {"stream", true}},
                              std::chrono::seconds(3600));
  // A cancel ends the exchange at once instead of at the runtime's next line.
  request.abort = &state.shared->cancel_requested;
  send_only_to_own_runtime(state, request);

  // A pending update is the line itself: its message and percentage are
  // worked out only for the updates applied, not for every line replaced by
  // the next while the interval runs. The line read and the pending one
  // trade places, so neither text is copied and both keep their room.
  ThrottleClock clock(state.env());
  clock.mark();
  std::optional<PullLine> pending;
  std::uint16_t status = 0;
  std::string buffer;
  std::optional<std::string> failure;

  const auto apply = [&](const PullLine& u) {
    const std::string message = u.status.empty() ? std::string("Pulling the approved Local AI model in the background.")
                                                 : "Local AI pull: " + u.status + ".";
    const auto percent = pull_line_percent(u);
    // Progress only: one not applied (a newer operation owns the state, or
    // the state file cannot be written) is followed by the next.
    (void)apply_authorized(app, state, transitions::pull_progress(message, percent));
    pending.reset();
    clock.mark();
  };
  const auto still_current = [&]() -> Status {
    if (!state.operation_authorization) return fail(std::string(kAuthorizationMissing));
    return check_local_ai_operation_current(state, *state.operation_authorization);
  };
  PullLine line;  // kept from line to line
  const auto handle_line = [&](std::string_view raw) -> Status {
    TRY_VOID(still_current());
    if (state.shared->cancel_requested.load()) return fail(std::string("Local AI setup canceled."));
    const std::string_view text = trim_line(raw);
    if (text.empty() || !read_pull_line(text, line)) return {};
    if (line.error) return fail("Local AI model pull failed: " + *line.error);
    const std::string_view status_text = line.status;
    const bool final_phase = status_text == "success" || status_text == "writing manifest" ||
                             status_text == "verifying sha256 digest";
    if (final_phase || clock.interval_passed()) {
      apply(line);
    } else {
      // The line's error is none here, as the pending one's always is.
      if (!pending) pending.emplace();
      pending->status.swap(line.status);
      std::swap(pending->total, line.total);
      std::swap(pending->completed, line.completed);
    }
    return {};
  };

  request.on_head = [&](std::uint16_t s) {
    status = s;
    clock.mark();
  };
  // Whole lines are read where they arrived; only a line cut by the end of
  // a piece waits in the buffer for the rest of it.
  request.on_body = [&](std::string_view piece) {
    if (!is_2xx(status)) return true;
    const auto handled = [&](std::string_view raw) {
      auto done = handle_line(raw);
      if (!done) failure = done.error();
      return done.has_value();
    };
    if (!buffer.empty()) {
      const auto nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        buffer.append(piece);
        return true;
      }
      buffer.append(piece.substr(0, nl + 1));
      if (!handled(buffer)) return false;
      buffer.clear();
      piece.remove_prefix(nl + 1);
    }
    std::size_t start = 0;
    for (auto nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n', start)) {
      if (!handled(piece.substr(start, nl + 1 - start))) return false;
      start = nl + 1;
    }
    buffer.append(piece.substr(start));
    return true;
  };

  const auto response = net::send(request);
  if (failure) return fail(std::move(*failure));
  if (!response) {
    if (response.error().stage == net::HttpError::Stage::Body) {
      return fail("Local AI pull progress read failed: " + response.error().text());
    }
    return fail(refusal_or("Local AI model pull request failed: ", response.error()));
  }
  if (!is_2xx(response->status)) {
    return fail(fmt::format("Local AI model pull failed with HTTP {}.", http_status_text(response->status)));
  }
  if (!buffer.empty()) TRY_VOID(handle_line(buffer));
  TRY_VOID(still_current());
  if (pending) apply(*pending);
  return {};
}

Status local_ai_delete_model(const LocalAiRuntimeState& state, const std::string& base_url,
                             const std::string& model_name) {
  const nlohmann::json body = {{"name", model_name}};
  const auto url = base_url + "/api/delete";
  const auto request = [&](std::string method) {
    auto r = json_request(std::move(method), url, body, std::chrono::seconds(30));
    send_only_to_own_runtime(state, r);
    return r;
  };
  auto response = net::send(request("DELETE"));
  // A request the connection check held back went nowhere: another method
  // would meet the same check, and wait as long again.
  if (!response && response.error().stage != net::HttpError::Stage::Body && !response.error().held_back_by_check) {
    response = net::send(request("POST"));
  }
  if (!response) return fail(refusal_or("Local AI model delete request failed: ", response.error()));
  const int status = response->status;
  if (is_2xx(status) || status == 404 || status == 405) return {};
  return fail(fmt::format("Local AI model delete failed with HTTP {}.", http_status_text(status)));
}

Result<std::string> local_ai_generation_probe(const LocalAiRuntimeState& state, const std::string& base_url,
                                              const std::string& model_name) {
  if (!state.operation_authorization) return fail(std::string(kAuthorizationMissing));
  TRY_VOID(check_local_ai_operation_current(state, *state.operation_authorization));
  const nlohmann::json body = {{"model", model_name},
                               {"system", "You are only checking whether the model can answer."},
                               {"prompt", "Reply with exactly: OK"},
                               {"stream", false},
                               {"keep_alive", "30m"},
                               {"options", {{"temperature", 0.0}, {"num_predict", 24}, {"stop", {"\n"}}}}};
  auto request = json_request("POST", base_url + "/api/generate", body, std::chrono::seconds(45));
  send_only_to_own_runtime(state, request);
  const auto response = net::send(request);
  if (!response) return fail(refusal_or("Local AI health probe request failed: ", response.error()));
  if (!is_2xx(response->status)) {
    std::string detail;
    const auto http = "HTTP " + http_status_text(response->status);
    if (!text::is_valid_utf8(response->body)) {
      detail = http;
    } else {
      const auto json = nlohmann::json::parse(response->body, nullptr, false);
      const auto e = json.is_object() ? json.find("error") : json.end();
      if (json.is_object() && e != json.end() && e->is_string()) {
        detail = text::trimmed(e->get<std::string>());
      } else {
        const auto trimmed = text::trimmed(response->body);
        detail = trimmed.empty() ? http : text::truncate_with_ellipsis(trimmed, 180);
      }
    }
    return fail("settings.localAi.error.generationFailed: Local AI is installed but generation failed. " + detail);
  }
  const auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded()) return fail(std::string("Local AI health probe parse failed: the body is not JSON"));
  std::optional<std::string> answer;
  const auto candidate = [&](const nlohmann::json& obj, const char* key) {
    if (answer || !obj.is_object()) return;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    auto t = text::trimmed(it->get<std::string>());
    if (!t.empty()) answer = std::move(t);
  };
  candidate(json, "response");
  if (json.is_object()) {
    if (const auto m = json.find("message"); m != json.end()) candidate(*m, "content");
  }
  for (const char* key : {"content", "output", "text", "output_text", "completion", "generated_text"}) {
    candidate(json, key);
  }
  if (!answer) {
    std::string reason = "unknown";
    if (json.is_object()) {
      if (const auto d = json.find("done_reason"); d != json.end() && d->is_string()) reason = d->get<std::string>();
    }
    return fail("Local AI did not return usable text for this request. Done reason: " + reason + ".");
  }
  const std::string upper = [&] {
    std::string u = *answer;
    for (auto& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }();
  const bool accepted = text::ascii_iequals(*answer, "ok") || text::ascii_iequals(*answer, "ok.") ||
                        upper.find("OK") != std::string::npos;
  if (!accepted) {
    return fail("Local AI health probe returned unexpected text: " + text::truncate_with_ellipsis(*answer, 120));
  }
  return *answer;
}

Result<LocalAiStateSnapshot> local_ai_health_check(platform::App& app, const LocalAiRuntimeState& state) {
  const auto first = TRY(local_ai_state_get(state));
  if (first.state.provider_mode == ProviderMode::Cloud) return local_ai_state_get(state);
  LocalAiRuntimeState copy = state;
  copy.operation_authorization = TRY(guard_local_ai_enabled(copy, false));
  const auto current = TRY(local_ai_state_get(copy));
  if (!current.state.installed_tier) return apply_authorized(app, copy, transitions::not_installed());
  const auto catalog = TRY(fetch_signed_model_catalogue(copy, false));
  const auto* entry = approved_entry_for(catalog.document, *current.state.installed_tier);
  if (!entry) return apply_authorized(app, copy, transitions::tier_not_approved(catalog));
  auto installed = local_ai_find_installed_model(copy, entry->upstream_tag);
  if (!installed) return apply_authorized(app, copy, transitions::repair_required(catalog, installed.error()));
  const auto probe = local_ai_generation_probe(copy, installed->runtime.base_url, entry->upstream_tag);
  if (!probe) {
    return apply_authorized(app, copy, transitions::generation_unavailable(catalog, *entry, *installed, probe.error()));
  }
  return apply_authorized(app, copy, transitions::health_ready(catalog, *entry, *installed));
}

}  // namespace tovemar::local_ai
