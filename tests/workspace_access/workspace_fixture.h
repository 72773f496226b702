// A per-user database bound as a signed-in account's would be, with helpers
// to put catalogue rows in place and capture scopes: the state every
// workspace access test starts from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db_setup/database_selection.h"
#include "db/database_state.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "workspace_access/scope.h"

namespace tovemar::testing {

inline constexpr const char* kWsA = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
inline constexpr const char* kWsB = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

class BoundWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_prepared_database(user_file);
    copy_prepared_database(local_file);
    conn = open_test_db(user_file);
    bind("u1", user_file);
  }
  // Makes the file active with that account bound, as a sign-in does.
  void bind(const std::optional<std::string>& user, const std::filesystem::path& path) {
    auto lifecycle = state.lifecycle->lock();
    ASSERT_TRUE(db_setup::select_active_database(state, **lifecycle, user, path));
  }
  void catalog(const std::string& workspace_id, const std::string& access_state, std::int64_t generation = 0,
               const std::string& account = "u1") {
    exec_sql(conn, "INSERT OR REPLACE INTO workspace_server_catalog(account_user_id, workspace_id, access_state, "
                   "first_seen_at, transition_generation) VALUES ('" +
                       account + "', '" + workspace_id + "', '" + access_state + "', 1, " +
                       std::to_string(generation) + ")");
  }
  state::NativeWorkspaceScopeToken scope(const std::string& user = "u1") {
    auto token = workspace_access::workspace_access_capture_scope(runtime, state, user);
    EXPECT_TRUE(token) << token.error();
    return token.value_or(state::NativeWorkspaceScopeToken{});
  }

  TempDir dir;
  std::filesystem::path local_file = dir / "tovemar.sqlite3";
  std::filesystem::path user_file = dir / "u1.sqlite3";
  db::DatabaseState state{dir.path(), local_file};
  state::AppRuntimeState runtime;
  db::Connection conn;
};

}  // namespace tovemar::testing
