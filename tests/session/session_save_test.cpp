// The session save: the merge with the stored record and the retirements
// around the write.
#include "session/session_save.h"

#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/db_test_support.h"
#include "json/json.h"
#include "session/draft_retirement.h"
#include "session/session_test_support.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::session {
namespace {

using testing::FakeJournal;
using testing::stored_record;

// Fills in the tokens and the user and leaves the other fields unset, so a save has to find them
// in the stored record or in its defaults.
TokenStoreUpsertInput tokens(std::optional<std::string> user, std::string access = "ACCESS-2",
                             std::string refresh = "REFRESH-2") {
  TokenStoreUpsertInput in;
  in.access_token = std::move(access);
  in.refresh_token = std::move(refresh);
  in.user_id = std::move(user);
  return in;
}

// Runs saves against a real database file and token store in the fixture's folder, with a fake
// journal. The helpers read the store back from disk, so the checks see what was written and not
// what the save returned.
class SessionSave : public testing::SessionFixture {
 protected:
  Result<TokenStoreRecord> save(const TokenStoreUpsertInput& in) {
    return save_session_tokens(*state, conn, in, fake.journal());
  }
  std::vector<std::string> owners() {
    auto contents = read_token_store(dir).value();
    return split_token_store(contents).owners;
  }
  std::optional<TokenStoreRecord> stored() { return split_token_store(read_token_store(dir).value()).record; }

  // Declared before the connection, so the address is in the environment before a save can ask for
  // it. The trailing slash is there to be removed.
  testing::ScopedEnv backend{"TOVEMAR_BACKEND_URL", "http://127.0.0.1:9/"};
  db::Connection conn = db::open_database_connection(dir / "tovemar.sqlite3").value();
  FakeJournal fake;
};

TEST_F(SessionSave, AFirstSaveTakesTheDeviceTheDefaultAddressAndTheActiveWorkspace) {
  // The spaces around the id must be gone in the saved record, while those around the user are
  // kept.
  testing::exec_sql(conn, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', ' ws-7 ')");
  const std::int64_t before = time::now_millis();
  const auto saved = save(tokens(" u1 "));
  ASSERT_TRUE(saved) << saved.error();
  const auto device = testing::query_value(conn, "SELECT id FROM device");
  ASSERT_TRUE(device);
  // The input names no device and the table starts without one, so the save has made the row
  // itself.
  EXPECT_EQ(saved->device_id, *device);
  EXPECT_EQ(saved->api_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(saved->active_workspace_id, "ws-7");
  EXPECT_EQ(saved->user_id, " u1 ") << "stored as given";
  EXPECT_EQ(saved->expires_at, std::nullopt);
  EXPECT_GE(saved->created_at, before);
  EXPECT_EQ(saved->created_at, saved->updated_at);
  EXPECT_EQ(stored(), *saved);
}

TEST_F(SessionSave, ALaterSaveMergesWithTheStoredRecord) {
  store(stored_record("u1"));
  struct Case {
    const char* name;
    TokenStoreUpsertInput input;
    TokenStoreRecord expected;  // times not compared
  };
  TokenStoreUpsertInput full = tokens("u1");
  full.device_id = "dev-x";
  full.api_base_url = "https://other.example";
  full.active_workspace_id = "ws-x";
  full.expires_at = 7;
  // What a merge should give: the new tokens over the stored values. The record with all fields
  // replaced shares nothing with the stored one except the user.
  TokenStoreRecord kept = stored_record("u1", "ACCESS-2", "REFRESH-2");
  TokenStoreRecord replaced{"ACCESS-2", "REFRESH-2", "dev-x", "https://other.example", "ws-x", "u1", 7, 0, 0};
  const Case cases[] = {
      {"only tokens: the rest is kept", tokens(std::nullopt), kept},
      {"same user", tokens("u1"), kept},
      {"every field given", full, replaced},
  };
  for (const auto& c : cases) {
    const auto saved = save(c.input);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    TokenStoreRecord got = *saved;
    // 1 is the creation time in the stored record. A save for the same user keeps it, even when
    // the other fields are replaced.
    EXPECT_EQ(got.created_at, 1) << c.name;
    // The update time follows the clock, so both times are zeroed before the records are compared.
    got.created_at = got.updated_at = 0;
    TokenStoreRecord want = c.expected;
    want.created_at = want.updated_at = 0;
    EXPECT_EQ(got, want) << c.name;
    EXPECT_TRUE(owners().empty()) << c.name;
    // Puts the first record back, because the next case would otherwise merge with the result of
    // this one.
    store(stored_record("u1"));
  }
  // The device row is made even when the id comes from elsewhere.
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM device"), 1);
}

TEST_F(SessionSave, AChangeOfUserRetiresThePreviousUser) {
  // The previous user joins the owners, written in byte order; the follow-up
  // purges what it can.
  ASSERT_TRUE(write_token_store(dir, stored_record(" A"), {"zed"}));
  // zed can be neither purged nor, with journal writes failing, moved to the journal, so it is the
  // one owner that stays in the file. The previous user can be purged and drops out.
  fake.purge_refused = {"zed"};
  fake.write_fails = true;
  const auto saved = save(tokens("A"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->user_id, "A");
  EXPECT_EQ(fake.purged, std::vector<std::string>{" A"}) << "spaces make another user";
  EXPECT_EQ(owners(), std::vector<std::string>{"zed"});
  EXPECT_EQ(stored()->user_id, "A");

  // A user who is still a retired owner cannot sign in.
  const std::string before = document();
  const auto refused = save(tokens("zed"));
  // zed is still listed, so its retirement is unfinished and the save stops before it writes.
  EXPECT_EQ(refused.error(), "mail_draft_retirement_pending");
  EXPECT_EQ(document(), before);
}

TEST_F(SessionSave, TheNewUsersPendingRetirementIsCompletedFirst) {
  store(stored_record("A"));
  // B is not in the owner list of the file; its retirement is pending in the journal alone, and
  // the save must look there too.
  fake.whole_owners = {"B"};
  ASSERT_TRUE(save(tokens("B")));
  EXPECT_EQ(fake.completed, std::vector<std::string>{"B"});
  EXPECT_EQ(fake.purged, (std::vector<std::string>{"B", "A"})) << "then the previous user, queued by the change";

  fake.whole_owners = {"C"};
  // The retirement of C now cannot be completed, so the save fails before the write and B stays
  // signed in.
  fake.purge_fails = true;
  EXPECT_EQ(save(tokens("C")).error(), "mail_draft_retirement_pending");
  EXPECT_EQ(stored()->user_id, "B");
}

TEST_F(SessionSave, FinishesAClearThatWasInterrupted) {
  const auto old = stored_record("A");
  store(old);
  **state->token_store->lock() = token_session_identity(old);
  // The marker set above names the stored session. With both the purge and the journal failing, A
  // has to remain in the owner list, which shows that the old session was retired and not just
  // overwritten.
  fake.purge_fails = true;
  fake.write_fails = true;
  // The input names no user. An ordinary merge would take over A from the stored record.
  const auto saved = save(tokens(std::nullopt));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE((**state->token_store->lock()).has_value());
  EXPECT_EQ(saved->user_id, std::nullopt) << "the cleared session's user is not taken over";
  // A new creation time shows that this is a new session and not a continuation of the cleared
  // one.
  EXPECT_NE(saved->created_at, 1);
  EXPECT_EQ(owners(), std::vector<std::string>{"A"});

  // A marker of another session stays set.
  const TokenSessionIdentity other{"X", "00"};
  **state->token_store->lock() = other;
  ASSERT_TRUE(save(tokens(std::nullopt)));
  // A marker is used up only when it matches the stored session, and X does not.
  EXPECT_EQ(**state->token_store->lock(), other);
}

TEST_F(SessionSave, FailuresWriteNothing) {
  store(stored_record("u1"));
  const std::string before = document();
  TokenStoreUpsertInput with_device = tokens("u1");
  // The id is given, yet the device table is still read, so a missing table fails the save all the
  // same.
  with_device.device_id = "dev-x";
  testing::exec_sql(conn, "DROP TABLE device");
  EXPECT_EQ(save(with_device).error(), "DB device read failed: no such table: device");
  EXPECT_EQ(document(), before);

  testing::poison(*state->token_store);
  // The device table is still missing, but the error is now that of the lock: the lock is taken
  // before the device is read.
  EXPECT_EQ(save(with_device).error(), "Token store lock poisoned");
}

}  // namespace
}  // namespace tovemar::session
