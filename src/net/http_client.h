// A small blocking HTTP client on libcurl: one exchange per call with its own
// handle (no connection outlives the call), exactly the headers the caller
// gives, a whole-exchange time-out, an explicit redirect policy, http and
// https only, TLS verified against the system store, and failures that say
// whether the request went out and whether the answer's head arrived.
//
// Safety rules every caller inherits:
// - an "authorization" header travels only over https, or over plain http to
//   a loopback host; otherwise the request is refused before anything is sent;
// - a redirect never goes from https to http, and a redirect to another
//   origin (scheme, host or port) drops the credential headers;
// - a confidential request (its body may hold a refresh token or account
//   data) is held to the rule of the "authorization" header as a whole, and a
//   redirect that would take its body to another origin, or anything of it to
//   a plain http host that is not loopback, is not followed: the redirect is
//   the answer;
// - header names must be tokens and values must hold no control character
//   but tab, so nothing the caller passes can split the request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovemar::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  // Sent as written ("get" stays "get"); must be an HTTP token.
  std::string method = "GET";
  // Absolute http or https URL.
  std::string url;
  // Sent in this order. The client adds only the transport's own "Host" and
  // "Content-Length"; it never adds "Accept", "Expect", "Content-Type" or
  // "User-Agent" of its own.
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // Bounds the whole exchange, redirects included: connecting, sending and
  // reading the answer.
  std::chrono::milliseconds timeout{15000};
  // How many redirects (301, 302, 303, 307, 308 with a Location) are
  // followed; 0 returns the first answer whatever it is.
  int max_redirects = 10;
  // Streaming: when set, each piece of the answer's body is handed here as
  // it arrives instead of being kept in HttpResponse::body; returning false
  // ends the exchange (a Body error). A streamed request follows no redirect.
  std::function<bool(std::string_view)> on_body;
  // Called once the head of the answer has arrived, with its status.
  std::function<void(std::uint16_t)> on_head;
  // Raised from another thread: the exchange ends within about a second,
  // even while the peer sends nothing.
  const std::atomic<bool>* abort = nullptr;
  // Replaces the system's certificate store (tests with their own
  // authority). Never set by the application.
  std::optional<std::filesystem::path> ca_file;
  // The body may hold secrets (see the rules above).
  bool confidential = false;
  // "host:port:address" entries that replace the name lookup (tests giving
  // a name that is not loopback to a loopback listener). Never set by the
  // application.
  std::vector<std::string> resolve_for_tests;
};

struct HttpResponse {
  std::uint16_t status = 0;
  // The headers of the final answer, in arrival order, values without
  // surrounding blanks.
  std::vector<HttpHeader> headers;
  std::string body;
  // The URL that gave the final answer.
  std::string url;

  // The first header of that name (compared ignoring ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Stage : std::uint8_t {
    Client,  // the client itself could not be made
    Send,    // the request was refused, not sent, or not answered
    Body,    // the answer's head arrived but its body could not be read
  };
  Stage stage = Stage::Send;
  bool timed_out = false;
  // The peer could not be reached at all: its name did not resolve, the
  // connection was refused or unreachable, or the TLS handshake failed.
  // Callers tell "offline" apart from other failures by this and timed_out.
  bool connect_failed = false;
  // The connection was made but writing the request to it failed.
  bool send_failed = false;
  // What failed, e.g. "error sending request".
  std::string context;
  // The request URL, shown in the display text until without_url().
  std::optional<std::string> url;
  // The underlying causes, outermost first.
  std::vector<std::string> causes;

  // The context, with " for url (<url>)" while the URL is kept.
  std::string display() const;
  // The display text and every cause, in order.
  std::vector<std::string> chain() const;
  // The display text and the causes joined by ": ".
  std::string text() const;
  // The same error with no part of the URL: the URL is dropped and its host
  // is blotted out of the causes.
  HttpError without_url() const;
};

// Sends the request and reads the whole answer. Any HTTP status is an answer.
std::expected<HttpResponse, HttpError> send(const HttpRequest& request);

// ---------------------------------------------------------------------------
// Helpers shared by the callers' own checks.

// A method or header name: one or more of the token characters of HTTP.
bool is_http_token(std::string_view s);
// A header value the client accepts: no control character but tab, no DEL.
bool is_valid_header_value(std::string_view s);
// Visible ASCII, space and tab only.
bool is_visible_ascii_text(std::string_view s);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as curl normalises it; IPv6 in brackets
  int port = 0;        // explicit or the scheme's default
};
// An absolute URL with a scheme; nothing guessed.
std::optional<UrlParts> parse_url(const std::string& url);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tovemar::net
