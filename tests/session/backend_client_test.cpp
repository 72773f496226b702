/*
 * Checks how a backend request is built, sent and turned into an answer or an error, first with
 * the pure rules and then against real loopback servers. A request is checked before anything
 * leaves: method, header values, and whether its token or body may travel to that host. After that
 * the path decides the time-out, the caching header and whether redirects are followed. Any HTTP
 * status is an answer, while errors are left for requests that could not be sent or read in full.
 * The JSON and the binary request share most of these rules, so many tests run both.
 */
#include "session/backend_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace tovemar::session {
namespace {

using testing::LoopbackServer;
using testing::RawServer;
using namespace std::chrono_literals;

// The fixed clock, in milliseconds, stands for 14 Nov 2023 22:13:20 GMT. Dates in Retry-After
// headers are measured from it, so expected waits don't depend on when the tests run.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Five seconds for each class is ample on loopback and still ends a test that hangs. Tests about
// time-outs replace these values.
BackendClientOptions options() {
  BackendClientOptions o;
  o.timeouts = {5s, 5s, 5s};
  o.now_millis = [] { return kNow; };
  return o;
}

// Leaves the body, the accept value and the token unset, so a test shows just the fields it
// depends on.
BackendRequest request(const std::string& base, const std::string& path, const std::string& method = "GET") {
  return BackendRequest{base, path, method, std::nullopt, std::nullopt, std::nullopt};
}

// Malformed text throws here, so a mistake in a test's own JSON shows up as an exception and not
// as a wrong result.
nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text); }

// A server that answers every path of every method with 200 "{}".
void answer_everything(LoopbackServer& server) {
  const auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
  server.server().Get(".*", ok);
  server.server().Post(".*", ok);
  server.server().Put(".*", ok);
}

// ---------------------------------------------------------------------------
// Pure rules

TEST(SessionBackendUrls, JoinsTheBaseAndThePath) {
  // The base is trimmed and loses its trailing slashes, while the path is taken as it is. A slash
  // is added only if the path doesn't begin with one, so \" /keep \", which begins with a space,
  // becomes \"/ /keep \" after the host.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"  https://api.example//  ", "sync", "https://api.example/sync"},
      {"https://api.example", "/sync", "https://api.example/sync"},
      {"https://api.example/", "", "https://api.example/"},
      {"https://api.example/v1", "/x?y=1&z=/a/", "https://api.example/v1/x?y=1&z=/a/"},
      {"https://api.example", " /keep ", "https://api.example/ /keep "},
  };
  for (const auto& [base, path, url] : cases) EXPECT_EQ(join_backend_url(base, path), url) << base << " + " << path;
}

TEST(SessionBackendUrls, ChoosesTheTimeOutClassFromThePath) {
  // The path is trimmed and compared without regard to case. The mail prefix needs its closing
  // slash, so \"/communications/mail\" falls back to 15 seconds. The query doesn't count, so
  // \"/x?next=/ai/\" gets 15 as well.
  const std::vector<std::pair<std::string, int>> cases = {
      {"/communications/mail/status?x=1", 90},  {"/COMMUNICATIONS/MAIL/status", 90},
      {"  /communications/mail/list  ", 90},    {"/communications/mail/", 90},
      {"/communications/mail", 15},             {"/v1/ai/summarise", 60},
      {"/notes-ai/run", 60},                    {"/workspace/ai-files", 60},
      {"/x/email-drafting/y", 60},              {"/meeting-assistant/a", 60},
      {"/transcription-assistant/b", 60},       {"/x?next=/ai/", 15},
      {"/auth/refresh", 15},                    {"", 15},
  };
  for (const auto& [path, seconds] : cases) EXPECT_EQ(backend_timeout_for_path(path), seconds) << path;
}

TEST(SessionBackendUrls, TheDefaultBaseUrlIsConfiguration) {
  {
    testing::ScopedEnv unset("TOVEMAR_BACKEND_URL", std::nullopt);
    const std::string builtin = default_backend_base_url();
    EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
    EXPECT_FALSE(builtin.ends_with("/"));
    // A blank value must act like an unset one. This guard is nested in the scope of the first and
    // is destroyed before it, so the two changes are undone in reverse order.
    testing::ScopedEnv blank("TOVEMAR_BACKEND_URL", "   ");
    EXPECT_EQ(default_backend_base_url(), builtin);
  }
  testing::ScopedEnv set("TOVEMAR_BACKEND_URL", " http://127.0.0.1:8080// ");
  // The configured address loses its spaces and all its trailing slashes, so a path can be joined
  // to it without doubling them.
  EXPECT_EQ(default_backend_base_url(), "http://127.0.0.1:8080");
}

TEST(SessionBackendAnswers, ReadsRetryAfterAsSecondsOrAnHttpDate) {
  const std::string minute_ahead = "Tue, 14 Nov 2023 22:14:20 GMT";  // kNow + 60 s
  // Checks the sample date against the clock first, so a mistake in the date itself isn't taken
  // for a fault in the header parsing below.
  ASSERT_EQ(time::parse_rfc2822(minute_ahead), kNow + 60'000);
  // Seconds are multiplied by 1000 in 64 bits. 9223372036854775 still fits, as it ends up just
  // under the largest value, and one more second overflows and gives nothing. A date that has
  // passed gives 0, whereas a negative number gives nothing. 23:14:20 at +0100 is 22:14:20 GMT, so
  // it gives 60000.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"120", 120'000},
      {"+5", 5'000},
      {" 30\t", 30'000},
      {"0", 0},
      {"-0", 0},
      {"-1", std::nullopt},
      {"-3", std::nullopt},
      {"9223372036854775", 9'223'372'036'854'775'000},
      {"9223372036854776", std::nullopt},  // the product overflows
      {"99999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"3\xc3\xa9", std::nullopt},
      {minute_ahead, 60'000},
      {"14 Nov 2023 23:14:20 +0100", 60'000},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 0},
      {"Mon, 01 Jan 2001 00:00:00 GMT", 0},
  };
  for (const auto& [value, ms] : cases) EXPECT_EQ(parse_retry_after(value, kNow), ms) << value;
}

TEST(SessionBackendAnswers, DecodesBodies) {
  // A blank body becomes an empty object, so callers always get JSON. Text that doesn't parse is
  // wrapped as a message with its white space kept, as the trailing newline shows. Parsed objects
  // come out with their keys in sorted order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "{}"},
      {" \n\t", "{}"},
      {"\xe3\x80\x80", "{}"},  // ideographic space is white space too
      {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
      {"42", "42"},
      {" \"text\" ", R"("text")"},
      {"<html>Bad gateway</html>\n", R"({"message":"<html>Bad gateway</html>\n"})"},
      {"{\"a\":", R"({"message":"{\"a\":"})"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json::dump(decode_backend_body(text)), json) << text;
}

TEST(SessionBackendErrors, ClassifiesByTheErrorChain) {
  // Builds the error as the HTTP layer would report it, so each case sets only the two things the
  // classification looks at: the causes and the time-out flag.
  const auto error = [](std::vector<std::string> causes, bool timed_out = false) {
    net::HttpError e;
    e.context = "error sending request";
    e.url = "https://api.example/x";
    e.causes = std::move(causes);
    e.timed_out = timed_out;
    return e;
  };
  struct Case {
    net::HttpError error;
    std::string kind;
    std::string message;
  };
  // Resets are recognised by their text in any case, and time-outs by the flag or by their text.
  // What fits neither keeps the full chain of causes in its message, joined by bars.
  const std::vector<Case> cases = {
      {error({"Recv failure: Connection reset by peer"}), "NetworkBlocked", "Connection was reset by network policy"},
      {error({"os error 10054"}), "NetworkBlocked", "Connection was reset by network policy"},
      {error({"An existing connection was forcibly closed by the remote host"}), "NetworkBlocked",
       "Connection was reset by network policy"},
      // The reset test comes first, even for a time-out.
      {error({"connection reset"}, true), "NetworkBlocked", "Connection was reset by network policy"},
      {error({"x"}, true), "RequestFailed", "Backend request timed out. Please try again."},
      {error({"Deadline has elapsed"}), "RequestFailed", "Backend request timed out. Please try again."},
      {error({"Couldn't connect to server", "Failed to connect"}), "RequestFailed",
       "Backend request failed: error sending request for url (https://api.example/x) | Couldn't connect to server | "
       "Failed to connect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_backend_send_error(c.error), (UpdateFeedError{c.kind, c.message})) << c.error.text();
  }
  // The indexes pick entries from the table above: 1 is the bare system error number and 4 is the
  // flagged time-out. New entries in the table must go after these or the indexes shift.
  EXPECT_TRUE(is_connection_reset_error(cases[1].error));
  EXPECT_FALSE(is_connection_reset_error(cases[4].error));
  // For a reset the caller's own prefix is dropped and only the fixed message remains. For other
  // errors the prefix stays but the causes don't, unlike the message the classification builds.
  EXPECT_EQ(format_request_error("Sync request failed", cases[0].error), "Connection was reset by network policy");
  EXPECT_EQ(format_request_error("Sync request failed", cases[6].error),
            "Sync request failed: error sending request for url (https://api.example/x)");
  EXPECT_EQ(format_error_chain(cases[6].error),
            "error sending request for url (https://api.example/x) | Couldn't connect to server | Failed to connect");
}

// ---------------------------------------------------------------------------
// Exchanges with a loopback backend

TEST(SessionBackendRequest, SendsTheCommonHeadersAndNoOthers) {
  LoopbackServer server;
  answer_everything(server);
  server.start();

  // The spaces around the method are trimmed before sending, so the server must see plain POST.
  BackendRequest with_all = request(server.origin(), "/v1/things", " POST ");
  with_all.body = json::Value(nlohmann::json{{"b", 2}, {"a", 1}});
  with_all.accept = "text/html";  // the JSON request ignores it
  // Only the outer spaces go. The one inside the token is kept, so the header reads \"Bearer tok
  // en\".
  with_all.access_token = "  tok en  ";
  ASSERT_TRUE(send_backend_request(with_all, options()));

  BackendRequest blank_token = request(server.origin(), "/v1/things");
  // A token of spaces counts as no token and must not produce an authorization header with an
  // empty credential.
  blank_token.access_token = "   ";
  ASSERT_TRUE(send_backend_request(blank_token, options()));

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // The full list is compared, not just the wanted names, so a header the HTTP library adds by
  // default, such as a user agent, would fail the test.
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"accept", "authorization", "content-length",
                                                               "content-type", "host", "x-tovemar-surface"}));
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("x-tovemar-surface"), "DESKTOP");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok en");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The object was built with b first, and its keys are sorted when it is written.
  EXPECT_EQ(seen[0].body, R"({"a":1,"b":2})");
  // Without a body there is neither a content type nor a length.
  EXPECT_EQ(seen[1].header_names(), (std::vector<std::string>{"accept", "host", "x-tovemar-surface"}));
}

TEST(SessionBackendRequest, BinaryRequestsAcceptWhatTheCallerAsks) {
  LoopbackServer server;
  answer_everything(server);
  server.start();
  // A missing or blank value falls back to plain bytes, and a given one is trimmed.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "application/octet-stream"},
      {"  ", "application/octet-stream"},
      {" image/png ", "image/png"},
  };
  for (const auto& [accept, sent] : cases) {
    BackendRequest r = request(server.origin(), "/files/1");
    r.accept = accept;
    ASSERT_TRUE(send_backend_binary_request(r, options()));
    // The last request the server saw is the one just sent, because the calls run one after
    // another.
    EXPECT_EQ(server.seen().back().header("accept"), sent);
    EXPECT_EQ(server.seen().back().header_names(), (std::vector<std::string>{"accept", "host", "x-tovemar-surface"}));
  }
}

TEST(SessionBackendRequest, AnswersAnyStatusWithItsDecodedBody) {
  LoopbackServer server;
  auto& s = server.server();
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("<html>\n Bad gateway </html>", "text/html");
  });
  s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"missing"})", "application/json");
  });
  s.Get("/limited", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_header("Retry-After", "30");
    res.set_content("[1]", "application/json");
  });
  s.Get("/dated", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Retry-After", "Tue, 14 Nov 2023 22:14:20 GMT");
  });
  s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) { res.set_content("caf\xe9", "text/plain"); });
  server.start();

  struct Case {
    std::string path;
    std::string json;
  };
  // None of these counts as an error, not even 404, 429 or 502, so callers must look at the status
  // themselves. The lone byte E9 in the last-but-one body is not valid UTF-8 and becomes the
  // replacement character. The dated header lies 60 seconds after the fixed clock.
  const std::vector<Case> cases = {
      {"/empty", R"({"status":204,"body":{},"retryAfterMs":null})"},
      {"/html", R"({"status":502,"body":{"message":"<html>\n Bad gateway </html>"},"retryAfterMs":null})"},
      {"/json", R"({"status":404,"body":{"error":"missing"},"retryAfterMs":null})"},
      {"/limited", R"({"status":429,"body":[1],"retryAfterMs":30000})"},
      {"/dated", R"({"status":200,"body":{},"retryAfterMs":60000})"},
      {"/latin1", "{\"status\":200,\"body\":{\"message\":\"caf\xef\xbf\xbd\"},\"retryAfterMs\":null}"},
      {"/nowhere", R"({"status":404,"body":{},"retryAfterMs":null})"},
  };
  for (const auto& c : cases) {
    const auto res = send_backend_request(request(server.origin(), c.path), options());
    ASSERT_TRUE(res) << c.path << ": " << res.error().message;
    EXPECT_EQ(*json::to_text(*res), c.json) << c.path;
  }
}

TEST(SessionBackendRequest, MailStatusAndJunkReadsDoNotFollowRedirects) {
  LoopbackServer server;
  const auto moved = [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved", 302); };
  // All the mail paths answer with the same redirect, so the difference in status below comes from
  // the client alone.
  server.server().Get("/communications/mail/(status|junk.*|list)", moved);
  server.server().Post("/communications/mail/junk", moved);
  server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server.server().Post("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server.start();

  struct Case {
    std::string method;
    std::string path;
    int status;
    bool no_store;
  };
  // Not following applies only to GET, and only to the status path, the junk folder and what lies
  // under it. \"junkyard\" shares the letters but not the path segment, so it is followed. The
  // no-store header goes with the junk reads and not with the status read.
  const std::vector<Case> cases = {
      {"GET", "/communications/mail/status", 302, false},
      {"GET", "/communications/mail/junk", 302, true},
      {"GET", "/communications/mail/junk/abc?page=2", 302, true},
      {"GET", "/communications/mail/junkyard", 200, false},
      {"POST", "/communications/mail/junk", 200, false},
      {"GET", "/communications/mail/list", 200, false},
  };
  for (const auto& c : cases) {
    const auto res = send_backend_request(request(server.origin(), c.path, c.method), options());
    ASSERT_TRUE(res) << c.path << ": " << res.error().message;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // A followed redirect leaves two requests in the server's list and an unfollowed one leaves
    // one. Counting back by that number finds the original request, whose headers are the ones to
    // check.
    const auto first = server.seen().at(server.seen().size() - (c.status == 302 ? 1 : 2));
    EXPECT_EQ(first.target, c.path);
    EXPECT_EQ(first.header("cache-control"), c.no_store ? std::optional<std::string>("no-store") : std::nullopt);
  }
  // The binary request always follows.
  const auto binary = send_backend_binary_request(request(server.origin(), "/communications/mail/status"), options());
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->status, 200);
}

// Each class gets a short time-out and the others a long one: a request
// times out quickly only when its path chose the right class.
TEST(SessionBackendRequest, AppliesTheTimeOutOfThePathsClass) {
  LoopbackServer server;
  server.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    server.gate().wait();
    res.set_content("{}", "application/json");
  });
  server.start();
  struct Case {
    std::string path;
    BackendTimeouts timeouts;
  };
  // The three values are for ordinary, AI and mail paths in that order. In each case only the
  // matching one is short, so choosing a wrong class would mean waiting 30 seconds.
  const std::vector<Case> cases = {
      {"/tasks", {50ms, 30s, 30s}},
      {"/v1/ai/run", {30s, 50ms, 30s}},
      {"/communications/mail/threads", {30s, 30s, 50ms}},
  };
  for (const auto& c : cases) {
    BackendClientOptions o = options();
    o.timeouts = c.timeouts;
    const auto started = std::chrono::steady_clock::now();
    const auto res = send_backend_request(request(server.origin(), c.path), o);
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error(), (UpdateFeedError{"RequestFailed", "Backend request timed out. Please try again."}));
    // The limit lies far above 50 milliseconds, to allow for a slow machine, and far below 30
    // seconds, to catch a wrong class.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.path;
  }
}

TEST(SessionBackendErrors, ClassifiesRealNetworkFailures) {
  // Nothing listens on this port, so connecting to it fails at once.
  const std::string refused_base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  RawServer resetting([](int& fd, const std::string&) { RawServer::reset(fd); });
  // Promises 100 bytes and sends 11, so the headers arrive intact and the failure comes only while
  // the body is being read.
  RawServer short_body([](int& fd, const std::string&) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":");
  });
  LoopbackServer slow;
  slow.server().Get(".*", [&](const httplib::Request&, httplib::Response&) { slow.gate().wait(); });
  slow.start();
  BackendClientOptions quick = options();
  // Used only with the server that never answers in time. The other failures come by themselves
  // and keep the ordinary limits.
  quick.timeouts = {100ms, 100ms, 100ms};

  const auto refused = send_backend_request(request(refused_base, "/x"), options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "RequestFailed");
  EXPECT_TRUE(refused.error().message.starts_with("Backend request failed: error sending request for url (" +
                                                  refused_base + "/x) | Couldn't connect to server"))
      << refused.error().message;

  const auto reset = send_backend_request(request(resetting.origin(), "/x"), options());
  EXPECT_EQ(reset.error(), (UpdateFeedError{"NetworkBlocked", "Connection was reset by network policy"}));

  const auto late = send_backend_request(request(slow.origin(), "/x"), quick);
  EXPECT_EQ(late.error(), (UpdateFeedError{"RequestFailed", "Backend request timed out. Please try again."}));

  // Names under .invalid are reserved and never resolve, so this fails at the lookup whatever
  // network the test runs on.
  const auto unresolved = send_backend_request(request("http://backend.invalid", "/x"), options());
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, "RequestFailed");
  EXPECT_TRUE(unresolved.error().message.starts_with("Backend request failed: error sending request for url "
                                                     "(http://backend.invalid/x) | Couldn't resolve host name"))
      << unresolved.error().message;

  // A body cut short is reported as a failed read and not as a failed request, so the message
  // shows that the backend had already begun to answer.
  const auto partial = send_backend_request(request(short_body.origin(), "/x"), options());
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().message.starts_with("Backend response read failed: error reading response body for url (" +
                                                  short_body.origin() + "/x): Transferred a partial file"))
      << partial.error().message;
  const auto partial_binary = send_backend_binary_request(request(short_body.origin(), "/x"), options());
  ASSERT_FALSE(partial_binary);
  EXPECT_TRUE(partial_binary.error().message.starts_with("Backend response read failed: ")) << partial_binary.error().message;
}

TEST(SessionBackendErrors, JunkFolderErrorsHoldNoPartOfTheUrl) {
  const std::string port = std::to_string(testing::closed_port());
  // The query holds a search word. Paths and queries of junk-folder reads are private, so the
  // whole URL is kept out of the message.
  const auto res = send_backend_request(request("http://127.0.0.1:" + port, "/communications/mail/junk/m1?q=secret"),
                                        options());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("Backend request failed: error sending request | ")) << res.error().message;
  // Each part is looked for separately, since a message could drop the full URL and still leak the
  // host, the port or the search word through one of its causes.
  for (const std::string& part : {std::string("127.0.0.1"), port, std::string("junk"), std::string("secret")}) {
    EXPECT_EQ(res.error().message.find(part), std::string::npos) << part << " in " << res.error().message;
  }
  // The same path written otherwise is no junk-folder read and keeps its URL.
  const auto other = send_backend_request(request("http://127.0.0.1:" + port, "/communications/mail/junkyard"), options());
  EXPECT_NE(other.error().message.find("junkyard"), std::string::npos);
}

// ---------------------------------------------------------------------------
// What must never leave the machine

TEST(SessionBackendSafety, RefusesMalformedRequestsWithoutSendingAnything) {
  LoopbackServer server;
  answer_everything(server);
  server.start();
  // Errors found while building a request name the joined URL, so the expected messages need it as
  // well.
  const std::string url = server.origin() + "/x";
  struct Case {
    BackendRequest req;
    bool binary;
    UpdateFeedError error;
  };
  // Makes a request to the live server with the method, token and accept value given. If a check
  // failed to stop it, the server would see it.
  const auto with = [&](std::string method, std::optional<std::string> token, std::optional<std::string> accept) {
    BackendRequest r = request(server.origin(), "/x", std::move(method));
    r.access_token = std::move(token);
    r.accept = std::move(accept);
    return r;
  };
  const UpdateFeedError bad_method{"RequestFailed", "Invalid HTTP method: invalid HTTP method"};
  const UpdateFeedError bad_token{"RequestFailed", "Backend request failed: builder error for url (" + url +
                                                       ") | invalid HTTP header value for authorization"};
  const UpdateFeedError bad_accept{"RequestFailed", "Backend request failed: builder error for url (" + url +
                                                        ") | invalid HTTP header value for Accept"};
  // A method must be a single HTTP token, so an empty one, an inner space, brackets or a line
  // break are refused. A line break in a header value would begin a header of its own, and a token
  // with letters outside ASCII is refused too. The accept case uses the binary request because the
  // JSON one ignores that field.
  const std::vector<Case> cases = {
      {request("   ", "/x"), false, {"RequestFailed", "Backend URL is required."}},
      {request("", "/x"), true, {"RequestFailed", "Backend URL is required."}},
      {with("", {}, {}), false, bad_method},
      {with("GE T", {}, {}), false, bad_method},
      {with("GET\r\nX-Injected: 1", {}, {}), false, bad_method},
      {with("(GET)", {}, {}), true, bad_method},
      {with("GET", "tok\r\nX-Injected: 1", {}), false, bad_token},
      {with("GET", "tok\nen", {}), true, bad_token},
      {with("GET", "t\xc3\xb6k", {}), false, bad_token},
      {with("GET", {}, "image/png\r\nX-Injected: 1"), true, bad_accept},
  };
  for (const auto& c : cases) {
    const UpdateFeedError got = c.binary ? send_backend_binary_request(c.req, options()).error()
                                         : send_backend_request(c.req, options()).error();
    EXPECT_EQ(got, c.error) << c.req.method;
  }
  // Covers every case at once: the server was running and reachable, so an empty list means that
  // the checks ended each request.
  EXPECT_TRUE(server.seen().empty());
}

TEST(SessionBackendSafety, SendsTheTokenOnlyOverHttpsOrToLoopback) {
  BackendRequest plain = request("http://backend.invalid", "/x");
  plain.access_token = "secret-token";
  const auto refused = send_backend_request(plain, options());
  // Refused before any lookup: the name would not resolve otherwise.
  EXPECT_EQ(refused.error(), (UpdateFeedError{"RequestFailed",
                                              "Backend request failed: builder error for url (http://backend.invalid/x) | "
                                              "credentials are sent only over https or over plain http to a loopback host"}));
  // The binary request has to give the very same error, which shows that both go through the same
  // rule.
  EXPECT_EQ(send_backend_binary_request(plain, options()).error(), refused.error());

  // Over https the same request is attempted (and fails at the lookup).
  plain.base_url = "https://backend.invalid";
  // Only the scheme has changed. That the message now speaks of resolving the name proves the
  // request got past the credential check.
  const auto attempted = send_backend_request(plain, options());
  EXPECT_NE(attempted.error().message.find("resolve"), std::string::npos) << attempted.error().message;

  LoopbackServer server("127.0.0.1");
  answer_everything(server);
  server.start();
  // Uses the name localhost and not the address, because the name must count as loopback too.
  BackendRequest local = request("http://localhost:" + std::to_string(server.port()), "/x");
  local.access_token = "secret-token";
  ASSERT_TRUE(send_backend_request(local, options()));
  EXPECT_EQ(server.seen().at(0).header("authorization"), "Bearer secret-token");
}

TEST(SessionBackendSafety, RedirectsToAnotherHostDoNotCarryTheToken) {
  // A second loopback address is another host to the client but is still allowed over plain http.
  // If the token is missing there, the change of host is the reason.
  LoopbackServer other("127.0.0.2");
  answer_everything(other);
  other.start();
  LoopbackServer backend;
  const std::string away = other.origin() + "/landing";
  // With 307 the client repeats the request as it was, so nothing but the rule for other hosts can
  // remove the token.
  backend.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(away, 307); });
  backend.start();

  BackendRequest r = request(backend.origin(), "/away");
  r.access_token = "secret-token";
  const auto res = send_backend_request(r, options());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(backend.seen().at(0).header("authorization"), "Bearer secret-token");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].header("authorization"), std::nullopt);
  // Only the credential is held back, and the client's own surface header still reaches the new
  // host.
  EXPECT_EQ(other.seen()[0].header("x-tovemar-surface"), "DESKTOP");

  const auto binary = send_backend_binary_request(r, options());
  ASSERT_TRUE(binary);
  EXPECT_EQ(other.seen().at(1).header("authorization"), std::nullopt);
}

// A body (a refresh token, account data) travels only where a bearer token
// may. The name "backend.test" is not loopback to the client; the test's own
// resolver sends it to a loopback listener, which must see nothing.
TEST(SessionBackendSafety, BodiesTravelOnlyOverHttpsOrToLoopback) {
  LoopbackServer listener("127.0.0.2");
  answer_everything(listener);
  listener.start();
  const std::string port = std::to_string(listener.port());
  BackendClientOptions opts = options();
  // Each entry reads name, port, address. The client judges the host by its name, so it still
  // treats it as remote although the connection would end at the loopback listener.
  opts.resolve_for_tests = {"backend.test:" + port + ":127.0.0.2"};
  const std::string base = "http://backend.test:" + port;

  BackendHttpRequestInput input;
  input.base_url = base;
  input.path = "/auth/refresh";
  input.method = "POST";
  input.body = *json::parse(R"({"refreshToken":"RT-secret"})");
  const UpdateFeedError refused{"RequestFailed", "Backend request failed: builder error for url (" + base +
                                                     "/auth/refresh) | credentials are sent only over https or "
                                                     "over plain http to a loopback host"};
  // There is no access token in this request. The body alone is enough to have it refused, and the
  // error is the one that a token would give.
  EXPECT_EQ(backend_http_exchange(input, opts).error(), refused);
  EXPECT_EQ(backend_http_binary_request(input, opts).error(), refused);
  // Another method and a path unrelated to signing in show that the rule looks at whether there is
  // a body, not at what kind it is.
  input.method = "PUT";
  input.path = "/account/profile";
  input.body = *json::parse(R"({"email":"a@b.example"})");
  EXPECT_FALSE(backend_http_exchange(input, opts));
  EXPECT_TRUE(listener.seen().empty());

  // The resolver does reach the listener: a request without a body or token
  // is sent as before, and a body to a loopback address too.
  input.body.reset();
  input.method = "GET";
  ASSERT_TRUE(backend_http_exchange(input, opts));
  input.base_url = listener.origin();
  input.method = "POST";
  input.body = *json::parse(R"({"refreshToken":"RT-secret"})");
  ASSERT_TRUE(backend_http_binary_request(input, opts));
  // Just the two allowed requests arrived. The first proves that the name does lead to the
  // listener, without which the empty list above would prove nothing.
  ASSERT_EQ(listener.seen().size(), 2u);
  EXPECT_EQ(listener.seen()[0].body, "");
  EXPECT_EQ(listener.seen()[1].body, R"({"refreshToken":"RT-secret"})");
}

// A redirect that would re-send a body to another origin, or send anything
// of it to a plain http host that is not loopback, is not followed: the
// redirect is the answer.
TEST(SessionBackendSafety, RedirectsNeverTakeABodyElsewhere) {
  LoopbackServer other("127.0.0.2");
  answer_everything(other);
  other.start();
  // Listens where backend.test leads, on an address of its own, so a request that followed the
  // redirect to that name would be seen here and not be mixed up with the others.
  LoopbackServer named("127.0.0.3");
  answer_everything(named);
  named.start();
  LoopbackServer backend;
  const std::string away = other.origin() + "/landing";
  const std::string named_away = "http://backend.test:" + std::to_string(named.port()) + "/landing";
  // The target and the status are captured by value because the handler lives on in the server
  // after this call has returned.
  const auto redirect = [](std::string to, int status) {
    return [to, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); };
  };
  backend.server().Post("/r307", redirect(away, 307));
  backend.server().Post("/r308", redirect(away, 308));
  backend.server().Put("/r301", redirect(away, 301));
  backend.server().Post("/r303", redirect(away, 303));
  backend.server().Post("/r303-named", redirect(named_away, 303));
  backend.server().Post("/r307-named", redirect(named_away, 307));
  backend.server().Post("/r307-home", redirect("/landing", 307));
  backend.server().Post("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  backend.start();
  BackendClientOptions opts = options();
  opts.resolve_for_tests = {"backend.test:" + std::to_string(named.port()) + ":127.0.0.3"};

  struct Case {
    const char* path;
    const char* method;
    std::uint16_t status;
    std::size_t other_sees;  // requests of one call reaching 127.0.0.2
  };
  // A redirect that is not followed is itself the answer, so the expected status is then the
  // redirect's own. With 307 and 308 the body would go along, so they are followed only to the
  // same origin. A 303 drops the body, which allows another host, but still not one reached by
  // name over plain http.
  const Case cases[] = {
      {"/r307", "POST", 307, 0},
      {"/r308", "POST", 308, 0},
      {"/r301", "PUT", 301, 0},         // a PUT keeps its body on a 301
      {"/r303", "POST", 200, 1},        // becomes a GET without the body
      {"/r303-named", "POST", 303, 0},  // nothing goes to plain http elsewhere
      {"/r307-named", "POST", 307, 0},
      {"/r307-home", "POST", 200, 0},   // the same origin may have it again
  };
  for (const auto& c : cases) {
    const std::size_t before = other.seen().size();
    BackendHttpRequestInput input;
    input.base_url = backend.origin();
    input.path = c.path;
    input.method = c.method;
    input.body = *json::parse(R"({"refreshToken":"RT-secret"})");
    const auto res = backend_http_exchange(input, opts);
    ASSERT_TRUE(res) << c.path << ": " << res.error().message;
    EXPECT_EQ(res->status, c.status) << c.path;
    const auto binary = backend_http_binary_request(input, opts);
    ASSERT_TRUE(binary) << c.path;
    EXPECT_EQ(binary->status, c.status) << c.path;
    // Each case is sent once as JSON and once as binary, so the expected number is doubled. For
    // /r303 that makes 2 requests, and for the others 0.
    EXPECT_EQ(other.seen().size() - before, 2 * c.other_sees) << c.path;
  }
  // The same-origin 307 took its body to the landing page.
  EXPECT_EQ(backend.seen().back().target, "/landing");
  // The same-origin case is the last in the table, so the newest request at the backend is its
  // landing. A new case added after it would break this check.
  EXPECT_EQ(backend.seen().back().body, R"({"refreshToken":"RT-secret"})");
  // What did reach the other host came from the 303 case, where the request turned into a GET and
  // left the body behind.
  for (const auto& seen : other.seen()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.body, "");
  }
  EXPECT_TRUE(named.seen().empty());
}

TEST(SessionBackendSafety, SendsAnExtensionMethodAsSpelled) {
  // A raw server is used because the test needs the request line exactly as it was sent.
  RawServer server([](int& fd, const std::string&) {
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  const auto res = send_backend_request(request(server.origin(), "/x", " get "), options());
  ASSERT_TRUE(res) << res.error().message;
  // The method is trimmed but not put into capitals, so \" get \" goes out as \"get\". HTTP
  // methods respect case, which makes it a different method from GET.
  EXPECT_TRUE(server.requests().at(0).starts_with("get /x HTTP/1.1\r\n")) << server.requests()[0];
}

// ---------------------------------------------------------------------------
// Downloads

TEST(SessionBackendBinary, ReturnsTheBytesOfASuccessAndTheDecodedBodyOfAFailure) {
  // Every byte value occurs once, zero included, so a download that was treated as text or cut at
  // a zero byte would not compare equal.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  LoopbackServer server;
  server.server().Get("/doc.pdf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"doc.pdf\"");
    res.set_content(all_bytes, "application/pdf");
  });
  server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"gone"})", "application/json");
  });
  // Both headers hold bytes outside ASCII. Such values are reported as null, while the content
  // itself is still delivered.
  server.server().Get("/odd", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"caf\xc3\xa9.pdf\"");
    res.set_content("ab", "text/plain; charset=\xc3\xa9");
  });
  server.start();

  const auto pdf = send_backend_binary_request(request(server.origin(), "/doc.pdf"), options());
  ASSERT_TRUE(pdf) << pdf.error().message;
  EXPECT_EQ(pdf->status, 200);
  // On success the content is in the bytes and the decoded body stays an empty object. On failure,
  // as in the next request, it is the other way round.
  EXPECT_EQ(json::dump(pdf->body), "{}");
  EXPECT_EQ(pdf->bytes, std::vector<std::uint8_t>(all_bytes.begin(), all_bytes.end()));
  EXPECT_EQ(pdf->content_type, "application/pdf");
  EXPECT_EQ(pdf->content_disposition, "attachment; filename=\"doc.pdf\"");

  const auto gone = send_backend_binary_request(request(server.origin(), "/gone"), options());
  ASSERT_TRUE(gone);
  EXPECT_EQ(*json::to_text(*gone),
            R"({"status":404,"body":{"error":"gone"},"bytes":[],"contentType":"application/json","contentDisposition":null})");

  const auto odd = send_backend_binary_request(request(server.origin(), "/odd"), options());
  ASSERT_TRUE(odd);
  EXPECT_EQ(*json::to_text(*odd), R"({"status":200,"body":{},"bytes":[97,98],"contentType":null,"contentDisposition":null})");
}

// ---------------------------------------------------------------------------
// The pass-through commands' records and rules

TEST(SessionBackendPassThrough, ReadsTheInputRecord) {
  const auto read = [](const std::string& text) { return json::from_value<BackendHttpRequestInput>(json_of(text)); };

  // Covers the full record at once. The scope is given as an array and read by position, so \"fp\"
  // lands in the path fingerprint. A null field counts as absent, and the unknown key at the end
  // is ignored.
  const auto full = read(R"({"baseUrl":"https://api.example","path":"/x","method":"POST","body":{"a":1},)"
                         R"("accept":null,"accessToken":"t","initiatingAuthority":{"generation":3,)"
                         R"("scope":["u","fp",1,2,3],"mailEpoch":7},"preserveCompletedResponse":true,"other":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->base_url, "https://api.example");
  EXPECT_EQ(json::dump(*full->body), R"({"a":1})");
  EXPECT_EQ(full->accept, std::nullopt);
  EXPECT_TRUE(full->preserve_completed_response);
  ASSERT_TRUE(full->initiating_authority);
  EXPECT_EQ(full->initiating_authority->generation, 3u);
  EXPECT_EQ(full->initiating_authority->scope->expected_db_path_fingerprint, "fp");
  EXPECT_EQ(full->initiating_authority->mail_epoch, 7u);

  // Only the three required fields carry a value. A null body must come out as no body and not as
  // the JSON value null, because a body changes where a request may be sent.
  const auto minimal = read(R"({"baseUrl":"b","path":"p","method":"GET","body":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->body);
  EXPECT_FALSE(minimal->preserve_completed_response);
  EXPECT_FALSE(minimal->initiating_authority);

  // The record may also come as an array. Seven elements are enough although there are eight
  // fields, since the last one, the flag, has a default.
  const auto short_array = read(R"(["b","p","GET",null,null,null,[1,null,null]])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->initiating_authority->generation, 1u);

  // The texts are compared in full, so they are part of what callers can see. The nested authority
  // has no default for its last element, so two of its three elements are refused, unlike the
  // shorter outer array above.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"path":"p","method":"GET"})", "missing field `baseUrl`"},
      {R"({"baseUrl":"b","path":"p","method":"GET","initiatingAuthority":{"scope":null}})", "missing field `generation`"},
      {R"({"baseUrl":"b","path":"p","method":"GET","initiatingAuthority":[1,null]})",
       "invalid length 2, expected struct BackendHttpAuthority with 3 elements"},
      {R"(["b","p"])", "invalid length 2, expected struct BackendHttpRequestInput with 8 elements"},
      {R"(["b","p","GET",null,null,null,null,false,1])", "invalid length 9, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct BackendHttpRequestInput"},
  };
  for (const auto& [text, error] : errors) EXPECT_EQ(read(text).error(), error) << text;
}

TEST(SessionBackendPassThrough, RulesThatNeedNoSessionState) {
  const auto input = [](std::string path, std::optional<std::string> token, std::string method = "GET") {
    BackendHttpRequestInput in;
    in.base_url = "https://api.example";
    in.path = std::move(path);
    in.method = std::move(method);
    in.access_token = std::move(token);
    return in;
  };
  // A token that isn't blank counts as credentials, and so does the refresh path without any
  // token. That path has to match exactly, so a query after it is enough to make the rule miss.
  EXPECT_TRUE(uses_explicit_credentials(input("/x", "t")));
  EXPECT_FALSE(uses_explicit_credentials(input("/x", "  ")));
  EXPECT_FALSE(uses_explicit_credentials(input("/x", std::nullopt)));
  EXPECT_TRUE(uses_explicit_credentials(input("/auth/refresh", std::nullopt)));
  EXPECT_FALSE(uses_explicit_credentials(input("/auth/refresh?x", std::nullopt)));

  EXPECT_TRUE(mail_epoch_applies("/communications/mail/status"));
  EXPECT_TRUE(mail_epoch_applies("/communications/google/calendar/events"));
  // This match respects case, while the choice of the time-out does not. The same path can
  // therefore get the long mail time-out without being tied to the mail epoch.
  EXPECT_FALSE(mail_epoch_applies("/Communications/Mail/list"));
  EXPECT_FALSE(mail_epoch_applies("/v1/ai/run"));

  EXPECT_TRUE(is_mail_status_request("GET", "/communications/mail/status"));
  // Only the exact method and path count. A query or a space before the method makes it an
  // ordinary request whose answer is not recorded as a mail status.
  EXPECT_FALSE(is_mail_status_request("GET", "/communications/mail/status?x=1"));
  EXPECT_FALSE(is_mail_status_request(" GET", "/communications/mail/status"));

  // Starts from a request and an answer that meet every condition, then breaks one condition at a
  // time: an extra key, a number in place of true, status 202 in place of 200, and finally the
  // flag.
  BackendHttpRequestInput deletion = input("/auth/delete-account", "t", "POST");
  deletion.preserve_completed_response = true;
  const auto answer = [](std::uint16_t status, const std::string& body) {
    return BackendHttpResponse{status, json::Value(json_of(body)), std::nullopt};
  };
  EXPECT_TRUE(is_preserved_account_deletion(deletion, answer(200, R"({"ok":true})")));
  EXPECT_FALSE(is_preserved_account_deletion(deletion, answer(200, R"({"ok":true,"x":1})")));
  EXPECT_FALSE(is_preserved_account_deletion(deletion, answer(200, R"({"ok":1})")));
  EXPECT_FALSE(is_preserved_account_deletion(deletion, answer(202, R"({"ok":true})")));
  deletion.preserve_completed_response = false;
  EXPECT_FALSE(is_preserved_account_deletion(deletion, answer(200, R"({"ok":true})")));

  // Spaces and trailing slashes are ignored but capitals are not, so two spellings of the same
  // host count as different backends.
  EXPECT_TRUE(same_backend_base_url(" https://api.example// ", "https://api.example"));
  EXPECT_FALSE(same_backend_base_url("https://api.example", "https://API.example"));
}

TEST(SessionBackendPassThrough, TheBinaryCommandRunsOnTheBlockingPool) {
  LoopbackServer server;
  server.server().Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  server.start();
  platform::AsyncRuntime runtime(1, 1);
  BackendHttpRequestInput input;
  input.base_url = server.origin();
  input.path = "/f";
  input.method = "GET";
  input.access_token = "t";
  // A generation of 99 without a scope could not pass an authority check for a request with a
  // token. That the download succeeds shows that the binary command makes no such check.
  input.initiating_authority = BackendHttpAuthority{99, std::nullopt, std::nullopt};  // ignored
  const auto res = runtime.run_and_wait(backend_http_binary_request_task(input, options()));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->bytes, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(server.seen().at(0).header("authorization"), "Bearer t");
  runtime.shutdown();

  // The binary worker's message carries the reason the task failed, whereas the JSON worker's is a
  // fixed text without one.
  EXPECT_EQ(*json::to_text(backend_binary_worker_failed(platform::JoinError{"task panicked: boom"})),
            R"({"kind":"RequestFailed","message":"Backend binary worker failed: task panicked: boom"})");
  EXPECT_EQ(backend_http_worker_failed(), (UpdateFeedError{"RequestFailed", "Backend HTTP worker failed."}));
}

}  // namespace
}  // namespace tovemar::session
