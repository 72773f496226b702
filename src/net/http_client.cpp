// The libcurl exchange: one easy handle per call, redirects followed here so
// that each hop's method, body and credentials are decided by our rules.
#include "net/http_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "net/curl_library.h"
#include "util/text.h"

namespace tovemar::net {

namespace {

// Performs HTTP exchanges over libcurl and holds the URL, header and error-text helpers they rest
// on. After validating the request, send loops once per hop: it resets its single easy handle,
// sets it up, runs it and judges the answer. The libcurl callbacks share a Hop that lives for one
// turn of the loop, and leave there both the answer and the reason for an early stop. A followed
// redirect rewrites method, body, headers and current URL for the next turn; other outcomes leave
// the loop. Helpers that use curl() need curl_library() to have returned non-null first.
constexpr std::string_view kSendContext = "error sending request";
constexpr std::string_view kBodyContext = "error reading response body";
constexpr std::string_view kBuilderContext = "builder error";
constexpr std::string_view kRedirectContext = "error following redirect";

// Headers that carry credentials of the origin they were meant for.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"authorization", "proxy-authorization", "cookie"};

// The library, once an entry point (send, parse_full) has found it open.
const CurlLibrary& curl() { return *curl_library(); }

// Like the two deleters below, this goes through curl(), which dereferences the library pointer
// unchecked. Such handles may therefore be made only once curl_library() has succeeded; a null
// handle never reaches its deleter.
struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return text::ascii_iequals(h.name, name); });
}

bool is_credential_header(std::string_view name) {
  return std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                     [&](std::string_view c) { return text::ascii_iequals(name, c); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The stage is Send for builder and redirect failures too; the context is what tells them apart.
HttpError request_error(std::string_view context, const std::string& url, std::string cause) {
  HttpError e;
  e.stage = HttpError::Stage::Send;
  e.context = std::string(context);
  e.url = url;
  e.causes.push_back(std::move(cause));
  return e;
}

// What one hop of the exchange collected.
struct Hop {
  // Stays 0 until a status line with a readable three-digit code arrives; send overwrites it with
  // libcurl's own code after a successful transfer.
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  // The head of a final (not 1xx) answer has been read completely.
  bool head_complete = false;
  // Stays empty when the request has an on_body callback, since the data goes there instead.
  std::string body;
  const HttpRequest* request = nullptr;
  // The caller's body callback asked to stop.
  bool stopped = false;
  // The kept body would have grown past the request's max_body_bytes.
  bool too_large = false;
  // Phase clocks: when the hop began, when its final head arrived and when
  // the last piece of data came in.
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point head_at{};
  std::chrono::steady_clock::time_point last_data{};
  // Why the progress callback ended the transfer.
  bool phase_timed_out = false;
  std::string phase_timeout_text;
  bool abort_seen = false;
  // Why the request's connection check kept the request back.
  std::optional<ConnectionRefusal> refusal;
};

bool is_redirect_answer(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// libcurl calls this for each header line, including the status line and the blank line that ends
// a head. Returning n says the line was taken; another count would make libcurl fail the transfer,
// so odd lines are ignored rather than refused.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer or the next answer's head.
    hop->headers.clear();
    hop->head_complete = false;
    hop->status = 0;
    const auto sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the space is at 8, the digits are at 9 to 11, and code grows 4,
    // 40, 404. The length check keeps the loop inside the line; a non-digit leaves the status at
    // 0.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return n;
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
      hop->status = static_cast<std::uint16_t>(code);
    }
  } else if (line.empty()) {
    // The blank line after a 1xx head does not count as the end, so the head timeout goes on
    // running and on_head is not told of it. A status of 0, meaning an unreadable status line, is
    // treated as final.
    if (hop->status >= 200 || hop->status == 0) {
      hop->head_complete = true;
      hop->head_at = std::chrono::steady_clock::now();
      hop->last_data = hop->head_at;
      if (hop->request && hop->request->on_head) hop->request->on_head(hop->status);
    }
  } else if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
    // Obsolete line folding continues the previous value.
    auto& last = hop->headers.back().value;
    // A value "a" followed by a line holding a tab and "b" becomes "a b".
    last += ' ';
    last += trim_ows(line);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The name keeps its spelling, so lookups compare without regard to case. A line without a
    // colon matches no branch and is dropped.
    hop->headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // Restarts the clock that read_timeout is measured from, also for data that is thrown away
  // below.
  hop->last_data = std::chrono::steady_clock::now();
  // The body of a redirect that may be followed is swallowed, so that the caller's stream does not
  // begin with the redirect's page. The full count is returned because the transfer itself must
  // still end well.
  if (hop->request && hop->request->on_body && hop->request->stream_follows_redirects &&
      hop->request->max_redirects > 0 && is_redirect_answer(hop->status)) {
    return size * count;
  }
  if (hop->request && hop->request->on_body) {
    if (!hop->request->on_body(std::string_view(data, size * count))) {
      hop->stopped = true;
      // A count other than the one offered makes libcurl end the transfer with a write error; the
      // flag lets send name the real cause.
      return 0;
    }
    return size * count;
  }
  // Compares with the room left instead of adding sizes, which could overflow. With a limit of 100
  // and 90 bytes held, a piece of 10 fits and one of 11 is refused whole; the min keeps the
  // subtraction from going below zero.
  if (hop->request && hop->request->max_body_bytes &&
      size * count > *hop->request->max_body_bytes - std::min(hop->body.size(), *hop->request->max_body_bytes)) {
    hop->too_large = true;
    return 0;
  }
  hop->body.append(data, size * count);
  return size * count;
}

// libcurl's pre-request step: the connection is made and nothing of this
// transfer has been written to it yet.
int on_connected(void* user, char* remote_address, char* local_address, int remote_port, int local_port) {
  auto* hop = static_cast<Hop*>(user);
  // No exception may cross libcurl; a check that throws sends nothing.
  try {
    // An empty refusal lets the request go out; otherwise the abort below ends the transfer and
    // send reports the refusal.
    hop->refusal = hop->request->check_connection(
        ConnectionEnds{local_address ? local_address : "", local_port, remote_address ? remote_address : "", remote_port});
  } catch (const std::exception& e) {
    hop->refusal = ConnectionRefusal{ConnectionRefusal::Kind::NotTheCallers, e.what()};
  }
  return hop->refusal ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// libcurl calls this from time to time during a transfer, also while no data moves, and a nonzero
// return aborts it. Limits are thus noticed at the next call, not to the millisecond. Cancellation
// is looked at first, so it wins over a time limit that ran out as well.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  const HttpRequest& r = *hop->request;
  if ((r.abort && r.abort->load()) || (r.should_abort && r.should_abort())) {
    hop->abort_seen = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto over = [&](std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit,
                        std::string_view what) {
    // Reaching the limit counts as over: with 5000 ms allowed, 4999 passes and 5000 ends the
    // transfer.
    if (now - since < limit) return false;
    hop->phase_timed_out = true;
    hop->phase_timeout_text = fmt::format("operation timed out: no {} within {} ms", what, limit.count());
    return true;
  };
  if (!hop->head_complete) {
    // The clock started before the transfer, so name lookup, connecting, the TLS handshake and
    // sending the request all count towards the head timeout.
    if (r.head_timeout && over(hop->started, *r.head_timeout, "response head")) return 1;
  } else {
    // body_timeout runs from the head no matter how much arrives, while read_timeout restarts with
    // each piece. A slow but steady body passes the second and can still fail the first.
    if (r.body_timeout && over(hop->head_at, *r.body_timeout, "complete response body")) return 1;
    if (r.read_timeout && over(hop->last_data, *r.read_timeout, "response data")) return 1;
  }
  return 0;
}

// Percent-encodes spaces and non-ASCII bytes after the authority, as a web
// browser's URL parser does; libcurl would refuse the one and send the other
// raw. Control characters are left for libcurl to refuse.
std::string encode_unsafe_bytes(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto rest = url.find_first_of("/?#", scheme_end + 3);
  if (rest == std::string::npos) return url;
  std::string out = url.substr(0, rest);
  for (std::size_t i = rest; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ' ' || c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += url[i];
    }
  }
  return out;
}

// Parses an absolute URL; nothing is guessed.
Url parse_handle(const std::string& url, CURLUcode* rc) {
  // Returns null with *rc holding the reason. Schemes libcurl does not support still parse, so
  // that a caller such as send can refuse them by name.
  Url u(curl().url());
  if (!u) {
    *rc = CURLUE_OUT_OF_MEMORY;
    return nullptr;
  }
  *rc = curl().url_set(u.get(), CURLUPART_URL, encode_unsafe_bytes(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (*rc != CURLUE_OK) return nullptr;
  return u;
}

// A missing part and a failed read both give nullopt. The text is allocated by libcurl, so it is
// copied and then released with curl_free rather than the program's own free.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl().url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl().free(out);
  return s;
}

struct ParsedUrl {
  std::string text;  // normalised
  UrlParts parts;
};

// Both public parsers, send and without_url go through here, which is why the library check comes
// first: parse_handle already needs it.
tovemar::Expected<ParsedUrl, std::string> parse_full(const std::string& url) {
  if (!curl_library()) return std::unexpected(curl_library_error());
  CURLUcode rc = CURLUE_OK;
  const Url u = parse_handle(url, &rc);
  if (!u) return std::unexpected(fmt::format("invalid URL: {}", curl().url_strerror(rc)));
  auto text = url_part(u.get(), CURLUPART_URL);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Host and port may be absent for some schemes and then keep their defaults; callers that need a
  // host test for an empty one themselves.
  if (!text || !scheme) return std::unexpected(std::string("invalid URL"));
  ParsedUrl out;
  out.text = std::move(*text);
  // Lower case here is what lets the rest of the code compare schemes with a plain ==.
  out.parts.scheme = text::ascii_lower(*scheme);
  if (host) out.parts.host = std::move(*host);
  if (port) out.parts.port = std::atoi(port->c_str());
  return out;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && text::ascii_iequals(a.host, b.host) && a.port == b.port;
}

// An "authorization" header may travel only where it cannot be read on the way.
bool credentials_allowed(const UrlParts& u) {
  return u.scheme == "https" || (u.scheme == "http" && is_loopback_host(u.host));
}

// Returns the first problem found, or nothing when the request may go out. Each header is later
// handed to libcurl as one line, so these checks also keep line breaks in a name or value from
// starting another header.
std::optional<std::string> check_request(const HttpRequest& r) {
  if (!is_http_token(r.method)) return std::string("invalid HTTP method");
  for (const auto& h : r.headers) {
    if (!is_http_token(h.name)) return std::string("invalid HTTP header name");
    // The value is never quoted: it may be a credential.
    if (!is_valid_header_value(h.value)) return fmt::format("invalid HTTP header value for {}", h.name);
  }
  return std::nullopt;
}

// The header list of one hop: the caller's headers, and blanks that stop
// libcurl from adding headers of its own.
Slist build_header_list(const std::vector<HttpHeader>& headers, bool sends_post_fields) {
  curl_slist* list = nullptr;
  const auto add = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& h : headers) {
    // "Name:" would remove the header; "Name;" sends it with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_header(headers, "Accept")) add("Accept:");
  // libcurl may otherwise announce a body with "Expect: 100-continue" and hold it back while it
  // waits for an interim answer.
  if (!has_header(headers, "Expect")) add("Expect:");
  // Given post fields, libcurl would label the body as application/x-www-form-urlencoded unless
  // told otherwise.
  if (sends_post_fields && !has_header(headers, "Content-Type")) add("Content-Type:");
  return Slist(list);
}

bool is_redirect_status(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // With repeated headers the first one received wins; the others can be reached only through the
  // headers vector.
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string HttpError::display() const {
  if (url) return fmt::format("{} for url ({})", context, *url);
  return context;
}

// Outermost first: the display text, then the causes in the order they were added.
std::vector<std::string> HttpError::chain() const {
  std::vector<std::string> out;
  out.push_back(display());
  out.insert(out.end(), causes.begin(), causes.end());
  return out;
}

std::string HttpError::text() const {
  std::string out = display();
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

HttpError HttpError::without_url() const {
  HttpError e = *this;
  if (!url) return e;
  // The order matters. The whole URL is replaced first, because replacing the host inside it would
  // leave a text that no longer matches. "Failed to connect to example.org port 443" ends as
  // "Failed to connect to <host> port <port>".
  std::vector<std::pair<std::string, std::string_view>> parts = {{*url, "<url>"}};
  if (auto parsed = parse_full(*url)) {
    // libcurl's own texts name the host and the port ("Failed to connect to
    // <host> port <port>", "Could not resolve host: <host>").
    parts.emplace_back(parsed->parts.host, "<host>");
    parts.emplace_back(fmt::format("port {}", parsed->parts.port), "port <port>");
  }
  for (auto& c : e.causes) {
    for (const auto& [what, with] : parts) {
      // An empty text is found at every position, so the loop below would keep inserting without
      // end.
      if (what.empty()) continue;
      // The search resumes after the placeholder just inserted, so a host called "host" is not
      // found again inside "<host>".
      for (auto at = c.find(what); at != std::string::npos; at = c.find(what, at + with.size())) {
        c.replace(at, what.size(), with);
      }
    }
  }
  e.url.reset();
  return e;
}

// Accepts the token characters of the HTTP grammar, used for methods and header names; an empty
// text is not a token.
bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// Tab, space and bytes from 0x80 up pass, while other control characters, CR, LF and NUL among
// them, do not. An empty value is valid, and build_header_list has a form of its own for it.
bool is_valid_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Stricter than is_valid_header_value in that bytes from 0x80 up are refused too; an empty text
// passes here as well.
bool is_visible_ascii_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// Drops the reason for a failure and accepts an http URL without a host; parse_url_checked keeps
// the reason and refuses such a URL.
std::optional<UrlParts> parse_url(const std::string& url) {
  auto parsed = parse_full(url);
  if (!parsed) return std::nullopt;
  return parsed->parts;
}

tovemar::Expected<UrlParts, std::string> parse_url_checked(const std::string& url) {
  auto parsed = parse_full(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->parts.host.empty() && (parsed->parts.scheme == "http" || parsed->parts.scheme == "https")) {
    return std::unexpected(std::string("invalid URL: no host"));
  }
  return parsed->parts;
}

// Works byte by byte and keeps only the unreserved characters: "a b/c" becomes "a%20b%2Fc". It
// suits a single component, not a whole URL, since separators are encoded too. A '%' becomes
// "%25", so encoding twice changes the text.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The upper four bits give the first digit and the lower four the second: 0x2F becomes "2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string body_limit_cause(std::size_t limit) {
  return "the response body is larger than " + std::to_string(limit) + " bytes";
}

std::string status_line_text(int status) {
  static const std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  // A code outside the table still yields text: 599 gives "599 <unknown status code>".
  return fmt::format("{} <unknown status code>", status);
}

bool is_loopback_host(std::string_view host) {
  if (text::ascii_iequals(host, "localhost")) return true;
  // URLs write IPv6 hosts in brackets, which inet_pton does not accept; the unbracketed form is
  // handled at the end.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  const std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

tovemar::Expected<HttpResponse, HttpError> send(const HttpRequest& request) {
  // Has to come first, because everything below reaches the library through curl(), which does not
  // test the pointer.
  if (!curl_library()) {
    HttpError e;
    e.stage = HttpError::Stage::Client;
    e.context = "error building HTTP client";
    e.causes.push_back(curl_library_error());
    return std::unexpected(std::move(e));
  }
  // One handle serves all hops. Resetting it clears its options but keeps live connections, so a
  // redirect to the same server can reuse one.
  Easy easy(curl().easy_init());
  if (!easy) {
    HttpError e;
    e.stage = HttpError::Stage::Client;
    e.context = "error building HTTP client";
    e.causes.push_back("libcurl could not create a handle");
    return std::unexpected(std::move(e));
  }
  CURL* h = easy.get();

  auto parsed = parse_full(request.url);
  // There is no normalised text yet, so this error carries the URL as the caller gave it; the
  // later ones use the parsed form.
  if (!parsed) return std::unexpected(request_error(kBuilderContext, request.url, parsed.error()));
  if (parsed->parts.scheme != "http" && parsed->parts.scheme != "https") {
    return std::unexpected(
        request_error(kBuilderContext, parsed->text, fmt::format("URL scheme is not allowed: {}", parsed->parts.scheme)));
  }
  if (parsed->parts.host.empty()) return std::unexpected(request_error(kBuilderContext, parsed->text, "invalid URL: no host"));
  if (auto problem = check_request(request)) {
    return std::unexpected(request_error(kBuilderContext, parsed->text, std::move(*problem)));
  }

  // Redirects rewrite these working copies, while the caller's request stays as it was.
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::vector<HttpHeader> headers = request.headers;
  ParsedUrl current = std::move(*parsed);
  // One deadline spans all hops: with 30 s allowed and 12 s spent on the first, the second gets 18
  // s. It is enforced only when whole_exchange_timeout is set.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  char errbuf[CURL_ERROR_SIZE];

  curl_slist* resolve_list = nullptr;
  for (const auto& entry : request.resolve_for_tests) {
    if (curl_slist* next = curl().slist_append(resolve_list, entry.c_str())) resolve_list = next;
  }
  // Held outside the loop because libcurl keeps the pointer rather than a copy, and each hop sets
  // it again after the reset.
  const Slist resolve(resolve_list);

  // Counts the redirects already followed. With max_redirects at 2, the third redirect answer
  // fails as too many.
  for (int redirects = 0;; ++redirects) {
    // Tested on every hop, not just the first, since a redirect changes the address the headers
    // and body would go to.
    if ((request.confidential || has_header(headers, "authorization")) && !credentials_allowed(current.parts)) {
      return std::unexpected(request_error(
          kBuilderContext, current.text,
          "credentials are sent only over https or over plain http to a loopback host"));
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must be caught here: libcurl reads a timeout of 0 as no limit at all, so passing on an
    // exhausted budget would lift it.
    if (request.whole_exchange_timeout && remaining.count() <= 0) {
      HttpError e = request_error(kSendContext, current.text, "operation timed out");
      e.timed_out = true;
      return std::unexpected(std::move(e));
    }

    Hop hop;
    hop.request = &request;
    hop.started = std::chrono::steady_clock::now();
    errbuf[0] = '\0';
    // Clears what the last hop set, such as its method, its body and the pointers to its Hop,
    // which no longer exists. Every option this hop needs must therefore be set again below.
    curl().easy_reset(h);
    curl().easy_setopt(h, CURLOPT_URL, current.text.c_str());
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
    // several threads are running.
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (request.whole_exchange_timeout) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    if (request.head_timeout) curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.head_timeout->count()));
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) curl().easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
    if (resolve.get()) curl().easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    // Loopback traffic never goes through a proxy: a credential allowed over
    // plain http because it stays on this machine must not leave it.
    if (is_loopback_host(current.parts.host)) curl().easy_setopt(h, CURLOPT_PROXY, "");
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // libcurl calls the progress function only while NOPROGRESS is 0, so it is switched on just
    // when there is a cancellation or phase limit to watch. A new limit enforced in on_progress
    // must be added to this condition.
    if (request.abort || request.should_abort || request.head_timeout || request.body_timeout ||
        request.read_timeout) {
      curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl().easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    }
    // A library that does not know these options ends the call here, so a request with a check
    // never goes out unchecked.
    if (request.check_connection &&
        (curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected) != CURLE_OK ||
         curl().easy_setopt(h, CURLOPT_PREREQDATA, &hop) != CURLE_OK)) {
      HttpError e;
      e.stage = HttpError::Stage::Client;
      e.context = "error building HTTP client";
      e.causes.push_back("this libcurl cannot check a connection before the request goes out (7.80 or later needed)");
      return std::unexpected(std::move(e));
    }

    // The method is set as given on every hop: libcurl would otherwise turn a
    // request with a body into a POST, or keep a custom method after a 303.
    bool post_fields = false;
    static const std::string kEmpty;
    // A HEAD goes out without a body even if the request has one.
    if (method == "HEAD") {
      curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (body || method == "POST" || method == "PUT" || method == "PATCH") {
      // Methods that usually carry a body announce an empty one as such.
      const std::string& payload = body ? *body : kEmpty;
      // The explicit size lets a body contain zero bytes; without it libcurl would measure the
      // data as a C string.
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      // libcurl does not copy this data. Both body and kEmpty outlive the transfer, as they must.
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      post_fields = true;
    } else if (method != "GET") {
      curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Rebuilt for each hop, since a redirect may have removed headers. libcurl only borrows the
    // list, so it has to live until the transfer has ended.
    const Slist header_list = build_header_list(headers, post_fields);
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode rc = curl().easy_perform(h);
    // Looked at before rc, because a refusal also shows up there as a plain abort by callback and
    // would lose its cause and kind.
    if (hop.refusal) {
      HttpError e = request_error(kSendContext, current.text, std::move(hop.refusal->cause));
      e.curl_code = static_cast<int>(rc);
      e.held_back_by_check = true;
      e.refused_by_check = hop.refusal->kind == ConnectionRefusal::Kind::NotTheCallers;
      e.timed_out = hop.refusal->kind == ConnectionRefusal::Kind::TimedOut;
      e.aborted = hop.refusal->kind == ConnectionRefusal::Kind::Aborted;
      return std::unexpected(std::move(e));
    }
    if (rc != CURLE_OK) {
      HttpError e;
      // A complete head marks the border: failures before it count as sending, later ones as
      // reading the body.
      e.stage = hop.head_complete ? HttpError::Stage::Body : HttpError::Stage::Send;
      e.context = std::string(hop.head_complete ? kBodyContext : kSendContext);
      e.timed_out = rc == CURLE_OPERATION_TIMEDOUT || hop.phase_timed_out;
      // A phase limit ends the transfer through the progress callback, so rc says aborted.
      // Reporting the timeout code instead lets callers treat both sorts of timeout alike.
      e.curl_code = hop.phase_timed_out ? static_cast<int>(CURLE_OPERATION_TIMEDOUT) : static_cast<int>(rc);
      e.aborted = hop.abort_seen;
      e.connect_failed = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                         rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR;
      e.send_failed = rc == CURLE_SEND_ERROR;
      e.url = current.text;
      if (hop.phase_timed_out) {
        e.causes.push_back(curl().easy_strerror(CURLE_OPERATION_TIMEDOUT));
        e.causes.push_back(hop.phase_timeout_text);
      } else {
        // Reasons recorded by the callbacks come before libcurl's text, which would speak only of
        // a failed write or an aborted callback.
        e.causes.push_back(hop.stopped      ? std::string("the reader stopped the transfer")
                           : hop.too_large  ? body_limit_cause(*request.max_body_bytes)
                           : hop.abort_seen ? std::string("the transfer was cancelled")
                                            : std::string(curl().easy_strerror(rc)));
        // libcurl's detailed message is added when it says more than the cause before it. After a
        // size limit it is left out, as it would only describe the write that on_body refused.
        if (!hop.too_large && errbuf[0] != '\0' && e.causes.back() != errbuf) e.causes.push_back(errbuf);
      }
      return std::unexpected(std::move(e));
    }
    long status = 0;
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    hop.status = static_cast<std::uint16_t>(status);

    char* location = nullptr;
    // A streamed answer is followed only if the caller asked for that; otherwise on_body has
    // already passed the redirect's body on, and the answer is returned as it is.
    if (request.max_redirects > 0 && (!request.on_body || request.stream_follows_redirects) &&
        is_redirect_status(hop.status)) {
      // libcurl gives the target as an absolute URL, resolved against the current one. It stays
      // null when the answer has no Location header, and the redirect is then returned as an
      // ordinary answer.
      curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    }
    // Moves the headers and body out of the hop, so it may be called only once, as the last thing
    // before returning.
    const auto answer = [&] {
      HttpResponse out;
      out.status = hop.status;
      out.headers = std::move(hop.headers);
      out.body = std::move(hop.body);
      out.url = current.text;
      return out;
    };
    if (!location) return answer();

    if (redirects >= request.max_redirects) {
      return std::unexpected(request_error(kRedirectContext, current.text, "too many redirects"));
    }
    // The location text belongs to the handle; parsing copies what is needed before the next
    // reset.
    auto next = parse_full(location);
    if (!next) return std::unexpected(request_error(kRedirectContext, current.text, next.error()));
    if ((next->parts.scheme != "http" && next->parts.scheme != "https") || next->parts.host.empty()) {
      return std::unexpected(request_error(kRedirectContext, current.text,
                                           fmt::format("redirect to a {} URL refused", next->parts.scheme)));
    }
    if (current.parts.scheme == "https" && next->parts.scheme == "http") {
      return std::unexpected(request_error(kRedirectContext, current.text, "redirect from https to http refused"));
    }
    // 303 asks for a GET of the new place; 301 and 302 do so for a POST, as
    // every browser does. 307 and 308 repeat the request as it was.
    const bool to_get = (hop.status == 303 && method != "HEAD") ||
                        ((hop.status == 301 || hop.status == 302) && method == "POST");
    // The caller gets the redirect answer itself when following it would repeat a confidential
    // body to another origin or leave the places credentials may go. A 307 with a body to another
    // host stops here, while a 303 to an https address goes on as a GET without the body.
    if (request.confidential && !same_origin(current.parts, next->parts) &&
        ((body && !to_get) || !credentials_allowed(next->parts))) {
      return answer();
    }
    if (!same_origin(current.parts, next->parts)) {
      // Removed from the working copy for good: a later hop that leads back to the first origin
      // does not get them back.
      std::erase_if(headers, [](const HttpHeader& hd) { return is_credential_header(hd.name); });
    }
    if (to_get) {
      method = "GET";
      body.reset();
      // These two describe the body that was just dropped and would be false on the GET.
      std::erase_if(headers, [](const HttpHeader& hd) {
        return text::ascii_iequals(hd.name, "Content-Type") || text::ascii_iequals(hd.name, "Content-Length");
      });
    }
    // Comes last, because the origin and scheme checks above compare the old address with the new
    // one.
    current = std::move(*next);
  }
}

}  // namespace tovemar::net
