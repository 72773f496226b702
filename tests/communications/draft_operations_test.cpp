// Draft operations on the mail store's connection: the scope checks, the
// revision handshake, save, list, rebind, discard, conflict copies, and the
// send handshake with its pending sends, outcomes and retry window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "communications/accounts_test_support.h"
#include "features/communications/draft_operations.h"
#include "features/communications/pending_sends.h"
#include "json/json.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;

// The letters in this id matter: the uppercase check below needs an id that changes when its case
// does, and kCopy has digits only.
constexpr const char* kDraft = "1111aaaa-2222-4333-8444-555555555555";
constexpr const char* kCopy = "11111111-2222-4333-8444-666666666666";
constexpr const char* kSend = "aaaaaaaa-2222-4333-8444-555555555555";
constexpr const char* kSend2 = "bbbbbbbb-2222-4333-8444-555555555555";
constexpr const char* kBase = "https://backend.example";

// Each test starts with one signed-in account, bound to u1, whose backend revision is 5.
// Operations go through apply(), or through ok() and refused(), which add the expectation; every
// call takes the lifecycle lock anew. Tests pass the expected draft revision by hand, so the calls
// inside a test depend on their order.
class CommunicationsDraftOperations : public testing::AccountsFixture {
 protected:
  CommunicationsDraftOperations() {
    sign_in(kBase);
    insert_account("loc-1", "imap", "mb-1", 1);
    {
      // The block ends this guard before set_revision() locks the same lifecycle again.
      auto lifecycle = state->lifecycle->lock();
      (**lifecycle).bound_account_user_id = "u1";
    }
    set_revision(5);
    // The lambda reads the member on each call, so a test moves time by assigning to now.
    set_mail_clock_for_testing([this] { return now; });
  }
  // The installed clock holds a pointer to this fixture, so it has to be taken out before the
  // fixture goes away.
  ~CommunicationsDraftOperations() override { set_mail_clock_for_testing({}); }

  // Replaces the whole status and stamps it with the current auth session generation. Drafts
  // already stored keep the account revision they were saved under, which is how a test makes them
  // stale.
  void set_revision(std::int64_t revision) {
    auto lifecycle = state->lifecycle->lock();
    (**lifecycle).mail_status =
        db::MailStatusSnapshot{"u1", kBase, {{"mb-1", revision}}, runtime.auth_session_generation.load()};
  }
  // The space before the address and the slashes after it are deliberate: with them, each accepted
  // operation also shows that the address is normalized before it is compared with kBase. Keys in
  // extra replace the defaults whole, as update() does not merge nested objects.
  Result<json> apply(const std::string& kind, const json& extra = json::object()) {
    json operation = {{"kind", kind}, {"backendBaseUrl", " https://backend.example// "}, {"workspaceId", "default"},
                      {"accountId", "mb-1"}};
    operation.update(extra);
    auto lifecycle = state->lifecycle->lock();
    auto value = apply_draft_operation(runtime, *state, conn, **lifecycle, kind, tovemar::json::Value(operation));
    if (!value) return fail(value.error());
    return value->get();
  }
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a successful result. A failure does not stop the test; the caller then gets a null value.
  json ok(const std::string& kind, const json& extra = json::object()) {
    auto value = apply(kind, extra);
    EXPECT_TRUE(value) << kind << " " << extra.dump() << ": " << value.error();
    return value.value_or(json());
  }
  // Gives the error text for the caller to compare. An operation that unexpectedly succeeds gives
  // an empty text, so the caller's comparison fails as well.
  std::string refused(const std::string& kind, const json& extra = json::object()) {
    auto value = apply(kind, extra);
    EXPECT_FALSE(value) << kind << " " << extra.dump() << " -> " << value->dump();
    return value ? "" : value.error();
  }
  // normalizedTo is left out unless given. Freezes pass with three normalized addresses while the
  // text in "to" names two, so the request is not held to that text.
  static json snapshot(const std::string& subject = "S", json normalized = nullptr) {
    json s = {{"mode", "compose"}, {"to", "a@x, b@x"}, {"subject", subject}, {"body", "B"}, {"requiresReview", false}};
    if (!normalized.is_null()) s["normalizedTo"] = normalized;
    return s;
  }
  // Three recipients make 0 to 2 the valid rejected indexes in a receipt. The empty cc is spelled
  // json::array() because empty braces would give null.
  static json request(const std::string& id, const std::string& subject = "S") {
    return {{"accountId", "mb-1"}, {"clientRequestId", id}, {"expectedAccountRevision", 5}, {"to", {"a@x", "b@x", "c@x"}},
            {"cc", json::array()}, {"subject", subject}, {"bodyText", "B"}};
  }
  // Leaves the draft frozen at revision 2: the save creates it at 1 and the freeze adds one.
  // Callers go on from 2.
  json save_frozen_ready(const std::string& id, const std::string& send = kSend) {
    ok("draftSave", {{"draftId", id}, {"expectedRevision", 0}, {"snapshot", snapshot("S", {"a@x", "b@x", "c@x"})}});
    return ok("draftFreeze", {{"draftId", id}, {"expectedRevision", 1}, {"request", request(send)},
                              {"requiresReview", false}});
  }
  json pending_list() {
    auto lifecycle = state->lifecycle->lock();
    const json operation = {{"kind", "pendingList"}, {"accountId", "mb-1"}, {"backendBaseUrl", kBase}};
    return apply_pending_send_operation(*state, conn, tovemar::json::Value(operation), false).value().get();
  }
  // Checks nothing, so tests can also build receipts whose counts and indexes disagree.
  static json receipt(const std::string& state, int accepted, int rejected, json indexes,
                      const std::string& send = kSend) {
    return {{"accountId", "mb-1"}, {"clientRequestId", send}, {"state", state}, {"sentCopy", "APPENDED"},
            {"acceptedCount", accepted}, {"rejectedCount", rejected}, {"rejectedRecipientIndexes", indexes},
            {"createdAt", "t1"}, {"updatedAt", "t2"}};
  }

  // In milliseconds; the retry test adds a day as 86'400'000.
  std::int64_t now = 1'000'000;
};

TEST_F(CommunicationsDraftOperations, TheScopeMustStillBeTheWindowsOne) {
  EXPECT_EQ(ok("draftList"), json::array());
  struct Case {
    json change;
    std::string error;
  };
  // Two errors are told apart. An empty text or a value of the wrong type is
  // mail_provider_unavailable; a readable value that does not match is mail_scope_changed, which
  // includes an address of slashes alone. The workspace id is not trimmed as the address is, and
  // the account goes by mb-1, not loc-1.
  const Case cases[] = {
      {{{"backendBaseUrl", "///"}}, "mail_scope_changed"},
      {{{"backendBaseUrl", ""}}, "mail_provider_unavailable"},
      {{{"backendBaseUrl", "https://backend.example/v2"}}, "mail_scope_changed"},
      {{{"workspaceId", " default"}}, "mail_scope_changed"},
      {{{"workspaceId", 3}}, "mail_provider_unavailable"},
      {{{"accountId", "loc-1"}}, "mail_scope_changed"},
      {{{"accountRevision", 4}}, "mail_scope_changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("draftList", c.change), c.error) << c.change.dump();
  // The number 4 was refused just above, so the text "4" passes only because it is not read as a
  // revision.
  EXPECT_EQ(ok("draftList", {{"accountRevision", "4"}}), json::array()) << "a revision that is no integer is ignored";

  exec("UPDATE connected_provider_accounts SET status = 'reauth_required'");
  EXPECT_EQ(refused("draftList"), "mail_scope_changed");
  // Restored first, so that the next refusal can only come from the session generation.
  exec("UPDATE connected_provider_accounts SET status = 'connected'");
  runtime.auth_session_generation.fetch_add(1);
  EXPECT_EQ(refused("draftList"), "mail_scope_changed") << "revisions recorded for another auth session";
}

// Follows kDraft through revisions 1 and 2 by saving and 3 by rebinding, while kCopy is created
// and discarded again for the limit checks and at last becomes the conflict copy.
TEST_F(CommunicationsDraftOperations, SaveListRebindDiscardAndConflictCopies) {
  // Expected revision 0 means the draft must not exist yet. Any other number for an unknown draft
  // is a conflict, and so is 0 for a draft that exists, so a create cannot overwrite.
  EXPECT_EQ(refused("draftSave", {{"draftId", kDraft}, {"expectedRevision", 1}, {"snapshot", snapshot()}}),
            "mail_draft_conflict");
  json saved = ok("draftSave", {{"draftId", kDraft}, {"expectedRevision", 0}, {"snapshot", snapshot()}});
  EXPECT_EQ(saved["localRevision"], 1);
  EXPECT_EQ(saved["accountRevision"], 5);
  EXPECT_EQ(saved["pending"], nullptr);
  EXPECT_EQ(refused("draftSave", {{"draftId", kDraft}, {"expectedRevision", 0}, {"snapshot", snapshot("T")}}),
            "mail_draft_conflict");
  saved = ok("draftSave", {{"draftId", kDraft}, {"expectedRevision", 1}, {"snapshot", snapshot("T")}});
  EXPECT_EQ(saved["localRevision"], 2);
  EXPECT_EQ(saved["snapshot"]["subject"], "T");
  std::string upper = kDraft;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Revision 2 is the current one, so only the spelling of the id can be the reason.
  EXPECT_EQ(refused("draftDiscard", {{"draftId", upper}, {"expectedRevision", 2}}), "mail_draft_invalid");
  EXPECT_EQ(refused("draftDiscard", {{"draftId", kDraft}, {"expectedRevision", -1}}), "mail_draft_invalid");

  // Snapshot limits.
  json reply = snapshot();
  reply["mode"] = "reply";
  // The source must start with the draft's own account id and a colon; 512 characters after it
  // pass, while none, 513 or a slash do not.
  for (const auto& [source, good] : std::vector<std::pair<std::string, bool>>{
           {"mb-1:", false}, {"mb-1:" + std::string(512, 'a'), true}, {"mb-1:" + std::string(513, 'a'), false},
           {"mb-1:a/b", false}, {"other:abc", false}}) {
    reply["replySourceId"] = source;
    const auto result = apply("draftSave", {{"draftId", kCopy}, {"expectedRevision", 0}, {"snapshot", reply}});
    EXPECT_EQ(result.has_value(), good) << source;
    // Removes the draft so that the next accepted source can again be saved with expected revision
    // 0.
    if (result) ok("draftDiscard", {{"draftId", kCopy}, {"expectedRevision", 1}});
  }
  json long_to = snapshot();
  long_to["to"] = std::string(16382, 'a') + "\U0001F600";  // 16384 UTF-16 units
  EXPECT_TRUE(apply("draftSave", {{"draftId", kCopy}, {"expectedRevision", 0}, {"snapshot", long_to}}));
  ok("draftDiscard", {{"draftId", kCopy}, {"expectedRevision", 1}});
  // This makes 16383 + 2 = 16385 units, one too many. The pair of texts also fixes the unit:
  // counted in code points this one would be 16384 and pass, and counted in UTF-8 bytes the former
  // would be 16386 and fail.
  long_to["to"] = std::string(16383, 'a') + "\U0001F600";
  EXPECT_EQ(refused("draftSave", {{"draftId", kCopy}, {"expectedRevision", 0}, {"snapshot", long_to}}),
            "mail_draft_invalid");
  // An empty recipient list is refused, whereas leaving normalizedTo out was accepted above.
  EXPECT_EQ(refused("draftSave", {{"draftId", kCopy}, {"expectedRevision", 0}, {"snapshot", snapshot("S", json::array())}}),
            "mail_draft_invalid");

  // A conflict copy only where there is a conflict; the source stays.
  EXPECT_EQ(refused("draftConflictCopy", {{"draftId", kDraft}, {"expectedRevision", 2}, {"copyId", kCopy},
                                          {"snapshot", snapshot("Mine")}}),
            "mail_draft_locked");
  // Revision 1 is behind the stored 2, and that gap is the conflict the copy needs. With 2, as in
  // the call before, there is none.
  const json copy = ok("draftConflictCopy", {{"draftId", kDraft}, {"expectedRevision", 1}, {"copyId", kCopy},
                                             {"snapshot", snapshot("Mine")}});
  EXPECT_EQ(copy["id"], kCopy);
  EXPECT_EQ(copy["localRevision"], 1);
  const json listed = ok("draftList");
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& d : listed) {
    if (d["id"] == kDraft) {
      EXPECT_EQ(d["snapshot"]["subject"], "T");
    }
  }

  // The backend reports a new revision: the drafts are stale until re-bound.
  set_revision(6);
  EXPECT_EQ(ok("draftList"), json::array());
  // The recovery list still shows both drafts, which were saved under account revision 5.
  EXPECT_EQ(ok("draftRecoveryList").size(), 2u);
  EXPECT_EQ(refused("draftSave", {{"draftId", kDraft}, {"expectedRevision", 2}, {"snapshot", snapshot()}}),
            "mail_draft_locked");
  // Rebinding moves the draft to account revision 6 and local revision 3, and asks for a new
  // review.
  const json rebound = ok("draftRebind", {{"draftId", kDraft}, {"expectedRevision", 2}});
  EXPECT_EQ(rebound["accountRevision"], 6);
  EXPECT_EQ(rebound["snapshot"]["mode"], "compose");
  EXPECT_EQ(rebound["snapshot"]["requiresReview"], true);
  EXPECT_FALSE(rebound["snapshot"].contains("replySourceId") && !rebound["snapshot"]["replySourceId"].is_null());
  // 3 is the current local revision; the refusal comes from the draft being bound to revision 6
  // already.
  EXPECT_EQ(refused("draftRebind", {{"draftId", kDraft}, {"expectedRevision", 3}}), "mail_draft_locked");

  EXPECT_EQ(refused("draftDiscard", {{"draftId", "11111111-2222-4333-8444-777777777777"}, {"expectedRevision", 0}}),
            "mail_draft_conflict");
  EXPECT_EQ(ok("draftDiscard", {{"draftId", kCopy}, {"expectedRevision", 1}}), nullptr) << "stale drafts may go";
  EXPECT_EQ(ok("draftList").size(), 1u);
}

// The draft's revision runs 1 saved, 2 frozen, 3 unfrozen, 4 frozen again, 5 finalized. Refused
// calls leave it alone, so several can be tried against the same number.
TEST_F(CommunicationsDraftOperations, FreezeFinalizeAndAcknowledge) {
  ok("draftSave", {{"draftId", kDraft}, {"expectedRevision", 0}, {"snapshot", snapshot("S", {"a@x", "b@x", "c@x"})}});
  const json freeze = {{"draftId", kDraft}, {"expectedRevision", 1}, {"request", request(kSend)},
                       {"requiresReview", false}};
  // Each case breaks one field of an otherwise acceptable request, so that it no longer agrees
  // with the saved draft or the account.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"cc", json::array({"d@x"})}, {"expectedAccountRevision", 0}, {"to", json::array({"a@x"})},
           {"subject", "Other"}}) {
    json bad = freeze;
    bad["request"][key] = value;
    EXPECT_EQ(refused("draftFreeze", bad), "mail_draft_invalid") << key;
  }
  json bad_review = freeze;
  bad_review["requiresReview"] = true;
  EXPECT_EQ(refused("draftFreeze", bad_review), "mail_draft_invalid");
  EXPECT_EQ(pending_list(), json::array()) << "refused freezes registered nothing";

  const json frozen = ok("draftFreeze", freeze);
  EXPECT_EQ(frozen["localRevision"], 2);
  EXPECT_EQ(frozen["pending"]["request"]["clientRequestId"], kSend);
  EXPECT_EQ(frozen["pending"]["createdAt"], now);
  EXPECT_EQ(pending_list(), json::array({{{"accountId", "mb-1"}, {"clientRequestId", kSend}, {"createdAt", now}}}));
  // The call still expects revision 1 although the draft is at 2, so a window that missed the
  // answer can repeat it. The same send id with other content is a conflict instead.
  EXPECT_EQ(ok("draftFreeze", freeze), frozen) << "the same freeze again answers the frozen draft";
  json changed = freeze;
  changed["request"]["subject"] = "Changed";
  EXPECT_EQ(refused("draftFreeze", changed), "mail_draft_conflict");
  EXPECT_EQ(refused("draftSave", {{"draftId", kDraft}, {"expectedRevision", 2}, {"snapshot", snapshot()}}),
            "mail_draft_locked");

  // Unfreeze takes the pending send away.
  const json editable = ok("draftUnfreeze", {{"draftId", kDraft}, {"expectedRevision", 2}, {"clientRequestId", kSend}});
  EXPECT_EQ(editable["pending"], nullptr);
  EXPECT_EQ(pending_list(), json::array());
  json again = freeze;
  // Unfreezing raised the revision to 3. The id kSend can be used again because its pending send
  // is gone.
  again["expectedRevision"] = 3;
  ok("draftFreeze", again);

  const auto finalize = [&](const json& outcome, std::int64_t revision) {
    return apply("draftFinalize",
                 {{"draftId", kDraft}, {"expectedRevision", revision}, {"clientRequestId", kSend}, {"outcome", outcome}});
  };
  // The counts add up to three, but index 1 is named twice. In the next receipt index 3 lies
  // outside 0 to 2, and in the last 2 + 0 leaves one recipient without an outcome.
  EXPECT_EQ(finalize(receipt("PARTIAL", 1, 2, {1, 1}), 4).error(), "mail_draft_invalid");
  EXPECT_EQ(finalize(receipt("PARTIAL", 2, 1, {3}), 4).error(), "mail_draft_invalid");
  EXPECT_EQ(finalize(receipt("ACCEPTED", 2, 0, json::array()), 4).error(), "mail_draft_invalid");
  const json partial = finalize(receipt("PARTIAL", 2, 1, {2}), 4).value();
  EXPECT_EQ(partial["pending"]["result"], (json{{"sentCopy", "APPENDED"}, {"state", "PARTIAL"}}));
  EXPECT_EQ(partial["pending"]["retryBlocked"], true);
  EXPECT_EQ(pending_list()[0]["result"], (json{{"sentCopy", "APPENDED"}, {"state", "PARTIAL"}}));
  EXPECT_EQ(refused("draftUnfreeze", {{"draftId", kDraft}, {"expectedRevision", 5}, {"clientRequestId", kSend}}),
            "mail_draft_locked");
  // The send already has an outcome, so a different one is refused even at the current revision 5.
  EXPECT_EQ(finalize(receipt("ACCEPTED", 3, 0, json::array()), 5).error(), "mail_draft_conflict");

  const auto acknowledge = [&](const std::string& state, const std::string& copy) {
    return apply("draftAcknowledgeReceipt", {{"draftId", kDraft}, {"expectedRevision", 5}, {"clientRequestId", kSend},
                                             {"result", {{"state", state}, {"sentCopy", copy}}}});
  };
  // The acknowledgment must repeat the stored state and sent copy; these are not the ones
  // recorded.
  EXPECT_EQ(acknowledge("ACCEPTED", "NONE").error(), "mail_draft_locked");
  const json acknowledged = acknowledge("PARTIAL", "APPENDED").value();
  EXPECT_EQ(acknowledged["pending"]["receiptAcknowledged"], true);
  EXPECT_EQ(pending_list(), json::array()) << "the acknowledged send left the list";
}

TEST_F(CommunicationsDraftOperations, OutcomesAcceptedAndRejected) {
  save_frozen_ready(kDraft);
  // With all three recipients rejected the draft is released: nothing is pending and it can be
  // frozen again.
  const json rejected = ok("draftFinalize", {{"draftId", kDraft}, {"expectedRevision", 2}, {"clientRequestId", kSend},
                                             {"outcome", receipt("REJECTED", 0, 3, {0, 1, 2})}});
  EXPECT_EQ(rejected["pending"], nullptr);
  EXPECT_EQ(rejected["localRevision"], 3);
  // The rejected send stays listed until the window acknowledges it: a new
  // send of the draft has its own id.
  EXPECT_EQ(refused("draftFreeze", {{"draftId", kDraft}, {"expectedRevision", 3}, {"request", request(kSend)},
                                    {"requiresReview", false}}),
            "mail_draft_conflict");
  // Same draft and same expected revision as the refused call, so only the send id made the
  // difference.
  ok("draftFreeze",
     {{"draftId", kDraft}, {"expectedRevision", 3}, {"request", request(kSend2)}, {"requiresReview", false}});
  // A full acceptance answers null and removes the draft.
  EXPECT_EQ(ok("draftFinalize", {{"draftId", kDraft}, {"expectedRevision", 4}, {"clientRequestId", kSend2},
                                 {"outcome", receipt("ACCEPTED", 3, 0, json::array(), kSend2)}}),
            nullptr);
  EXPECT_EQ(ok("draftList"), json::array());
}

TEST_F(CommunicationsDraftOperations, TheRetryWindow) {
  save_frozen_ready(kDraft);
  const auto authorize = [&](std::int64_t revision) {
    return apply("draftAuthorizeRetry", {{"draftId", kDraft}, {"expectedRevision", revision}, {"clientRequestId", kSend}});
  };
  const std::int64_t frozen_at = now;
  // One millisecond short of a day after the freeze, the last moment at which a retry is granted.
  now = frozen_at + 86'399'999;
  const json granted = authorize(2).value();
  EXPECT_EQ(granted["pending"]["retryUsed"], true);
  EXPECT_EQ(granted["pending"]["retryBlocked"], false);
  // The time and the revision would both do; the one retry has been used.
  EXPECT_EQ(authorize(3).error(), "mail_draft_locked");

  ok("draftBlockRetry",
     {{"draftId", kDraft}, {"expectedRevision", 3}, {"clientRequestId", kSend}});
  // Another draft, asked one millisecond past the window.
  now = frozen_at;
  // The clock is back at the first freeze, so this draft's window starts there too.
  save_frozen_ready(kCopy, kSend2);
  now = frozen_at + 86'400'000;
  // At exactly one day the window is closed. The call still succeeds, but records the block and
  // the time instead of granting the retry.
  const json late = ok("draftAuthorizeRetry", {{"draftId", kCopy}, {"expectedRevision", 2}, {"clientRequestId", kSend2}});
  EXPECT_EQ(late["pending"]["retryBlocked"], true);
  EXPECT_EQ(late["pending"]["lastObservedAt"], now);
  // A clock before the last observation blocks and keeps that observation.
  now -= 5;
  // The clock now reads 86'399'995 after the freeze, which alone would fall inside the window
  // again, so the later time must be kept.
  const json earlier =
      ok("draftObserveRetryTime", {{"draftId", kCopy}, {"expectedRevision", 3}, {"clientRequestId", kSend2}});
  EXPECT_EQ(earlier["pending"]["lastObservedAt"], now + 5);
}

TEST_F(CommunicationsDraftOperations, DetachUnbindsTheAccount) {
  const auto detach = [&](const json& extra) {
    json operation = {{"kind", "draftDetach"}, {"backendBaseUrl", "https://backend.example///"}, {"accountId", "mb-1"}};
    operation.update(extra);
    auto lifecycle = state->lifecycle->lock();
    return detach_draft_account(*state, **lifecycle, tovemar::json::Value(operation));
  };
  EXPECT_EQ(detach({{"backendBaseUrl", "///"}}).error(), "mail_scope_changed");
  EXPECT_EQ(detach({{"backendBaseUrl", 1}}).error(), "mail_provider_unavailable");
  EXPECT_EQ(detach({{"accountId", ""}}).error(), "mail_provider_unavailable");
  ASSERT_TRUE(detach(json::object()));
  EXPECT_TRUE(detach(json::object())) << "an account without a binding is no error";
  // Both successful calls count, the one that found no binding included; the three refused ones do
  // not.
  EXPECT_EQ((**state->lifecycle->lock()).draft_detach_count, 2u);
  EXPECT_EQ(refused("draftList"), "mail_scope_changed");
}

}  // namespace
}  // namespace tovemar::communications
