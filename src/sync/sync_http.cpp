// The POST "/sync" exchange and the readers of error answers.
#include "sync/sync_http.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "session/backend_client.h"
#include "util/text.h"

namespace tovemar::sync {

namespace {

// Sends the sync request and reads from an error answer what the sync run needs to choose its next
// step. Only post_sync_request uses the network; the readers work purely on the status, headers
// and body handed to them and share no state. They are lenient, giving an empty value for text
// that is not JSON or lacks the wanted field, except parse_sync_reset_response, which reports a
// failure. parse_sync_error_body goes first, because the classifiers work on the error and message
// it extracts.
std::optional<nlohmann::json> parse_trimmed(std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  return parsed->get();
}

// A string as itself, a boolean as "true"/"false", a number as its JSON text.
std::optional<std::string> text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

// A document that is no object, a missing key and a value without a text form all give nothing, so
// callers can chain fallbacks.
std::optional<std::string> member_text(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  return text_of(*it);
}

// The whole text must be digits after at most one sign, so "", "+" and "12a" give nothing. The
// magnitude is read unsigned because the smallest signed value has a magnitude one above the
// largest.
std::optional<std::int64_t> parse_signed(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // For -9223372036854775808 the magnitude does not fit the signed type, so negating it after a
    // cast would not work; the minimum is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A JSON integer that fits a signed 64-bit value, or a string of decimal
// digits with an optional sign.
std::optional<std::int64_t> integer_of(const nlohmann::json& v) {
  // nlohmann's is_number_integer is also true for unsigned numbers. Those go to the next branch,
  // where a value too large for the signed type is refused instead of wrapping.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_string()) return parse_signed(v.get<std::string>());
  return std::nullopt;
}

// Refuses a second sign because parse_signed would accept one of its own: "+3" gives 3, while
// "++3" and "-3" give nothing.
std::optional<std::int64_t> unsigned_segment(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  return parse_signed(s);
}

}  // namespace

tovemar::Expected<net::HttpResponse, std::string> post_sync_request(std::string_view base_url,
                                                                std::string_view access_token, std::string body,
                                                                std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = session::join_backend_url(base_url, "/sync");
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Sync-Version", "3"},
                     {"X-Sync-Push-Before-Reset", "1"},
                     {"Authorization", "Bearer " + std::string(access_token)}};
  request.body = std::move(body);
  request.timeout = timeout;
  // Keeps the bearer token and the body from being sent on to a redirect target.
  request.max_redirects = 0;
  auto answer = net::send(request);
  // Covers a client that could not be built and an exchange that failed. An HTTP error status is
  // still an answer, and run_sync_cycle sorts it out.
  if (!answer) {
    if (answer.error().stage == net::HttpError::Stage::Client) {
      return std::unexpected("HTTP client build failed: " + answer.error().text());
    }
    return std::unexpected(session::format_request_error(kSyncRequestContext, answer.error()));
  }
  return std::move(*answer);
}

// The message comes from "reason", then "message", then the first issue, then the whole body. A
// body that is not JSON becomes the message and leaves error empty. The first field found wins
// even if blank, and then no message is set.
SyncErrorBody parse_sync_error_body(std::string_view body) {
  SyncErrorBody out;
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return out;
  const auto doc = parse_trimmed(trimmed);
  if (!doc) {
    out.message = std::string(trimmed);
    return out;
  }
  out.error = member_text(*doc, "error").value_or("");
  std::optional<std::string> message = member_text(*doc, "reason");
  if (!message) message = member_text(*doc, "message");
  if (!message && doc->is_object()) {
    const auto issues = doc->find("issues");
    if (issues != doc->end() && issues->is_array() && !issues->empty()) {
      const auto& first = issues->front();
      message = member_text(first, "message");
      if (!message) message = text_of(first);
    }
  }
  if (!message) message = std::string(trimmed);
  const std::string_view kept = text::trim(*message);
  if (!kept.empty()) out.message = std::string(kept);
  return out;
}

std::optional<std::int64_t> read_sync_error_details(std::string_view body) {
  const auto doc = parse_trimmed(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A failedIndex that is negative or not an integer is passed over, and the issue paths get their
  // turn.
  if (const auto it = doc->find("failedIndex"); it != doc->end()) {
    const auto index = integer_of(*it);
    if (index && *index >= 0) return index;
  }
  const auto issues = doc->find("issues");
  if (issues == doc->end() || !issues->is_array()) return std::nullopt;
  for (const auto& issue : *issues) {
    const auto path = member_text(issue, "path");
    if (!path) continue;
    const std::string_view p = text::trim(*path);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits off at most three segments, so anything deeper is ignored: "push.mutations.4.payload"
    // gives "push", "mutations" and "4", and so index 4. "push.mutations" has only two and is
    // skipped.
    while (parts.size() < 3) {
      const std::size_t dot = p.find('.', start);
      parts.push_back(p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts.size() < 3 || parts[0] != "push" || parts[1] != "mutations") continue;
    if (const auto index = unsigned_segment(parts[2])) return index;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_retry_after_ms(std::string_view body) {
  const auto doc = parse_trimmed(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("retryAfterMs");
  if (it == doc->end()) return std::nullopt;
  const auto ms = integer_of(*it);
  // Zero and negative delays count as no hint, which lets the caller's default apply.
  if (!ms || *ms <= 0) return std::nullopt;
  return ms;
}

std::optional<std::int64_t> parse_retry_after_header(const std::vector<net::HttpHeader>& headers) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [](const net::HttpHeader& h) { return text::ascii_iequals(h.name, "retry-after"); });
  if (it == headers.end()) return std::nullopt;
  const std::string_view value = it->value;
  if (value.empty() || !net::is_visible_ascii_text(value)) return std::nullopt;
  const auto seconds = parse_signed(value);
  if (!seconds) return std::nullopt;
  // Capping before the multiplication keeps a huge value from overflowing. The result then stays
  // between 2 and 120 seconds: 1 gives 2000, 30 gives 30000 and 300 gives 120000. A date in the
  // header does not parse as a number and gives nothing.
  const std::int64_t capped = std::clamp<std::int64_t>(*seconds, -1'000'000'000, 1'000'000'000);
  return std::clamp<std::int64_t>(capped * 1000, 2000, 120'000);
}

// Returns the message itself as the reason, which the caller feeds into the push budget. The match
// is exact, so another text under the same error is not treated as retryable.
std::optional<std::string> classify_retryable_sync_error(std::uint16_t status, std::string_view error,
                                                         const std::optional<std::string>& message) {
  if (status != 409 || error != "sync_retryable" || !message) return std::nullopt;
  if (*message == "roster_changed" || *message == "lock_contention" || *message == "transaction_budget") {
    return message;
  }
  return std::nullopt;
}

// The status alone is not enough, since 409 also carries retryable errors. A match only allows the
// caller to look for the failing index.
bool is_invalid_push_batch_error(std::uint16_t status, std::string_view error) {
  return (status == 400 || status == 409) && (error == "invalid_request" || error == "sync_push_failed");
}

// The result is not a yes or no: it is the update key on a match, otherwise the original message,
// which may be empty. The fragments are searched in lower case anywhere in the message.
std::optional<std::string> classify_sync_update_required(std::string_view error,
                                                         const std::optional<std::string>& message) {
  const std::string code = text::ascii_lower(text::trim(error));
  if (code == "update_required" || code == "sync_update_required" || code == "unsupported_sync_version") {
    return std::string(kUpdateRequiredKey);
  }
  const std::string lowered = text::ascii_lower(text::trim(message.value_or("")));
  for (const char* fragment : {"x-sync-version", "sync version", "sync protocol"}) {
    if (lowered.find(fragment) != std::string::npos) return std::string(kUpdateRequiredKey);
  }
  return message;
}

Result<SyncResetResponseV1> parse_sync_reset_response(std::string_view body) {
  auto read = read_sync_reset_response(text::trim(body));
  if (!read) return fail("Sync reset response parse failed: " + read.error());
  return std::move(*read);
}

}  // namespace tovemar::sync
