// The session commands through tovemar-headless, with a temporary HOME and
// the backend pointed at a loopback server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include "session/data_protection.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace tovemar::session {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::LoopbackServer;
using testing::TempDir;

// The default data folder of the XDG rules below the temporary home, in which the host keeps its
// databases and the sealed session.
std::filesystem::path app_data(const TempDir& home) { return home / ".local/share/cloud.oderin.tovemar"; }

// Takes the answer by value, so the caller's copy keeps its id. Without the id an answer can be
// compared as a whole.
json answer_of(json answer) {
  answer.erase("id");
  return answer;
}
json ok(const json& result) { return json{{"ok", true}, {"result", result}}; }
json rejected(const json& error) { return json{{"ok", false}, {"error", error}}; }
// This refusal is an object with a kind, while the argument errors checked below are plain
// strings; comparing whole answers keeps the two apart.
json retired() { return rejected(json{{"kind", "RequestFailed"}, {"message", "client_operation_retired"}}); }

// The access token is derived from the refresh token, R1 giving ACCESS-R1, so a later check can
// tell from the Authorization header which sign-in a request belongs to.
json sign_in(const std::string& user, const std::string& refresh) {
  return json{{"input", {{"userId", user}, {"accessToken", "ACCESS-" + refresh}, {"refreshToken", refresh},
                         {"expiresAt", 1700000000000}}}};
}
json expected(const json& user, const std::string& refresh) {
  return json{{"expected", {{"userId", user}, {"refreshToken", refresh}}}};
}
// Needs the answer of a signed-in session. On a const value operator[] does not add missing
// members, so an answer without the authority must not be passed in.
json generation_of(const json& answer) { return answer["result"]["nativeHttpAuthority"]["generation"]; }

TEST(SessionHeadless, SignInRefreshAndTheClears) {
  TempDir home;
  LoopbackServer backend;
  backend.start();
  // The backend is started first because its origin is handed to the host in the environment when
  // the process is launched.
  HeadlessProcess host(home.path().string(), {{"TOVEMAR_BACKEND_URL", backend.origin()}});

  // Having no session is a normal answer with a null result, not an error.
  EXPECT_EQ(answer_of(host.call("auth_session_get")), ok(nullptr));
  EXPECT_EQ(answer_of(host.call("auth_load_tokens")), ok(nullptr));

  // Sign-in: the user's file, the default backend, an authority of the new
  // generation.
  const json signed_in = host.call("auth_session_upsert", sign_in(" u1 ", "R1"));
  ASSERT_EQ(signed_in["ok"], true) << signed_in;
  const json& record = signed_in["result"];
  EXPECT_EQ(record["id"], "singleton");
  // The sign-in sent " u1 " with spaces; this command stores the trimmed user.
  EXPECT_EQ(record["userId"], "u1");
  EXPECT_EQ(record["apiBaseUrl"], backend.origin());
  EXPECT_EQ(record["expiresAt"], 1700000000000);
  EXPECT_FALSE(record.contains("retiredRefreshDigest"));
  // The first sign-in on a fresh host has generation 1. The clears further down are measured
  // against this number.
  EXPECT_EQ(record["nativeHttpAuthority"]["generation"], 1);
  EXPECT_EQ(record["nativeHttpAuthority"]["mailEpoch"], 0);
  EXPECT_EQ(record["nativeHttpAuthority"]["scope"]["expectedAccountUserId"], "u1");
  EXPECT_EQ(answer_of(host.call("auth_session_get")), ok(record));
  const json tokens = host.call("auth_load_tokens")["result"];
  EXPECT_EQ(tokens["activeWorkspaceId"], "default");
  // The sign-in input named no device, so the save took the id from the device table, the same one
  // this command reads.
  EXPECT_EQ(tokens["deviceId"], host.call("sync_get_or_create_device_id")["result"]);
  // The file name uses the digest of the trimmed user id, so characters of the id itself do not
  // reach the file system.
  EXPECT_TRUE(std::filesystem::exists(app_data(home) / ("tovemar-user-" + text::sha256_hex("u1") + ".sqlite3")));

  // Refresh commit: only for the session it names.
  const json committed = host.call("auth_session_refresh_commit",
                                   {{"input", {{"expectedUserId", "u1 "}, {"expectedRefreshToken", "R1"},
                                               {"accessToken", "ACCESS-R2"}, {"refreshToken", "R2"},
                                               {"expiresAt", 5}}}});
  ASSERT_EQ(committed["ok"], true) << committed;
  EXPECT_EQ(committed["result"]["refreshToken"], "R2");
  // A refresh continues the session: the tokens change while the time of its creation stays. It
  // does not raise the generation either, which still reads 1 further down.
  EXPECT_EQ(committed["result"]["createdAt"], record["createdAt"]);
  EXPECT_FALSE(committed["result"].contains("nativeHttpAuthority"));
  // The same input as an array, with the fields matched by position. R1 was replaced by R2 just
  // before, so the expected session is no longer the stored one, and the answer is null instead of
  // an error.
  EXPECT_EQ(answer_of(host.call("auth_session_refresh_commit",
                                {{"input", json::array({"u1", "R1", "A", "R9", 6})}})),
            ok(nullptr));

  // Clears that find another session: the involuntary one still raises the
  // generation, the voluntary one does not.
  EXPECT_EQ(answer_of(host.call("auth_session_clear_voluntarily_if_current", expected("u1", "R1"))),
            ok(json{{"cleared", false}}));
  EXPECT_EQ(generation_of(host.call("auth_session_get")), 1);
  EXPECT_EQ(answer_of(host.call("auth_session_clear_if_current", expected("u2", "R2"))), ok(json{{"cleared", false}}));
  EXPECT_EQ(generation_of(host.call("auth_session_get")), 2);

  // A voluntary sign-out keeps the drafts: the same user signs in again.
  EXPECT_EQ(answer_of(host.call("auth_session_clear_voluntarily_if_current", expected(" u1", "R2"))),
            ok(json{{"cleared", true}}));
  // Neither a record nor a retired owner is left to store, so the file itself is removed.
  EXPECT_FALSE(std::filesystem::exists(app_data(home) / "auth.json.enc"));
  EXPECT_EQ(answer_of(host.call("auth_session_get")), ok(nullptr));
  ASSERT_EQ(host.call("auth_session_upsert", sign_in("u1", "R3"))["ok"], true);

  // An involuntary clear retires the owner. Its drafts are purged at once,
  // so the answer names the session and the owner may sign in again.
  EXPECT_EQ(answer_of(host.call("auth_session_clear_if_current", json{{"expected", json::array({"u1", "R3"})}})),
            ok(json{{"cleared", true}, {"retiredRefreshDigest", text::sha256_hex("R3")}}));
  // This would be refused with a pending retirement if u1 were still listed as an owner, so its
  // success shows that the purge was finished.
  ASSERT_EQ(host.call("auth_session_upsert", sign_in("u1", "R4"))["ok"], true);
  const json other = host.call("auth_session_upsert", sign_in("u2", "R5"));
  ASSERT_EQ(other["ok"], true) << other;
  // R5 is the refresh token of the session stored at this moment. Its digest travels beside
  // "input", not inside it, and has that session retired before R6 is saved, although the user
  // stays the same.
  const json forced = host.call("auth_session_upsert", {{"input", sign_in("u2", "R6")["input"]},
                                                        {"forcedRetirementDigests", json::array({text::sha256_hex("R5")})}});
  ASSERT_EQ(forced["ok"], true) << forced;
  EXPECT_EQ(forced["result"]["retiredRefreshDigest"], text::sha256_hex("R5"))
      << "the forced retirement of u2's session retires u2's drafts before the new session";
  {
    // Opened with the key of the host's user.
    testing::ScopedEnv same_home("HOME", home.path().string());
    // The blob is opened in the test's own process, which must find the same key as the host. A
    // set XDG_DATA_HOME would take the place of .local/share under the home folder.
    testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    const std::string document =
        session::dpapi_unprotect(testing::read_file(app_data(home) / "auth.json.enc")).value_or("");
    // This check also guards the next one: a failed unprotect gives an empty document, in which no
    // owners would be found either.
    EXPECT_NE(document.find(R"("refreshToken":"R6")"), std::string::npos) << document;
    EXPECT_EQ(document.find("retired_draft_owners"), std::string::npos) << "every owner was worked off";
  }

  // The plain clears answer {"ok": true} whatever they find.
  EXPECT_EQ(answer_of(host.call("auth_session_clear")), ok(json{{"ok", true}}));
  // The clear just before already removed the session, so this one finds nothing and still answers
  // ok.
  EXPECT_EQ(answer_of(host.call("auth_clear_tokens")), ok(json{{"ok", true}}));

  // Argument errors are strings.
  EXPECT_EQ(answer_of(host.call("auth_session_clear_if_current")),
            rejected("invalid args `expected` for command `auth_session_clear_if_current`: command "
                     "auth_session_clear_if_current missing required key expected"));
  // Here the argument is present but incomplete, so the message names the field and not the
  // argument.
  EXPECT_EQ(answer_of(host.call("auth_session_clear_if_current", {{"expected", {{"userId", "u1"}}}})),
            rejected("invalid args `expected` for command `auth_session_clear_if_current`: missing field "
                     "`refreshToken`"));
  // The expiry is there but null, which is reported as a wrong type and not as a missing field.
  auto null_expiry = sign_in("u1", "R");
  null_expiry["input"]["expiresAt"] = nullptr;
  EXPECT_EQ(answer_of(host.call("auth_session_upsert", null_expiry)),
            rejected("invalid args `input` for command `auth_session_upsert`: invalid type: null, expected i64"));
  // The input is a valid one, so the error can come only from the digests beside it.
  auto bad_digests = sign_in("u1", "R");
  bad_digests["forcedRetirementDigests"] = 5;
  EXPECT_EQ(answer_of(host.call("auth_session_upsert", bad_digests)),
            rejected("invalid args `forcedRetirementDigests` for command `auth_session_upsert`: invalid type: "
                     "integer `5`, expected a sequence"));
  EXPECT_EQ(answer_of(host.call("auth_save_tokens", {{"input", {{"accessToken", "A"}}}})),
            rejected("invalid args `input` for command `auth_save_tokens`: missing field `refreshToken`"));
  // The argument errors above are answers and do not bring the host down; it still ends with
  // status 0.
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(SessionHeadless, TheStoredTokensAndTheDeviceSurviveARestart) {
  TempDir home;
  std::string device;
  {
    // The inner scope ends this host before the second one starts, so whatever the second knows
    // has come from disk.
    HeadlessProcess host(home.path().string());
    device = host.call("sync_get_or_create_device_id")["result"].get<std::string>();
    EXPECT_EQ(host.call("sync_get_or_create_device_id")["result"], device);
    // The fields are given by position. The three nulls leave values for the save to fill in,
    // among them the device id, which is read back after the restart.
    EXPECT_EQ(answer_of(host.call("auth_save_tokens", {{"input", json::array({"A", "R", nullptr, nullptr, nullptr,
                                                                              " u1 ", 7})}})),
              ok(json{{"ok", true}}));
    EXPECT_EQ(host.wait_exit(), 0);
  }
  const auto local = app_data(home) / "tovemar.sqlite3";
  auto conn = testing::open_test_db(local);
  EXPECT_EQ(testing::query_rows(conn, "SELECT id, name FROM device"),
            std::vector<std::string>{device + "|Tovemar Desktop"});
  const auto file = testing::read_file(app_data(home) / "auth.json.enc");
  // The quotes are part of the search, since a single letter R could turn up by chance among the
  // sealed bytes.
  EXPECT_EQ(file.find("\"R\""), std::string::npos) << "the tokens are sealed";

  HeadlessProcess again(home.path().string());
  EXPECT_EQ(again.call("sync_get_or_create_device_id")["result"], device);
  const json tokens = again.call("auth_load_tokens")["result"];
  // This command keeps the user as given, spaces included, unlike auth_session_upsert, which trims
  // it.
  EXPECT_EQ(tokens["userId"], " u1 ");
  EXPECT_EQ(tokens["deviceId"], device);
  EXPECT_EQ(tokens["expiresAt"], 7);
  // Another database file names the device anew.
  ASSERT_EQ(again.call("db_use_user", {{"userId", "u1"}})["ok"], true);
  const json user_device = again.call("sync_get_or_create_device_id");
  ASSERT_EQ(user_device["ok"], true);
  // The device row belongs to a database file, and db_use_user has switched the host to the file
  // of u1, where a new id is made.
  EXPECT_NE(user_device["result"], device);
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST(SessionHeadless, PassThroughToALoopbackBackend) {
  TempDir home;
  LoopbackServer backend;
  // Tells the test that the slow request has reached the backend.
  std::promise<void> slow_arrived;
  auto& s = backend.server();
  s.Get("/v1/items", [](const httplib::Request&, httplib::Response& res) {
    // The header counts seconds and the answer milliseconds, so 120 has to come back as 120000.
    res.set_header("Retry-After", "120");
    res.set_content(R"({"items":[1]})", "application/json");
  });
  s.Post("/v1/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("upstream down", "text/plain");
  });
  s.Get("/v1/slow", [&](const httplib::Request&, httplib::Response& res) {
    // A promise can be fulfilled once and throws the second time, so the test may request this
    // route only once.
    slow_arrived.set_value();
    // Holds the answer back until the test opens the gate, which keeps the request in flight for
    // as long as the test needs.
    backend.gate().wait();
    res.set_content("{}", "application/json");
  });
  s.Get("/files/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=doc.pdf");
    // The explicit length of 6 keeps the zero byte and the 0xff after it, which show that the body
    // is carried as bytes and not as text.
    res.set_content(std::string("%PDF\x00\xff", 6), "application/pdf");
  });
  s.Get("/files/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"gone"})", "application/json");
  });
  backend.start();
  HeadlessProcess host(home.path().string(), {{"TOVEMAR_BACKEND_URL", backend.origin()}});
  // The base ends in a slash and the callers give paths with and without a leading one, so both
  // ways of joining are tried.
  const auto request = [&](const std::string& path, const std::string& method = "GET") {
    return json{{"input", {{"baseUrl", backend.origin() + "/"}, {"path", path}, {"method", method}}}};
  };

  // Without a token: the present generation, any status is an answer.
  EXPECT_EQ(answer_of(host.call("backend_http_request", request("v1/items"))),
            ok(json{{"status", 200}, {"body", {{"items", {1}}}}, {"retryAfterMs", 120000}}));
  // A failing status is still a successful command. The body is not JSON, so its text is wrapped
  // as a message, and without a Retry-After header the delay is null.
  EXPECT_EQ(answer_of(host.call("backend_http_request", request("/v1/fail", "POST"))),
            ok(json{{"status", 500}, {"body", {{"message", "upstream down"}}}, {"retryAfterMs", nullptr}}));
  EXPECT_FALSE(backend.seen()[0].header("authorization"));

  // Rejections are objects, argument errors strings; nothing is sent.
  auto with_token = request("/v1/items");
  // A token without an initiating authority is refused, whereas the same path without a token went
  // through above.
  with_token["input"]["accessToken"] = "ACCESS-R1";
  EXPECT_EQ(answer_of(host.call("backend_http_request", with_token)), retired());
  auto blank_base = request("/v1/items");
  blank_base["input"]["baseUrl"] = "  ";
  EXPECT_EQ(answer_of(host.call("backend_http_request", blank_base)),
            rejected(json{{"kind", "RequestFailed"}, {"message", "Backend URL is required."}}));
  EXPECT_EQ(answer_of(host.call("backend_http_request")),
            rejected("invalid args `input` for command `backend_http_request`: command backend_http_request "
                     "missing required key input"));
  EXPECT_EQ(answer_of(host.call("backend_http_binary_request", {{"input", 7}})),
            rejected("invalid args `input` for command `backend_http_binary_request`: invalid type: integer `7`, "
                     "expected struct BackendHttpRequestInput"));
  // The two requests are those from before the rejections; the four refused calls added none.
  EXPECT_EQ(backend.seen().size(), 2u);

  // Signed in: the session's authority carries the token.
  const json session = host.call("auth_session_upsert", sign_in("u1", "R1"))["result"];
  // The request refused above is now complete: the authority belongs to the session that owns
  // ACCESS-R1.
  with_token["input"]["initiatingAuthority"] = session["nativeHttpAuthority"];
  ASSERT_EQ(host.call("backend_http_request", with_token)["result"]["status"], 200);
  EXPECT_EQ(backend.seen().back().header("authorization"), "Bearer ACCESS-R1");

  // A sign-out while the request is in flight withholds the answer.
  auto slow = with_token;
  slow["input"]["path"] = "/v1/slow";
  // Sent as a raw line because the answer cannot come until the gate opens, so waiting for it here
  // would block the test. The id is used to pick out the answer later.
  host.send_line(json{{"id", "slow"}, {"cmd", "backend_http_request"}, {"args", slow}}.dump());
  // Without this wait the clear could run before the request was sent, and the test would meet the
  // stale case checked further down instead.
  slow_arrived.get_future().wait();
  EXPECT_EQ(answer_of(host.call("auth_session_clear")), ok(json{{"ok", true}}));
  // Opened after the clear was answered, so the backend's good reply reaches a host whose session
  // is already gone.
  backend.gate().open();
  EXPECT_EQ(answer_of(host.wait_answer("slow")), retired());
  // The request still carries the authority of the cleared session.
  EXPECT_EQ(answer_of(host.call("backend_http_request", with_token)), retired()) << "stale before sending";

  // The binary command checks no authority.
  auto pdf = request("/files/doc.pdf");
  // The session is gone and no authority is given, yet the token is forwarded as it stands.
  pdf["input"]["accessToken"] = "ACCESS-R1";
  // The payload crosses JSON as a list of byte values: "%PDF" is 37, 80, 68, 70, followed by 0 and
  // 255. The body stays an empty object.
  EXPECT_EQ(answer_of(host.call("backend_http_binary_request", pdf)),
            ok(json{{"status", 200},
                    {"body", json::object()},
                    {"bytes", {37, 80, 68, 70, 0, 255}},
                    {"contentType", "application/pdf"},
                    {"contentDisposition", "attachment; filename=doc.pdf"}}));
  EXPECT_EQ(backend.seen().back().header("authorization"), "Bearer ACCESS-R1");
  EXPECT_EQ(backend.seen().back().header("accept"), "application/octet-stream");
  // For the 404 it is the other way round: the JSON goes into the body and the bytes stay empty.
  EXPECT_EQ(answer_of(host.call("backend_http_binary_request", request("/files/missing"))),
            ok(json{{"status", 404},
                    {"body", {{"error", "gone"}}},
                    {"bytes", json::array()},
                    {"contentType", "application/json"},
                    {"contentDisposition", nullptr}}));
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::session
