// Scope tokens against the live state, and the mail-status document.
#include "workspace_access/scope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "db_setup/database_selection.h"
#include "support/temp_dir.h"
#include "workspace_access/mail_status.h"

namespace tovemar::workspace_access {
namespace {

using testing::TempDir;

// Takes the fingerprint from the canonical path, so it identifies the file and not the spelling
// used to reach it. The first check pins the exact input layout; the rest check that different
// files differ and that one file always gives one value.
TEST(WorkspaceAccessFingerprint, HashesTheCanonicalPathAsUtf16) {
  // SHA-256 of the unit count (1, as 8 bytes) and "/" as one 2-byte unit.
  EXPECT_EQ(database_path_fingerprint("/").value(), "893e085c1afc26550e9fbaae636dfccd64d95ccf002f2d22340ec1b4405f1dc5");

  TempDir dir;
  // The last three names stress the conversion to UTF-16: the emoji needs a surrogate pair, and
  // 0xff and 0xfe are not valid UTF-8. A conversion that put one replacement character in place of
  // each bad byte would give those two files the same fingerprint.
  const std::vector<std::string> names = {"a.sqlite3", "b.sqlite3", "\xf0\x9f\x98\x80.sqlite3", "\xff.sqlite3",
                                          "\xfe.sqlite3"};
  std::set<std::string> seen;
  for (const auto& name : names) {
    testing::write_file(dir / name, "x");
    const auto fp = database_path_fingerprint(dir / name);
    ASSERT_TRUE(fp) << name;
    // A SHA-256 digest is 32 bytes, written as two hex digits each.
    EXPECT_EQ(fp->size(), 64u);
    EXPECT_TRUE(seen.insert(*fp).second) << "two files share a fingerprint: " << name;
  }
  // Other spellings of the same file: relative, and through a link.
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_symlink(dir / "a.sqlite3", dir / "link.sqlite3");
  // The working directory belongs to the whole process, so it is put back before any check can
  // fail and leave later tests running in dir/sub. Only the relative lookup needs it: from
  // dir/sub, "../sub/./../a.sqlite3" leads back to dir/a.sqlite3.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "sub");
  const auto relative = database_path_fingerprint("../sub/./../a.sqlite3");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative.value(), database_path_fingerprint(dir / "a.sqlite3").value());
  EXPECT_EQ(database_path_fingerprint(dir / "link.sqlite3").value(), relative.value());
  // A path with no file behind it is an error; it is not hashed as text.
  EXPECT_EQ(database_path_fingerprint(dir / "missing").error(), "workspace_access_scope_unavailable");
}

// The members are built in declaration order, so dir exists before the paths and state that use
// it, and all of them before the constructor body writes the files. Both files must be on disk
// because a missing path has no fingerprint; empty ones are enough here.
class WorkspaceAccessScope : public ::testing::Test {
 protected:
  WorkspaceAccessScope() {
    testing::write_file(local, "");
    testing::write_file(user_file, "");
  }
  // Makes the user's file active and bound, as a sign-in does.
  void bind(const std::optional<std::string>& user, const std::filesystem::path& path) {
    // The lock is held across the whole selection. A failed ASSERT_TRUE returns from this helper
    // only, and the calling test goes on.
    auto lifecycle = state.lifecycle->lock();
    ASSERT_TRUE(db_setup::select_active_database(state, **lifecycle, user, path));
  }
  // Takes the lifecycle lock for each call and dereferences it unchecked, so the lifecycle must
  // not be poisoned when a test calls this.
  bool matches(const state::NativeWorkspaceScopeToken& token) {
    auto lifecycle = state.lifecycle->lock();
    return scope_token_matches(state, **lifecycle, token);
  }

  TempDir dir;
  std::filesystem::path local = dir / "tovemar.sqlite3";
  std::filesystem::path user_file = dir / "u1.sqlite3";
  db::DatabaseState state{dir.path(), local};
  state::AppRuntimeState runtime;
};

TEST_F(WorkspaceAccessScope, IsCapturedOnlyForTheBoundAccount) {
  EXPECT_EQ(workspace_access_capture_scope(runtime, state, "u1").error(), "workspace_access_scope_unavailable")
      << "no account is bound to the device-local file";
  bind("u1", user_file);
  runtime.auth_session_generation = 7;
  // The account id is compared with case, so "U1" is refused while "u1" is bound.
  for (const char* refused : {"LOCAL", " local ", "  ", "u2", "U1"}) {
    EXPECT_EQ(workspace_access_capture_scope(runtime, state, refused).error(), "workspace_access_scope_unavailable")
        << refused;
  }
  // Surrounding whitespace is trimmed, and the token carries the plain "u1". After one bind its
  // file generation is 0 and its selection epoch 2; 7 is the session generation set above.
  const auto token = workspace_access_capture_scope(runtime, state, " u1\t");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, (state::NativeWorkspaceScopeToken{"u1", database_path_fingerprint(user_file).value(), 0, 2, 7}));
  EXPECT_TRUE(matches(*token));

  // Done last, since the lifecycle cannot be locked normally afterwards. Capture then reports the
  // same error as for an unbound account.
  testing::poison(*state.lifecycle);
  EXPECT_EQ(workspace_access_capture_scope(runtime, state, "u1").error(), "workspace_access_scope_unavailable");
}

TEST_F(WorkspaceAccessScope, AnyChangeOfTheWorldIsAMismatch) {
  bind("u1", user_file);
  const auto token = workspace_access_capture_scope(runtime, state, "u1").value();
  ASSERT_TRUE(matches(token));

  // Fingerprints are compared character by character, so the same hex digits in upper case do not
  // match.
  auto upper = token;
  for (auto& c : upper.expected_db_path_fingerprint) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(matches(upper));
  // The matcher is given the database state but not the runtime, so it has no session generation
  // to compare with.
  auto newer = token;
  newer.expected_auth_session_generation += 1;
  EXPECT_TRUE(matches(newer)) << "the generation is the caller's to compare";

  (**state.lifecycle->lock()).bump_file_generation(user_file);
  EXPECT_FALSE(matches(token)) << "the file was replaced";
  auto regenerated = token;
  // One bump took the file generation from 0 to 1. The path and its fingerprint are unchanged, so
  // correcting this one field makes the token match again.
  regenerated.expected_file_generation = 1;
  EXPECT_TRUE(matches(regenerated));

  // Away and back: everything is equal again except the selection epoch.
  bind(std::nullopt, local);
  EXPECT_FALSE(matches(regenerated));
  bind("u1", user_file);
  EXPECT_FALSE(matches(regenerated));
  // Each of the two binds added one to the epoch, so 2 became 4. The file generation is still 1
  // after the return, which shows that selecting a file does not reset it.
  regenerated.expected_db_selection_epoch += 2;
  EXPECT_TRUE(matches(regenerated));

  // The lifecycle still locks here, but an active path that cannot be read counts as a mismatch.
  testing::poison(*state.active_path);
  EXPECT_FALSE(matches(regenerated));
}

// Starting from 0, returning the old value as fetch_add does would give 0 and then 1 here.
TEST_F(WorkspaceAccessScope, BumpingTheGenerationReturnsTheNewValue) {
  EXPECT_EQ(bump_auth_session_generation(runtime), 1u);
  EXPECT_EQ(bump_auth_session_generation(runtime), 2u);
  EXPECT_EQ(runtime.auth_session_generation.load(), 2u);
}

TEST(WorkspaceAccessMailStatus, RecordsUsableAccountsOfTheLatestRequest) {
  // The base account passes every filter, and each row overrides only the fields under test, so a
  // rejected row has one cause.
  const auto account = [](nlohmann::json changes) {
    nlohmann::json a = {{"id", "acc"},
                        {"providerKind", "IMAP_SMTP"},
                        {"tokenAuthority", "USER_CREDENTIAL"},
                        {"status", "CONNECTED"},
                        {"reauthRequired", false},
                        {"accountRevision", 3}};
    a.update(changes);
    return a;
  };
  const nlohmann::json accounts = nlohmann::json::array({
      account({{"id", "a1"}}),
      account({{"id", "a2"}, {"accountRevision", 9}}),
      account({{"id", "a1"}, {"accountRevision", 4}}),  // a repeated id keeps its last value
      account({{"id", "gmail"}, {"providerKind", "GMAIL"}}),
      account({{"id", "broker"}, {"tokenAuthority", "BROKER"}}),
      account({{"id", "down"}, {"status", "connected"}}),
      account({{"id", "reauth"}, {"reauthRequired", true}}),
      account({{"id", "unknown-reauth"}, {"reauthRequired", nullptr}}),
      account({{"id", ""}}),
      account({{"id", "zero"}, {"accountRevision", 0}}),
      account({{"id", "negative"}, {"accountRevision", -2}}),
      account({{"id", "fraction"}, {"accountRevision", 1.5}}),
      account({{"id", "huge"}, {"accountRevision", 18446744073709551615u}}),
      "not an object",
  });
  DatabaseFileLifecycle lifecycle;
  // An answer is recorded only when its request number equals this counter.
  lifecycle.mail_status_request_counter = 5;
  read_mail_status_accounts(lifecycle, 5, 11, "u1", "https://b",
                            json::Value(nlohmann::json{{"contractVersion", "v1"}, {"accounts", accounts}}));
  ASSERT_TRUE(lifecycle.mail_status);
  EXPECT_EQ(lifecycle.mail_status->owner_id, "u1");
  EXPECT_EQ(lifecycle.mail_status->backend_origin, "https://b");
  EXPECT_EQ(lifecycle.mail_status->auth_session_generation, 11u);
  // Only a1 and a2 survive. Status is matched with case, reauthRequired must be false and not
  // null, and the revision must be a positive integer that fits in int64, which
  // 18446744073709551615 does not. Bad entries are skipped without rejecting the others.
  EXPECT_EQ(lifecycle.mail_status->account_revisions, (std::map<std::string, std::int64_t>{{"a1", 4}, {"a2", 9}}));

  // An answer to an earlier request changes nothing.
  read_mail_status_accounts(lifecycle, 4, 11, "u1", "https://b", json::Value(nlohmann::json::object()));
  // The empty object has no contract version and would clear the status if it were read, so the
  // request number has to be checked before anything is cleared.
  EXPECT_TRUE(lifecycle.mail_status);
  // Another contract leaves the status cleared.
  for (const char* doc : {R"({"contractVersion":"v2","accounts":[]})", R"({"contractVersion":"v1"})", "[]"}) {
    // Filled again on each pass, because the previous document cleared it and the check would
    // otherwise prove nothing.
    lifecycle.mail_status = MailStatusSnapshot{};
    read_mail_status_accounts(lifecycle, 5, 11, "u1", "https://b", json::Value(nlohmann::json::parse(doc)));
    EXPECT_FALSE(lifecycle.mail_status) << doc;
  }
}

}  // namespace
}  // namespace tovemar::workspace_access
