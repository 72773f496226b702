// Retirement and catalogue row queries.
#include "workspace_access/retirement_queries.h"

#include <utility>

namespace tovemar::workspace_access {

namespace {

using db::DbError;
using db::DbResult;

// Steps once: the row read by `read`, none when the result is empty.
template <class Row, class Read>
DbResult<std::optional<Row>> one_row(db::Statement& stmt, Read read) {
  const auto row = TRY(stmt.step());
  // No row comes back as an empty optional inside a successful result, so callers can tell "not
  // there" from a database error, which leaves through TRY. Further rows are never stepped to;
  // each query read this way therefore pins both account and workspace.
  if (!row) return std::optional<Row>{};
  return std::optional<Row>(TRY(read(stmt)));
}

// Every row; the first failed row discards what was read.
template <class Row, class Read>
DbResult<std::vector<Row>> all_rows(db::Statement& stmt, Read read) {
  // An empty result set gives an empty vector, not an error. The whole set is held in memory, so a
  // LIMIT in the SQL is what bounds it.
  std::vector<Row> out;
  while (TRY(stmt.step())) out.push_back(TRY(read(stmt)));
  return out;
}

// Columns are read by position: both queries that use this reader must select workspace_id,
// retirement_cycle, store_id, locator_token in that order. Three of the four are text, so a
// swapped pair would still read without an error.
DbResult<ExternalActionRow> read_action(db::Statement& s) {
  return ExternalActionRow{TRY(s.get_text(0)), TRY(s.get_i64(1)), TRY(s.get_text(2)), TRY(s.get_text(3))};
}

// Matches the select list of kDiscoveredSql. Cycle and generation are both integers, so swapping
// them there would go unnoticed here.
DbResult<DiscoveredRetirementRow> read_discovered(db::Statement& s) {
  return DiscoveredRetirementRow{TRY(s.get_text(0)), TRY(s.get_i64(1)), TRY(s.get_i64(2))};
}

// Arguments go to the placeholders in the order given, the first to ?1. The statement is returned
// unstepped, and a failed prepare or bind returns before anything runs.
template <class... Args>
DbResult<db::Statement> prepared(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = TRY(conn.prepare(sql));
  TRY_VOID(stmt.bind_all(args...));
  return stmt;
}

// The cycle comes from the retirement row and the generation from the catalogue row, so a
// retirement without a catalogue entry is not listed. The closing newline matters because
// list_discovered_retirements appends a LIMIT clause directly to this text.
constexpr std::string_view kDiscoveredSql = R"sql(
SELECT r.workspace_id, r.retirement_cycle, c.transition_generation
FROM workspace_access_retirements r
INNER JOIN workspace_server_catalog c ON c.account_user_id = r.account_user_id AND c.workspace_id = r.workspace_id
WHERE r.account_user_id = ?1 AND r.phase = 'discovered'
AND c.access_state = 'retiring'
ORDER BY r.workspace_id
)sql";

}  // namespace

// Two kinds of absence stay apart: an empty outer optional means there is no catalogue row, while
// a row without a last name still yields a CatalogLastName.
DbResult<std::optional<CatalogLastName>> read_catalog_last_name(db::Connection& conn, std::string_view account,
                                                                std::string_view workspace_id) {
  auto stmt = TRY(prepared(conn,
                           "SELECT last_name FROM workspace_server_catalog "
                           "WHERE account_user_id = ?1 AND workspace_id = ?2",
                           account, workspace_id));
  return one_row<CatalogLastName>(
      stmt, [](db::Statement& s) -> DbResult<CatalogLastName> { return CatalogLastName{TRY(s.get_optional_text(0))}; });
}

DbResult<std::optional<RetirementCyclePhase>> read_retirement_cycle_phase(db::Connection& conn,
                                                                          std::string_view account,
                                                                          std::string_view workspace_id) {
  auto stmt = TRY(prepared(conn,
                           "SELECT retirement_cycle, phase FROM workspace_access_retirements "
                           "WHERE account_user_id = ?1 AND workspace_id = ?2",
                           account, workspace_id));
  // The lambda names its return type because TRY may return an error from inside it, while the
  // normal path returns a plain struct.
  return one_row<RetirementCyclePhase>(stmt, [](db::Statement& s) -> DbResult<RetirementCyclePhase> {
    return RetirementCyclePhase{TRY(s.get_i64(0)), TRY(s.get_text(1))};
  });
}

// Wider than kDiscoveredSql, which accepts only 'retiring': a discovered retirement at cycle 3
// whose entry moves to 'rejoining' drops out of the list but is still found here. Once the phase
// leaves 'discovered' the result is empty.
DbResult<std::optional<DiscoveredRetirementGeneration>> read_discovered_retirement_generation(
    db::Connection& conn, std::string_view account, std::string_view workspace_id) {
  constexpr std::string_view kSql = R"sql(
SELECT r.retirement_cycle, c.transition_generation
FROM workspace_access_retirements r
INNER JOIN workspace_server_catalog c ON c.account_user_id = r.account_user_id AND c.workspace_id = r.workspace_id
WHERE r.account_user_id = ?1 AND r.workspace_id = ?2
AND r.phase = 'discovered'
AND c.access_state IN ('retiring', 'rejoining')
)sql";
  auto stmt = TRY(prepared(conn, kSql, account, workspace_id));
  return one_row<DiscoveredRetirementGeneration>(stmt, [](db::Statement& s) -> DbResult<DiscoveredRetirementGeneration> {
    return DiscoveredRetirementGeneration{TRY(s.get_i64(0)), TRY(s.get_i64(1))};
  });
}

// Filters on neither access_state nor phase, so the caller must judge the combination itself.
// Empty when either the catalogue entry or the retirement row is missing.
DbResult<std::optional<RejoinStateRow>> read_rejoin_state(db::Connection& conn, std::string_view account,
                                                          std::string_view workspace_id) {
  constexpr std::string_view kSql = R"sql(
SELECT c.access_state, c.transition_generation,
r.retirement_cycle, r.phase
FROM workspace_server_catalog c
INNER JOIN workspace_access_retirements r ON c.account_user_id = r.account_user_id AND c.workspace_id = r.workspace_id
WHERE c.account_user_id = ?1 AND c.workspace_id = ?2
)sql";
  auto stmt = TRY(prepared(conn, kSql, account, workspace_id));
  return one_row<RejoinStateRow>(stmt, [](db::Statement& s) -> DbResult<RejoinStateRow> {
    return RejoinStateRow{TRY(s.get_text(0)), TRY(s.get_i64(1)), TRY(s.get_i64(2)), TRY(s.get_text(3))};
  });
}

DbResult<std::vector<DiscoveredRetirementRow>> list_discovered_retirements(db::Connection& conn,
                                                                           std::string_view account,
                                                                           std::optional<std::int64_t> limit) {
  // The test is whether a limit was given, not its value: a limit of 0 runs LIMIT 0 and lists
  // nothing, while nullopt lists everything. ORDER BY comes before the LIMIT, so a limited call
  // gets the lowest workspace ids.
  auto stmt = limit ? TRY(prepared(conn, std::string(kDiscoveredSql) + "LIMIT ?2", account, *limit))
                    : TRY(prepared(conn, kDiscoveredSql, account));
  return all_rows<DiscoveredRetirementRow>(stmt, read_discovered);
}

DbResult<std::vector<ExternalActionRow>> query_pending_external_actions(db::Connection& conn,
                                                                        std::string_view account,
                                                                        std::int64_t limit) {
  // The join includes retirement_cycle, so an action counts only for the cycle its retirement row
  // is in: with the row at cycle 2, a pending action left from cycle 1 is not returned. The phase
  // test holds actions back until the retirement has reached 'external_cleanup_pending'. The full
  // ordering makes the rows picked by LIMIT repeatable.
  constexpr std::string_view kSql = R"sql(
SELECT a.workspace_id, a.retirement_cycle, a.store_id, a.locator_token
FROM workspace_retirement_external_actions a
INNER JOIN workspace_access_retirements r
ON r.account_user_id = a.account_user_id AND r.workspace_id = a.workspace_id
AND r.retirement_cycle = a.retirement_cycle
WHERE a.account_user_id = ?1
AND a.state = 'pending'
AND r.phase = 'external_cleanup_pending'
ORDER BY a.workspace_id, a.retirement_cycle, a.store_id, a.locator_token
LIMIT ?2
)sql";
  auto stmt = TRY(prepared(conn, kSql, account, limit));
  return all_rows<ExternalActionRow>(stmt, read_action);
}

// Returns the row in any phase and access state, leaving the decision to the caller.
// acknowledged_at is read as optional, so a retirement without one is still a valid row.
DbResult<std::optional<AcknowledgementStateRow>> read_retirement_acknowledgement_state(
    db::Connection& conn, std::string_view account, std::string_view workspace_id) {
  constexpr std::string_view kSql = R"sql(
SELECT r.retirement_cycle, r.phase, r.acknowledged_at, c.access_state
FROM workspace_access_retirements r
INNER JOIN workspace_server_catalog c ON c.account_user_id = r.account_user_id AND c.workspace_id = r.workspace_id
WHERE r.account_user_id = ?1 AND r.workspace_id = ?2
)sql";
  auto stmt = TRY(prepared(conn, kSql, account, workspace_id));
  return one_row<AcknowledgementStateRow>(stmt, [](db::Statement& s) -> DbResult<AcknowledgementStateRow> {
    return AcknowledgementStateRow{TRY(s.get_i64(0)), TRY(s.get_text(1)), TRY(s.get_optional_i64(2)),
                                   TRY(s.get_text(3))};
  });
}

// Unlike query_pending_external_actions this reads the journal alone: it checks no phase, needs no
// retirement row and has no limit, so pending actions of an older cycle can be listed by naming
// that cycle.
DbResult<std::vector<ExternalActionRow>> list_cycle_pending_external_actions(db::Connection& conn,
                                                                             std::string_view account,
                                                                             std::string_view workspace_id,
                                                                             std::int64_t retirement_cycle) {
  constexpr std::string_view kSql = R"sql(
SELECT workspace_id, retirement_cycle, store_id, locator_token
FROM workspace_retirement_external_actions
WHERE account_user_id = ?1 AND workspace_id = ?2
AND retirement_cycle = ?3 AND state = 'pending'
ORDER BY store_id, locator_token
)sql";
  auto stmt = TRY(prepared(conn, kSql, account, workspace_id, retirement_cycle));
  return all_rows<ExternalActionRow>(stmt, read_action);
}

}  // namespace tovemar::workspace_access
