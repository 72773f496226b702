// The account, link and chat-cache commands through tovemar-headless, signed
// out and signed in against a loopback backend.
#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::LoopbackServer;
using testing::TempDir;

constexpr const char* kWs = testing::kServerWorkspace;
// A second workspace, whose operation token is used to show that a token is good for its own
// workspace alone.
constexpr const char* kOtherWs = "7d1c3b2a-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Runs a tovemar-headless process of its own for each test, in a fresh signed-out state. A test
// that needs a session calls sign_in() first, and user_db() then gives direct access to the
// database for set-up and checks.
class CommunicationsAccountsHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  void SetUp() override {
    // The process gets the backend's address through its environment at launch, so the backend has
    // to be listening before that.
    backend.start();
    // A fatal failure inside launch() ends that function alone. The wrapper ends SetUp too and
    // marks the test as failed, so that no test runs on a null host.
    ASSERT_NO_FATAL_FAILURE(host = launch({{"TOVEMAR_BACKEND_URL", backend.origin()},
                                           {"TOVEMAR_GOOGLE_COMMUNICATIONS_CLIENT_ID", "desktop-1"}}));
  }
  void sign_in() { open_session(*host); }
  // The qualified name is needed because this member hides the free function of the same name.
  json ok(const std::string& cmd, const json& args = json::object()) { return tovemar::testing::ok(*host, cmd, args); }
  // Sends a command that has to fail and returns its error value. A missing error comes back as
  // null, which the caller's comparison then reports together with the answer printed here.
  json error(const std::string& cmd, const json& args = json::object()) {
    const auto answer = host->call(cmd, args);
    EXPECT_EQ(answer["ok"], false) << cmd << " " << args.dump() << " -> " << answer.dump();
    return answer.value("error", json());
  }

  // A valid input with loose ends on purpose: a padded account id, no display name, mixed case in
  // scopeStatus and a key the command does not know. Tests copy it and change single fields.
  static json mirror_input() {
    return {{"backendProviderAccountId", "bp-1"},
            {"providerAccountId", " g-1 "},
            {"email", "ann@example.com"},
            {"displayName", nullptr},
            {"scopes", json::array({"https://www.googleapis.com/auth/gmail.modify"})},
            {"status", "CONNECTED"},
            {"scopeStatus", "Full"},
            {"brokerReauthRequired", false},
            {"brokerLeaseEnabled", false},
            {"someOtherKey", 1}};
  }
  // The source is the same message in each link, so the counts of several links add up on "msg-1"
  // while the target and the origin vary.
  static json link(const std::string& account, const std::string& kind, const std::string& target_kind,
                   const std::string& target, const std::string& origin = "manual") {
    return {{"input",
             {{"providerAccountId", account},
              {"providerKind", kind},
              {"sourceKind", "email"},
              {"sourceItemId", "msg-1"},
              {"targetKind", target_kind},
              {"targetId", target},
              {"targetWorkspaceId", kWs},
              {"targetVisibility", "private"},
              {"origin", origin}}}};
  }

  // Stands before host, so the process object is destroyed first, while its backend is still
  // there.
  LoopbackServer backend;
  std::unique_ptr<HeadlessProcess> host;
};

// Signed out, reads of accounts and of the chat cache answer empty, while creating or changing
// something about a Google account, and counting its links, asks for a sign-in.
TEST_F(CommunicationsAccountsHeadless, SignedOut) {
  EXPECT_EQ(ok("communications_account_get"), nullptr);
  EXPECT_EQ(ok("communications_accounts_get", {{"kind", "google"}}), json::array());
  EXPECT_EQ(error("communications_account_ensure_broker_mirror", {{"input", mirror_input()}}),
            "communications.account.signInRequired");
  // The input holds one key, yet the answer is about the sign-in, so the other fields of this
  // record may be left out.
  EXPECT_EQ(error("communications_account_update_broker_metadata", {{"input", {{"localAccountId", "x"}}}}),
            "communications.account.signInRequired");
  EXPECT_EQ(error("communications_link_create", link("x", "google", "task", "t1")),
            "communications.account.signInRequired");
  // Mailbox links go through the mail store, whoever asks.
  EXPECT_EQ(error("communications_link_create", link("x", "imap", "task", "t1")), "mail_scope_changed");
  EXPECT_EQ(error("communications_link_counts_get",
                  {{"input", {{"providerAccountId", "x"}, {"providerKind", "google"}, {"sourceKind", "email"},
                              {"sourceItemId", "m"}}}}),
            "communications.account.signInRequired");
  // The same "default" workspace is an error once somebody is signed in; signed out it is an empty
  // cache.
  EXPECT_EQ(ok("workspace_chat_cache_load", {{"input", {{"userScopeKey", ""}, {"workspaceId", "default"}}}}),
            (json{{"messages", json::array()}, {"readState", nullptr}}));
  // A record may also come as an array with its fields in order: scope key, workspace, operation,
  // messages and read state. The message 1 is not a valid one, but signed out nothing is stored
  // and the call succeeds.
  EXPECT_EQ(ok("workspace_chat_cache_replace",
               {{"input", json::array({"local", kWs, {{"workspaceId", kWs}, {"scope", nullptr},
                                                      {"transitionGeneration", 0}},
                                       json::array({1}), nullptr})}}),
            nullptr);
  // Argument errors name the record.
  EXPECT_EQ(error("communications_accounts_get"),
            "invalid args `kind` for command `communications_accounts_get`: command communications_accounts_get "
            "missing required key kind");
  // The array form needs its full length here: three values for a record of four fields are
  // refused before the command runs.
  EXPECT_EQ(error("communications_link_counts_get", {{"input", json::array({"a", "b", "c"})}}),
            "invalid args `input` for command `communications_link_counts_get`: invalid length 3, expected struct "
            "CommunicationsSourceLinkCountInput with 4 elements");
  // Null is not taken as false for this flag, unlike brokerLeaseEnabled, which a later test sets
  // to null and gets accepted.
  auto null_reauth = mirror_input();
  null_reauth["brokerReauthRequired"] = nullptr;
  EXPECT_EQ(error("communications_account_ensure_broker_mirror", {{"input", null_reauth}}),
            "invalid args `input` for command `communications_account_ensure_broker_mirror`: invalid type: null, "
            "expected a boolean");
}

TEST_F(CommunicationsAccountsHeadless, TheBrokeredMirrorAndItsLinks) {
  sign_in();
  EXPECT_EQ(ok("communications_account_get"), nullptr) << "no account yet, a client id is available";

  const json account = ok("communications_account_ensure_broker_mirror", {{"input", mirror_input()}});
  // The record is written as text with its keys in order: read the raw
  // answer line of the account read.
  host->send_line(json{{"id", "raw"}, {"cmd", "communications_account_get"}, {"args", json::object()}}.dump());
  std::string line;
  // Other protocol lines may come before the answer, so lines are read until the one with this id.
  // The limit of 20 ends the loop when it never comes, and the key check below then fails with the
  // last line in its message.
  for (int i = 0; i < 20 && line.find(R"("id":"raw")") == std::string::npos; ++i) {
    line = host->read_protocol_line().value_or("<none>");
  }
  // Each search starts where the key before it was found, so a key that comes too early in the
  // line is missed and the test fails.
  std::size_t at = 0;
  for (const char* key :
       {"id", "providerKind", "providerAccountId", "displayLabel", "email", "status", "capabilities", "writeEnabled",
        "lastSyncedAt", "lastEmailSyncedAt", "lastCalendarSyncedAt", "syncHealth", "tokenAuthority",
        "backendProviderAccountId", "lastBrokerStatus", "lastBrokerScopeStatus", "lastBrokerCheckedAt",
        "brokerReauthRequired", "brokerLeaseEnabled", "brokerLeaseVerifiedAt", "brokerLeaseVerifiedPurposes"}) {
    // The quotes and the colon make it a match of the whole key: "email" is not satisfied by
    // "emailReadonly", nor "providerAccountId" by "backendProviderAccountId".
    const auto next = line.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " after " << at << " in " << line;
    at = next;
  }
  // The loop above cannot notice an additional key; the size does.
  EXPECT_EQ(account.size(), 21u);
  EXPECT_EQ(account["providerKind"], "google");
  EXPECT_EQ(account["providerAccountId"], "g-1");
  // With a null display name the label falls back on the email address.
  EXPECT_EQ(account["displayLabel"], "ann@example.com");
  EXPECT_EQ(account["status"], "connected");
  // The input said CONNECTED, but with leases switched off the stored broker status says so
  // instead, while the account's own status stays connected.
  EXPECT_EQ(account["lastBrokerStatus"], "LEASE_DISABLED");
  EXPECT_EQ(account["lastBrokerScopeStatus"], "Full");
  EXPECT_EQ(account["brokerLeaseEnabled"], false);
  EXPECT_EQ(account["brokerReauthRequired"], false);
  EXPECT_EQ(account["tokenAuthority"], "backend_brokered_oauth");
  // The one scope granted, gmail.modify, covers reading and writing mail and gives nothing for the
  // calendar.
  EXPECT_EQ(account["capabilities"],
            (json{{"emailReadonly", true}, {"calendarReadonly", false}, {"emailWrite", true}, {"calendarWrite", false}}));
  EXPECT_EQ(account["writeEnabled"], true);
  EXPECT_EQ(account["syncHealth"], nullptr);
  EXPECT_EQ(account["lastSyncedAt"], nullptr);
  EXPECT_EQ(account["brokerLeaseVerifiedPurposes"], json::array());

  EXPECT_EQ(ok("communications_account_get"), account);
  EXPECT_EQ(ok("communications_accounts_get", {{"kind", "google"}}), json::array({account}));
  EXPECT_EQ(ok("communications_accounts_get", {{"kind", "imap"}}), json::array());

  // A padded status is not connected, but is stored trimmed.
  auto padded = mirror_input();
  padded["status"] = " connected ";
  // Null stands for not known and is kept as null, so this time the broker status is not replaced
  // by LEASE_DISABLED.
  padded["brokerLeaseEnabled"] = nullptr;
  const json reauth = ok("communications_account_ensure_broker_mirror", {{"input", padded}});
  // The same backend account updates the row it already has and keeps its local id, so links that
  // hold this id stay valid.
  EXPECT_EQ(reauth["id"], account["id"]);
  EXPECT_EQ(reauth["status"], "reauth_required");
  // The input carried false; the flag is raised because the status did not count as connected.
  EXPECT_EQ(reauth["brokerReauthRequired"], true);
  EXPECT_EQ(reauth["lastBrokerStatus"], "connected");
  EXPECT_EQ(reauth["brokerLeaseEnabled"], nullptr);

  // The array form again, with the local account id first, which selects the row to update.
  const json updated = ok("communications_account_update_broker_metadata",
                          {{"input", json::array({account["id"], "bp-1", "CONNECTED", "full", false, true, true})}});
  EXPECT_EQ(updated["id"], account["id"]);
  EXPECT_EQ(updated["brokerLeaseEnabled"], true);
  EXPECT_EQ(error("communications_account_update_broker_metadata", {{"input", {{"localAccountId", "nobody"}}}}),
            "communications.account.providerUnavailable");

  // Links: the same pair twice keeps its first id.
  const std::string id = account["id"];
  const json one = {{"taskCount", 1}, {"noteCount", 0}, {"hasAny", true}};
  EXPECT_EQ(ok("communications_link_create", link(id, "google", "task", "t1")), one);
  // The origin is not part of what makes a link the same, so the count stays at one.
  EXPECT_EQ(ok("communications_link_create", link(id, "google", "task", "t1", "ai_assisted")), one);
  EXPECT_EQ(ok("communications_link_create", link(id, "google", "note", "n1")),
            (json{{"taskCount", 1}, {"noteCount", 1}, {"hasAny", true}}));
  EXPECT_EQ(ok("communications_link_create", link(id, "google", "Task", "t2")),
            (json{{"taskCount", 1}, {"noteCount", 1}, {"hasAny", true}}))
      << "other target kinds are stored, not counted";
  // A single value from group_concat means a single row for t1, and it holds the origin of the
  // second call.
  EXPECT_EQ(testing::query_text(user_db(), "SELECT group_concat(origin) FROM provider_entity_links "
                                           "WHERE target_id = 't1'"),
            "ai_assisted");
  // The rows are t1, n1 and the "Task" link t2, which is stored although the counts leave it out.
  EXPECT_EQ(testing::query_int(user_db(), "SELECT count(*) FROM provider_entity_links WHERE id LIKE 'provider-link-%'"),
            3);
  // The provider kind in second place does not affect the result; account, source kind and source
  // item select the links.
  EXPECT_EQ(ok("communications_link_counts_get",
               {{"input", json::array({id, "ignored", "email", "msg-1"})}}),
            (json{{"taskCount", 1}, {"noteCount", 1}, {"hasAny", true}}));
  // An account nobody knows has zero links, which is an answer and not an error.
  EXPECT_EQ(ok("communications_link_counts_get", {{"input", json::array({"nobody", "google", "email", "msg-1"})}}),
            (json{{"taskCount", 0}, {"noteCount", 0}, {"hasAny", false}}));
  // Only Google accounts link here.
  EXPECT_EQ(error("communications_link_create", link("nobody", "google", "task", "t1")), "mail_scope_changed");
  testing::exec_sql(user_db(), "INSERT INTO connected_provider_accounts (id, provider_kind, provider_account_id, "
                               "created_at, updated_at) VALUES ('box', 'imap', 'mail-1', 1, 1)");
  // The input claims "google", but the stored account is an imap one, and the stored kind decides.
  EXPECT_EQ(error("communications_link_create", link("box", "google", "task", "t1")), "mail_scope_changed");
  EXPECT_EQ(ok("communications_accounts_get", {{"kind", "imap"}}).size(), 1u);

  // The session's token is nowhere in the database.
  const std::string file = testing::read_file(user_db());
  EXPECT_EQ(file.find("ACCESS-SECRET-1"), std::string::npos);
}

TEST_F(CommunicationsAccountsHeadless, TheWorkspaceChatCache) {
  sign_in();
  // Workspace access is read from this catalog, so both workspaces need an accessible row before
  // an operation can be captured for them.
  testing::exec_sql(user_db(), std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                           "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                                   kWs + "', 'accessible', 1, 1), ('abc', '" + kOtherWs + "', 'accessible', 1, 1)");
  // The token ties a later write to the workspace it was captured for; every replace below has to
  // carry one.
  const json token = ok("workspace_access_capture_operation", {{"workspaceId", kWs}});
  const json other_token = ok("workspace_access_capture_operation", {{"workspaceId", kOtherWs}});
  auto message = [](const std::string& id, const std::string& created) {
    return json{{"id", id}, {"createdAt", created}, {"body", "hello " + id}};
  };
  // The scope key is padded here and plain in load(), so the messages are found again only if both
  // are trimmed to the same key.
  auto replace = [&](const json& operation, const json& messages, const json& read_state = nullptr) {
    return json{{"input",
                 {{"userScopeKey", " user-1 "}, {"workspaceId", kWs}, {"operation", operation},
                  {"messages", messages}, {"readState", read_state}}}};
  };
  auto load = [&](const json& limit) {
    json input = {{"userScopeKey", "user-1"}, {"workspaceId", kWs}};
    // Leaves the key out instead of sending null, so that load(nullptr) tests the default limit.
    if (!limit.is_null()) input["limit"] = limit;
    return ok("workspace_chat_cache_load", {{"input", input}});
  };

  auto t3 = message("c", "2026-01-03T00:00:00Z");
  t3["deletedAt"] = "2026-01-04T00:00:00.123456Z";
  // An updatedAt that cannot be read does not refuse the message; its createdAt takes the place of
  // the update time.
  t3["updatedAt"] = "not a time";
  EXPECT_EQ(ok("workspace_chat_cache_replace",
               replace(token, json::array({message("b", "2026-01-02T00:00:00+01:00"), t3,
                                           message("a", "2026-01-01T00:00:00Z")}),
                       {{"lastReadAt", "2026-01-02T00:00:00Z"}, {"x", 1}})),
            nullptr);
  // The time of b has an offset of one hour and is stored as 23:00 UTC of the day before,
  // 1767308400000. For c the update time is that of its creation, and .123456 of its deletion is
  // cut to 123 milliseconds.
  EXPECT_EQ(testing::query_text(user_db(), "SELECT group_concat(message_id || ':' || updated_at_ms || ':' || "
                                           "ifnull(deleted_at_ms, 'null'), ',') FROM workspace_chat_messages_cache"),
            "b:1767308400000:null,c:1767398400000:1767484800123,a:1767225600000:null");

  // Oldest first of the newest `limit`; deleted messages count.
  const json all = load(nullptr);
  ASSERT_EQ(all["messages"].size(), 3u);
  EXPECT_EQ(all["messages"][0]["id"], "a");
  // The message comes back as it was sent, with its unreadable updatedAt: the times in
  // milliseconds are kept beside it and do not replace its text.
  EXPECT_EQ(all["messages"][2], t3);
  EXPECT_EQ(all["readState"], (json{{"lastReadAt", "2026-01-02T00:00:00Z"}, {"x", 1}}));
  // The limit picks the newest two, b and c, and these are then put oldest first; a limit applied
  // to the ascending order would give a and b.
  const json two = load(2);
  ASSERT_EQ(two["messages"].size(), 2u);
  EXPECT_EQ(two["messages"][0]["id"], "b");
  EXPECT_EQ(two["messages"][1]["id"], "c");
  // Limits below 1 count as 1, so 0 and -4 both give the newest message, c.
  EXPECT_EQ(load(0)["messages"].size(), 1u);
  EXPECT_EQ(load(-4)["messages"][0]["id"], "c");
  EXPECT_EQ(load(500)["messages"].size(), 3u);

  // All or nothing: a bad second message stores nothing, read state included.
  EXPECT_EQ(error("workspace_chat_cache_replace",
                  replace(token, json::array({message("d", "2026-01-05T00:00:00Z"), json{{"id", "e"}}}),
                          {{"lastReadAt", nullptr}})),
            "communications.chat.cacheInvalidPayload");
  // A blank id, a value that is no object and a creation time that cannot be read each refuse the
  // payload.
  for (const json& bad : {json{{"id", "  "}, {"createdAt", "2026-01-05T00:00:00Z"}}, json("text"),
                         json{{"id", "e"}, {"createdAt", "yesterday"}}}) {
    EXPECT_EQ(error("workspace_chat_cache_replace", replace(token, json::array({bad}))),
              "communications.chat.cacheInvalidPayload");
  }
  // Equal to the answer from before the refused calls, so neither "d", which was valid by itself,
  // nor the null lastReadAt was stored.
  EXPECT_EQ(load(nullptr), all);

  // Another workspace's token is refused although this one is accessible.
  EXPECT_EQ(error("workspace_chat_cache_replace", replace(other_token, json::array({message("d", "2026-01-05T00:00:00Z")}))),
            "workspace_access_denied");
  // A null read state leaves the stored one; an empty replace writes nothing.
  EXPECT_EQ(ok("workspace_chat_cache_replace", replace(token, json::array())), nullptr);
  // An empty list is not a way to clear the cache: the messages and the read state are all still
  // there.
  EXPECT_EQ(load(nullptr), all);

  // The scope rule.
  for (const auto& [scope_key, workspace] : std::vector<std::pair<std::string, std::string>>{
           {"  ", kWs}, {" local ", kWs}, {"user-1", "default"}, {"user-1", " "}}) {
    // Both values are trimmed before the check: " local " is refused as "local", and a blank scope
    // key or workspace is refused as well.
    EXPECT_EQ(error("workspace_chat_cache_load", {{"input", {{"userScopeKey", scope_key}, {"workspaceId", workspace}}}}),
              "communications.chat.cacheUnavailable");
  }
  // "nope" passes the scope rule but has no row in the catalog, so the refusal comes from the
  // access check and has another error.
  EXPECT_EQ(error("workspace_chat_cache_load", {{"input", {{"userScopeKey", "user-1"}, {"workspaceId", "nope"}}}}),
            "workspace_access_denied");
  // The limit has to be a whole number; 1.5 is refused as an argument and not rounded.
  EXPECT_EQ(error("workspace_chat_cache_load",
                  {{"input", {{"userScopeKey", "user-1"}, {"workspaceId", kWs}, {"limit", 1.5}}}}),
            "invalid args `input` for command `workspace_chat_cache_load`: invalid type: floating point `1.5`, "
            "expected i64");
}

// The session's token appears in no answer and on no diagnostic line.
TEST(CommunicationsAccountsHeadlessRun, NoTokenOnAnyOutput) {
  TempDir home;
  LoopbackServer backend;
  backend.start();
  // The two tokens are strings that occur nowhere else in the run, so finding one in the output
  // can only mean that it was passed on.
  const json sign_in = {{"id", 1},
                        {"cmd", "auth_session_upsert"},
                        {"args",
                         {{"input",
                           {{"userId", "abc"}, {"accessToken", "ACCESS-SECRET-9"}, {"refreshToken", "REFRESH-SECRET-9"},
                            {"expiresAt", 1}}}}}};
  auto mirror = json{{"backendProviderAccountId", "bp-1"}, {"providerAccountId", "g-1"},
                     {"scopes", json::array({"https://www.googleapis.com/auth/gmail.modify"})},
                     {"status", "CONNECTED"}, {"scopeStatus", "full"}, {"brokerReauthRequired", false},
                     {"brokerLeaseEnabled", true}};
  // All four requests are written in advance, one JSON object per line, with the sign-in first
  // because the account commands after it need the session.
  const std::string input =
      sign_in.dump() + "\n" +
      json{{"id", 2}, {"cmd", "communications_account_ensure_broker_mirror"}, {"args", {{"input", mirror}}}}.dump() +
      "\n" + json{{"id", 3}, {"cmd", "communications_account_get"}, {"args", json::object()}}.dump() + "\n" +
      json{{"id", 4}, {"cmd", "communications_accounts_get"}, {"args", {{"kind", "google"}}}}.dump() + "\n";
  const auto run = HeadlessProcess::run_to_end(home.path().string(), {{"TOVEMAR_BACKEND_URL", backend.origin()}}, {},
                                               input);
  EXPECT_EQ(run.exit_code, 0);
  // Makes sure that the account read really answered with a record; without it the search for the
  // tokens could pass on output that holds only errors.
  EXPECT_NE(run.out.find(R"("id":3,"ok":true,"result":{"id":)"), std::string::npos) << run.out;
  for (const char* secret : {"ACCESS-SECRET-9", "REFRESH-SECRET-9"}) {
    // The sign-in answer is the session's own record; the account commands
    // after it carry no token.
    const auto after_sign_in = run.out.find(R"("id":2)");
    // Without this check a missing answer would make the search below start at npos, where it
    // finds nothing and passes.
    ASSERT_NE(after_sign_in, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(secret, after_sign_in), std::string::npos) << secret;
    // The diagnostic lines are searched from their start, the sign-in included.
    EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << " in\n" << run.err;
  }
}

}  // namespace
}  // namespace tovemar::communications
