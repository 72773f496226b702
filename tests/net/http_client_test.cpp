/*
 * Runs send() against servers inside the test process on loopback addresses and checks both ends
 * of each exchange: what reached the wire, and what came back as a response or an HttpError.
 * RawServer handlers write response bytes by hand and the server keeps the raw text of each
 * request, which suits checks on framing, cut-off bodies and silence. LoopbackServer handlers are
 * httplib routes, registered before start(), and seen() lists the parsed requests, which suits
 * redirects and TLS. Failure tests look at the stage, the flags and the list of causes together,
 * because callers tell one kind of failure from another by these.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tovemar::net {
namespace {

using testing::LoopbackServer;
using testing::RawServer;
using testing::SeenRequest;

// The request line and the lower-case header names of a raw request.
struct RawHead {
  std::string request_line;
  // Sorted, so a comparison does not depend on the order in which the headers were sent.
  std::vector<std::string> names;
  std::string body;
};

// Expects a complete head: the body is whatever follows the first blank line, whose four bytes are
// skipped. Header values are dropped, and a header sent twice appears twice in the names.
RawHead split_raw(const std::string& raw) {
  RawHead out;
  const auto head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  out.body = raw.substr(head_end + 4);
  // Marks the line break in front of the next header. For "GET /x HTTP/1.1\r\nHost: a" it is 15,
  // so the request line is the first 15 characters. A head without headers gives npos, which makes
  // the request line the whole head and skips the loop.
  std::size_t at = head.find("\r\n");
  out.request_line = head.substr(0, at);
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    // The line lies between two breaks: with breaks at 15 and 24 it starts at 17 and is 24 - 15 -
    // 2 = 7 characters long. The last header has no break after it, as the head was cut before the
    // blank line, and runs to the end.
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    std::string name = line.substr(0, line.find(':'));
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.names.push_back(name);
    at = next;
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// A complete answer whatever the request was. The announced length matches the two bytes of "ok",
// so the client has the whole body without waiting for the connection to end.
RawServer::Handler answer_ok() {
  return [](int& fd, const std::string&) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  };
}

// The full list of header names is compared, so a header the HTTP library adds by itself, such as
// Accept or User-Agent, fails the test just as a missing one does.
TEST(NetHttpClient, SendsTheMethodHeadersAndBodyAsGivenAndNothingElse) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    std::string request_line;
    std::vector<std::string> names;
    std::string body_on_wire;
  };
  // Content-Length appears with a body and also for a PUT without one, while GET and DELETE
  // without a body go out without it. Each row's names must be in sorted, lower-case form to match
  // split_raw.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, {}, "GET /p?q=1 HTTP/1.1", {"host"}, ""},
      {"POST", "{\"a\":1}", {{"X-One", "1"}}, "POST /p?q=1 HTTP/1.1", {"content-length", "host", "x-one"}, "{\"a\":1}"},
      // A body does not turn a GET into a POST; an extension method keeps its spelling.
      {"GET", "x", {}, "GET /p?q=1 HTTP/1.1", {"content-length", "host"}, "x"},
      {"get", std::nullopt, {}, "get /p?q=1 HTTP/1.1", {"host"}, ""},
      {"PUT", std::nullopt, {}, "PUT /p?q=1 HTTP/1.1", {"content-length", "host"}, ""},
      {"DELETE", std::nullopt, {{"Accept", "text/plain"}}, "DELETE /p?q=1 HTTP/1.1", {"accept", "host"}, ""},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps the request list to that case alone, so index 0 below is
    // the request just sent.
    RawServer server(answer_ok());
    HttpRequest req;
    req.method = c.method;
    req.url = server.origin() + "/p?q=1";
    req.headers = c.headers;
    req.body = c.body;
    const auto res = send(req);
    ASSERT_TRUE(res) << c.method << ": " << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    const RawHead head = split_raw(server.requests()[0]);
    EXPECT_EQ(head.request_line, c.request_line);
    EXPECT_EQ(head.names, c.names) << c.method;
    EXPECT_EQ(head.body, c.body_on_wire);
  }
}

// Encoding leaves what is already encoded as it is: the space in "x y" becomes %20, but the given
// "%20" does not turn into %2520. The two UTF-8 bytes C3 A4 are encoded one by one.
TEST(NetHttpClient, EncodesSpacesAndNonAsciiBytesOfThePath) {
  RawServer server(answer_ok());
  const auto res = send({.url = server.origin() + "/a b/\xC3\xA4?q=x y&r=%20"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(split_raw(server.requests()[0]).request_line, "GET /a%20b/%C3%A4?q=x%20y&r=%20 HTTP/1.1");
  // A line break never reaches the request line.
  const auto split = send({.url = server.origin() + "/a\r\nX-Injected: 1"});
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().context, "builder error");
  // Still the one request from the first half: the URL with the line break was turned down before
  // anything was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(NetHttpClient, HeadRequestsReadNoBody) {
  // The head announces 50 bytes that never follow. A client that waited for them after HEAD would
  // end in an error instead of status 200.
  RawServer server([](int& fd, const std::string&) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nX-Size: big\r\n\r\n");
  });
  const auto res = send({.method = "HEAD", .url = server.origin() + "/f"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("x-size"), "big");
  EXPECT_EQ(split_raw(server.requests()[0]).request_line, "HEAD /f HTTP/1.1");
}

// An error status is still an answer: send() fails when the exchange fails, not when the server
// reports a problem.
TEST(NetHttpClient, ReturnsAnyStatusWithTheFinalHeaders) {
  LoopbackServer server;
  server.server().Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    // The blanks around the value are there to show that header() gives back the bare "7".
    res.set_header("Retry-After", "  7 ");
    res.set_content("down", "text/plain");
  });
  server.start();
  const auto res = send({.url = server.origin() + "/boom"});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->header("retry-after"), "7");
  EXPECT_EQ(res->header("CONTENT-TYPE"), "text/plain");
  // A header that was not sent reads as nullopt, which keeps it apart from one sent with an empty
  // value.
  EXPECT_EQ(res->header("x-missing"), std::nullopt);
  EXPECT_EQ(res->body, "down");
}

// All these refusals share the Send stage and the "builder error" context, and differ in their
// single cause. The cause names the offending header but does not repeat its value.
TEST(NetHttpClient, RefusesMalformedRequestsBeforeSending) {
  RawServer server(answer_ok());
  struct Case {
    HttpRequest req;
    std::string cause;
  };
  const std::string url = server.origin() + "/x";
  // The value with a NUL byte needs the explicit length 3, since a std::string built from the bare
  // literal would stop at "a" and be a valid value.
  const std::vector<Case> cases = {
      {{.method = "GE T", .url = url}, "invalid HTTP method"},
      {{.method = "", .url = url}, "invalid HTTP method"},
      {{.url = url, .headers = {{"X-Bad", "a\r\nX-Injected: 1"}}}, "invalid HTTP header value for X-Bad"},
      {{.url = url, .headers = {{"X-Bad", std::string("a\0b", 3)}}}, "invalid HTTP header value for X-Bad"},
      {{.url = url, .headers = {{"X Bad", "1"}}}, "invalid HTTP header name"},
      {{.url = "ftp://127.0.0.1/x"}, "URL scheme is not allowed: ftp"},
      {{.url = "file:///etc/passwd"}, "URL scheme is not allowed: file"},
  };
  for (const auto& c : cases) {
    const auto res = send(c.req);
    ASSERT_FALSE(res) << c.cause;
    EXPECT_EQ(res.error().stage, HttpError::Stage::Send);
    EXPECT_EQ(res.error().context, "builder error");
    EXPECT_EQ(res.error().causes, std::vector<std::string>{c.cause});
  }
  // Only the start of this cause is compared, unlike the exact texts above, so the detail after
  // "invalid URL" may vary.
  const auto no_scheme = send({.url = "127.0.0.1/x"});
  ASSERT_FALSE(no_scheme);
  EXPECT_TRUE(no_scheme.error().causes[0].starts_with("invalid URL")) << no_scheme.error().text();
  // Covers the whole test: none of the malformed requests aimed at this server arrived there.
  EXPECT_TRUE(server.requests().empty());
}

// The host is matched as a whole and without regard to case. The entire 127.x.x.x range counts, as
// does ::1 with or without brackets; a name that merely begins with "localhost" does not, nor does
// an empty host.
TEST(NetHttpClient, LoopbackHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},  {"LocalHost", true},      {"127.0.0.1", true},   {"127.255.0.9", true},
      {"[::1]", true},      {"::1", true},            {"128.0.0.1", false},  {"10.0.0.1", false},
      {"[::2]", false},     {"localhost.evil", false}, {"example.com", false}, {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// The rule looks at the target as well as the header: the same Authorization header is refused for
// a plain http name and let through to a loopback address.
TEST(NetHttpClient, SendsCredentialsOnlyOverHttpsOrToLoopback) {
  // Refused before any name lookup: a lookup of ".invalid" would fail otherwise.
  const auto refused = send({.url = "http://backend.invalid/x", .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().context, "builder error");
  EXPECT_EQ(refused.error().causes,
            std::vector<std::string>{"credentials are sent only over https or over plain http to a loopback host"});

  RawServer server(answer_ok());
  const auto loopback = send({.url = server.origin() + "/x", .headers = {{"authorization", "Bearer t"}}});
  ASSERT_TRUE(loopback) << loopback.error().text();
  // The search includes the lower-case name, so it also shows that the header goes out in the
  // caller's spelling.
  EXPECT_NE(server.requests()[0].find("authorization: Bearer t\r\n"), std::string::npos);
}

TEST(NetHttpClient, LoopbackRequestsNeverGoThroughAProxy) {
  RawServer server(answer_ok());
  // Nothing listens on this port, so a request sent through the proxy would fail to connect.
  // Success therefore means that the proxy setting was passed over.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  testing::ScopedEnv proxy("http_proxy", dead_proxy);
  // An exclusion list inherited from the environment could bypass the proxy too, and the test
  // would then pass without proving anything. Both spellings are handled for that reason.
  testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const auto res = send({.url = server.origin() + "/x", .headers = {{"authorization", "Bearer t"}}});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(server.requests().size(), 1u);
}

// Two origins on two loopback addresses: the redirect crosses hosts.
TEST(NetHttpClient, RedirectsToAnotherHostDropCredentialHeaders) {
  // A second loopback address makes this a different host, not just a different port of the same
  // one.
  LoopbackServer target("127.0.0.2");
  target.server().Get("/land", [](const httplib::Request&, httplib::Response& res) { res.set_content("landed", "text/plain"); });
  target.start();
  LoopbackServer start;
  const std::string away = target.origin() + "/land";
  start.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(away, 302); });
  start.server().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/home", 301); });
  start.server().Get("/home", [](const httplib::Request&, httplib::Response& res) { res.set_content("home", "text/plain"); });
  start.start();

  // Mixed spellings on purpose: the credential headers have to be recognised whatever their case,
  // while X-Keep shows that other headers travel on.
  const std::vector<HttpHeader> headers = {{"authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Keep", "1"}};
  const auto away_res = send({.url = start.origin() + "/away", .headers = headers});
  ASSERT_TRUE(away_res) << away_res.error().text();
  EXPECT_EQ(away_res->body, "landed");
  // The response reports the URL that finally answered, not the one that was asked for.
  EXPECT_EQ(away_res->url, away);
  ASSERT_EQ(target.seen().size(), 1u);
  EXPECT_EQ(target.seen()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(target.seen()[0].header("cookie"), std::nullopt);
  EXPECT_EQ(target.seen()[0].header("x-keep"), "1");

  // The counterpart: a relative redirect stays on the same origin, so the credentials go along to
  // /home.
  const auto home_res = send({.url = start.origin() + "/here", .headers = headers});
  ASSERT_TRUE(home_res) << home_res.error().text();
  EXPECT_EQ(home_res->body, "home");
  EXPECT_EQ(start.seen().back().target, "/home");
  EXPECT_EQ(start.seen().back().header("authorization"), "Bearer secret");
}

// A redirect may turn a request into a GET without a body. 303 does so for POST and PUT, 301 and
// 302 do so for POST but leave a DELETE alone, and 307 and 308 keep method and body.
TEST(NetHttpClient, RedirectsChangeTheMethodAsBrowsersDo) {
  LoopbackServer server;
  const auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    // The status to answer with is taken from the path, so a request to /from/303 is redirected
    // with 303.
    res.set_redirect("/next", std::stoi(req.matches[1]));
  };
  const auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); };
  server.server().Post(R"(/from/(\d+))", redirect);
  server.server().Put(R"(/from/(\d+))", redirect);
  server.server().Delete(R"(/from/(\d+))", redirect);
  server.server().Get("/next", ok);
  server.server().Post("/next", ok);
  server.server().Put("/next", ok);
  server.server().Delete("/next", ok);
  server.start();
  struct Case {
    std::string method;
    int status;
    std::string followed_method;
    std::string followed_body;
  };
  // The last two columns describe the request that must arrive at /next. The DELETE row shows that
  // 302 does not rewrite all methods: it arrives as a DELETE with its body.
  const std::vector<Case> cases = {
      {"POST", 303, "GET", ""},    {"PUT", 303, "GET", ""},       {"POST", 302, "GET", ""},
      {"POST", 301, "GET", ""},    {"POST", 307, "POST", "data"}, {"PUT", 308, "PUT", "data"},
      {"DELETE", 302, "DELETE", "data"},
  };
  for (const auto& c : cases) {
    const auto res = send({.method = c.method,
                           .url = server.origin() + "/from/" + std::to_string(c.status),
                           .headers = {{"Content-Type", "text/plain"}},
                           .body = "data"});
    ASSERT_TRUE(res) << res.error().text();
    // The redirecting request was recorded first, so the last entry is the one that followed it.
    const SeenRequest followed = server.seen().back();
    EXPECT_EQ(followed.target, "/next");
    EXPECT_EQ(followed.method, c.followed_method) << c.method << " " << c.status;
    EXPECT_EQ(followed.body, c.followed_body) << c.method << " " << c.status;
    // Content-Type describes the body and has to vanish with it: after POST and 303 neither is
    // left, after POST and 307 both are.
    EXPECT_EQ(followed.header("content-type").has_value(), !c.followed_body.empty());
  }
}

TEST(NetHttpClient, FollowsAtMostTheGivenNumberOfRedirects) {
  LoopbackServer server;
  // Each hop counts down by one, so /hop/n takes exactly n redirects to reach "end" at /hop/0.
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("end", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1), 302);
    }
  });
  server.start();
  // No limit is given here or for /hop/11, so the pair pins the default: ten redirects are
  // followed and the eleventh is an error.
  const auto ten = send({.url = server.origin() + "/hop/10"});
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->body, "end");

  const auto eleven = send({.url = server.origin() + "/hop/11"});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().causes, std::vector<std::string>{"too many redirects"});

  // A limit of 0 means not following at all, which is no failure: the 302 itself is the answer and
  // its Location, one hop down from 3, can be read.
  const auto none = send({.url = server.origin() + "/hop/3", .max_redirects = 0});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->header("location"), "/hop/2");
}

// Callers can decide from the stage and the flags whether a request may have reached the peer. A
// failed connection, a connection that went silent, a late answer and a cut-off body each leave a
// different combination.
TEST(NetHttpClient, TellsUnsentFromUnreadAndTimedOut) {
  // The head arrives, the body stops short: the body could not be read.
  RawServer short_body([](int& fd, const std::string&) {
    // 100 bytes are announced and 11 are written. The status has already arrived by then, so the
    // failure belongs to the Body stage.
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
  });
  const auto partial = send({.url = short_body.origin() + "/x"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().stage, HttpError::Stage::Body);
  EXPECT_EQ(partial.error().context, "error reading response body");
  EXPECT_FALSE(partial.error().timed_out);
  EXPECT_FALSE(partial.error().connect_failed);

  // Nothing comes back: the request was not answered.
  RawServer silent([](int& fd, const std::string&) { RawServer::reset(fd); });
  const auto reset = send({.url = silent.origin() + "/x"});
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().stage, HttpError::Stage::Send);
  EXPECT_EQ(reset.error().url, silent.origin() + "/x");
  EXPECT_FALSE(reset.error().connect_failed) << "the connection was made";

  LoopbackServer slow;
  slow.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back until the test opens the gate, so the 100 ms limit runs out however
    // fast the machine is.
    slow.gate().wait();
    res.set_content("late", "text/plain");
  });
  slow.start();
  const auto late = send({.url = slow.origin() + "/slow", .timeout = std::chrono::milliseconds(100)});
  // Opened ahead of the assertions, because a failing ASSERT leaves the test at once and the
  // handler would be left waiting.
  slow.gate().open();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().stage, HttpError::Stage::Send);
  EXPECT_TRUE(late.error().timed_out);
  EXPECT_FALSE(late.error().connect_failed);

  // Nobody listens, or the name does not resolve: the peer was not reached.
  const auto refused = send({.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect_failed);
  EXPECT_FALSE(refused.error().timed_out);
  // The .invalid domain is reserved and does not resolve. A failed lookup and a refused connection
  // share the connect_failed flag.
  const auto unknown = send({.url = "http://no-such-host.invalid/x"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().connect_failed);

  // A refusal before sending is neither.
  const auto plain = send({.url = "http://example.invalid/x", .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_FALSE(plain);
  EXPECT_FALSE(plain.error().connect_failed);
  EXPECT_FALSE(plain.error().timed_out);
}

// The caller's connection check sees every connection once it is made and
// before anything is written to it, on every hop: its refusal ends the
// exchange with nothing sent, marked by its kind.
TEST(NetHttpClient, TheConnectionCheckSeesEachConnectionBeforeAnythingIsSent) {
  using Kind = ConnectionRefusal::Kind;
  struct Case {
    const char* name;
    std::optional<ConnectionRefusal> verdict;
  };
  const Case cases[] = {
      {"let through", std::nullopt},
      {"not the caller's", ConnectionRefusal{Kind::NotTheCallers, "somebody else's"}},
      {"undecided in time", ConnectionRefusal{Kind::TimedOut, "no answer in time"}},
      {"given up", ConnectionRefusal{Kind::Aborted, "given up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(answer_ok());
    std::vector<ConnectionEnds> seen;
    HttpRequest request{.method = "POST", .url = server.origin() + "/x", .body = std::string("secret")};
    // Returning nullopt lets the connection through; a ConnectionRefusal ends the exchange. The
    // ends are recorded in both cases so that they can be compared with the server's real address.
    request.check_connection = [&](const ConnectionEnds& ends) {
      seen.push_back(ends);
      return c.verdict;
    };
    const auto out = send(request);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].local_address, "127.0.0.1");
    EXPECT_EQ(seen[0].remote_address, "127.0.0.1");
    // Rebuilds the origin from the reported port, which ties the check to the connection actually
    // made to this server.
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(seen[0].remote_port), server.origin());
    EXPECT_NE(seen[0].local_port, 0);
    // The connection was made either way (the server may still be reading
    // it); only a connection let through carries the request.
    for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After at most 500 waits of 10 ms, one entry must be there even for a refused connection: the
    // server records what it read, which may be nothing.
    ASSERT_EQ(server.requests().size(), 1u);
    if (!c.verdict) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_TRUE(server.requests()[0].ends_with("secret"));
      continue;
    }
    // Not one byte of the request, neither head nor body, was written before the verdict.
    EXPECT_EQ(server.requests()[0], "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, HttpError::Stage::Send);
    EXPECT_EQ(out.error().causes, std::vector<std::string>{c.verdict->cause});
    // Set for all three kinds of refusal, whereas exactly one of the next three flags is set,
    // according to the kind. The verdict's text becomes the sole cause.
    EXPECT_TRUE(out.error().held_back_by_check);
    EXPECT_EQ(out.error().refused_by_check, c.verdict->kind == Kind::NotTheCallers);
    EXPECT_EQ(out.error().timed_out, c.verdict->kind == Kind::TimedOut);
    EXPECT_EQ(out.error().aborted, c.verdict->kind == Kind::Aborted);
    EXPECT_FALSE(out.error().connect_failed);
  }

  // A redirect's next hop is checked as well: one look per connection.
  LoopbackServer redirecting;
  redirecting.server().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/home", 301); });
  redirecting.server().Get("/home", [](const httplib::Request&, httplib::Response& res) { res.set_content("home", "text/plain"); });
  redirecting.start();
  int looks = 0;
  HttpRequest followed{.url = redirecting.origin() + "/here"};
  followed.check_connection = [&](const ConnectionEnds&) -> std::optional<ConnectionRefusal> {
    ++looks;
    return std::nullopt;
  };
  const auto home = send(followed);
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(home->body, "home");
  // One look for /here and one for /home. A check made on the first hop alone would leave this at
  // 1.
  EXPECT_EQ(looks, 2);
}

// A bound on the kept body: a body of exactly the bound is the answer, one
// byte more (announced or chunked) ends the exchange as an unread body with
// the bound's cause; a redirect's body (50 bytes here) is bounded on its own
// hop, not added to the final answer's.
TEST(NetHttpClient, MaxBodyBytesBoundsAKeptBody) {
  LoopbackServer server;
  server.server().Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
  });
  server.server().Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    const auto total = std::stoul(req.matches[1]);
    // The count of bytes sent lives in the closure, which is built anew for each request and
    // therefore starts at 0. The lambda is mutable so that it can advance the count between calls.
    const auto provide = [total, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
      if (sent >= total) {
        sink.done();
        return true;
      }
      // Pieces of at most 1000 bytes: 4097 goes out as four full pieces and one of 97. The limit
      // is thus crossed in the middle of the stream, with no length announced beforehand.
      const auto n = std::min<std::size_t>(1000, total - sent);
      sent += n;
      return sink.write(std::string(n, 'b').data(), n);
    };
    res.set_chunked_content_provider("text/plain", provide);
  });
  // Redirects to a body of 10 bytes while carrying 50 of its own, so the two hops can be told
  // apart by size.
  server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/sized/10");
    res.set_content(std::string(50, 'r'), "text/plain");
  });
  server.start();
  struct Case {
    std::string path;
    std::size_t limit;
    bool ok;
  };
  // Zero is a real bound, not a way to say "unlimited": it accepts an empty body and refuses one
  // byte. With /moved, 50 suffices although both bodies make 60 together, and 49 fails on the
  // redirect's body although the final one has just 10.
  const Case cases[] = {
      {"/sized/4096", 4096, true},   {"/sized/4097", 4096, false}, {"/chunked/4096", 4096, true},
      {"/chunked/4097", 4096, false}, {"/sized/0", 0, true},       {"/sized/1", 0, false},
      {"/moved", 50, true},          {"/moved", 49, false},
  };
  for (const auto& c : cases) {
    const auto answer = send({.url = server.origin() + c.path, .max_body_bytes = c.limit});
    ASSERT_EQ(answer.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_LE(answer->body.size(), c.limit) << c.path;
      continue;
    }
    EXPECT_EQ(answer.error().stage, HttpError::Stage::Body) << c.path;
    // The URL is taken out first because its port differs from run to run. What remains is the
    // context, a colon and the cause.
    EXPECT_EQ(answer.error().without_url().text(),
              "error reading response body: the response body is larger than " + std::to_string(c.limit) + " bytes")
        << c.path;
  }
  // Without a bound nothing changes.
  const auto whole = send({.url = server.origin() + "/chunked/100000"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100000u);
}

// An error can be shown with its URL or, through without_url(), in a form fit for places where
// addresses and paths must not appear.
TEST(NetHttpClient, ErrorTextsAndTheirUrlFreeForm) {
  const int port = testing::closed_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/secret/path?q=1";
  const auto refused = send({.url = url});
  ASSERT_FALSE(refused);
  const HttpError& e = refused.error();
  EXPECT_EQ(e.display(), "error sending request for url (" + url + ")");
  EXPECT_EQ(e.chain().front(), e.display());
  // libcurl's own wording for a failed connection has to survive in the full text, as the first
  // line alone names no reason.
  EXPECT_NE(e.text().find("Couldn't connect to server"), std::string::npos) << e.text();

  const HttpError bare = e.without_url();
  EXPECT_EQ(bare.display(), "error sending request");
  // Each part of the chain is searched, not just the first, since libcurl's messages can name the
  // host as well.
  for (const auto& part : bare.chain()) {
    EXPECT_EQ(part.find("127.0.0.1"), std::string::npos) << part;
    EXPECT_EQ(part.find("secret"), std::string::npos) << part;
  }
}

// A self-signed authority for the loopback names stands in for a real one.
TEST(NetHttpsClient, VerifiesCertificatesAgainstTheTrustedStore) {
  LoopbackServer server("127.0.0.1", testing::loopback_cert_file(), testing::loopback_key_file());
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  server.start();

  // The same server and the same request as below, but without its certificate as an authority:
  // verification fails and no response is read.
  const auto untrusted = send({.url = server.origin() + "/x"});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().stage, HttpError::Stage::Send);

  // A self-signed certificate is its own issuer, so naming it as the CA file is enough for
  // verification to succeed.
  const auto trusted = send({.url = server.origin() + "/x", .ca_file = testing::loopback_cert_file()});
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->body, "tls");
}

TEST(NetHttpsClient, NeverFollowsARedirectFromHttpsToHttp) {
  LoopbackServer plain;
  plain.server().Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();
  LoopbackServer tls("127.0.0.1", testing::loopback_cert_file(), testing::loopback_key_file());
  const std::string down = plain.origin() + "/plain";
  tls.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(down, 302); });
  tls.start();

  // The CA file lets the first, encrypted hop succeed, so the failure can come from the redirect
  // rule and not from the certificate.
  const auto res = send({.url = tls.origin() + "/down",
                         .headers = {{"authorization", "Bearer secret"}},
                         .ca_file = testing::loopback_cert_file()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().causes, std::vector<std::string>{"redirect from https to http refused"});
  // The refusal comes before the next hop: the plain server saw no request, and so no bearer
  // token.
  EXPECT_TRUE(plain.seen().empty());
}

}  // namespace
}  // namespace tovemar::net

namespace tovemar::net {
namespace {

// The code separates what libcurl reported from what the client decided by itself: a refusal by
// its own rules leaves 0.
TEST(NetHttpClient, FailuresCarryLibcurlsCode) {
  const auto refused = send({.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().curl_code, 7) << "could not connect";
  const auto unknown = send({.url = "http://no-such-host.invalid/x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().curl_code, 6) << "could not resolve the host";
  const auto ftp = send({.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().curl_code, 0) << "refused by our own rule, nothing sent";
}

// The head, the whole body and each wait for data have limits of their own;
// a large transfer that keeps moving is bound by none of them.
TEST(NetHttpClient, PhaseTimeOutsEndTheExchangeAsATimeOut) {
  using namespace std::chrono_literals;
  // 2.5 seconds is well past the limits of 1 second under test, yet short enough for the test to
  // end soon.
  RawServer no_head([](int&, const std::string&) { std::this_thread::sleep_for(2500ms); });
  // Sends the head and 3 of 10 announced bytes, then goes quiet, so that the wait for more data is
  // what runs out.
  RawServer stalls([](int& fd, const std::string&) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(2500ms);
  });
  // Never quiet for longer than 400 ms, but the body takes about 2 seconds in all: six pieces of
  // two bytes with five pauses between them.
  RawServer trickles([](int& fd, const std::string&) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
      RawServer::write_all(fd, "ab");
      std::this_thread::sleep_for(400ms);
    }
  });
  struct Case {
    std::string name;
    HttpRequest request;
    bool ok;
    // Not looked at when the case is expected to succeed.
    HttpError::Stage stage;
  };
  // The trickling server is used twice. A body limit of 1 second cuts it off although data keeps
  // coming, while a read limit of 1.5 seconds is never reached by pauses of 400 ms. In that last
  // row the 100 ms timeout would end the transfer early if it still covered the whole exchange.
  std::vector<Case> cases = {
      {"head", {.url = no_head.origin() + "/x", .head_timeout = 1000ms}, false, HttpError::Stage::Send},
      {"read", {.url = stalls.origin() + "/x", .read_timeout = 1000ms}, false, HttpError::Stage::Body},
      {"body", {.url = trickles.origin() + "/x", .body_timeout = 1000ms}, false, HttpError::Stage::Body},
      {"moving", {.url = trickles.origin() + "/x", .timeout = 100ms, .read_timeout = 1500ms,
                  .whole_exchange_timeout = false}, true, HttpError::Stage::Body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = send(c.request);
    // Just an upper bound against hanging; it is wide enough for the slowest case, the 2-second
    // transfer that succeeds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    if (c.ok) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(outcome->body, "abababababab");
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().timed_out);
    // 28 is libcurl's code for an operation that timed out, and it is the same whichever of the
    // limits ran out.
    EXPECT_EQ(outcome.error().curl_code, 28);
    EXPECT_EQ(outcome.error().stage, c.stage);
    EXPECT_NE(outcome.error().text().find("timed out"), std::string::npos) << outcome.error().text();
  }
}

TEST(NetHttpClient, StreamedRequestsMayFollowRedirectsAndBeAborted) {
  LoopbackServer server;
  server.server().Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
    res.set_content("redirect body", "text/plain");
  });
  server.server().Get("/to", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  });
  server.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    // The cap of 10 seconds ends the handler even if the abort does not work, and it is far above
    // the 3 seconds allowed below.
    server.gate().wait(std::chrono::seconds(10));
    res.set_content("late", "text/plain");
  });
  server.start();
  std::string streamed;
  // The callback receives the final answer's body and nothing of the redirect's, so "redirect
  // body" must not show up in the collected text.
  const auto followed = send({.url = server.origin() + "/from",
                              .on_body = [&](std::string_view piece) { streamed += piece; return true; },
                              .stream_follows_redirects = true});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(streamed, "final");
  // A streamed body is handed over piece by piece and not kept a second time in the response.
  EXPECT_TRUE(followed->body.empty());

  // Atomic because one thread raises it while send() reads it through should_abort on another.
  std::atomic<bool> quit{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    quit = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto aborted = send({.url = server.origin() + "/hang", .should_abort = [&] { return quit.load(); }});
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  raiser.join();
  server.gate().open();
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().aborted);
  EXPECT_FALSE(aborted.error().timed_out);
  // The flag goes up after 300 ms, so ending within 3 seconds shows that the abort is noticed
  // while the server is still silent.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tovemar::net
