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

#include "util/result.h"

namespace tovemar::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The two ends of the connection a request is about to go out on, as
// libcurl reports them: numeric addresses ("127.0.0.1", "::1") and ports.
struct ConnectionEnds {
  std::string local_address;
  int local_port = 0;
  std::string remote_address;
  int remote_port = 0;
};

// Why HttpRequest::check_connection kept the request from going out on a
// connection.
struct ConnectionRefusal {
  enum class Kind : std::uint8_t {
    // The connection leads somewhere the request must not go.
    NotTheCallers,
    // The check could not decide in the time the exchange has.
    TimedOut,
    // The exchange's `abort` or `should_abort` ended the check.
    Aborted,
  };
  Kind kind = Kind::NotTheCallers;
  std::string cause;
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
  // Time-outs by phase, each beside the whole-exchange `timeout`: until the
  // head of the final answer has arrived, for reading its whole body once
  // the head is in, and for the longest wait between two pieces of the
  // body. Each ends the exchange as a time-out (timed_out).
  std::optional<std::chrono::milliseconds> head_timeout;
  std::optional<std::chrono::milliseconds> body_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // False: `timeout` does not bound the exchange (a large download limited
  // only by the phase time-outs above).
  bool whole_exchange_timeout = true;
  // A streamed request follows redirects as a buffered one does; the body
  // of a redirect answer is not handed to on_body.
  bool stream_follows_redirects = false;
  // Asked about once a second and between pieces: true ends the exchange as
  // `abort` does (e.g. the application is quitting).
  std::function<bool()> should_abort;
  // Asked once the connection that is to carry the request is made (a new
  // one or one kept from an earlier hop), before any byte of the request is
  // written to it; a refusal ends the exchange there with nothing sent, its
  // cause the error's only cause. A libcurl without that step (before 7.80)
  // sends nothing when this is set.
  std::function<std::optional<ConnectionRefusal>(const ConnectionEnds&)> check_connection;
  // A kept (not streamed) answer whose body grows past this many bytes ends
  // the exchange as a Body error, its cause the text of body_limit_cause, so
  // a peer cannot make the caller hold an endless body. None: no bound. A
  // streamed body is the callback's to bound.
  std::optional<std::size_t> max_body_bytes;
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
  // libcurl's result code of the failed transfer (CURLcode), 0 when the
  // failure was our own (a refused URL, a redirect rule).
  int curl_code = 0;
  // The exchange was ended by `abort` or `should_abort`.
  bool aborted = false;
  // check_connection kept the request from going out, for any of its
  // reasons (timed_out and aborted are set for those); nothing was sent.
  bool held_back_by_check = false;
  // check_connection found the connection not the caller's; nothing was sent.
  bool refused_by_check = false;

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

// The cause of an exchange ended by max_body_bytes: "the response body is
// larger than <limit> bytes".
std::string body_limit_cause(std::size_t limit);

// Sends the request and reads the whole answer. Any HTTP status is an answer.
tovemar::Expected<HttpResponse, HttpError> send(const HttpRequest& request);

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

// The same, with the parser's reason when the text is no absolute URL.
tovemar::Expected<UrlParts, std::string> parse_url_checked(const std::string& url);

// The status code, a space and its standard reason phrase ("404 Not
// Found"); "<unknown status code>" for a code without one.
std::string status_line_text(int status);

// Every byte but the unreserved characters (letters, digits, "-._~") as
// %XX with upper-case hex: safe as one path segment or one query value, so
// an id taken from an answer can never name another resource.
std::string percent_encode(std::string_view text);

// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tovemar::net
