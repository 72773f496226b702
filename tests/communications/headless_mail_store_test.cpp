// The mail store through tovemar-headless, signed in with the per-user
// database bound: the fence, the mailbox mirror, folder chains, pending
// sends, links, disconnect and the drafts check.
#include <gtest/gtest.h>

#include "support/answers.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/signed_in_host.h"
#include "util/time.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::LoopbackServer;

// The object with the members of `extra` put in.
json merged(json base, const json& extra) {
  // Only top-level members are merged, and a name found in both takes the value from `extra`. The
  // chain cases below use this to swap one member: merging {"chain", "other"} into an operation
  // replaces its "chain-1" and leaves the kind, account and folder.
  base.update(extra);
  return base;
}

// The base is written `::testing::Test` because plain `testing` inside this namespace means
// tovemar::testing. The helpers depend on an order of calls: sign_in() fills `scope`, select()
// needs that scope, and store() needs the fence that a test has assigned from select().
class CommunicationsMailStoreHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  void SetUp() override {
    // Must run before the launch, which hands the backend's origin to the host through its
    // environment.
    backend.start();
    // A fatal failure inside a helper merely leaves the helper. The macro makes SetUp return as
    // well, and gtest then skips the test body, so no test runs on a null `host`.
    ASSERT_NO_FATAL_FAILURE(host = launch({{"TOVEMAR_BACKEND_URL", backend.origin()}}));
  }
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(sign_in_with_session(*host));
    // Captured once after signing in and reused for later selects. It stays valid across mailbox
    // changes and a disconnect; the fence is what those make stale.
    scope = ok("workspace_access_capture_scope", {{"expectedUserId", "abc"}});
  }
  // The full qualification is needed because this member's own name hides the helper.
  json ok(const std::string& cmd, const json& args = json::object()) { return tovemar::testing::ok(*host, cmd, args); }
  // The expectation is non-fatal, so a loop over refused operations goes on after a mismatch. An
  // answer without "error" yields null, which then fails the caller's comparison with a string.
  json error(const std::string& cmd, const json& args = json::object()) {
    const auto answer = host->call(cmd, args);
    EXPECT_EQ(answer["ok"], false) << cmd << " " << args.dump() << " -> " << answer.dump();
    return answer.value("error", json());
  }
  // Leaves `fence` untouched, so a test can keep the old fence beside the new one and show that
  // the old one is refused.
  json select() { return ok("communications_mail_select", {{"scope", scope}}); }
  // The operation's value; the fence handed back becomes the current one.
  json store(const json& operation) {
    const json answer = ok("communications_mail_store", {{"fence", fence}, {"operation", operation}});
    // Operations such as the `ensure` of a second mailbox or `purge` move the epoch. Without
    // taking over the returned fence, the next store() would be refused with mail_scope_changed.
    if (answer.contains("fence")) fence = answer["fence"];
    // A missing value and an explicit null both come out as null, which is why operations without
    // a result are compared with nullptr.
    return answer.value("value", json());
  }
  // Does not update `fence`. The tests carry on with the same one after a refusal, so they also
  // rely on a refused operation leaving the fence valid.
  json store_error(const json& operation) {
    return error("communications_mail_store", {{"fence", fence}, {"operation", operation}});
  }
  // The date's day follows from the id's length: "m1" has 2 characters, 2 % 9 + 1 = 3, giving
  // 2024-01-03, and "m4444" gives 2024-01-06. The modulo keeps the day a single digit from 1 to 9,
  // as the fixed "0" before it requires. Revision 7 matches the one page() writes.
  static json message(const std::string& id, const std::string& account, int revision = 7,
                      const std::string& folder = "inbox") {
    return {{"id", id},
            {"folder", folder},
            {"accountId", account},
            {"from", "\"Ann\" <ann@example.com>"},
            {"flags", {{"seen", false}}},
            {"internalDate", "2024-01-0" + std::to_string(id.size() % 9 + 1) + "T10:00:00Z"},
            {"subject", "Subject " + id},
            {"accountRevision", revision}};
  }
  static json page(const std::string& account, const json& messages, const json& next, bool complete) {
    json p = {{"accountId", account}, {"folder", "inbox"}, {"accountRevision", 7}, {"complete", complete},
              {"messages", messages}};
    // The last page of a chain leaves the key out instead of sending a null cursor.
    if (!next.is_null()) p["nextCursor"] = next;
    return p;
  }
  static std::vector<std::string> ids(const json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["providerMessageId"]);
    return out;
  }

  // Declared before `host` so that it is destroyed after it: members go in reverse order, and the
  // host process object is gone before its backend.
  LoopbackServer backend;
  std::unique_ptr<HeadlessProcess> host;
  json scope;
  json fence;
};

TEST_F(CommunicationsMailStoreHeadless, TheFenceGoesStaleWithEverySelect) {
  // Well formed but matching no session, so the refusal comes from not being signed in and not
  // from a missing member.
  const json placeholder_scope = {{"expectedAccountUserId", "abc"}, {"expectedDbPathFingerprint", "x"},
                                  {"expectedFileGeneration", 0},    {"expectedDbSelectionEpoch", 0},
                                  {"expectedAuthSessionGeneration", 0}};
  EXPECT_EQ(error("communications_mail_select", {{"scope", placeholder_scope}}),
            "communications.account.signInRequired");
  sign_in();
  fence = select();
  EXPECT_EQ(fence["scope"], scope);
  // A copy is needed because store() overwrites `fence` with whatever fence the answer carries.
  const json first = fence;
  EXPECT_EQ(store({{"kind", "accounts"}}), json::array());
  EXPECT_EQ(fence, first) << "kinds that do not move the epoch hand the same fence back";

  fence = select();
  EXPECT_EQ(fence["epoch"].get<std::uint64_t>(), first["epoch"].get<std::uint64_t>() + 1);
  // Sent without store(), which would use the current fence. The operation is the one accepted
  // above, so the old epoch alone explains the refusal.
  EXPECT_EQ(error("communications_mail_store", {{"fence", first}, {"operation", {{"kind", "accounts"}}}}),
            "mail_scope_changed");
  json stale_scope = scope;
  // One ahead of the real generation with all else equal: a value that is too new is refused just
  // like an outdated one.
  stale_scope["expectedAuthSessionGeneration"] = scope["expectedAuthSessionGeneration"].get<std::uint64_t>() + 1;
  EXPECT_EQ(error("communications_mail_select", {{"scope", stale_scope}}), "mail_scope_changed");

  // The null entry stands for an operation with no kind at all. The others cover wrong case, an
  // empty name, a non-string and an unknown name. The fence is current throughout, so the error is
  // about the kind.
  for (const json& kind : {json(), json("Accounts"), json(""), json(3), json("draftSend")}) {
    json operation = json::object();
    if (!kind.is_null()) operation["kind"] = kind;
    EXPECT_EQ(store_error(operation), "mail_provider_unavailable") << kind;
  }
  // A null operation is present and gets the store's own error; leaving the key out, as in the
  // next check, fails earlier while the command's arguments are read.
  EXPECT_EQ(store_error(nullptr), "mail_provider_unavailable");
  EXPECT_EQ(error("communications_mail_store", {{"fence", fence}}),
            "invalid args `operation` for command `communications_mail_store`: command communications_mail_store "
            "missing required key operation");
}

TEST_F(CommunicationsMailStoreHeadless, MailboxMirrorFolderChainsAndDisconnect) {
  sign_in();
  fence = select();
  // With no display name the label falls back to the email address, as the displayLabel check
  // shows.
  const json mirror = {{"id", "mb-1"}, {"email", "me@example.com"}, {"displayName", nullptr}, {"status", "CONNECTED"}};
  const json mailbox = ok("communications_account_ensure_mail_mirror", {{"input", mirror}, {"fence", fence}});
  EXPECT_EQ(mailbox["providerKind"], "imap");
  EXPECT_EQ(mailbox["providerAccountId"], "mb-1");
  EXPECT_EQ(mailbox["backendProviderAccountId"], "mb-1");
  EXPECT_EQ(mailbox["tokenAuthority"], "USER_CREDENTIAL");
  EXPECT_EQ(mailbox["displayLabel"], "me@example.com");
  EXPECT_EQ(mailbox["capabilities"]["emailReadonly"], false);
  // Two ids are in play from here on: links, the calendar kinds and disconnect name the mailbox by
  // this local id, while the message and folder kinds use the provider's "mb-1".
  const std::string local_id = mailbox["id"];
  // The same mailbox again keeps its local id and the epoch.
  EXPECT_EQ(store({{"kind", "ensure"}, {"account", mirror}})["id"], local_id);
  EXPECT_EQ(store({{"kind", "accounts"}}).size(), 1u);
  // The calendar kinds run behind the same fence and belong to a brokered
  // Google account alone: for this mailbox the interface's view is stale.
  EXPECT_EQ(store_error({{"kind", "calendarRead"}, {"localAccountId", local_id}, {"backendAccountId", "mb-1"},
                         {"weekStart", "2024-05-15"}}),
            "mail_scope_changed");

  // A message delivered alone, then a chain of three pages that does not
  // deliver it: the completing page removes it.
  EXPECT_EQ(store({{"kind", "detail"}, {"accountId", "mb-1"}, {"message", message("old", "mb-1")}}), nullptr);
  // A folder that cannot be mirrored in a chain is a malformed request, whereas an unknown account
  // in the next check counts as a stale view, hence the different errors.
  EXPECT_EQ(store_error({{"kind", "begin"}, {"accountId", "mb-1"}, {"folder", "draft"}, {"chain", "c"}}),
            "mail_provider_unavailable");
  EXPECT_EQ(store_error({{"kind", "begin"}, {"accountId", "mb-9"}, {"folder", "inbox"}, {"chain", "c"}}),
            "mail_scope_changed");
  // Holds no cursor, which is right for the first page; later pages add the cursor that the page
  // before them returned.
  const json chain = {{"kind", "page"}, {"accountId", "mb-1"}, {"folder", "inbox"}, {"chain", "chain-1"}};
  EXPECT_EQ(store_error(merged(chain, {{"page", page("mb-1", json::array(), "C1", false)}})),
            "mail_scope_changed") << "no chain begun";
  EXPECT_EQ(store({{"kind", "begin"}, {"accountId", "mb-1"}, {"folder", "inbox"}, {"chain", "chain-1"}}), nullptr);

  struct Refused {
    json operation;
    std::string error;
  };
  // In order: complete yet with a next cursor, incomplete without one, a foreign chain, a cursor
  // on the first page, a page of another account, a message whose revision 8 differs from the
  // page's 7, and one bad id beside a good message. The last must reject the page whole, m1
  // included. None may use up the chain, since its real first page follows.
  const Refused refused[] = {
      {merged(chain, {{"page", page("mb-1", json::array(), "C1", true)}}), "mail_scope_changed"},
      {merged(chain, {{"page", page("mb-1", json::array(), nullptr, false)}}), "mail_scope_changed"},
      {merged(chain, {{"chain", "other"}, {"page", page("mb-1", json::array(), "C1", false)}}),
       "mail_scope_changed"},
      {merged(chain, {{"cursor", "C0"}, {"page", page("mb-1", json::array(), "C1", false)}}),
       "mail_scope_changed"},
      {merged(chain, {{"page", page("mb-2", json::array(), "C1", false)}}), "mail_scope_changed"},
      {merged(chain, {{"page", page("mb-1", json::array({message("m1", "mb-1", 8)}), "C1", false)}}),
       "mail_provider_unavailable"},
      {merged(chain, {{"page", page("mb-1", json::array({message("m1", "mb-1"), message("bad/id", "mb-1")}),
                                         "C1", false)}}),
       "mail_provider_unavailable"},
  };
  for (const auto& r : refused) EXPECT_EQ(store_error(r.operation), r.error) << r.operation.dump();

  auto items = store(merged(chain, 
      {{"page", page("mb-1", json::array({message("m1", "mb-1"), message("m22", "mb-1")}), "C1", false)}}));
  // Three are "old", m1 and m22. Messages that a chain has not delivered stay until its completing
  // page.
  EXPECT_EQ(ids(items).size(), 3u) << "the refused pages stored nothing; the old message is still there";
  // Presents C1 from the first page and brings C2, so the chain now waits for C2 and sending this
  // page again fails.
  const json page2 = merged(chain, {{"cursor", "C1"}, {"page", page("mb-1", json::array({message("m333", "mb-1")}), "C2", false)}});
  store(page2);
  EXPECT_EQ(store_error(page2), "mail_scope_changed") << "its cursor no longer matches";
  json page3 = merged(chain, {{"cursor", "C2"}, {"page", page("mb-1", json::array({message("m4444", "mb-1")}), nullptr, true)}});
  page3["page"]["accountRevision"] = 8;
  EXPECT_EQ(store_error(page3), "mail_scope_changed") << "another revision than the chain's";
  // The refusal left the chain waiting at C2, so the same page with the chain's revision is still
  // accepted.
  page3["page"]["accountRevision"] = 7;
  items = store(page3);
  auto got = ids(items);
  // Sorted because the check is about which messages remain, not their order: "old" must be
  // missing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"m1", "m22", "m333", "m4444"}));
  EXPECT_EQ(items[0]["badges"], json::array({"Unread"}));
  EXPECT_EQ(store_error(page3), "mail_scope_changed") << "the chain is over";

  EXPECT_EQ(store({{"kind", "read"}, {"accountId", "mb-1"}, {"messageId", "m1"}}), nullptr);
  // Marking a message that is not stored is no error, unlike leaving out the messageId below.
  EXPECT_EQ(store({{"kind", "read"}, {"accountId", "mb-1"}, {"messageId", "never"}}), nullptr);
  // Takes m22 out of the store, which the refused link further down depends on.
  EXPECT_EQ(store({{"kind", "trash"}, {"accountId", "mb-1"}, {"messageId", "m22"}}), nullptr);
  EXPECT_EQ(store_error({{"kind", "read"}, {"accountId", "mb-1"}}), "mail_provider_unavailable");

  const json link_input = {{"providerAccountId", local_id}, {"providerKind", "imap"}, {"sourceKind", "email"},
                           {"sourceItemId", "m1"},          {"targetKind", "task"},  {"targetId", "t1"},
                           {"targetWorkspaceId", "default"}, {"targetVisibility", "private"}, {"origin", "manual"}};
  EXPECT_EQ(store({{"kind", "link"}, {"input", link_input}}),
            (json{{"hasAny", true}, {"noteCount", 0}, {"taskCount", 1}}));
  EXPECT_EQ(store_error({{"kind", "link"}, {"input", merged(link_input, {{"sourceItemId", "m22"}})}}),
            "mail_scope_changed") << "a message that is not stored";

  // A second mailbox moves the epoch on and removes the first with its data.
  const json old_fence = fence;
  const json second = store({{"kind", "ensure"},
                             {"account", {{"id", "mb-2"}, {"email", "two@example.com"}, {"displayName", "Two"},
                                          {"status", "REAUTH_REQUIRED"}}}});
  EXPECT_EQ(second["status"], "reauth_required");
  EXPECT_EQ(fence["epoch"].get<std::uint64_t>(), old_fence["epoch"].get<std::uint64_t>() + 1);
  EXPECT_EQ(error("communications_mail_store", {{"fence", old_fence}, {"operation", {{"kind", "accounts"}}}}),
            "mail_scope_changed");
  const json accounts = store({{"kind", "accounts"}});
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["providerAccountId"], "mb-2");
  EXPECT_EQ(store_error({{"kind", "read"}, {"accountId", "mb-1"}, {"messageId", "m1"}}), "mail_scope_changed");

  // Purging an id that names nothing still moves the epoch on.
  const auto before = fence["epoch"].get<std::uint64_t>();
  EXPECT_EQ(store({{"kind", "purge"}, {"localAccountId", "nobody"}}), nullptr);
  EXPECT_EQ(fence["epoch"].get<std::uint64_t>(), before + 1);

  // Disconnect: every fence before it is stale, the mailbox is gone.
  ok("communications_account_disconnect", {{"accountId", second["id"]}});
  // The disconnect command takes no fence and store() never sees its answer, so `fence` is still
  // the one from before and a new select is needed.
  EXPECT_EQ(store_error({{"kind", "accounts"}}), "mail_scope_changed");
  fence = select();
  EXPECT_EQ(store({{"kind", "accounts"}}), json::array());
  EXPECT_EQ(ok("communications_account_disconnect"), nullptr) << "no Google account: nothing to do";
  EXPECT_EQ(store({{"kind", "accounts"}}), json::array()) << "and the fence still holds";
}

TEST_F(CommunicationsMailStoreHeadless, PendingSends) {
  sign_in();
  fence = select();
  store({{"kind", "ensure"},
         {"account", {{"id", "mb-1"}, {"email", "me@example.com"}, {"displayName", nullptr}, {"status", "CONNECTED"}}}});
  // The spaces and doubled slash are deliberate: this spelling must count as the host's own
  // backend, while the same origin with "/v2" is refused below.
  const std::string base = " " + backend.origin() + "// ";
  const auto pending = [&](const std::string& kind) {
    return json{{"kind", kind}, {"accountId", "mb-1"}, {"backendBaseUrl", base}};
  };
  const auto uuid = [](int i) {
    // 36 characters of UUID text plus the terminating null. uuid(7) ends in 000000000007.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return std::string(text);
  };
  const auto put = [&](const std::string& id, std::int64_t created_at) {
    return merged(pending("pendingPut"), {{"pending", {{"clientRequestId", id}, {"accountId", "mb-1"}, {"createdAt", created_at}}}});
  };
  // Read once, because the listed entry is later compared with exactly this createdAt.
  const std::int64_t now = time::now_millis();
  EXPECT_EQ(store(pending("pendingList")), json::array());
  EXPECT_EQ(store_error(put("not-a-uuid", now)), "mail_pending_storage_failed");
  // The id is valid here, so it is the creation time ten minutes back that is refused.
  EXPECT_EQ(store_error(put(uuid(0), now - 10 * 60'000)), "mail_pending_storage_failed");
  EXPECT_EQ(store_error(merged(pending("pendingList"), {{"backendBaseUrl", backend.origin() + "/v2"}})),
            "mail_scope_changed");
  EXPECT_EQ(store_error(merged(pending("pendingList"), {{"accountId", "mb-9"}})), "mail_scope_changed");
  // Fills the list to its limit of 20. The refused puts above must have left nothing behind, or
  // the last of these would not fit.
  for (int i = 1; i <= 20; ++i) store(put(uuid(i), now));
  EXPECT_EQ(store_error(put(uuid(21), now)), "mail_pending_capacity");
  // Accepted although the list is full, since it adds no entry. The later createdAt is dropped
  // too: the entry checked below still has `now`.
  EXPECT_EQ(store(put(uuid(1), now + 5)).size(), 20u) << "a known id changes nothing";
  store(merged(pending("pendingRemove"), {{"clientRequestId", uuid(20)}}));
  // Fits because the removal freed one place. The braced form is a valid id and is kept as
  // written, at the end of the list.
  EXPECT_EQ(store(put("{" + uuid(21) + "}", now)).back()["clientRequestId"], "{" + uuid(21) + "}");

  const json accepted = {{"state", "ACCEPTED"}, {"sentCopy", "APPENDED"}};
  // An acknowledgement names the result the caller has seen, and the entry is removed only if the
  // stored result equals it. The same state with another sentCopy is refused below.
  const auto ack = [&](const json& expected) {
    return merged(pending("pendingAcknowledge"), {{"clientRequestIds", {uuid(1)}},
                 {"expectedResults", {{{"clientRequestId", uuid(1)}, {"result", expected}}}}});
  };
  EXPECT_EQ(store_error(ack(accepted)), "mail_pending_result_changed") << "no result yet";
  const json listed = store(merged(pending("pendingResult"), {{"clientRequestId", uuid(1)}, {"result", accepted}}));
  EXPECT_EQ(listed[0], (json{{"accountId", "mb-1"}, {"clientRequestId", uuid(1)}, {"createdAt", now},
                             {"result", accepted}}));
  EXPECT_EQ(store_error(ack({{"state", "ACCEPTED"}, {"sentCopy", "PROVIDER_SAVES"}})), "mail_pending_result_changed");
  EXPECT_EQ(store_error(ack({{"state", "PARTIAL"}, {"sentCopy", "NONE"}})), "mail_pending_result_changed");
  // The 20 entries lose uuid(1), so uuid(2) moves to the front.
  EXPECT_EQ(store(ack(accepted)).size(), 19u);
  EXPECT_EQ(store(pending("pendingList")).front()["clientRequestId"], uuid(2));

  // Draft kinds reach the drafts store, which wants the account revisions of
  // a mail-status answer first.
  const json draft_scope = {{"backendBaseUrl", backend.origin()}, {"workspaceId", "default"}, {"accountId", "mb-1"}};
  EXPECT_EQ(store_error(merged({{"kind", "draftList"}}, draft_scope)), "mail_scope_changed");
  // Lacks the backend and workspace, so it fails as malformed before any question of revisions,
  // unlike the complete request above it.
  EXPECT_EQ(store_error(merged({{"kind", "draftList"}}, {{"accountId", "mb-1"}})), "mail_provider_unavailable");
  EXPECT_EQ(store_error(merged({{"kind", "draftDetach"}}, draft_scope)), "mail_scope_changed");
}

TEST_F(CommunicationsMailStoreHeadless, DraftsCheck) {
  const json placeholder_scope = {{"expectedAccountUserId", "abc"}, {"expectedDbPathFingerprint", "x"},
                                  {"expectedFileGeneration", 0},    {"expectedDbSelectionEpoch", 0},
                                  {"expectedAuthSessionGeneration", 0}};
  // Before sign-in this command answers mail_scope_changed, where select answers signInRequired
  // for the same scope.
  EXPECT_EQ(error("communications_email_drafts_exist", {{"scope", placeholder_scope}}), "mail_scope_changed");
  sign_in();
  // Needs the scope but no fence, so it works without a select. No drafts gives a plain false, not
  // an error.
  EXPECT_EQ(ok("communications_email_drafts_exist", {{"scope", scope}}), false);
  json stale = scope;
  stale["expectedDbSelectionEpoch"] = scope["expectedDbSelectionEpoch"].get<std::uint64_t>() + 1;
  EXPECT_EQ(error("communications_email_drafts_exist", {{"scope", stale}}), "mail_scope_changed");
}

}  // namespace
}  // namespace tovemar::communications
