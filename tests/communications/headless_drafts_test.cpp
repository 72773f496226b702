// E-mail drafts through tovemar-headless, signed in against a loopback fake
// backend with the per-user database file bound: the account revisions come
// from a mail-status answer the host recorded itself, the drafts live in the
// user's file, and a host killed at random while saving, freezing and
// mirroring pages leaves that file whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "features/communications/draft_records.h"
#include "features/communications/pending_sends.h"
#include "db/db_test_support.h"
#include "json/json.h"

#include "support/answers.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/signed_in_host.h"
#include "support/sqlite_helpers.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::LoopbackServer;

// Exercises e-mail drafts, their freezing for a send and the pending-send list through a headless
// host, with a loopback backend that serves the mail status. Store operations carry a fence, and
// draft operations also need an account revision that the host has recorded from a status answer.
// So a test signs in, calls open_mail_scope and fetches the status before it touches drafts. The
// first test follows drafts through conflicts, a revision change, send outcomes, a restart and a
// detach. The second kills the host during bursts of writes, then checks the database file
// directly and again through a new host.
constexpr const char* kStatusPath = "/communications/mail/status";

// Top-level keys of `extra` replace those of `base`; nested objects are replaced whole, not
// merged.
json merged(json base, const json& extra) {
  base.update(extra);
  return base;
}

// Canonical lower-case UUIDs: `family` keeps draft ids and send ids apart.
std::string uuid(int family, int a, int b) {
  // 36 characters and the terminator.
  char text[37];
  // uuid(1, 2, 0) gives 00000002-0000-4000-8001-000000000000: the family lands in the fourth
  // group, so a draft and its send can share `a` and `b`.
  std::snprintf(text, sizeof text, "%08x-0000-4000-%04x-%012x", a, 0x8000 + family, b);
  return text;
}

class CommunicationsDraftsHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  void SetUp() override {
    // The revision is read at each request, so a test moves the account on by assigning
    // `revision`; the host learns of it at its next status request.
    backend.server().Get(kStatusPath, [this](const httplib::Request&, httplib::Response& res) {
      const json doc = {{"contractVersion", "v1"},
                        {"accounts",
                         {{{"id", "mb-1"},
                           {"providerKind", "IMAP_SMTP"},
                           {"tokenAuthority", "USER_CREDENTIAL"},
                           {"status", "CONNECTED"},
                           {"reauthRequired", false},
                           {"accountRevision", revision.load()}}}}};
      res.set_content(doc.dump(), "application/json");
    });
    backend.start();
    start_host();
  }
  void start_host() {
    host = launch({{"TOVEMAR_BACKEND_URL", backend.origin()}});
  }
  void sign_in() { sign_in_with_session(*host); }
  // What the interface does once the user's file is bound: a fence, the
  // mailbox mirrored as connected, then a fresh fence (a mirror may move the
  // epoch) before the mail status is asked with the matching authority.
  void open_mail_scope(bool with_status = true) {
    // The scope is taken once per host and user, and each select turns it into a fence. The mirror
    // needs a fence itself, hence the select before it as well as after.
    scope = ok("workspace_access_capture_scope", {{"expectedUserId", "abc"}});
    fence = select();
    const json mirror = {{"id", "mb-1"}, {"email", "me@example.com"}, {"displayName", nullptr}, {"status", "CONNECTED"}};
    local_id = ok("communications_account_ensure_mail_mirror", {{"input", mirror}, {"fence", fence}}).value("id", "");
    fence = select();
    if (with_status) fetch_status();
  }
  json ok(const std::string& cmd, const json& args = json::object()) { return tovemar::testing::ok(*host, cmd, args); }
  json select() { return ok("communications_mail_select", {{"scope", scope}}); }
  json authority() { return ok("auth_session_get")["nativeHttpAuthority"]; }
  // The caller passes the authority, so a test can send an outdated one. The raw answer is
  // returned because a refusal is one of the expected results.
  json status_request(const json& initiating) {
    return host->call("backend_http_request", {{"input",
                                                {{"baseUrl", backend.origin()},
                                                 {"path", kStatusPath},
                                                 {"method", "GET"},
                                                 {"accessToken", testing::kSessionAccessToken},
                                                 {"initiatingAuthority", initiating}}}});
  }
  void fetch_status() {
    const json answer = status_request(authority());
    ASSERT_EQ(answer["ok"], true) << answer;
    ASSERT_EQ(answer["result"]["status"], 200) << answer;
  }
  // The same command that `store` sends, but only built, so that a burst can queue many lines. It
  // takes the fence as it is now; lines already built do not follow a later change.
  json store_line(const json& operation) const {
    return {{"cmd", "communications_mail_store"}, {"args", {{"fence", fence}, {"operation", operation}}}};
  }
  // An answer may bring a new fence, which has to replace the old one for the following
  // operations. An operation without a value gives null, which tests compare with nullptr.
  json store(const json& operation) {
    const json answer = ok("communications_mail_store", {{"fence", fence}, {"operation", operation}});
    if (answer.contains("fence")) fence = answer["fence"];
    return answer.value("value", json());
  }
  // Expects a refusal and returns its text. The fence stays as it was, so the next operation goes
  // on from the same state.
  std::string store_error(const json& operation) {
    const auto answer = host->call("communications_mail_store", {{"fence", fence}, {"operation", operation}});
    EXPECT_EQ(answer["ok"], false) << operation.dump() << " -> " << answer.dump();
    const json error = answer.value("error", json());
    return error.is_string() ? error.get<std::string>() : error.dump();
  }
  bool drafts_exist() { return ok("communications_email_drafts_exist", {{"scope", scope}}) == true; }

  // Fills in the address of the mailbox that draft operations share; `extra` wins where the keys
  // collide.
  json draft(const std::string& kind, const json& extra = json::object()) const {
    return merged({{"kind", kind}, {"backendBaseUrl", backend.origin()}, {"workspaceId", "default"},
                   {"accountId", "mb-1"}},
                  extra);
  }
  json pending(const std::string& kind, const json& extra = json::object()) const {
    return merged({{"kind", kind}, {"accountId", "mb-1"}, {"backendBaseUrl", backend.origin()}}, extra);
  }
  // Holds the recipients twice, as the typed line and as the parsed list. `freeze` repeats the
  // same recipients and body in its request.
  static json snapshot(const std::string& subject) {
    return {{"mode", "compose"},        {"to", "a@x, b@x"}, {"subject", subject}, {"body", "B"},
            {"requiresReview", false}, {"normalizedTo", {"a@x", "b@x"}}};
  }
  // `expected` is the local revision the caller last saw. 0 creates the draft, which then stands
  // at 1, and each further save adds one.
  static json save(const std::string& id, int expected, const std::string& subject) {
    return {{"draftId", id}, {"expectedRevision", expected}, {"snapshot", snapshot(subject)}};
  }
  // Two revisions are at work here: `expected` guards the draft's own text, `account_revision`
  // must match what the host recorded for the mailbox.
  static json freeze(const std::string& id, int expected, const std::string& send, const std::string& subject,
                     int account_revision) {
    return {{"draftId", id},
            {"expectedRevision", expected},
            {"requiresReview", false},
            {"request",
             {{"accountId", "mb-1"}, {"clientRequestId", send}, {"expectedAccountRevision", account_revision},
              {"to", {"a@x", "b@x"}}, {"cc", json::array()}, {"subject", subject}, {"bodyText", "B"}}}};
  }
  // The rejected count comes from the index list, so the two cannot disagree. Indexes point into
  // the request's recipients: {1} means that b@x was refused.
  static json outcome(const std::string& send, const std::string& state, const std::string& copy, int accepted,
                      const json& rejected_indexes) {
    return {{"accountId", "mb-1"},
            {"clientRequestId", send},
            {"state", state},
            {"sentCopy", copy},
            {"acceptedCount", accepted},
            {"rejectedCount", rejected_indexes.size()},
            {"rejectedRecipientIndexes", rejected_indexes},
            {"createdAt", "t1"},
            {"updatedAt", "t2"}};
  }
  static std::set<std::string> ids_of(const json& drafts) {
    std::set<std::string> out;
    for (const auto& d : drafts) out.insert(d["id"].get<std::string>());
    return out;
  }

  // Needs local_id, so open_mail_scope must have run first.
  std::string pending_key() const { return pending_send_settings_key(local_id, "abc", backend.origin()).value(); }

  // Declared before the server, whose handler reads it, so it is destroyed after the server.
  std::atomic<std::int64_t> revision{5};
  LoopbackServer backend;
  std::unique_ptr<HeadlessProcess> host;
  json scope;
  json fence;
  std::string local_id;
};

TEST_F(CommunicationsDraftsHeadless, DraftsFollowTheMailStatusTheHostRecorded) {
  sign_in();
  // Leaves out the status, to show that a selected and mirrored mailbox alone does not open the
  // drafts.
  open_mail_scope(false);
  ASSERT_FALSE(local_id.empty());
  EXPECT_EQ(store_error(draft("draftList")), "mail_scope_changed") << "no mail status read yet";
  EXPECT_FALSE(drafts_exist());

  // A status asked with an authority from before the latest select is
  // withheld, so it records nothing.
  const json before_select = authority();
  fence = select();
  EXPECT_EQ(status_request(before_select)["ok"], false);
  EXPECT_EQ(store_error(draft("draftList")), "mail_scope_changed");
  fetch_status();
  EXPECT_EQ(store(draft("draftList")), json::array());

  // Save, a stale save, and the conflict copy that keeps the stale text.
  const std::string a = uuid(0, 1, 1), b = uuid(0, 1, 2);
  const json saved = store(draft("draftSave", save(a, 0, "First")));
  // The revision comes from the recorded status, not from the request, which names none.
  EXPECT_EQ(saved["accountRevision"], 5);
  EXPECT_EQ(saved["localRevision"], 1);
  EXPECT_TRUE(drafts_exist());
  EXPECT_EQ(store(draft("draftSave", save(a, 1, "Second")))["localRevision"], 2);
  // Based on revision 1 while the draft stands at 2, so the newer text must not be overwritten.
  EXPECT_EQ(store_error(draft("draftSave", save(a, 1, "Stale"))), "mail_draft_conflict");
  EXPECT_EQ(store_error(draft("draftConflictCopy", merged(save(a, 2, "Stale"), {{"copyId", b}}))),
            "mail_draft_locked")
      << "no conflict at the current revision";
  // The same stale save with a new id: the draft keeps "Second" and the stale text becomes a draft
  // of its own, at revision 1.
  EXPECT_EQ(store(draft("draftConflictCopy", merged(save(a, 1, "Stale"), {{"copyId", b}})))["id"], b);
  std::map<std::string, std::string> subjects;
  for (const auto& d : store(draft("draftList"))) subjects[d["id"]] = d["snapshot"]["subject"];
  EXPECT_EQ(subjects, (std::map<std::string, std::string>{{a, "Second"}, {b, "Stale"}}));
  EXPECT_EQ(testing::query_int(user_db(), "SELECT count(*) FROM communications_email_drafts WHERE owner_id = 'abc' "
                                          "AND account_id = 'mb-1' AND account_revision = 5 AND backend_origin = '" +
                                              backend.origin() + "'"),
            2);

  // The backend moves the account on: only once the host has read that do
  // the drafts go stale, to be re-bound or discarded.
  revision = 6;
  // The fake already says 6, but the host has not read it, so revision 5 still counts.
  EXPECT_EQ(ids_of(store(draft("draftList"))), (std::set<std::string>{a, b}));
  fetch_status();
  EXPECT_EQ(store(draft("draftList")), json::array());
  EXPECT_EQ(ids_of(store(draft("draftRecoveryList"))), (std::set<std::string>{a, b}));
  // Local revision 2 is current, so it is the outdated account revision that locks the draft.
  EXPECT_EQ(store_error(draft("draftSave", save(a, 2, "Third"))), "mail_draft_locked");
  // Rebinding counts as a change: the local revision goes from 2 to 3. The draft now asks for
  // review, although it was saved without.
  const json rebound = store(draft("draftRebind", {{"draftId", a}, {"expectedRevision", 2}}));
  EXPECT_EQ(rebound["accountRevision"], 6);
  EXPECT_EQ(rebound["localRevision"], 3);
  EXPECT_EQ(rebound["snapshot"]["requiresReview"], true);
  EXPECT_EQ(store(draft("draftDiscard", {{"draftId", b}, {"expectedRevision", 1}})), nullptr);
  EXPECT_EQ(ids_of(store(draft("draftList"))), (std::set<std::string>{a}));
  EXPECT_EQ(store(draft("draftRecoveryList")), json::array());

  // Freeze, then the provider's outcome.
  struct Outcome {
    std::string state, copy;
    int accepted;
    json rejected;
  };
  // Each request has two recipients, so the accepted count and the number of rejected indexes add
  // up to two.
  const Outcome outcomes[] = {{"ACCEPTED", "APPENDED", 2, json::array()},
                              {"REJECTED", "NONE", 0, {0, 1}},
                              {"PARTIAL", "APPENDED", 1, {1}}};
  std::map<std::string, std::string> draft_of;
  for (int i = 0; i < 3; ++i) {
    const Outcome& o = outcomes[i];
    const std::string id = uuid(0, 2, i), send = uuid(1, 2, i);
    draft_of[o.state] = id;
    store(draft("draftSave", save(id, 0, o.state)));
    // This refusal must leave the draft untouched, since the freeze after it still expects
    // revision 1.
    EXPECT_EQ(store_error(draft("draftFreeze", freeze(id, 1, send, o.state, 5))), "mail_draft_invalid")
        << "the request names the old account revision";
    // Revisions in this loop: the save gives 1, the freeze 2, the outcome 3.
    const json frozen = store(draft("draftFreeze", freeze(id, 1, send, o.state, 6)));
    EXPECT_EQ(frozen["pending"]["request"]["clientRequestId"], send) << o.state;
    // Revision 2 is the current one, so it is the freeze that refuses the edit and not a conflict.
    EXPECT_EQ(store_error(draft("draftSave", save(id, 2, "Edit"))), "mail_draft_locked") << o.state;
    const json finalized = store(draft("draftFinalize", {{"draftId", id}, {"expectedRevision", 2},
                                                         {"clientRequestId", send},
                                                         {"outcome", outcome(send, o.state, o.copy, o.accepted,
                                                                             o.rejected)}}));
    if (o.state == "ACCEPTED") {
      // Delivered to everyone: the draft itself is gone, and only its pending-send entry remains.
      EXPECT_EQ(finalized, nullptr);
    } else if (o.state == "REJECTED") {
      EXPECT_EQ(finalized["pending"], nullptr);
      // Nobody received it, so the freeze is lifted and the save moves revision 3 to 4.
      EXPECT_EQ(store(draft("draftSave", save(id, 3, "Again")))["localRevision"], 4) << "editable again";
    } else {
      // One recipient already has the mail, so a repeat would reach that one twice. The draft
      // stays frozen, with only the state and the sent copy kept from the outcome.
      EXPECT_EQ(finalized["pending"]["retryBlocked"], true);
      EXPECT_EQ(finalized["pending"]["result"], (json{{"sentCopy", "APPENDED"}, {"state", "PARTIAL"}}));
      // Both are tried at the current revision 3 with the right send id, so the partial delivery
      // is the only reason left to refuse.
      for (const char* kind : {"draftUnfreeze", "draftAuthorizeRetry"}) {
        EXPECT_EQ(store_error(draft(kind, {{"draftId", id}, {"expectedRevision", 3}, {"clientRequestId", send}})),
                  "mail_draft_locked")
            << kind;
      }
      EXPECT_EQ(store_error(draft("draftDiscard", {{"draftId", id}, {"expectedRevision", 3}})),
                "mail_draft_locked");
    }
  }
  // Every outcome waits in the pending-send list for the window's
  // acknowledgement, in the settings row of the mailbox, user and backend.
  std::map<std::string, std::string> results;
  for (const auto& entry : store(pending("pendingList"))) results[entry["clientRequestId"]] = entry["result"]["state"];
  EXPECT_EQ(results, (std::map<std::string, std::string>{
                         {uuid(1, 2, 0), "ACCEPTED"}, {uuid(1, 2, 1), "REJECTED"}, {uuid(1, 2, 2), "PARTIAL"}}));
  EXPECT_EQ(testing::query_int(user_db(), "SELECT count(*) FROM settings WHERE key = '" + pending_key() + "'"), 1);
  // `b` was discarded and the accepted draft went with its delivery; the other three remain.
  const std::set<std::string> kept = {a, draft_of["REJECTED"], draft_of["PARTIAL"]};
  EXPECT_EQ(ids_of(store(draft("draftList"))), kept);

  // A new host keeps the drafts but not the revisions: it must read the
  // mail status again before any draft operation.
  host.reset();
  start_host();
  // Only the user's file is bound again. open_mail_scope then replaces the scope and the fence,
  // which came from the old process.
  ok("db_use_user", {{"userId", "abc"}});
  open_mail_scope(false);
  // Whether drafts exist can be told without a status; listing them needs the recorded revision.
  EXPECT_TRUE(drafts_exist());
  EXPECT_EQ(store_error(draft("draftList")), "mail_scope_changed");
  fetch_status();
  const json listed = store(draft("draftList"));
  EXPECT_EQ(ids_of(listed), kept);
  for (const auto& d : listed) {
    if (d["id"] == draft_of["PARTIAL"]) {
      // The block on a retry has to outlive the process, or a restart would allow a second
      // delivery.
      EXPECT_EQ(d["pending"]["retryBlocked"], true);
    }
  }
  EXPECT_EQ(store(pending("pendingList")).size(), 3u);

  // Detached, the account takes no draft operation until the status names
  // it again.
  EXPECT_EQ(store({{"kind", "draftDetach"}, {"backendBaseUrl", backend.origin()}, {"accountId", "mb-1"}}), nullptr);
  EXPECT_EQ(store_error(draft("draftList")), "mail_scope_changed");
  // Detaching closes access but deletes nothing: the next status brings the same drafts back.
  EXPECT_TRUE(drafts_exist());
  fetch_status();
  EXPECT_EQ(ids_of(store(draft("draftList"))), kept);
}

// A stored draft row: its text columns as written.
struct DraftRow {
  std::string id;
  std::string snapshot_json;
  // Empty for SQL NULL, which is a draft without a frozen send.
  std::optional<std::string> pending_json;
};

// Round 0 runs a whole burst and measures it; rounds 1 to 4 kill the host at a random point of
// theirs. After each kill the file is checked before a new host opens it, then the new host's
// answers are compared with the file. The rounds share one file, so later checks also cover what
// earlier ones left.
TEST_F(CommunicationsDraftsHeadless, AHostKilledWhileSavingFreezingAndMirroringLeavesAWholeFile) {
  sign_in();
  open_mail_scope();
  constexpr int kSteps = 20;
  constexpr int kPerPage = 40;
  // Message and page carry revision 7, while the freezes in the same burst use the 5 that the mail
  // status reported.
  const auto message = [](const std::string& id) {
    return json{{"id", id},
                {"folder", "inbox"},
                {"accountId", "mb-1"},
                {"from", "\"Ann\" <ann@example.com>"},
                {"flags", {{"seen", false}}},
                {"internalDate", "2024-01-02T10:00:00Z"},
                {"subject", "Subject " + id},
                {"accountRevision", 7}};
  };
  // One round's burst: a page chain that never completes, so every page
  // stays, and beside each page a draft saved, frozen and then, by turn,
  // unfrozen and edited, accepted, partly delivered and acknowledged, or
  // rejected. The last draft of a round stays frozen.
  const auto burst = [&](int round) {
    // All 99 operations are built before the first is sent: one begin, a save, a page and a freeze
    // in each of 20 steps, and two more in 19 of them.
    std::vector<json> operations;
    const std::string chain = "round-" + std::to_string(round);
    operations.push_back({{"kind", "begin"}, {"accountId", "mb-1"}, {"folder", "inbox"}, {"chain", chain}});
    for (int k = 1; k <= kSteps; ++k) {
      const std::string id = uuid(0, round, k), send = uuid(1, round, k);
      const std::string subject = "r" + std::to_string(round) + "s" + std::to_string(k);
      operations.push_back(draft("draftSave", save(id, 0, subject)));
      json messages = json::array();
      for (int i = 0; i < kPerPage; ++i) {
        // The id r2p7m13 tells round, page and message; check_file takes it apart again to find
        // torn or missing pages.
        messages.push_back(message("r" + std::to_string(round) + "p" + std::to_string(k) + "m" + std::to_string(i)));
      }
      json page = {{"accountId", "mb-1"}, {"folder", "inbox"}, {"accountRevision", 7}, {"complete", false},
                   {"messages", messages}, {"nextCursor", "c" + std::to_string(k)}};
      json step = {{"kind", "page"}, {"accountId", "mb-1"}, {"folder", "inbox"}, {"chain", chain}, {"page", page}};
      // Each page continues from the cursor that the one before handed out: page 3 sends c2 and
      // returns c3. The first page sends none.
      if (k > 1) step["cursor"] = "c" + std::to_string(k - 1);
      operations.push_back(step);
      operations.push_back(draft("draftFreeze", freeze(id, 1, send, subject, 5)));
      // Leaves a send without an outcome at the end of each completed round, so the checks see a
      // frozen draft and its pending entry.
      if (k == kSteps) continue;
      const auto finalize = [&](const std::string& state, const std::string& copy, int accepted, const json& rejected) {
        return draft("draftFinalize", {{"draftId", id}, {"expectedRevision", 2}, {"clientRequestId", send},
                                       {"outcome", outcome(send, state, copy, accepted, rejected)}});
      };
      // An acknowledgement names the result it has seen along with the send.
      const auto acknowledge = [&](const std::string& state, const std::string& copy) {
        const json result = {{"state", state}, {"sentCopy", copy}};
        return pending("pendingAcknowledge", {{"clientRequestIds", {send}},
                                              {"expectedResults", {{{"clientRequestId", send}, {"result", result}}}}});
      };
      switch (k % 4) {
        case 0:
          operations.push_back(draft("draftUnfreeze", {{"draftId", id}, {"expectedRevision", 2}, {"clientRequestId", send}}));
          // The unfreeze raised the revision from 2 to 3, so the edit has to expect 3.
          operations.push_back(draft("draftSave", save(id, 3, subject + " edited")));
          break;
        case 1:
          operations.push_back(finalize("ACCEPTED", "APPENDED", 2, json::array()));
          operations.push_back(acknowledge("ACCEPTED", "APPENDED"));
          break;
        case 2:
          operations.push_back(finalize("PARTIAL", "APPENDED", 1, {1}));
          // A partial delivery is acknowledged on the draft itself, which keeps its frozen send;
          // the outcome has moved it to revision 3.
          operations.push_back(draft("draftAcknowledgeReceipt",
                                     {{"draftId", id}, {"expectedRevision", 3}, {"clientRequestId", send},
                                      {"result", {{"state", "PARTIAL"}, {"sentCopy", "APPENDED"}}}}));
          break;
        default:
          operations.push_back(finalize("REJECTED", "NONE", 0, {0, 1}));
          operations.push_back(acknowledge("REJECTED", "NONE"));
      }
    }
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < operations.size(); ++n) {
      json line = store_line(operations[n]);
      // Answers are matched by this id, for example r0-12 for the thirteenth operation of round 0.
      line["id"] = "r" + std::to_string(round) + "-" + std::to_string(n);
      ids.push_back(line["id"]);
      // Sent without waiting for answers, so that work is still queued when the kill comes.
      host->send_line(line.dump());
    }
    return ids;
  };

  // The file as the next host finds it.
  const auto check_file = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(testing::query_text(user_db(), "PRAGMA quick_check"), "ok");
    auto conn = testing::open_test_db(user_db());
    std::vector<DraftRow> rows;
    {
      auto stmt = conn.prepare("SELECT id, snapshot_json, pending_json FROM communications_email_drafts");
      ASSERT_TRUE(stmt);
      while (stmt->step().value_or(false)) {
        rows.push_back({stmt->column_text(0), stmt->column_text(1),
                        stmt->column_type(2) == db::ColumnType::Null ? std::nullopt
                                                                     : std::optional(stmt->column_text(2))});
      }
    }
    // The settings row may not exist yet when an early kill comes before the first freeze; that
    // counts as an empty list.
    const auto list_text = testing::query_value(conn, "SELECT value FROM settings WHERE key = '" + pending_key() + "'");
    const auto entries = tovemar::json::from_text<std::vector<CommunicationsPendingSend>>(list_text.value_or("[]"));
    ASSERT_TRUE(entries) << entries.error();
    // Points into `entries`, which must not change while the map is in use.
    std::map<std::string, const CommunicationsPendingSend*> entry_of;
    for (const auto& e : *entries) entry_of[e.client_request_id] = &e;
    std::set<std::string> held;
    for (const auto& row : rows) {
      // Uses the program's own readers, so a row passes only if the host could load it too.
      EXPECT_TRUE(snapshot_from_column(row.snapshot_json)) << row.id << " " << row.snapshot_json;
      if (!row.pending_json) continue;
      const auto frozen = frozen_from_pending_column(*row.pending_json);
      ASSERT_TRUE(frozen) << row.id << " " << *row.pending_json;
      const std::string& send = frozen->request.client_request_id;
      held.insert(send);
      // After an acknowledged receipt the pending entry may be gone. The send was added to `held`
      // before this, so an entry that is still there counts as owned.
      if (frozen->receipt_acknowledged) continue;
      ASSERT_TRUE(entry_of.contains(send)) << "frozen draft " << row.id << " without its pending send";
      // Freezing writes the draft row and the pending entry. Equal creation times show that both
      // come from the same freeze.
      EXPECT_EQ(entry_of[send]->created_at, frozen->created_at) << row.id;
    }
    // Outcomes may wait for their acknowledgement after the draft went; an
    // entry without an outcome belongs to a frozen draft.
    for (const auto& e : *entries) {
      EXPECT_TRUE(e.result || held.contains(e.client_request_id)) << e.client_request_id;
    }
    // Pages: each whole or absent, and a chain's pages in order.
    std::map<int, std::set<int>> pages;
    // Cuts each id before the "m", so r2p7m13 counts towards r2p7.
    auto stmt = conn.prepare(
        "SELECT substr(provider_message_id, 1, instr(provider_message_id, 'm') - 1), count(*) "
        "FROM provider_email_items GROUP BY 1");
    ASSERT_TRUE(stmt);
    while (stmt->step().value_or(false)) {
      const std::string tag = stmt->column_text(0);
      // A page is stored in one piece, so a kill must not leave 39 of its 40 messages.
      EXPECT_EQ(stmt->column_i64(1), kPerPage) << tag;
      int r = -1, p = -1;
      ASSERT_EQ(std::sscanf(tag.c_str(), "r%dp%d", &r, &p), 2) << tag;
      pages[r].insert(p);
    }
    for (const auto& [r, present] : pages) {
      // Pages count from 1, so the highest number equals the count only without gaps: {1, 2, 3}
      // gives 3 and 3, {1, 3} gives 3 and 2.
      EXPECT_EQ(*present.rbegin(), static_cast<int>(present.size())) << "round " << r << " has a gap";
    }
  };
  // The same through the restarted host.
  const auto check_host = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both lists together should cover every stored row: drafts at the current account revision
    // and those waiting for recovery.
    json listed = store(draft("draftList"));
    for (const auto& d : store(draft("draftRecoveryList"))) listed.push_back(d);
    // The connection lives only inside this lambda and is closed before the host is asked again.
    const std::set<std::string> stored_ids = [&] {
      auto conn = testing::open_test_db(user_db());
      const auto rows = testing::query_rows(conn, "SELECT id FROM communications_email_drafts");
      return std::set<std::string>(rows.begin(), rows.end());
    }();
    EXPECT_EQ(ids_of(listed), stored_ids) << "every stored draft reads";
    std::set<std::string> sends;
    for (const auto& e : store(pending("pendingList"))) sends.insert(e["clientRequestId"]);
    for (const auto& d : listed) {
      // Drafts without a send, or with an acknowledged receipt, need no pending entry; the others
      // must still have theirs.
      if (d["pending"].is_null() || d["pending"]["receiptAcknowledged"] == true) continue;
      EXPECT_TRUE(sends.contains(d["pending"]["request"]["clientRequestId"])) << d.dump();
    }
  };

  std::mt19937 random(std::random_device{}());
  std::chrono::milliseconds full_burst{0};
  for (int round = 0; round < 5; ++round) {
    const auto started = std::chrono::steady_clock::now();
    // The clock starts before the lines are sent, so the measured length and the later deadlines
    // both include the sending.
    const auto ids = burst(round);
    std::size_t answered = ids.size();
    if (round == 0) {
      // A round run to its end: every operation is accepted, and its length
      // bounds the random kill times of the next rounds.
      for (const auto& id : ids) {
        const json answer = host->wait_answer(id, std::chrono::seconds(60));
        ASSERT_EQ(answer["ok"], true) << id << " " << answer;
      }
      full_burst = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    } else {
      // Answers are read meanwhile: a host whose output pipe is full stops
      // at its next answer, and every kill would land there.
      answered = 0;
      // Stopping at four fifths of the full length keeps most kills inside the burst: a full run
      // of 1,000 ms gives delays of 0 to 800 ms.
      std::uniform_int_distribution<std::int64_t> delay(0, full_burst.count() * 4 / 5);
      const auto deadline = started + std::chrono::milliseconds(delay(random));
      for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        // Waits no longer than the time left, so a silent host does not delay the kill.
        if (host->read_message(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) ++answered;
      }
    }
    host->kill_hard();
    SCOPED_TRACE(std::to_string(answered) + " of " + std::to_string(ids.size()) + " answers read before the kill");
    // Comes before the restart, since a new host could change the file and hide what the kill
    // left.
    check_file(round);
    start_host();
    ok("db_use_user", {{"userId", "abc"}});
    open_mail_scope();
    check_host(round);
  }
  // Guards against checks that pass on empty tables: round 0 alone stores 800 messages and leaves
  // a frozen draft.
  EXPECT_GT(testing::query_int(user_db(), "SELECT count(*) FROM provider_email_items"), 0);
  EXPECT_GT(testing::query_int(user_db(), "SELECT count(*) FROM communications_email_drafts WHERE pending_json IS NOT NULL"),
            0);
}

}  // namespace
}  // namespace tovemar::communications
