// Building, sending and answering backend requests.
#include "session/backend_client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "json/coerce.h"
#include "json/json.h"
#include "util/text.h"
#include "util/time.h"

#ifndef TOVEMAR_DEFAULT_BACKEND_URL
#error "TOVEMAR_DEFAULT_BACKEND_URL must name the backend's default origin"
#endif

namespace tovemar::session {

namespace {

// Turns a request description into an HTTP exchange and its outcome into a response or an
// UpdateFeedError. The JSON and the binary call share one path: prepare validates the input and
// sets limits and headers, net::send does the exchange, and exchange_error words a failure. The
// request path drives the special cases: timeout, redirects and whether the URL may appear in
// messages. The small path and address tests near the end serve the authority checks, which must
// judge a request before and after it is sent.
constexpr std::string_view kBackendUrlRequired = "Backend URL is required.";
constexpr std::string_view kInvalidMethod = "Invalid HTTP method: invalid HTTP method";
constexpr std::string_view kClientBuildFailed = "HTTP client build failed: ";
constexpr std::string_view kRequestFailedPrefix = "Backend request failed: ";
constexpr std::string_view kTimedOut = "Backend request timed out. Please try again.";
constexpr std::string_view kResetByPolicy = "Connection was reset by network policy";
constexpr std::string_view kReadFailed = "Backend response read failed: ";
constexpr std::string_view kBinaryWorkerFailed = "Backend binary worker failed: ";

constexpr std::string_view kMailPrefix = "/communications/mail/";
constexpr std::string_view kCalendarPrefix = "/communications/google/calendar/";
constexpr std::string_view kJunkPath = "/communications/mail/junk";
constexpr std::string_view kMailStatusPath = "/communications/mail/status";
// Searched for anywhere in the lower-cased path, so they must be lower case themselves.
// "/notes-ai/list" matches through "-ai/", while a path ending in "/ai" does not match.
constexpr std::array<std::string_view, 6> kAiMarkers = {"/ai/", "-ai/", "/ai-files", "/email-drafting/",
                                                        "/meeting-assistant/", "/transcription-assistant/"};
// Compared with lower-cased error text, as are the timeout markers below; an entry with a capital
// letter would not be found.
constexpr std::array<std::string_view, 6> kResetMarkers = {
    "connection reset",          "forcibly closed by the remote host", "forcibly closed by remote host",
    "unexpected error occurred on a send", "connection was forcibly closed", "10054"};
constexpr std::array<std::string_view, 4> kTimeoutMarkers = {"timed out", "timeout", "deadline has elapsed",
                                                             "operation timed out"};

UpdateFeedError request_failed(std::string message) { return {std::string(kRequestFailed), std::move(message)}; }

// Without a "?" find gives npos and the whole path is returned. "/a?b=1" gives "/a".
std::string_view before_query(std::string_view path) { return path.substr(0, path.find('?')); }

// Removes all trailing slashes, so a text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

// A refusal made before anything is sent, worded as the client's own.
net::HttpError refused_before_sending(const std::string& url, std::string cause) {
  net::HttpError e;
  e.stage = net::HttpError::Stage::Send;
  e.context = "builder error";
  e.url = url;
  e.causes.push_back(std::move(cause));
  return e;
}

// What both exchanges share once the request is checked.
struct Prepared {
  net::HttpRequest http;
  // The mail junk-folder paths keep their URL out of every message.
  bool hide_url = false;
};

enum class Flavour { Json, Binary };

// Checks the input and fills in the HTTP request; nothing is sent here. The base address and
// method are checked first and refused with fixed texts. Later refusals go through the send-error
// wording, because by then the URL and the need to hide it are known.
tovemar::Expected<Prepared, UpdateFeedError> prepare(BackendRequest& request, const BackendClientOptions& options,
                                                 Flavour flavour) {
  const std::string_view base = text::trim(request.base_url);
  if (base.empty()) return std::unexpected(request_failed(std::string(kBackendUrlRequired)));
  const std::string method(text::trim(request.method));
  if (!net::is_http_token(method)) return std::unexpected(request_failed(std::string(kInvalidMethod)));

  Prepared p;
  p.http.method = method;
  p.http.url = join_backend_url(base, request.path);
  switch (backend_timeout_class(request.path)) {
    case BackendTimeoutClass::Standard: p.http.timeout = options.timeouts.standard; break;
    case BackendTimeoutClass::Ai: p.http.timeout = options.timeouts.ai; break;
    case BackendTimeoutClass::Mail: p.http.timeout = options.timeouts.mail; break;
  }
  p.http.ca_file = options.ca_file;
  p.http.resolve_for_tests = options.resolve_for_tests;

  // Matched as written, without the trimming and lower-casing of the timeout class.
  // "/communications/mail/junk?x=1" and "/communications/mail/junk/5" count as junk,
  // "/communications/mail/junkyard" does not, because the longer form needs the slash.
  const std::string_view raw_path = before_query(request.path);
  const bool junk = flavour == Flavour::Json && method == "GET" &&
                    (raw_path == kJunkPath || raw_path.starts_with(std::string(kJunkPath) + "/"));
  const bool mail_status = flavour == Flavour::Json && method == "GET" && raw_path == kMailStatusPath;
  p.hide_url = junk;
  // Junk and mail-status requests follow no redirect, so a redirecting answer comes back as the
  // response itself. Other requests follow up to ten.
  p.http.max_redirects = junk || mail_status ? 0 : 10;

  // Hides the URL before the error is turned into text; afterwards it would already be part of the
  // message.
  const auto refuse = [&](std::string cause) {
    net::HttpError e = refused_before_sending(p.http.url, std::move(cause));
    return std::unexpected(classify_backend_send_error(p.hide_url ? e.without_url() : e));
  };

  auto& headers = p.http.headers;
  if (flavour == Flavour::Json) {
    headers.push_back({"Accept", "application/json"});
  } else {
    std::string accept = request.accept ? text::trimmed(*request.accept) : std::string();
    // A missing and a blank value both end up here.
    if (accept.empty()) accept = "application/octet-stream";
    if (!net::is_visible_ascii_text(accept)) return refuse("invalid HTTP header value for Accept");
    headers.push_back({"Accept", std::move(accept)});
  }
  headers.push_back({"x-tovemar-surface", "DESKTOP"});
  if (junk) headers.push_back({"cache-control", "no-store"});
  // A blank token is the same as none: the request goes out without an authorization header.
  if (request.access_token) {
    const std::string token = text::trimmed(*request.access_token);
    if (!token.empty()) {
      // Checked here so that no line break reaches the wire; never quoted.
      if (!net::is_visible_ascii_text(token)) return refuse("invalid HTTP header value for authorization");
      headers.push_back({"authorization", "Bearer " + token});
    }
  }
  if (request.body) {
    headers.push_back({"Content-Type", "application/json"});
    p.http.body = json::dump(*request.body);
    // Bodies carry refresh tokens (the session's refresh) and account data:
    // they travel only where a bearer token may, and never follow a redirect
    // to another origin.
    p.http.confidential = true;
  }
  return p;
}

// The rejection of a failed exchange.
UpdateFeedError exchange_error(const net::HttpError& raw, bool hide_url) {
  // Done before either wording below, so that both error.text() and the cause chain come from the
  // stripped copy.
  const net::HttpError e = hide_url ? raw.without_url() : raw;
  switch (e.stage) {
    case net::HttpError::Stage::Client: return request_failed(std::string(kClientBuildFailed) + e.text());
    case net::HttpError::Stage::Send: return classify_backend_send_error(e);
    case net::HttpError::Stage::Body: break;
  }
  return request_failed(std::string(kReadFailed) + e.text());
}

// A header value that holds only tab and visible ASCII, or none.
std::optional<std::string> visible_header(const net::HttpResponse& r, std::string_view name) {
  auto v = r.header(name);
  if (v && !net::is_visible_ascii_text(*v)) return std::nullopt;
  return v;
}

// Lets a caller supply the clock that dates in Retry-After are measured against; an empty function
// means the system time.
std::int64_t now_from(const BackendClientOptions& options) {
  return options.now_millis ? options.now_millis() : time::now_millis();
}

}  // namespace

// ---------------------------------------------------------------------------

BackendRequest backend_request_from_input(const BackendHttpRequestInput& input) {
  return BackendRequest{input.base_url, input.path, input.method, input.body, input.accept, input.access_token};
}

// Puts exactly one slash at the joint when the path starts with at most one: base "b//" with path
// "x" or "/x" gives "b/x". An empty path gives "b/".
std::string join_backend_url(std::string_view base_url, std::string_view path) {
  std::string url = strip_trailing_slashes(text::trim(base_url));
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

// The environment is read on each call. A value that is blank or only slashes normalizes to
// nothing and falls back to the built-in address.
std::string default_backend_base_url() {
  if (const char* configured = std::getenv("TOVEMAR_BACKEND_URL")) {
    std::string url = normalize_backend_base_url(configured);
    if (!url.empty()) return url;
  }
  return normalize_backend_base_url(TOVEMAR_DEFAULT_BACKEND_URL);
}

BackendTimeoutClass backend_timeout_class(std::string_view path) {
  // The query is cut off first, so a marker inside a parameter does not change the class.
  const std::string p = text::ascii_lower(text::trim(before_query(path)));
  // Mail is tested before the AI markers, so a mail path that also contains "/ai/" gets the mail
  // timeout.
  if (p.size() > 20 && std::string_view(p).starts_with(kMailPrefix)) return BackendTimeoutClass::Mail;
  if (contains_any(p, kAiMarkers)) return BackendTimeoutClass::Ai;
  return BackendTimeoutClass::Standard;
}

// Seconds for the class of a path. prepare does not call this but reads options.timeouts, so the
// two must be kept in step by hand.
int backend_timeout_for_path(std::string_view path) {
  switch (backend_timeout_class(path)) {
    case BackendTimeoutClass::Mail: return 90;
    case BackendTimeoutClass::Ai: return 60;
    case BackendTimeoutClass::Standard: break;
  }
  return 15;
}

// Accepts both forms of the header and returns a wait in milliseconds: "120" gives 120000, and a
// date 30 seconds after now_millis gives 30000. A date already past gives 0, meaning no wait,
// whereas unreadable text gives no value at all.
std::optional<std::int64_t> parse_retry_after(std::string_view value, std::int64_t now_millis) {
  if (!net::is_visible_ascii_text(value)) return std::nullopt;
  const std::string_view t = text::trim(value);
  if (const auto seconds = json::parse_i64_text(t)) {
    std::int64_t ms = 0;
    // The multiplication is checked because the server chooses the number. A count too large for
    // milliseconds, or a negative one, is treated as if the header were absent.
    if (__builtin_mul_overflow(*seconds, std::int64_t{1000}, &ms) || ms < 0) return std::nullopt;
    return ms;
  }
  const auto at = time::parse_rfc2822(t);
  if (!at) return std::nullopt;
  return *at > now_millis ? *at - now_millis : 0;
}

// Always yields a value, so callers need no error path for odd bodies: blank text becomes an empty
// object, valid JSON is kept as parsed, and other text such as "busy" becomes {"message": "busy"}.
json::Value decode_backend_body(std::string_view text) {
  if (text::is_blank(text)) return json::Value(nlohmann::json::object());
  if (auto parsed = json::parse(text)) return std::move(*parsed);
  return json::Value(nlohmann::json{{"message", std::string(text)}});
}

// Joins all parts of the chain, since the telling cause often sits below the outermost message.
// The marker searches run on this joined text.
std::string format_error_chain(const net::HttpError& error) {
  std::string out;
  for (const auto& part : error.chain()) {
    if (!out.empty()) out += " | ";
    out += part;
  }
  return out;
}

bool is_connection_reset_error(const net::HttpError& error) {
  return contains_any(text::ascii_lower(format_error_chain(error)), kResetMarkers);
}

// A reset replaces the caller's context as well; otherwise the context is put in front of the
// error's own text.
std::string format_request_error(std::string_view context, const net::HttpError& error) {
  if (is_connection_reset_error(error)) return std::string(kResetByPolicy);
  return std::string(context) + ": " + error.display();
}

UpdateFeedError classify_backend_send_error(const net::HttpError& error) {
  const std::string chain = format_error_chain(error);
  const std::string lower = text::ascii_lower(chain);
  // Resets are tested before timeouts, so an error whose chain mentions both is reported as
  // blocked by the network.
  if (contains_any(lower, kResetMarkers)) return {std::string(kNetworkBlocked), std::string(kResetByPolicy)};
  // The flag alone is enough; the markers catch timeouts that are only told in words.
  if (error.timed_out || contains_any(lower, kTimeoutMarkers)) return request_failed(std::string(kTimedOut));
  return request_failed(std::string(kRequestFailedPrefix) + chain);
}

// Only a failed exchange is an error. An answer with status 404 or 500 is returned as a response,
// with its body decoded, for the caller to judge.
tovemar::Expected<BackendHttpResponse, UpdateFeedError> send_backend_request(BackendRequest request,
                                                                         const BackendClientOptions& options) {
  auto prepared = prepare(request, options, Flavour::Json);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto answer = net::send(prepared->http);
  if (!answer) return std::unexpected(exchange_error(answer.error(), prepared->hide_url));

  BackendHttpResponse out;
  out.status = answer->status;
  if (const auto retry_after = answer->header("retry-after")) {
    out.retry_after_ms = parse_retry_after(*retry_after, now_from(options));
  }
  // Invalid UTF-8 is replaced and not refused, so a damaged body still reaches the caller.
  out.body = decode_backend_body(text::lossy_utf8(answer->body));
  return out;
}

tovemar::Expected<BackendBinaryResponse, UpdateFeedError> send_backend_binary_request(
    BackendRequest request, const BackendClientOptions& options) {
  auto prepared = prepare(request, options, Flavour::Binary);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto answer = net::send(prepared->http);
  // The URL need not be hidden here: prepare sets hide_url for JSON requests only.
  if (!answer) return std::unexpected(exchange_error(answer.error(), false));

  BackendBinaryResponse out;
  out.status = answer->status;
  out.content_type = visible_header(*answer, "content-type");
  out.content_disposition = visible_header(*answer, "content-disposition");
  // On success the bytes are handed over untouched and body is an empty object. On any other
  // status bytes stays empty and the body is decoded like a JSON answer, so that the server's
  // error message can be read.
  if (answer->status >= 200 && answer->status <= 299) {
    out.body = json::Value(nlohmann::json::object());
    out.bytes.assign(answer->body.begin(), answer->body.end());
  } else {
    out.body = decode_backend_body(text::lossy_utf8(answer->body));
  }
  return out;
}

tovemar::Expected<BackendHttpResponse, UpdateFeedError> backend_http_exchange(const BackendHttpRequestInput& input,
                                                                          const BackendClientOptions& options) {
  return send_backend_request(backend_request_from_input(input), options);
}

tovemar::Expected<BackendBinaryResponse, UpdateFeedError> backend_http_binary_request(
    const BackendHttpRequestInput& input, const BackendClientOptions& options) {
  return send_backend_binary_request(backend_request_from_input(input), options);
}

// Takes no join error, so the cause is not part of the message, unlike the binary version below.
UpdateFeedError backend_http_worker_failed() { return request_failed(std::string(kBackendHttpWorkerFailed)); }

UpdateFeedError backend_binary_worker_failed(const platform::JoinError& error) {
  return request_failed(std::string(kBinaryWorkerFailed) + error.description);
}

// Input and options are copied into the job, which can outlive the caller's own. No session state
// is involved, and so no authority check is made here.
platform::BlockingJob<tovemar::Expected<BackendBinaryResponse, UpdateFeedError>> backend_http_binary_request_task(
    BackendHttpRequestInput input, const BackendClientOptions& options) {
  using Outcome = tovemar::Expected<BackendBinaryResponse, UpdateFeedError>;
  return {[input = std::move(input), options]() -> Outcome { return backend_http_binary_request(input, options); },
          [](const platform::JoinError& error) -> Outcome {
            return std::unexpected(backend_binary_worker_failed(error));
          }};
}

// A token of blanks does not count. The refresh path counts even without a token, but only when
// written exactly so: with a query string added it is an ordinary request.
bool uses_explicit_credentials(const BackendHttpRequestInput& input) {
  return (input.access_token && !text::is_blank(*input.access_token)) || input.path == "/auth/refresh";
}

// The prefixes end in a slash, so "/communications/mail" alone is not covered. Case and leading
// blanks matter here, unlike in backend_timeout_class.
bool mail_epoch_applies(std::string_view path) {
  return path.starts_with(kMailPrefix) || path.starts_with(kCalendarPrefix);
}

// An exact comparison: "/communications/mail/status?x=1" gets no ticket, and its answer is not
// recorded.
bool is_mail_status_request(std::string_view method, std::string_view path) {
  return method == "GET" && path == kMailStatusPath;
}

// True only for the one confirmation that may be delivered after the session has changed. The
// caller must have asked for it, and the body must be exactly {"ok": true}; a further member or a
// status such as 204 leaves the answer subject to the second check.
bool is_preserved_account_deletion(const BackendHttpRequestInput& input, const BackendHttpResponse& response) {
  if (!input.preserve_completed_response || input.method != "POST" || input.path != "/auth/delete-account") {
    return false;
  }
  const nlohmann::json& body = response.body.get();
  // The order of the tests matters: indexing a const JSON object needs the key to exist, and
  // get<bool> needs a boolean.
  return response.status == 200 && body.is_object() && body.size() == 1 && body.contains("ok") &&
         body["ok"].is_boolean() && body["ok"].get<bool>();
}

std::string normalize_backend_base_url(std::string_view url) { return strip_trailing_slashes(text::trim(url)); }

// " b/" and "b" are equal. Letter case is not folded, so "B" and "b" differ.
bool same_backend_base_url(std::string_view a, std::string_view b) {
  return normalize_backend_base_url(a) == normalize_backend_base_url(b);
}

// The records of this area, compiled here once for every file that reads or
// writes them.
TOVEMAR_RECORD_DEFINE(UpdateFeedError)
TOVEMAR_RECORD_DEFINE(BackendHttpResponse)
TOVEMAR_RECORD_DEFINE(BackendBinaryResponse)
TOVEMAR_RECORD_DEFINE(BackendHttpAuthority)
TOVEMAR_RECORD_DEFINE(BackendHttpRequestInput)

}  // namespace tovemar::session
