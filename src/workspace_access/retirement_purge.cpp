// The local purge of a retired workspace.
#include "workspace_access/retirement_purge.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/connection.h"
#include "db/statements.h"
#include "json/writer.h"
#include "util/time.h"
#include "workspace_access/mail_epoch.h"
#include "workspace_access/retirement_queries.h"
#include "workspace_access/workspace_ids.h"

namespace tovemar::workspace_access {

namespace {

// Removes one workspace's rows from the local database and journals the directories and web view
// storage that still have to be cleaned outside it. purge_retirement_turn drives the work: it
// holds the lifecycle lock, advances the mail epoch, calls retire_discovered_workspace and records
// a failure in a separate transaction. retire_discovered_workspace counts rows and collects
// locators before the purge, because both are read from the rows being deleted. A table of
// statements supplies the full purge, the ids checked against the manifest, and the shorter
// transcription purge. The phase runs from 'discovered' through 'external_cleanup_pending' to
// 'retired', and the last step waits until no external action is pending.
constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";

// Keeps a store's id beside the statement that empties it, so the ids checked against the manifest
// come from the same table as the SQL that is run. Each statement takes the workspace id as its
// one parameter, ?1.
struct StoreStatement {
  StoreId store;
  std::string_view sql;
};

// One statement per retired store, in delete order. Link and child rows go
// before the rows they point to, so their conditions still find their owners.
constexpr std::array<StoreStatement, 49> kPurgeStatements = {{
    {46, "DELETE FROM sync_recovery_resolution_attempts WHERE workspace_id = ?1"},
    {47, "DELETE FROM sync_recovery_items WHERE workspace_id = ?1"},
    {48, "DELETE FROM sync_recovery_progress WHERE workspace_id = ?1"},
    {44, "DELETE FROM transcription_segments WHERE session_id IN "
         "(SELECT id FROM transcription_sessions WHERE workspace_id = ?1)"},
    {45, "DELETE FROM transcription_speakers WHERE session_id IN "
         "(SELECT id FROM transcription_sessions WHERE workspace_id = ?1)"},
    {34, "DELETE FROM transcription_recordings WHERE workspace_id = ?1 OR session_id IN "
         "(SELECT id FROM transcription_sessions WHERE workspace_id = ?1)"},
    {33, "DELETE FROM transcription_sessions WHERE workspace_id = ?1"},
    {39, "DELETE FROM note_links WHERE from_note_id IN (SELECT id FROM notes WHERE workspace_id = ?1) "
         "OR to_note_id IN (SELECT id FROM notes WHERE workspace_id = ?1)"},
    {40, "DELETE FROM task_note_links WHERE task_id IN (SELECT id FROM tasks WHERE workspace_id = ?1) "
         "OR note_id IN (SELECT id FROM notes WHERE workspace_id = ?1)"},
    {41, "DELETE FROM extracted_tasks WHERE task_id IN (SELECT id FROM tasks WHERE workspace_id = ?1) "
         "OR note_id IN (SELECT id FROM notes WHERE workspace_id = ?1)"},
    {29, "DELETE FROM personal_work_item_focus_ranks WHERE workspace_id = ?1"},
    {0, "DELETE FROM tasks WHERE workspace_id = ?1"},
    {1, "DELETE FROM notes WHERE workspace_id = ?1"},
    {3, "DELETE FROM note_sections WHERE workspace_id = ?1"},
    {2, "DELETE FROM tags WHERE workspace_id = ?1"},
    {4, "DELETE FROM templates WHERE workspace_id = ?1 AND is_system = 0"},
    {26, "DELETE FROM workspace_booking_answers WHERE workspace_id = ?1"},
    {25, "DELETE FROM workspace_confirmed_bookings WHERE workspace_id = ?1"},
    {24, "DELETE FROM workspace_booking_availability_slots WHERE workspace_id = ?1"},
    {23, "DELETE FROM workspace_booking_links WHERE workspace_id = ?1"},
    {22, "DELETE FROM workspace_booking_questions WHERE workspace_id = ?1"},
    {21, "DELETE FROM workspace_booking_settings WHERE workspace_id = ?1"},
    {17, "DELETE FROM clarification_answers WHERE workspace_id = ?1"},
    {16, "DELETE FROM clarification_questions WHERE workspace_id = ?1"},
    {15, "DELETE FROM match_criterion_scores WHERE workspace_id = ?1"},
    {14, "DELETE FROM match_evaluations WHERE workspace_id = ?1"},
    {19, "DELETE FROM intake_submissions WHERE workspace_id = ?1"},
    {13, "DELETE FROM candidate_records WHERE workspace_id = ?1"},
    {18, "DELETE FROM intake_form_templates WHERE workspace_id = ?1"},
    {12, "DELETE FROM job_postings WHERE workspace_id = ?1"},
    {11, "DELETE FROM hiring_workflow_steps WHERE workspace_id = ?1"},
    {10, "DELETE FROM hiring_sessions WHERE workspace_id = ?1"},
    {8, "DELETE FROM planning_cells WHERE workspace_id = ?1"},
    {7, "DELETE FROM planning_rows WHERE workspace_id = ?1"},
    {6, "DELETE FROM planning_resources WHERE workspace_id = ?1"},
    {5, "DELETE FROM planning_departments WHERE workspace_id = ?1"},
    {9, "DELETE FROM planning_milestones WHERE workspace_id = ?1"},
    {31, "DELETE FROM provider_entity_links WHERE target_workspace_id = ?1"},
    {20, "DELETE FROM workspace_invoices WHERE workspace_id = ?1"},
    {38, "DELETE FROM local_private_invoices WHERE workspace_id = ?1"},
    {35, "DELETE FROM ocr_sessions WHERE workspace_id = ?1"},
    {36, "DELETE FROM ocr_pending_extractions WHERE workspace_id = ?1"},
    {37, "DELETE FROM transcription_replacement_cleanup WHERE workspace_id = ?1"},
    {27, "DELETE FROM workspace_chat_messages_cache WHERE workspace_id = ?1"},
    {28, "DELETE FROM workspace_chat_read_state_cache WHERE workspace_id = ?1"},
    {30, "DELETE FROM notifications_local WHERE workspace_id = ?1"},
    {49, "DELETE FROM outbox WHERE workspace_id = ?1"},
    {50, "DELETE FROM sync_state WHERE workspace_id = ?1"},
    {52, "UPDATE settings SET value = '' WHERE key = 'active_workspace_id' AND value = ?1"},
}};

// Copies the ids out of the table at compile time, so a changed entry is picked up without a
// second list. The length 49 is written separately in the table, in this function and in the
// constant below. All of them have to change together, or added ids would be left out of the
// check.
constexpr std::array<StoreId, 49> purge_store_ids() {
  std::array<StoreId, 49> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kPurgeStatements[i].store;
  return ids;
}
constexpr std::array<StoreId, 49> kPurgeStoreIds = purge_store_ids();

// These subqueries use ?1 again instead of a new number, so a condition built from several of them
// still takes the workspace id as a single parameter.
constexpr std::string_view kSessionsOf = "(SELECT id FROM transcription_sessions WHERE workspace_id = ?1)";
constexpr std::string_view kNotesOf = "(SELECT id FROM notes WHERE workspace_id = ?1)";
constexpr std::string_view kTasksOf = "(SELECT id FROM tasks WHERE workspace_id = ?1)";

// The store name is a view of a string literal and stays valid. The condition is owned, because
// some conditions are formatted when the list is built.
struct CountedStore {
  std::string_view store;
  std::string condition;
};

// The stores the purge deletes from plus the two full-text indexes, in the
// order they are counted.
std::vector<CountedStore> counted_stores() {
  const std::string by_id = "workspace_id = ?1";
  // Shared by the two tables that join tasks to notes. A row counts if either end belongs to the
  // workspace, as in the delete statements, so a link reaching into another workspace is included.
  const std::string task_or_note =
      fmt::format("task_id IN {} OR note_id IN {}", kTasksOf, kNotesOf);
  // Each condition has to select the same rows as its purge statement, or the stored counts would
  // not describe what was deleted. System templates, for example, are left out in both places. The
  // list comes to 18 + 21 + 1 + 10 + 1 = 51 entries, which is the 49 purge statements and the two
  // full-text indexes.
  std::vector<CountedStore> out = {
      {"sync_recovery_resolution_attempts", by_id},
      {"sync_recovery_items", by_id},
      {"sync_recovery_progress", by_id},
      {"transcription_segments", fmt::format("session_id IN {}", kSessionsOf)},
      {"transcription_speakers", fmt::format("session_id IN {}", kSessionsOf)},
      {"transcription_recordings", fmt::format("workspace_id = ?1 OR session_id IN {}", kSessionsOf)},
      {"transcription_sessions", by_id},
      {"note_links", fmt::format("from_note_id IN {0} OR to_note_id IN {0}", kNotesOf)},
      {"task_note_links", task_or_note},
      {"extracted_tasks", task_or_note},
      {"personal_work_item_focus_ranks", by_id},
      {"tasks", by_id},
      {"notes", by_id},
      {"tasks_fts", "rowid IN (SELECT rowid FROM tasks WHERE workspace_id = ?1)"},
      {"notes_fts", "rowid IN (SELECT rowid FROM notes WHERE workspace_id = ?1)"},
      {"note_sections", by_id},
      {"tags", by_id},
      {"templates", "workspace_id = ?1 AND is_system = 0"},
  };
  // Stores that carry the workspace id in a column of their own, so the plain condition is enough.
  // A table without that column would make its count query fail, and with it the whole retirement.
  for (std::string_view table :
       {"workspace_booking_answers", "workspace_confirmed_bookings", "workspace_booking_availability_slots",
        "workspace_booking_links", "workspace_booking_questions", "workspace_booking_settings",
        "clarification_answers", "clarification_questions", "match_criterion_scores", "match_evaluations",
        "intake_submissions", "candidate_records", "intake_form_templates", "job_postings", "hiring_workflow_steps",
        "hiring_sessions", "planning_cells", "planning_rows", "planning_resources", "planning_departments",
        "planning_milestones"}) {
    out.push_back({table, by_id});
  }
  // Stands apart because its column is target_workspace_id, which the plain condition would not
  // find.
  out.push_back({"provider_entity_links", "target_workspace_id = ?1"});
  for (std::string_view table :
       {"workspace_invoices", "local_private_invoices", "ocr_sessions", "ocr_pending_extractions",
        "transcription_replacement_cleanup", "workspace_chat_messages_cache", "workspace_chat_read_state_cache",
        "notifications_local", "outbox", "sync_state"}) {
    out.push_back({table, by_id});
  }
  // The purge blanks this row instead of deleting it. The count is 1 if the workspace is the
  // active one and 0 otherwise.
  out.push_back({"settings", "key = 'active_workspace_id' AND value = ?1"});
  return out;
}

// The locators of each directory store, read before the rows go.
constexpr std::string_view kRecordingLocatorsSql = R"sql(
SELECT recording_dir_name FROM transcription_recordings
WHERE recording_dir_name IS NOT NULL
  AND (workspace_id = ?1 OR session_id IN (SELECT id FROM transcription_sessions WHERE workspace_id = ?1))
UNION
SELECT c.locator FROM transcription_replacement_cleanup c
WHERE c.workspace_id = ?1 AND c.kind = 'recording'
  AND NOT EXISTS (SELECT 1 FROM transcription_recordings r WHERE r.recording_dir_name = c.locator)
)sql";
// A session's id is also the locator of its job directory. UNION drops duplicates, so a job named
// both by a session and by a clean-up row appears once.
constexpr std::string_view kJobLocatorsSql = R"sql(
SELECT id FROM transcription_sessions WHERE workspace_id = ?1
UNION
SELECT locator FROM transcription_replacement_cleanup WHERE workspace_id = ?1 AND kind = 'job'
)sql";
// Takes ids from the sessions and from the pending extractions, so a job that only one of the two
// tables knows is still found.
constexpr std::string_view kOcrLocatorsSql = R"sql(
SELECT id FROM ocr_sessions WHERE workspace_id = ?1
UNION
SELECT job_id FROM ocr_pending_extractions WHERE workspace_id = ?1
)sql";

// SQLite returns the largest parameter number, not the number of places it is used. A query that
// names ?1 three times gives 1, and one that also uses ?2 gives 2.
int sqlite_parameter_count(const db::Statement& stmt) { return sqlite3_bind_parameter_count(stmt.handle()); }

}  // namespace

// Checks the handler ids before the first delete, so a mismatch with the manifest leaves the rows
// untouched. It opens no transaction: the caller has to hold one and give it up on error, or a
// failure halfway would leave the workspace partly deleted.
Status purge_workspace_local_rows(db::Connection& conn, std::string_view workspace_id, Manifest manifest) {
  TRY_VOID(check_retirement_handlers(kPurgeStoreIds, manifest));
  // The order of the table is the order of deletion, and the first failure ends the run. Moving
  // transcription_sessions before its segments, for example, would leave the segments behind, as
  // their subquery would find no session.
  for (const auto& statement : kPurgeStatements) {
    TRY_VOID(db::execute(conn, statement.sql, db::fixed{kRetirementSqliteFailed}, workspace_id));
  }
  // The delete triggers took the entries out; the check proves both indexes
  // still agree with their tables.
  for (std::string_view check : {"INSERT INTO notes_fts(notes_fts) VALUES ('integrity-check')",
                                 "INSERT INTO tasks_fts(tasks_fts) VALUES ('integrity-check')"}) {
    // The insert adds no row. FTS5 reads the text as a command and raises an error if the index
    // and its table disagree, so a mismatch stops the purge before the caller commits.
    if (!conn.exec(check)) return fail(std::string(kRetirementFtsFailed));
  }
  return {};
}

// Deletes only the four transcription stores and leaves the rest of the workspace alone. It
// journals nothing, so a caller that needs the directory names has to read them beforehand.
Status purge_workspace_transcriptions(db::Connection& conn, std::string_view workspace_id, Manifest manifest) {
  // Entries are picked by position: 3, 4, 5 and 6 hold the stores with ids 44, 45, 34 and 33. A
  // statement inserted above them shifts the positions, and the names here would then stand beside
  // the wrong SQL.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSteps = {{
      {"segments", kPurgeStatements[3].sql},
      {"speakers", kPurgeStatements[4].sql},
      {"recordings", kPurgeStatements[5].sql},
      {"sessions", kPurgeStatements[6].sql},
  }};
  // Names the same four stores as the steps above. This list is what gets checked, so it has to
  // change whenever the steps do.
  static constexpr std::array<StoreId, 4> kHandlers = {store::kTranscriptionSegments, store::kTranscriptionSpeakers,
                                                       store::kTranscriptionRecordings,
                                                       store::kTranscriptionSessions};
  TRY_VOID(check_transcription_handlers(kHandlers, manifest));
  for (const auto& [what, sql] : kSteps) {
    auto stmt = conn.prepare(sql);
    // Carries the first error through prepare, bind and run. Each stage starts only if the one
    // before succeeded, so the message belongs to the stage that failed.
    db::DbStatus ran = stmt ? stmt->bind(1, workspace_id) : std::unexpected(stmt.error());
    if (ran) ran = stmt->run();
    // Passes on the database's own message with the step's name, unlike the retirement purge,
    // which reports fixed codes.
    if (!ran) return fail(fmt::format("DB transcription delete {} failed: {}", what, ran.error().message));
  }
  return {};
}

// Empties the two chat cache tables and nothing else, so the workspace and its other rows stay.
// Like the other purges it opens no transaction. If the second delete fails, the first one stands
// unless the caller rolls back.
Status purge_chat_cache_for_replacement(db::Connection& conn, std::string_view workspace_id, Manifest manifest) {
  static constexpr std::array<StoreId, 2> kHandlers = {store::kChatMessagesCache, store::kChatReadStateCache};
  TRY_VOID(check_chat_cache_handlers(kHandlers, manifest));
  for (std::string_view sql : {"DELETE FROM workspace_chat_messages_cache WHERE workspace_id = ?1",
                               "DELETE FROM workspace_chat_read_state_cache WHERE workspace_id = ?1"}) {
    auto stmt = conn.prepare(sql);
    db::DbStatus ran = stmt ? stmt->bind(1, workspace_id) : std::unexpected(stmt.error());
    if (ran) ran = stmt->run();
    if (!ran) return fail("DB chat cache purge failed: " + ran.error().message);
  }
  return {};
}

// Runs a query that must take exactly one parameter and yield a number in its first column. Every
// problem gives the same code, so the caller learns that counting failed but not which query did.
Result<std::int64_t> count_workspace_rows(db::Connection& conn, std::string_view sql, std::string_view workspace_id) {
  const auto failed = [] { return fail(std::string(kRetirementCountFailed)); };
  auto stmt = conn.prepare(sql);
  // The count of parameters is checked before binding. A query that ignores the workspace would
  // count the rows of all workspaces, and one with a second parameter would run with NULL in its
  // place.
  if (!stmt || sqlite_parameter_count(*stmt) != 1 || !stmt->bind(1, workspace_id)) return failed();
  const auto row = stmt->step();
  if (!row || !*row) return failed();
  const auto count = stmt->get_i64(0);
  if (!count) return failed();
  return *count;
}

// The map is ordered by name, so equal counts give the same text whatever order they were counted
// in. An empty map gives an empty object.
Result<std::string> table_counts_to_json(const std::map<std::string, std::int64_t>& counts) {
  json::Writer w;
  w.begin_object();
  for (const auto& [store, count] : counts) {
    w.key(store);
    w.int64(count);
  }
  w.end_object();
  // Writing errors are looked at once, at the end, so no incomplete text is returned.
  if (!w.ok()) return fail(std::string(kRetirementCountFailed));
  return w.take();
}

// Has to run before the purge, since afterwards the deleted stores would count as zero. A single
// failed count fails the whole result, so a partial list is not stored.
Result<std::string> workspace_store_counts(db::Connection& conn, std::string_view workspace_id) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& counted : counted_stores()) {
    // The table name and the condition come from counted_stores, and the workspace id is bound as
    // a parameter, not formatted into the text.
    const std::string sql = fmt::format("SELECT COUNT(*) FROM {} WHERE {}", counted.store, counted.condition);
    counts[std::string(counted.store)] = TRY(count_workspace_rows(conn, sql, workspace_id));
  }
  return table_counts_to_json(counts);
}

// Collects locators as a set, so a value that differs only in spelling before canonicalisation is
// journaled once. An empty set is a normal result and means there is nothing of that kind to
// clean.
Result<std::set<std::string>> retirement_locators(db::Connection& conn, std::string_view sql,
                                                  std::string_view workspace_id) {
  const auto failed = [] { return fail(std::string(kRetirementLocatorFailed)); };
  auto stmt = conn.prepare(sql);
  if (!stmt || sqlite_parameter_count(*stmt) != 1 || !stmt->bind(1, workspace_id)) return failed();
  std::set<std::string> out;
  while (true) {
    const auto row = stmt->step();
    if (!row) return failed();
    if (!*row) break;
    const auto value = stmt->get_text(0);
    if (!value) return failed();
    auto canonical = lower_hyphenated_uuid(*value);
    // Values without a canonical form, and the all-zero UUID, are passed over without an error.
    // One unusual row therefore does not stop the retirement, but it gets no external action
    // either.
    if (canonical && *canonical != kNil) out.insert(std::move(*canonical));
  }
  return out;
}

// OR IGNORE leaves a row that collides with a unique key as it is. When a purge is repeated, an
// action already journaled keeps its state and attempt count and does not fall back to 'pending'.
Status journal_external_action(db::Connection& conn, std::string_view account_user_id,
                               std::string_view workspace_id, std::int64_t retirement_cycle,
                               std::string_view store_name, std::string_view locator) {
  constexpr std::string_view kSql = R"sql(
INSERT OR IGNORE INTO workspace_retirement_external_actions
  (account_user_id, workspace_id, retirement_cycle, store_id, locator_token, state, attempt_count,
   last_safe_error_code, completed_at)
VALUES (?1, ?2, ?3, ?4, ?5, 'pending', 0, NULL, NULL)
)sql";
  auto stmt = conn.prepare(kSql);
  if (!stmt || !stmt->bind_all(account_user_id, workspace_id, retirement_cycle, store_name, locator) ||
      !stmt->run()) {
    return fail(std::string(kRetirementActionJournalFailed));
  }
  return {};
}

// Runs both updates and does not look at the number of changed rows, because changing none is the
// normal result while an action is pending. That makes it usable after each completed action as
// well as after the purge.
Status mark_retired_if_clean(db::Connection& conn, std::string_view account_user_id, std::string_view workspace_id,
                             std::int64_t retirement_cycle) {
  // The test for pending actions sits in the same statement as the phase change, so no separate
  // read can go out of date between them. COALESCE keeps the clean-up time of an earlier pass.
  constexpr std::string_view kRetireSql = R"sql(
UPDATE workspace_access_retirements
SET phase = 'retired', cleanup_completed_at = COALESCE(cleanup_completed_at, ?4), last_safe_error_code = NULL
WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 AND phase = 'external_cleanup_pending'
  AND NOT EXISTS (SELECT 1 FROM workspace_retirement_external_actions a
                  WHERE a.account_user_id = ?1 AND a.workspace_id = ?2 AND a.retirement_cycle = ?3
                    AND a.state = 'pending')
)sql";
  // Depends on the phase 'retired' and so has to run second. It touches only an entry in
  // 'retiring'. When a rejoin has already set 'rejoining', the retirement can still finish while
  // the catalogue entry keeps its state.
  constexpr std::string_view kCatalogSql = R"sql(
UPDATE workspace_server_catalog SET access_state = 'retired'
WHERE account_user_id = ?1 AND workspace_id = ?2 AND access_state = 'retiring'
  AND EXISTS (SELECT 1 FROM workspace_access_retirements r
              WHERE r.account_user_id = ?1 AND r.workspace_id = ?2 AND r.retirement_cycle = ?3
                AND r.phase = 'retired')
)sql";
  const std::int64_t now = time::now_millis();
  auto retire = conn.prepare(kRetireSql);
  if (!retire || !retire->bind_all(account_user_id, workspace_id, retirement_cycle, now) || !retire->run()) {
    return fail(std::string(kExternalActionCompleteFailed));
  }
  auto catalog = conn.prepare(kCatalogSql);
  if (!catalog || !catalog->bind_all(account_user_id, workspace_id, retirement_cycle) || !catalog->run()) {
    return fail(std::string(kExternalActionCompleteFailed));
  }
  return {};
}

// Does its database work in one transaction: measure, journal the external actions, purge, then
// change the phase. Either all of it is committed or the retirement stays 'discovered' and can be
// tried again. Stale means that the scope, cycle or generation has changed, and nothing is
// committed then.
Result<Outcome> retire_discovered_workspace(const ScopeContext& ctx, db::Connection& conn,
                                            const DiscoveredRetirement& retirement) {
  const std::string& account = ctx.scope.expected_account_user_id;
  const std::string& workspace = retirement.workspace_id;
  const auto sqlite_failed = [] { return fail(std::string(kRetirementSqliteFailed)); };

  // Makes SQLite overwrite deleted content with zeros. It is set on the connection before the
  // transaction begins, so it covers the deletes of the purge.
  if (!conn.exec("PRAGMA secure_delete = ON")) return sqlite_failed();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return sqlite_failed();
  if (!scope_is_current(ctx)) return Outcome::Stale;

  {
    const auto found = read_discovered_retirement_generation(conn, account, workspace);
    if (!found) return fail(std::string(kRetirementStateStale));
    // The cycle and the generation have to be the ones the caller saw. If the caller holds
    // generation 4 and the catalogue now has 5, another transition came in between and the purge
    // must not go ahead on the old decision.
    if (!*found || (*found)->retirement_cycle != retirement.retirement_cycle ||
        (*found)->transition_generation != retirement.transition_generation) {
      return Outcome::Stale;
    }
  }

  // One reading of the clock serves both updates below, so on a first purge retired_at and
  // sqlite_retired_at are equal.
  const std::int64_t now = time::now_millis();
  // These counts are taken inside the transaction and before the purge, so they describe exactly
  // the rows that are about to go.
  const auto outbox_total = TRY(count_workspace_rows(conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1",
                                                     workspace));
  const auto outbox_executable = TRY(count_workspace_rows(
      conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND status IN ('pending', 'sent')", workspace));
  const auto recovery_total =
      TRY(count_workspace_rows(conn, "SELECT COUNT(*) FROM sync_recovery_items WHERE workspace_id = ?1", workspace));
  const std::string store_counts = TRY(workspace_store_counts(conn, workspace));

  {
    // A retirement sent back to 'discovered' keeps what its first purge measured.
    constexpr std::string_view kMeasuredSql = R"sql(
UPDATE workspace_access_retirements
SET retired_at = COALESCE(retired_at, ?3),
    original_outbox_total = COALESCE(original_outbox_total, ?4),
    original_outbox_executable = COALESCE(original_outbox_executable, ?5),
    original_recovery_total = COALESCE(original_recovery_total, ?6),
    store_counts_json = COALESCE(store_counts_json, ?7),
    attempt_count = attempt_count + 1,
    last_safe_error_code = NULL
WHERE account_user_id = ?1 AND workspace_id = ?2 AND phase = 'discovered'
)sql";
    // COALESCE keeps the first measurement: if 12 was stored earlier and this pass counts 0, 12
    // remains. The attempt added here is committed only with a successful purge. After a failure
    // it is lost with the transaction and record_retirement_failure adds it instead, so each
    // attempt counts once.
    auto stmt = conn.prepare(kMeasuredSql);
    if (!stmt ||
        !stmt->bind_all(account, workspace, now, outbox_total, outbox_executable, recovery_total, store_counts) ||
        !stmt->run()) {
      return sqlite_failed();
    }
  }

  // Pairs each directory store with the query that finds its locators. The queries read sessions,
  // recordings, clean-up rows and extractions, which the purge deletes, so the journal has to be
  // written first.
  const std::array<std::pair<StoreId, std::string_view>, 3> kDirectoryStores = {{
      {store::kRecordingDirectories, kRecordingLocatorsSql},
      {store::kTranscriptionJobDirectories, kJobLocatorsSql},
      {store::kOcrJobDirectories, kOcrLocatorsSql},
  }};
  for (const auto& [store_id, sql] : kDirectoryStores) {
    // The journal holds the store's name, not its number, and an id without a name ends the
    // retirement before the purge.
    const std::string_view name = TRY(external_store_name(store_id));
    for (const auto& locator : TRY(retirement_locators(conn, sql, workspace))) {
      TRY_VOID(journal_external_action(conn, account, workspace, retirement.retirement_cycle, name, locator));
    }
  }
  // The interface's own storage for the workspace, named by the workspace id.
  TRY_VOID(journal_external_action(conn, account, workspace, retirement.retirement_cycle,
                                   TRY(external_store_name(store::kWebviewWorkspaceStorage)), workspace));

  // Nothing after this line may read the workspace's own rows, because they are gone within this
  // transaction.
  TRY_VOID(purge_workspace_local_rows(conn, workspace));

  {
    constexpr std::string_view kPurgedSql = R"sql(
UPDATE workspace_access_retirements
SET sqlite_retired_at = COALESCE(sqlite_retired_at, ?4), phase = 'external_cleanup_pending',
    last_safe_error_code = NULL
WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 AND phase = 'discovered'
)sql";
    // The phase changes only after the purge has succeeded, and only from 'discovered'. From here
    // on the retirement waits for its external actions and is not purged again by this function.
    auto stmt = conn.prepare(kPurgedSql);
    if (!stmt || !stmt->bind_all(account, workspace, retirement.retirement_cycle, now) || !stmt->run()) {
      return sqlite_failed();
    }
  }
  // On a first purge the web view action journaled above is still pending, so the phase stays
  // 'external_cleanup_pending'. On a repeated one whose actions were all completed earlier, it
  // goes straight to 'retired'.
  if (!mark_retired_if_clean(conn, account, workspace, retirement.retirement_cycle)) return sqlite_failed();

  // A false result means the commit did not take place for this scope. It is passed on as Stale,
  // not as an error.
  const bool committed = TRY(commit_scoped(ctx, std::move(*tx), kRetirementSqliteFailed));
  return committed ? Outcome::Applied : Outcome::Stale;
}

// Notes a failed purge in a transaction of its own, because whatever the purge wrote was not
// committed. The phase stays 'discovered', so the retirement can be tried again. The update tests
// cycle, generation and state, and a late failure therefore cannot mark a newer transition.
// Matching no row is not treated as an error.
Status record_retirement_failure(const ScopeContext& ctx, db::Connection& conn,
                                 const DiscoveredRetirement& retirement, std::string_view code) {
  const auto failed = [] { return fail(std::string(kRetirementErrorRecordFailed)); };
  // Status has no value for a stale scope, so it is returned as an error code here, where the
  // purge itself returns Outcome::Stale.
  if (!scope_is_current(ctx)) return fail(std::string(kRetirementStaleScope));
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed();
  constexpr std::string_view kSql = R"sql(
UPDATE workspace_access_retirements
SET attempt_count = attempt_count + 1, last_safe_error_code = ?5
WHERE account_user_id = ?1 AND workspace_id = ?2 AND phase = 'discovered' AND retirement_cycle = ?3
  AND EXISTS (SELECT 1 FROM workspace_server_catalog c
              WHERE c.account_user_id = ?1 AND c.workspace_id = ?2 AND c.access_state = 'retiring'
                AND c.transition_generation = ?4)
)sql";
  auto stmt = conn.prepare(kSql);
  if (!stmt ||
      !stmt->bind_all(ctx.scope.expected_account_user_id, retirement.workspace_id, retirement.retirement_cycle,
                      retirement.transition_generation, code) ||
      !stmt->run()) {
    return failed();
  }
  const bool committed = TRY(commit_scoped(ctx, std::move(*tx), kRetirementErrorRecordFailed));
  if (!committed) return fail(std::string(kRetirementStaleScope));
  return {};
}

// Handles one retirement from start to finish. Failed is an ordinary value and means that the
// purge failed and its code was stored, so the caller can go on to other work. An error is
// returned if the turn could not get as far as the purge, or if the failure could not be recorded.
Result<RetirementTurn> purge_retirement_turn(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                             const state::NativeWorkspaceScopeToken& scope,
                                             const DiscoveredRetirement& retirement,
                                             std::string_view lock_failed_code) {
  // Held until the function returns, so the scope check, the path, the purge and the recording of
  // a failure fall under the same lock.
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return fail(std::string(lock_failed_code));
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  if (!scope_is_current(ctx)) return RetirementTurn::Stale;
  const auto path = active_path_copy(state);
  if (!path) return fail(std::string(lock_failed_code));
  auto conn = TRY(db::open_database_connection(*path));
  // Comes before the purge, and a failure here ends the turn while the workspace's rows are still
  // in place. Such an error is returned without being recorded on the retirement.
  TRY_VOID(advance_mail_epoch_for_workspace(runtime, **lifecycle, conn, retirement.workspace_id));
  // Kept as a result instead of being unwrapped with TRY, because the error code is still needed
  // for the record below.
  const auto purged = retire_discovered_workspace(ctx, conn, retirement);
  if (purged) return *purged == Outcome::Applied ? RetirementTurn::Retired : RetirementTurn::Stale;
  TRY_VOID(record_retirement_failure(ctx, conn, retirement, purged.error()));
  return RetirementTurn::Failed;
}

}  // namespace tovemar::workspace_access
