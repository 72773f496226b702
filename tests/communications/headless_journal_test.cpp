// The draft retirement journal behind the session commands of
// tovemar-headless: sign-ins of two users on one HOME, a purge that fails
// and is finished later, and a sign-out whose token store cannot be read.
#include <gtest/gtest.h>

#include <algorithm>

#include "features/communications/draft_retirement_journal.h"
#include "communications/mail_files.h"
#include "support/headless.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;
using testing::add_draft;
using testing::add_setting;
using testing::drafts_of;
using testing::HeadlessProcess;
using testing::record_file;
using testing::run_sql;
using testing::TempDir;
using testing::user_file;

std::filesystem::path app_data(const TempDir& home) { return home / ".local/share/cloud.oderin.tovemar"; }

json sign_in(const std::string& user, const std::string& refresh) {
  return json{{"input", {{"userId", user}, {"accessToken", "ACCESS-" + refresh}, {"refreshToken", refresh}, {"expiresAt", 1700000000000}}}};
}

std::string error_of(const json& answer) { return answer["ok"] == false ? answer["error"].dump() : "<ok>"; }

TEST(CommunicationsHeadless, AnotherUsersSignInRetiresTheDraftsUntilTheOwnerIsBack) {
  TempDir home;
  const auto dir = app_data(home);
  // No request leaves the machine.
  HeadlessProcess host(home.path().string(), {{"TOVEMAR_BACKEND_URL", "http://127.0.0.1:9"}});

  ASSERT_EQ(host.call("auth_session_upsert", sign_in("alice", "RA1"))["ok"], true);
  const auto alice = user_file(dir, "alice");
  add_draft(alice, "d1", "alice");
  add_draft(alice, "d2", "alice");
  add_setting(alice, "communications.pendingSend.v1:acc-1", "[]");
  // The drafts store refuses the first purge.
  run_sql(alice, R"(CREATE TRIGGER keep_drafts BEFORE DELETE ON communications_email_drafts
                    BEGIN SELECT RAISE(ABORT, 'kept'); END)");

  // Bob signs in: alice's drafts cannot go now, the journal keeps her owner-wide.
  const json bob = host.call("auth_session_upsert", sign_in("bob", "RB1"));
  ASSERT_EQ(bob["ok"], true) << bob;
  EXPECT_EQ(testing::read_file(record_file(dir, "alice")), R"("alice")");
  EXPECT_EQ(drafts_of(alice).size(), 2u);
  EXPECT_EQ(error_of(host.call("db_use_user", {{"userId", "alice"}})), R"("mail_draft_storage_failed")");
  EXPECT_EQ(error_of(host.call("auth_session_upsert", sign_in("alice", "RA2"))), R"("mail_draft_storage_failed")");

  // Once the purge can run, alice's sign-in finishes it first.
  run_sql(alice, "DROP TRIGGER keep_drafts");
  const json back = host.call("auth_session_upsert", sign_in("alice", "RA3"));
  ASSERT_EQ(back["ok"], true) << back;
  EXPECT_EQ(back["result"]["userId"], "alice");
  EXPECT_TRUE(drafts_of(alice).empty());
  const auto keys = testing::setting_keys(alice);
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "communications.pendingSend.v1:acc-1"), keys.end());
  EXPECT_FALSE(std::filesystem::exists(record_file(dir, "alice")));
  EXPECT_FALSE(std::filesystem::exists(record_file(dir, "bob"))) << "bob was purged at once";
  EXPECT_EQ(host.call("auth_session_get")["result"]["userId"], "alice");
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(CommunicationsHeadless, ASignOutThatCannotReadTheStoreRetiresItsToken) {
  TempDir home;
  const auto dir = app_data(home);
  HeadlessProcess host(home.path().string(), {{"TOVEMAR_BACKEND_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(host.call("auth_session_upsert", sign_in("alice", "RA1"))["ok"], true);
  add_draft(user_file(dir, "alice"), "d1", "alice");

  testing::write_file(dir / "auth.json.enc", "damaged");
  const json clear = host.call("auth_session_clear_if_current",
                               {{"expected", {{"userId", " alice "}, {"refreshToken", "RA1"}}}});
  EXPECT_EQ(clear["ok"], false) << clear;
  EXPECT_EQ(testing::read_file(record_file(dir, "alice")),
            R"({"owner":"alice","refresh_sha256s":[")" + text::sha256_hex("RA1") + R"("]})");

  // The signed-out session comes back: its token is refused, its drafts stay
  // until that session is worked off.
  std::filesystem::remove(dir / "auth.json.enc");
  ASSERT_EQ(host.call("auth_save_tokens", {{"input", {{"userId", "alice"}, {"accessToken", "A"},
                                                      {"refreshToken", "RA1"}}}})["ok"],
            true);
  const json loaded = host.call("auth_load_tokens");
  EXPECT_EQ(loaded["ok"], true);
  EXPECT_EQ(loaded["result"], nullptr);
  EXPECT_EQ(host.call("auth_session_get")["result"], nullptr);
  EXPECT_EQ(drafts_of(user_file(dir, "alice")).size(), 1u);

  // A new session of the same user is accepted; the old one's drafts go.
  const json again = host.call("auth_session_upsert", sign_in("alice", "RA2"));
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["result"]["refreshToken"], "RA2");
  EXPECT_EQ(host.call("auth_load_tokens")["result"]["refreshToken"], "RA2");
  EXPECT_TRUE(drafts_of(user_file(dir, "alice")).empty());
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::communications
