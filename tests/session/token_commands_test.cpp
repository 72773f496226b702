// The shared reader of the stored session, the current user and the two
// record updates.
#include "session/token_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "json/json.h"
#include "session/session_test_support.h"

namespace tovemar::session {
namespace {

using testing::stored_record;

class SessionTokenCommands : public testing::SessionFixture {};

TEST_F(SessionTokenCommands, NoFileIsNoSessionAndNothingIsCreated) {
  EXPECT_EQ(auth_load_tokens(*state).value(), std::nullopt);
  EXPECT_EQ(current_user_id(*state), "local");
  // With no session to change, both updates succeed with an empty result instead of writing a
  // fresh record.
  EXPECT_EQ(token_store_set_active_workspace(*state, "https://b", "ws").value(), std::nullopt);
  EXPECT_EQ(token_store_update_for_user(*state, std::nullopt, "R", "dev").value(), std::nullopt);
  EXPECT_EQ(document(), "");
}

TEST_F(SessionTokenCommands, TheCurrentUserIsTheTrimmedStoredUser) {
  // Each pair is the stored user and the current user expected from it. A user that trims to
  // nothing counts as none and becomes "local", while "Local" keeps its capital: the ends are
  // trimmed, the case is left alone.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {" u1\t", "u1"}, {"  ", "local"}, {std::nullopt, "local"}, {"Local", "Local"}};
  for (const auto& [stored, current] : cases) {
    store(stored_record(stored));
    EXPECT_EQ(auth_load_tokens(*state).value()->user_id, stored) << "returned as stored";
    EXPECT_EQ(current_user_id(*state), current);
  }
  // Plain text in place of the sealed blob makes the load fail, yet current_user_id returns no
  // error and answers "local".
  testing::write_file(token_store_path(dir), "not sealed");
  EXPECT_EQ(auth_load_tokens(*state).error().rfind("DPAPI decryption failed: ", 0), 0u);
  EXPECT_EQ(current_user_id(*state), "local");
}

TEST_F(SessionTokenCommands, TheUpdatesChangeTheirFieldsAndKeepTheOwners) {
  ASSERT_TRUE(write_token_store(dir, stored_record(" u1 "), {"old"}));
  // Not the expected session: nothing written.
  const std::string before = document();
  // One mismatch at a time: the wrong refresh token, the wrong user, and no user for a session
  // that has one. Each gives an empty success, not an error.
  EXPECT_EQ(token_store_update_for_user(*state, "u1", "REFRESH-X", "dev-2").value(), std::nullopt);
  EXPECT_EQ(token_store_update_for_user(*state, "u2", "REFRESH-1", "dev-2").value(), std::nullopt);
  EXPECT_EQ(token_store_update_for_user(*state, std::nullopt, "REFRESH-1", "dev-2").value(), std::nullopt);
  EXPECT_EQ(document(), before);

  // The stored " u1 " answers to "u1", so spaces around the user do not count in the comparison,
  // but the record keeps them.
  auto updated = token_store_update_for_user(*state, "u1", "REFRESH-1", "dev-2").value();
  ASSERT_TRUE(updated);
  TokenStoreRecord expected = stored_record(" u1 ");
  expected.device_id = "dev-2";
  // The new time cannot be known beforehand, so it is copied from the result; the check against
  // the stored 2 shows that it moved.
  expected.updated_at = updated->updated_at;
  EXPECT_EQ(*updated, expected);
  EXPECT_GT(updated->updated_at, 2);

  updated = token_store_set_active_workspace(*state, "https://b.example", std::nullopt).value();
  ASSERT_TRUE(updated);
  expected.api_base_url = "https://b.example";
  expected.active_workspace_id = std::nullopt;
  expected.updated_at = updated->updated_at;
  EXPECT_EQ(*updated, expected);
  // The file is read again because the returned record says nothing about the owners, which both
  // updates had to carry over.
  const auto parts = split_token_store(read_token_store(dir).value());
  EXPECT_EQ(parts.record, expected);
  EXPECT_EQ(parts.owners, std::vector<std::string>{"old"});
}

TEST_F(SessionTokenCommands, APoisonedLockIsReported) {
  store(stored_record("u1"));
  // Only the calls that can return an error report the poisoned lock; current_user_id falls back
  // to "local" again.
  testing::poison(*state->token_store);
  EXPECT_EQ(auth_load_tokens(*state).error(), "Token store lock poisoned");
  EXPECT_EQ(current_user_id(*state), "local");
  EXPECT_EQ(token_store_set_active_workspace(*state, "https://b", "ws").error(), "Token store lock poisoned");
  EXPECT_EQ(token_store_update_for_user(*state, "u1", "REFRESH-1", "d").error(), "Token store lock poisoned");
}

TEST_F(SessionTokenCommands, SavingTokensEmptiesTheProviderCacheFirst) {
  TokenStoreUpsertInput input{"A", "R", std::nullopt, std::nullopt, std::nullopt, "u1", 5};
  (**state->token_leases->lock())["acct:purpose:dev"] = db::ProviderTokenLease{"lease", 1};
  ASSERT_TRUE(auth_save_tokens(*state, input));
  EXPECT_TRUE((**state->token_leases->lock()).empty());
  EXPECT_EQ(auth_load_tokens(*state).value()->user_id, "u1");

  // With the file gone, an empty document afterwards proves that the poisoned cache lock stopped
  // the save before the store was written.
  std::filesystem::remove(token_store_path(dir));
  testing::poison(*state->token_leases);
  EXPECT_EQ(auth_save_tokens(*state, input).error(), "communications.account.providerUnavailable");
  EXPECT_EQ(document(), "");
}

TEST(SessionTokenInput, ReadsTheUpsertInputByKeyOrPosition) {
  // By key, absent optional members are accepted and the unknown "other" is ignored. By position,
  // all seven elements have to be there, nulls included, so ["A","R"] is refused for its length.
  const auto by_key = json::from_text<TokenStoreUpsertInput>(
      R"({"accessToken":"A","refreshToken":"R","userId":null,"expiresAt":5,"other":1})");
  ASSERT_TRUE(by_key) << by_key.error();
  const auto by_position = json::from_text<TokenStoreUpsertInput>(R"(["A","R",null,null,null,null,5])");
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_key->expires_at, 5);
  EXPECT_EQ(by_position->access_token, "A");
  EXPECT_EQ(json::from_value<TokenStoreUpsertInput>(nlohmann::json::parse(R"({"accessToken":"A"})")).error(),
            "missing field `refreshToken`");
  EXPECT_EQ(json::from_value<TokenStoreUpsertInput>(nlohmann::json::parse(R"(["A","R"])")).error(),
            "invalid length 2, expected struct TokenStoreUpsertInput with 7 elements");
}

}  // namespace
}  // namespace tovemar::session
