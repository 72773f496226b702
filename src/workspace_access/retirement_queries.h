// The fixed queries through which retirement, clean-up, acknowledgement and
// rejoin read the retirement, catalogue and action tables, with typed rows.
// A NULL in a required column or a value of another storage class is a read
// error; callers map the no-row answer and errors to their own codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::workspace_access {

struct CatalogLastName {
  std::optional<std::string> last_name;
};
struct RetirementCyclePhase {
  std::int64_t retirement_cycle = 0;
  std::string phase;
};
struct DiscoveredRetirementGeneration {
  std::int64_t retirement_cycle = 0;
  std::int64_t transition_generation = 0;
};
struct RejoinStateRow {
  std::string access_state;
  std::int64_t transition_generation = 0;
  std::int64_t retirement_cycle = 0;
  std::string phase;
};
struct DiscoveredRetirementRow {
  std::string workspace_id;
  std::int64_t retirement_cycle = 0;
  std::int64_t transition_generation = 0;
};
struct ExternalActionRow {
  std::string workspace_id;
  std::int64_t retirement_cycle = 0;
  std::string store_id;
  std::string locator_token;
};
struct AcknowledgementStateRow {
  std::int64_t retirement_cycle = 0;
  std::string phase;
  std::optional<std::int64_t> acknowledged_at;
  std::string access_state;
};

db::DbResult<std::optional<CatalogLastName>> read_catalog_last_name(db::Connection& conn, std::string_view account,
                                                                    std::string_view workspace_id);
db::DbResult<std::optional<RetirementCyclePhase>> read_retirement_cycle_phase(db::Connection& conn,
                                                                              std::string_view account,
                                                                              std::string_view workspace_id);
// A 'discovered' retirement whose catalogue entry is 'retiring' or 'rejoining'.
db::DbResult<std::optional<DiscoveredRetirementGeneration>> read_discovered_retirement_generation(
    db::Connection& conn, std::string_view account, std::string_view workspace_id);
db::DbResult<std::optional<RejoinStateRow>> read_rejoin_state(db::Connection& conn, std::string_view account,
                                                              std::string_view workspace_id);
// The account's 'discovered' retirements of 'retiring' entries by workspace
// id; at most `limit` when given.
db::DbResult<std::vector<DiscoveredRetirementRow>> list_discovered_retirements(
    db::Connection& conn, std::string_view account, std::optional<std::int64_t> limit = std::nullopt);
// Pending actions whose retirement waits for its clean-up.
db::DbResult<std::vector<ExternalActionRow>> query_pending_external_actions(db::Connection& conn,
                                                                            std::string_view account,
                                                                            std::int64_t limit);
db::DbResult<std::optional<AcknowledgementStateRow>> read_retirement_acknowledgement_state(
    db::Connection& conn, std::string_view account, std::string_view workspace_id);
// Pending actions of one cycle, by store and locator.
db::DbResult<std::vector<ExternalActionRow>> list_cycle_pending_external_actions(db::Connection& conn,
                                                                                 std::string_view account,
                                                                                 std::string_view workspace_id,
                                                                                 std::int64_t retirement_cycle);

}  // namespace tovemar::workspace_access
