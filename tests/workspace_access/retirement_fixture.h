// Fixtures of the retirement tests: a per-user database bound to an account
// with a captured scope, and rows planted in any table of the schema.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "state/scope_tokens.h"
#include "support/sqlite_helpers.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::testing {

inline constexpr const char* kWorkspaceA = "0b4f2c1e-58a3-4d7e-9c11-2f6b8a9d0e31";
inline constexpr const char* kWorkspaceB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr const char* kAccount = "u1";

// Inserts one row into the table with the given values; every other column
// that needs a value gets a distinct filler. Check and foreign-key constraints are off while planting.
void plant_row(db::Connection& conn, const std::string& table, const std::map<std::string, std::string>& values);

// The tables of the schema whose rows name their workspace in this column.
std::vector<std::string> tables_with_column(db::Connection& conn, const std::string& column);

// A per-user database (prepared schema) active and bound to kAccount.
class RetirementTest : public PreparedDatabaseTest {
 protected:
  void SetUp() override;
  state::NativeWorkspaceScopeToken scope();
  std::int64_t count(const std::string& sql) { return query_int(conn_, sql); }

  state::AppRuntimeState runtime_;
  std::unique_ptr<db::DatabaseState> state_;
};

}  // namespace tovemar::testing
