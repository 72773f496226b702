// Rows of the recovery store written straight into a test database.
#pragma once

#include <cstdint>
#include <string>

#include "db/sqlite.h"

namespace tovemar::testing {

inline constexpr const char* kRecoveryWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";

// A rejected task create of `entity_id`, snapshot state entity_absent. For
// "resolving" the item names `resolution` (an active attempt is not added);
// "resolved" and "discarded" come erased.
void plant_item(db::Connection& conn, const std::string& recovery_id, const std::string& lifecycle = "open",
                const std::string& resolution = "", const std::string& workspace_id = kRecoveryWs,
                const std::string& entity_type = "task", const std::string& entity_id = "", std::int64_t detected_at = 1);
void plant_attempt(db::Connection& conn, const std::string& attempt_id, const std::string& recovery_id,
                   const std::string& mutation_id, const std::string& state = "active",
                   const std::string& workspace_id = kRecoveryWs, std::int64_t started_at = 1);
// An outbox row of the workspace with that status (an SQL expression).
void plant_outbox(db::Connection& conn, const std::string& mutation_id, const std::string& status_sql,
                  const std::string& workspace_id = kRecoveryWs, std::int64_t created_at = 1);

}  // namespace tovemar::testing
