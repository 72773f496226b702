// The feed fetch: the body back as text, and every failure with its kind.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <httplib.h>

#include "net/http_client.h"
#include "support/loopback_server.h"
#include "features/updater/feed_fetch.h"

namespace tovemar::updater {
namespace {

using testing::LoopbackServer;
using testing::RawServer;

// Builds a failure as the HTTP client would report it. The fixed context is why the expected
// messages that keep the chain all contain "error sending request", followed by the causes joined
// with " | ". Code 0 leaves the classifier nothing but the words to go by.
net::HttpError send_error(int code, std::vector<std::string> causes, bool timed_out = false) {
  net::HttpError e;
  e.context = "error sending request";
  e.curl_code = code;
  e.timed_out = timed_out;
  e.causes = std::move(causes);
  return e;
}

// The class comes from libcurl's code, then from the chain's words; the
// message keeps the chain in its own letter case.
TEST(UpdaterFeedFetch, SendFailuresAreClassifiedInOrder) {
  struct Case {
    net::HttpError error;
    std::string kind;
    std::string message;
  };
  // The order shows where two classes could match: the third case names both an SSL problem and a
  // time-out, and Timeout wins. "Handshake Failure" has to match in spite of its capitals and
  // still appear unchanged in the message. A reset is the exception that drops the chain for a
  // fixed sentence.
  const std::vector<Case> cases = {
      {send_error(CURLE_RECV_ERROR, {"Failure when receiving data from the peer", "Recv failure: Connection reset by peer"}),
       "NetworkBlocked", "Connection was reset by network policy"},
      {send_error(CURLE_OPERATION_TIMEDOUT, {"Timeout was reached"}, true), "Timeout",
       "Update feed request timed out: error sending request | Timeout was reached"},
      {send_error(0, {"SSL certificate problem", "the read timed out"}), "Timeout",
       "Update feed request timed out: error sending request | SSL certificate problem | the read timed out"},
      {send_error(CURLE_COULDNT_RESOLVE_HOST, {"Couldn't resolve host name", "Could not resolve host: feed.invalid"}),
       "Dns", "DNS resolution failed: error sending request | Couldn't resolve host name | Could not resolve host: feed.invalid"},
      {send_error(0, {"Name or service not known"}), "Dns",
       "DNS resolution failed: error sending request | Name or service not known"},
      {send_error(CURLE_PEER_FAILED_VERIFICATION, {"SSL peer certificate or SSH remote key was not OK"}), "Tls",
       "TLS handshake failed: error sending request | SSL peer certificate or SSH remote key was not OK"},
      {send_error(0, {"Handshake Failure"}), "Tls", "TLS handshake failed: error sending request | Handshake Failure"},
      {send_error(CURLE_COULDNT_CONNECT, {"Couldn't connect to server"}), "RequestFailed",
       "Update feed request failed: error sending request | Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto e = classify_feed_send_error(c.error);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(UpdaterFeedFetch, AnswersTheBodyAsTextAndRefusesWhatIsNoFeed) {
  LoopbackServer server;
  server.server().Get("/feed", [](const httplib::Request&, httplib::Response& res) {
    // C3 A9 is a valid two-byte character and FF is never valid in UTF-8, so one body covers both
    // what must be kept and what must be replaced. The space and newline at the end show whether
    // the body gets trimmed.
    res.set_content(std::string("{\"v\":\"caf\xC3\xA9\xFF\"} \n"), "application/json");
  });
  server.server().Get("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not json", "text/plain");
  });
  // A success status without a body, so it gets past the status check and is refused for being
  // empty.
  server.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Whitespace alone counts as empty, although whitespace around real content is kept.
  server.server().Get("/blank", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(" \n\t", "application/json");
  });
  server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/text");
  });
  // A redirect must not lead from HTTP to a local file; the case below expects it to fail as a
  // request and not to return the file's text.
  server.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  server.start();

  // The spaces and the newline around the address have to be trimmed before it is parsed.
  const auto ok = fetch_update_feed({"  " + server.origin() + "/feed \n"});
  ASSERT_TRUE(ok) << ok.error().message;
  // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of the replacement
  // character.
  EXPECT_EQ(ok->json_text, "{\"v\":\"caf\xC3\xA9\xEF\xBF\xBD\"} \n") << "untrimmed, invalid bytes replaced";
  // Copied before any other fetch, so exactly one request is on record and its headers belong to
  // the fetch above.
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Tovemar-Desktop-Updater/0.1");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // The redirect is followed, and neither the text/plain type nor the body's not being JSON is an
  // error: the fetch hands over text and leaves the parsing to its caller.
  EXPECT_EQ(fetch_update_feed({server.origin() + "/moved"})->json_text, "not json");

  struct Case {
    std::string url;
    std::string kind;
    std::string message;  // the whole message, or its start when it ends in ": "
  };
  // A relative address is refused as unparsable, while ftp parses and fails only as a request. The
  // name under ".invalid" is reserved never to resolve, so the Dns case needs no particular
  // network set-up.
  const std::vector<Case> cases = {
      {"   ", "ParseError", "Update feed URL is required."},
      {"/latest.json", "ParseError", "Invalid update feed URL: "},
      {server.origin() + "/gone", "HttpStatus", "Update feed request failed with status 404"},
      {server.origin() + "/empty", "ParseError", "Update feed response was empty."},
      {server.origin() + "/blank", "ParseError", "Update feed response was empty."},
      {"ftp://127.0.0.1/feed", "RequestFailed", "Update feed request failed: "},
      {server.origin() + "/to-file", "RequestFailed", "Update feed request failed: "},
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/feed", "RequestFailed",
       "Update feed request failed: "},
      {"http://feed.invalid/latest.json", "Dns", "DNS resolution failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto e = fetch_update_feed({c.url});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, c.kind);
    // Messages ending in ": " go on with details from the library or the system, so only their
    // start is fixed; the others must match in full.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(e.error().message.starts_with(c.message)) << e.error().message;
    } else {
      EXPECT_EQ(e.error().message, c.message);
    }
  }

  // The same class as the first case of the table above, this time from a real connection that the
  // server resets, so it also covers how the client fills in the error.
  RawServer resets([](int& fd, const std::string&) { RawServer::reset(fd); });
  const auto reset = fetch_update_feed({resets.origin() + "/feed"});
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, "NetworkBlocked");
  EXPECT_EQ(reset.error().message, "Connection was reset by network policy");
}

}  // namespace
}  // namespace tovemar::updater
