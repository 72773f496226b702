// The auth session record, sign-in, the refresh commit and the clears.
#include "session/auth_session.h"

#include <gtest/gtest.h>

#include "db/active_database.h"
#include "db/database_files.h"
#include "db/db_test_support.h"
#include "db_setup/database_selection.h"
#include "json/json.h"
#include "session/draft_retirement.h"
#include "session/session_test_support.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "workspace_access/scope.h"

namespace tovemar::session {
namespace {

using testing::FakeJournal;
using testing::ScopedJournal;
using testing::stored_record;

// Gathers the sign-in, refresh and clear tests on one fixture. A test that wants a journal
// constructs a ScopedJournal over the fake member. A test that doesn't construct one runs without
// a journal, which changes what a clear can do with a retired owner's drafts.
class SessionAuth : public testing::SessionFixture {
 protected:
  std::uint64_t generation() const { return runtime.auth_session_generation.load(); }
  std::filesystem::path user_file(const std::string& user) const {
    return dir / db::user_database_file_name(user).value();
  }
  std::filesystem::path active() { return db::active_database_path(*state).value(); }
  // Makes the user's file active and bound, as a sign-in does.
  void bind(const std::string& user) {
    // The file is prepared before the lifecycle lock is taken, and the guard is then held across
    // the selection, which works on the locked state itself. A failed assertion here leaves only
    // this helper, so the calling test runs on and fails at its own checks.
    prepare_user_file(user);
    auto lifecycle = state->lifecycle->lock();
    ASSERT_TRUE(db_setup::select_active_database(*state, **lifecycle, user, user_file(user)));
  }
  // Reads the file itself and ignores the clear mark kept in memory. It can therefore still show a
  // session that auth_session_get hides, and the failed rewrite test relies on that difference.
  std::optional<TokenStoreRecord> stored() { return split_token_store(read_token_store(dir).value()).record; }
  std::vector<std::string> owners() { return split_token_store(read_token_store(dir).value()).owners; }
  // Results and journal entries name a retired refresh token by its SHA-256 hex digest, so
  // expectations are built with this and not with the token itself.
  std::string digest(const std::string& refresh) { return text::sha256_hex(refresh); }

  // The access token and the expiry 42 are fixed, so a test varies only the user, the refresh
  // token and the digests it forces into retirement.
  Result<AuthSessionRecord> upsert(std::optional<std::string> user, const std::string& refresh,
                                   std::optional<std::vector<std::string>> forced = std::nullopt) {
    return auth_session_upsert(app, runtime, *state, AuthSessionUpsertInput{std::move(user), "ACCESS-N", refresh, 42},
                               forced);
  }
  // Clears only when the stored session is the one named here. Tests that want an unconditional
  // clear call auth_session_clear directly with std::nullopt.
  Result<AuthSessionClearResult> clear_if_current(std::optional<std::string> user, std::string refresh,
                                                  bool voluntary = false) {
    return auth_session_clear(runtime, *state, AuthSessionExpectation{std::move(user), std::move(refresh)}, voluntary);
  }

  // Sign-in writes this address into the record, so it must be in place for the whole test. As a
  // member it is set before any test body runs.
  testing::ScopedEnv backend{"TOVEMAR_BACKEND_URL", "http://127.0.0.1:9"};
  platform::AppHandle app = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(),
                                                            platform::Folders{}, platform::App::Options{1, 1});
  FakeJournal fake;
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(SessionAuth, TheRecordShowsTheStoredSession) {
  // An empty store is a success that holds no record, not an error.
  EXPECT_EQ(auth_session_get(runtime, *state).value(), std::nullopt);

  auto bare = stored_record(std::nullopt, "A", "R");
  bare.api_base_url.reset();
  bare.expires_at.reset();
  store(bare);
  const auto record = auth_session_get(runtime, *state).value();
  ASSERT_TRUE(record);
  // Absent fields are treated in two ways. The user and the expiry are written as null, while the
  // API address, the retired digest and the authority are left out of the text altogether.
  EXPECT_EQ(json::to_text(*record).value(),
            R"({"id":"singleton","userId":null,"accessToken":"A","refreshToken":"R","expiresAt":null,)"
            R"("createdAt":1,"updatedAt":2})");

  // Hidden while its clear is under way.
  store(stored_record("u1"));
  **state->token_store->lock() = token_session_identity(stored_record("u1"));
  // The mark holds the identity of the very session in the file, so the two match and the read
  // comes back empty although the file was not touched.
  EXPECT_EQ(auth_session_get(runtime, *state).value(), std::nullopt);
}

TEST_F(SessionAuth, TheRecordCarriesACurrentAuthorityOnly) {
  store(stored_record("u1"));
  EXPECT_FALSE(auth_session_get(runtime, *state).value()->native_http_authority) << "the local file is active";

  bind("u1");
  // The two counters get different values, 4 and 9, so that an authority with its fields swapped
  // would fail the checks below.
  runtime.auth_session_generation = 4;
  (**state->lifecycle->lock()).mail_epoch = 9;
  const auto record = auth_session_get(runtime, *state).value();
  ASSERT_TRUE(record && record->native_http_authority);
  const auto& authority = *record->native_http_authority;
  EXPECT_EQ(authority.generation, 4u);
  EXPECT_EQ(authority.mail_epoch, 9u);
  EXPECT_EQ(authority.scope, workspace_access::workspace_access_capture_scope(runtime, *state, "u1").value());
  EXPECT_EQ(json::to_text(*record).value().find("retiredRefreshDigest"), std::string::npos);

  // A stored id with spaces is shown as stored, and is not the bound account.
  store(stored_record(" u1 "));
  const auto spaced = auth_session_get(runtime, *state).value();
  EXPECT_EQ(spaced->user_id, " u1 ");
  EXPECT_FALSE(spaced->native_http_authority);

  // The plain id is stored again so that the poisoned lock is the only thing left that can explain
  // the missing authority. The record itself is still returned.
  store(stored_record("u1"));
  testing::poison(*state->lifecycle);
  EXPECT_FALSE(auth_session_get(runtime, *state).value()->native_http_authority);
  store(stored_record("u1"));
}

// ---------------------------------------------------------------------------
// Sign-in

TEST_F(SessionAuth, SignInSwitchesToTheUsersFileAndStoresTheSession) {
  ScopedJournal journal(fake.journal());
  prepare_user_file("u1");
  // The earlier session has no user and another address. Together with the lease below, it shows
  // what a sign-in replaces, what it keeps and what it empties.
  auto earlier = stored_record(std::nullopt);
  earlier.api_base_url = "https://elsewhere.example";
  store(earlier);
  (**state->token_leases->lock())["k"] = db::ProviderTokenLease{"lease", 1};

  // The id is given with spaces around it. The trimmed form \"u1\" has to turn up in the active
  // file, the bound account and the returned record alike.
  const auto record = upsert(" u1 ", "REFRESH-N");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE((**state->token_leases->lock()).empty());
  EXPECT_EQ(active(), user_file("u1"));
  EXPECT_EQ((**state->lifecycle->lock()).bound_account_user_id, "u1");
  EXPECT_EQ(record->user_id, "u1");
  EXPECT_EQ(record->api_base_url, "http://127.0.0.1:9") << "the stored address is replaced";
  EXPECT_EQ(record->expires_at, 42);
  EXPECT_FALSE(record->retired_refresh_digest);
  ASSERT_TRUE(record->native_http_authority);
  // The authority already carries the raised generation. One captured before the raise would say 0
  // and be stale from the start.
  EXPECT_EQ(record->native_http_authority->generation, 1u);
  EXPECT_EQ(stored()->active_workspace_id, "default");
  EXPECT_EQ(stored()->device_id, "device-1") << "kept from the stored record";
  EXPECT_EQ(testing::query_int(user_file("u1"), "SELECT COUNT(*) FROM device"), 1) << "made all the same";

  // Without a user: no switch, the stored user stays.
  const auto again = upsert("  ", "REFRESH-M");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->user_id, "u1");
  EXPECT_EQ(again->refresh_token, "REFRESH-M");
  EXPECT_EQ(active(), user_file("u1"));
  // A sign-in that names no user still counts as a new session, so the generation goes from 1 to
  // 2.
  EXPECT_EQ(generation(), 2u);
}

TEST_F(SessionAuth, SignInRefusesLocalAfterRaisingTheGeneration) {
  (**state->token_leases->lock())["k"] = db::ProviderTokenLease{"lease", 1};
  // The id is trimmed and compared without regard to case before it is refused. By then the
  // generation has risen and the leases are gone, while the token file and the active database are
  // as before.
  EXPECT_EQ(upsert(" LOCAL ", "R").error(), "workspace_access_scope_unavailable");
  EXPECT_EQ(generation(), 1u);
  EXPECT_TRUE((**state->token_leases->lock()).empty());
  EXPECT_EQ(document(), "");
  EXPECT_EQ(active(), dir / "tovemar.sqlite3");
}

TEST_F(SessionAuth, AForcedDigestRetiresTheSameUsersStoredSession) {
  ScopedJournal journal(fake.journal());
  bind("u1");
  store(stored_record("u1", "ACCESS-1", "REFRESH-1"));

  // The forced digest belongs to no stored token, because the file holds REFRESH-1. The session is
  // replaced in the ordinary way and no drafts are purged.
  const auto kept = upsert("u1", "REFRESH-2", std::vector<std::string>{digest("other")});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->retired_refresh_digest);
  EXPECT_TRUE(fake.purged.empty());

  // The previous call left REFRESH-2 in the file, so this digest does match. The old session is
  // retired first, its owner's drafts are purged, and the result names the digest that was
  // retired.
  const auto retired = upsert("u1", "REFRESH-3", std::vector<std::string>{digest("REFRESH-2")});
  ASSERT_TRUE(retired) << retired.error();
  EXPECT_EQ(retired->retired_refresh_digest, digest("REFRESH-2"));
  EXPECT_EQ(retired->refresh_token, "REFRESH-3");
  EXPECT_EQ(fake.purged, std::vector<std::string>{"u1"});
  // The record stored at the start was created at 1. A larger value shows that the new session did
  // not inherit that time.
  EXPECT_GT(retired->created_at, 1) << "a new session";
  EXPECT_TRUE(owners().empty());

  // A session whose clear was interrupted is retired the same way.
  **state->token_store->lock() = token_session_identity(*stored());
  // No digest is forced here. The mark left by the interrupted clear is enough to have REFRESH-3
  // retired before REFRESH-4 is stored.
  const auto resumed = upsert("u1", "REFRESH-4");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->retired_refresh_digest, digest("REFRESH-3"));
  EXPECT_FALSE((**state->token_store->lock()).has_value());
}

TEST_F(SessionAuth, AnotherUsersSessionIsRetiredByTheSaveInstead) {
  ScopedJournal journal(fake.journal());
  prepare_user_file("u2");
  store(stored_record("u1", "ACCESS-1", "REFRESH-1"));
  // With both the purge and the journal write failing, the only place left to remember u1 is the
  // owner list in the token file. The sign-in of u2 must succeed all the same.
  fake.purge_fails = true;
  fake.write_fails = true;
  const auto record = upsert("u2", "REFRESH-2", std::vector<std::string>{digest("REFRESH-1")});
  ASSERT_TRUE(record) << record.error();
  EXPECT_FALSE(record->retired_refresh_digest);
  EXPECT_EQ(owners(), std::vector<std::string>{"u1"});

  // The journal retires the new token at once: the save succeeds, the
  // session is not visible.
  fake.write_fails = false;
  fake.digests["u2"].insert(digest("REFRESH-3"));
  EXPECT_EQ(upsert("u2", "REFRESH-3").error(), "Auth session write failed");
}

TEST_F(SessionAuth, SignInReportsPoisonedLocks) {
  testing::poison(*state->lifecycle);
  EXPECT_EQ(upsert("u1", "R").error(), "Failed to lock database file lifecycle");
  // The first poison is lifted so that the next error can come only from the token store lock.
  state->lifecycle->clear_poison();
  // (A poisoned auth commit guard stops the process in the generation bump
  // that comes first.)
  testing::poison(*state->token_store);
  EXPECT_EQ(upsert("u1", "R", std::vector<std::string>{"d"}).error(), "Token store lock poisoned");
}

// ---------------------------------------------------------------------------
// Refresh commit

TEST_F(SessionAuth, RefreshedTokensAreStoredOnlyForTheExpectedSession) {
  // The expected user has spaces around it and must still match the stored \"u1\" further down.
  // With an empty store the commit finds nothing to replace and returns no record.
  const AuthSessionRefreshCommitInput input{" u1 ", "REFRESH-1", "ACCESS-2", "REFRESH-2", 77};
  EXPECT_EQ(auth_session_refresh_commit(*state, input).value(), std::nullopt);
  EXPECT_EQ(document(), "") << "no file is created";

  // The store starts with a retired owner in its list. A commit rewrites the whole file, so the
  // list has to be carried over or the pending draft retirement would be lost.
  ASSERT_TRUE(write_token_store(dir, stored_record("u1"), {"old"}));
  (**state->token_leases->lock())["k"] = db::ProviderTokenLease{"lease", 1};
  const auto committed = auth_session_refresh_commit(*state, input).value();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->access_token, "ACCESS-2");
  EXPECT_EQ(committed->refresh_token, "REFRESH-2");
  EXPECT_EQ(committed->expires_at, 77);
  EXPECT_EQ(committed->created_at, 1);
  EXPECT_GT(committed->updated_at, 2);
  // The commit is given no runtime, and the record it returns carries no authority.
  EXPECT_FALSE(committed->native_http_authority);
  EXPECT_TRUE((**state->token_leases->lock()).empty());
  EXPECT_EQ(stored()->device_id, "device-1");
  EXPECT_EQ(owners(), std::vector<std::string>{"old"});

  const std::string after = document();
  // The first commit moved the file on to REFRESH-2, so an input that expects REFRESH-1 no longer
  // matches. A repeat is therefore harmless and leaves the file as it was.
  EXPECT_EQ(auth_session_refresh_commit(*state, input).value(), std::nullopt) << "the same commit again";
  // The token is right but the user is missing. Both must match the stored session before anything
  // is written.
  EXPECT_EQ(auth_session_refresh_commit(*state, {std::nullopt, "REFRESH-2", "A", "R", 1}).value(), std::nullopt);
  EXPECT_EQ(document(), after);

  store(stored_record(std::nullopt, "A", "R"));
  // A blank user counts as no user, which is what the stored record has, so this commit goes
  // through.
  EXPECT_TRUE(auth_session_refresh_commit(*state, {" ", "R", "A2", "R2", 1}).value());
  **state->token_store->lock() = TokenSessionIdentity{"u9", digest("R2")};
  // The stored user and the digest of R2 are the pair named in the mark, so the commit finds its
  // session hidden and stores nothing.
  store(stored_record("u9", "A2", "R2"));
  EXPECT_EQ(auth_session_refresh_commit(*state, {"u9", "R2", "A3", "R3", 1}).value(), std::nullopt)
      << "its clear is under way";
}

// ---------------------------------------------------------------------------
// Clears

TEST_F(SessionAuth, TheGenerationRisesByTheRulesOfEachClear) {
  // Clearing an empty store reports success without a digest. It still raises the generation, and
  // it creates no file.
  EXPECT_EQ(auth_session_clear(runtime, *state, std::nullopt, false).value(), (AuthSessionClearResult{true, {}}));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(document(), "");

  store(stored_record("u1"));
  const std::string before = document();
  // The user matches but the token doesn't, so the session stays. The generation rises because
  // this clear is not voluntary.
  EXPECT_EQ(clear_if_current("u1", "REFRESH-X").value(), (AuthSessionClearResult{false, {}}));
  EXPECT_EQ(generation(), 2u) << "raised although nothing was cleared";
  EXPECT_EQ(clear_if_current(std::nullopt, "REFRESH-1", true).value(), (AuthSessionClearResult{false, {}}));
  EXPECT_EQ(generation(), 2u) << "a voluntary clear that finds another session changes nothing";
  EXPECT_EQ(document(), before);
}

TEST_F(SessionAuth, AVoluntarySignOutOfAHealthySessionKeepsTheDrafts) {
  ScopedJournal journal(fake.journal());
  ASSERT_TRUE(write_token_store(dir, stored_record("u1"), {"old"}));
  // The purge for \"old\" is refused, so that owner has to stay in the file. The user who signs
  // out is neither queued nor purged, and the failing journal writes don't stop the clear.
  fake.purge_refused = {"old"};
  fake.write_fails = true;
  EXPECT_EQ(clear_if_current(" u1 ", "REFRESH-1", true).value(), (AuthSessionClearResult{true, {}}));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(document(), R"({"draft_retirement_owner":"old"})");
  EXPECT_TRUE(fake.purged.empty());

  // The same user is already a retired owner: its drafts go after all.
  ASSERT_TRUE(write_token_store(dir, stored_record("u1"), {"u1"}));
  EXPECT_EQ(clear_if_current("u1", "REFRESH-1", true).value(), (AuthSessionClearResult{true, digest("REFRESH-1")}));
  EXPECT_EQ(fake.purged, std::vector<std::string>{"u1"});
  EXPECT_EQ(document(), "");
}

TEST_F(SessionAuth, AnInvoluntaryClearRetiresTheOwner) {
  {
    ScopedJournal journal(fake.journal());
    store(stored_record("u1"));
    // The expected session is the stored one. With a working journal the owner's drafts are purged
    // at once, nothing is left to queue, and the file ends up empty.
    EXPECT_EQ(clear_if_current("u1", "REFRESH-1").value(), (AuthSessionClearResult{true, digest("REFRESH-1")}));
    EXPECT_EQ(fake.purged, std::vector<std::string>{"u1"});
    EXPECT_EQ(document(), "");
  }
  // Without a journal the owner stays queued in the file, and cannot sign in
  // again until its drafts are retired.
  store(stored_record("u1"));
  EXPECT_EQ(auth_session_clear(runtime, *state, std::nullopt, false).value(), (AuthSessionClearResult{true, {}}));
  EXPECT_EQ(document(), R"({"draft_retirement_owner":"u1"})");
  prepare_user_file("u1");
  // A queued owner blocks a new sign-in of the same user, because drafts still waiting to be
  // retired would otherwise meet the new session.
  EXPECT_EQ(upsert("u1", "REFRESH-2").error(), "mail_draft_retirement_pending");
}

TEST_F(SessionAuth, AFailedRewriteHidesTheSessionUntilTheClearIsFinished) {
  store(stored_record("u1"));
  testing::block_token_store_writes(dir);
  const auto failed = auth_session_clear(runtime, *state, std::nullopt, false);
  // The owner could be neither kept in the file nor journalled nor purged.
  EXPECT_EQ(failed.error(), "mail_draft_retirement_pending");
  // The failed clear leaves its mark in memory, so loading the tokens finds no session although
  // the file could not be changed.
  EXPECT_EQ(auth_load_tokens(*state).value(), std::nullopt);
  EXPECT_EQ(stored()->user_id, "u1") << "the file still holds it";
  testing::unblock_token_store_writes(dir);
  // Once the file can be written again, a second clear finishes the work of the first and takes
  // the mark down.
  EXPECT_TRUE(auth_session_clear(runtime, *state, std::nullopt, false));
  EXPECT_FALSE((**state->token_store->lock()).has_value());
}

TEST_F(SessionAuth, AnUnreadableStoreJournalsTheExpectedToken) {
  ScopedJournal journal(fake.journal());
  testing::write_file(token_store_path(dir), "not sealed");
  // The file can't be read, so the clear can't tell whose session it holds. It journals the
  // expected token under the trimmed user and still returns the read error.
  const auto unreadable = clear_if_current(" u1 ", "REFRESH-1");
  EXPECT_EQ(unreadable.error().rfind("DPAPI decryption failed: ", 0), 0u);
  EXPECT_TRUE(fake.digests["u1"].contains(digest("REFRESH-1")));
  EXPECT_TRUE(clear_if_current(" u1 ", "REFRESH-1", true).error().starts_with("DPAPI"));

  fake.write_fails = true;
  // When even the journal refuses the expected token, the error changes from the read failure to
  // the pending retirement.
  EXPECT_EQ(clear_if_current("u2", "R").error(), "mail_draft_retirement_pending");
  // Without an expectation there is no token to journal, so the failing journal plays no part and
  // the read error comes back.
  EXPECT_EQ(auth_session_clear(runtime, *state, std::nullopt, false).error().rfind("DPAPI", 0), 0u);
}

TEST_F(SessionAuth, ClearsReportPoisonedLocks) {
  store(stored_record("u1"));
  // The leases are dropped after the file has been rewritten. A poisoned lease lock therefore
  // makes the call fail although the session is already gone.
  testing::poison(*state->token_leases);
  EXPECT_EQ(auth_session_clear(runtime, *state, std::nullopt, false).error(),
            "communications.account.providerUnavailable");
  EXPECT_EQ(stored(), std::nullopt) << "the session is gone all the same";

  testing::poison(*state->token_store);
  EXPECT_EQ(clear_if_current("u1", "R", true).error(), "Token store lock poisoned");
  // The token store is still poisoned at this point, yet the error is a different one. The
  // lifecycle lock is thus checked first, and the commit guard below is shown to come first in the
  // same way.
  testing::poison(*state->lifecycle);
  EXPECT_EQ(clear_if_current("u1", "R", true).error(), "mail_scope_changed");
  state->lifecycle->clear_poison();
  testing::poison(runtime.auth_commit_guard);
  EXPECT_EQ(clear_if_current("u1", "R", true).error(), "mail_scope_changed");
}

}  // namespace
}  // namespace tovemar::session
