// Removing an account with its data: the pending sends of frozen drafts are
// kept, other accounts' lists are not touched, a bad list stops everything,
// and the mailbox mirror's clean-up joins the caller's transaction.
#include <gtest/gtest.h>

#include "features/communications/account_cleanup.h"
#include "communications/accounts_test_support.h"
#include "features/communications/drafts_store.h"
#include "features/communications/mail_mirror.h"
#include "features/communications/pending_sends.h"
#include "db/settings.h"

namespace tovemar::communications {
namespace {

// kA is the request id held by the fixture's frozen draft; kB appears in no draft, so a list entry
// with it has nothing that would keep it.
constexpr const char* kA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kOrigin = "https://backend.example";

// Writes the keys in one fixed order with no spaces, because a test compares the stored list as
// exact text. The arguments are not escaped, so pass only plain ids.
std::string entry(const std::string& id, const std::string& account) {
  return R"({"clientRequestId":")" + id + R"(","accountId":")" + account + R"(","createdAt":1})";
}

class CommunicationsAccountCleanup : public testing::AccountsFixture {
 protected:
  CommunicationsAccountCleanup() {
    // "loc-1" is the row's own id, "mb-1" the mailbox's provider account id. The purge and the
    // settings keys take the first; drafts and list entries name the second.
    insert_account("loc-1", "imap", "mb-1", 1);
    // A draft of u1 frozen for the send A.
    const DraftScope scope{"u1", kOrigin, "default", "mb-1", 1};
    EXPECT_TRUE(insert_draft(conn, scope, "d-1", Snapshot{"new", "a@b", "s", "b", std::nullopt, false, std::nullopt}, 1));
    // The clientRequestId and accountId in this request are the pair that a list entry must match
    // to survive the purge.
    const std::string frozen =
        R"({"request":{"accountId":"mb-1","clientRequestId":")" + std::string(kA) +
        R"(","expectedAccountRevision":1,"to":["a@b"],"cc":[],"subject":"s","bodyText":"b"},"createdAt":1,"retryUsed":false})";
    EXPECT_TRUE(set_draft_pending(conn, "d-1", frozen, 2));
    key = pending_send_settings_key("loc-1", "u1", kOrigin).value();
  }
  // The ASSERT leaves only this helper; a failed write marks the test as failed, but its body runs
  // on.
  void put(const std::string& k, const std::string& value) { ASSERT_TRUE(db::settings_set(conn, k, value)); }
  std::optional<std::string> get(const std::string& k) { return db::settings_get(conn, k).value(); }
  // Gives -1 when the statement cannot be prepared, a value no COUNT(*) yields, so the caller's
  // comparison fails too.
  std::int64_t count(const std::string& sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt ? stmt->column_i64(0) : -1;
  }

  std::string key;
};

TEST_F(CommunicationsAccountCleanup, KeepsOnlyThePendingSendsOfFrozenDrafts) {
  // The first entry matches the frozen draft in both id and account. The second differs in the id
  // and the third in the account, so both must go.
  put(key, "[" + entry(kA, "mb-1") + "," + entry(kB, "mb-1") + "," + entry(kA, "other") + "]");
  const std::string stranger = pending_send_settings_key("loc-1", "u2", kOrigin).value();
  put(stranger, "not even json");  // no frozen draft of u2: deleted unread
  // Three keys close to "loc-1": one that merely begins with it, one that differs in case, which
  // SQLite's LIKE ignores for ASCII letters, and one with LIKE's single-character wildcard in
  // place of the hyphen. All must survive.
  const std::string neighbour = std::string(kPendingSendKeyPrefix) + "loc-10:x";
  const std::string upper = std::string(kPendingSendKeyPrefix) + "LOC-1:x";
  const std::string wildcard = std::string(kPendingSendKeyPrefix) + "loc_1:x";
  for (const auto& k : {neighbour, upper, wildcard}) put(k, "[]");
  exec("INSERT INTO provider_email_items (id, provider_account_id, provider_kind, provider_message_id, "
       "provider_thread_id, folder, received_at, created_at, updated_at) VALUES ('loc-1:m', 'loc-1', 'imap', 'm', '', "
       "'inbox', 'x', 1, 1)");

  ASSERT_TRUE(purge_provider_account(conn, "loc-1"));
  EXPECT_EQ(get(key), "[" + entry(kA, "mb-1") + "]");
  EXPECT_EQ(get(stranger), std::nullopt);
  for (const auto& k : {neighbour, upper, wildcard}) EXPECT_EQ(get(k), "[]") << k;
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_email_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connected_provider_accounts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM communications_email_drafts"), 1) << "drafts are not the clean-up's";
  // An id that names nothing removes nothing and succeeds.
  EXPECT_TRUE(purge_provider_account(conn, "nobody"));
}

TEST_F(CommunicationsAccountCleanup, ABadListOfAnOwnerWithFrozenDraftsStopsEverything) {
  // The array itself is well formed, but the text after it spoils the whole value. Unlike the
  // stranger's list above, this one belongs to an owner with a frozen draft, so it has to be read
  // and cannot simply be deleted.
  put(key, "[" + entry(kA, "mb-1") + "] trailing");
  EXPECT_EQ(purge_provider_account(conn, "loc-1").error(), "mail_pending_storage_failed");
  // The account row and the list are both still there, so the failure leaves no half-finished
  // removal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connected_provider_accounts"), 1);
  EXPECT_TRUE(get(key));
}

TEST_F(CommunicationsAccountCleanup, AGoogleAccountLosesEveryList) {
  insert_account("g-loc", "google", "g-1", 1);
  const std::string google_key = pending_send_settings_key("g-loc", "u1", kOrigin).value();
  // The entry names the same request and mailbox as the frozen draft, which saved it in the first
  // test; for a Google account the list goes all the same.
  put(google_key, "[" + entry(kA, "mb-1") + "]");
  ASSERT_TRUE(purge_provider_account(conn, "g-loc"));
  EXPECT_EQ(get(google_key), std::nullopt);
}

TEST_F(CommunicationsAccountCleanup, AnotherMailboxIsRemovedInsideTheCallersTransaction) {
  {
    auto transaction = db::Transaction::begin(conn);
    ASSERT_TRUE(transaction);
    const auto mailbox = upsert_mail_mirror_account(conn, {"mb-2", "two@example.com", std::nullopt, "CONNECTED"});
    ASSERT_TRUE(mailbox) << mailbox.error();
    // The fixture's "mb-1" and the new "mb-2" would make two, so a count of one means the old
    // mailbox was already removed inside the open transaction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM connected_provider_accounts WHERE provider_kind='imap'"), 1);
    // Dropped without a commit: the first mailbox is back.
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM connected_provider_accounts WHERE provider_account_id='mb-1'"), 1);
  // Each input has one fault: a status in lower case, a blank id, an id with the "pending-mail:"
  // prefix, a blank address. All four give the same error.
  for (const auto& bad : {CommunicationsMailAccountMirrorInput{"mb-2", "e@x", std::nullopt, "connected"},
                          CommunicationsMailAccountMirrorInput{" ", "e@x", std::nullopt, "CONNECTED"},
                          CommunicationsMailAccountMirrorInput{"pending-mail:1", "e@x", std::nullopt, "CONNECTED"},
                          CommunicationsMailAccountMirrorInput{"mb-2", " ", std::nullopt, "CONNECTED"}}) {
    EXPECT_EQ(upsert_mail_mirror_account(conn, bad).error(), "communications.account.providerUnavailable");
  }
}

}  // namespace
}  // namespace tovemar::communications
