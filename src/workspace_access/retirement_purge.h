// Retiring a workspace locally: measuring what is lost, journalling the
// clean-up of its files and interface storage, deleting its rows store by
// store in the manifest's order, and the phase moves of the retirement row.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"
#include "workspace_access/workspace_guard.h"
#include "workspace_access/store_manifest.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kRetirementSqliteFailed = kWorkspaceRetirementSqliteFailed;
inline constexpr std::string_view kRetirementStateStale = kWorkspaceRetirementStateStale;
inline constexpr std::string_view kRetirementCountFailed = kWorkspaceRetirementCountFailed;
inline constexpr std::string_view kRetirementLocatorFailed = kWorkspaceRetirementLocatorFailed;
inline constexpr std::string_view kRetirementActionJournalFailed = kWorkspaceRetirementActionJournalFailed;
inline constexpr std::string_view kRetirementFtsFailed = kWorkspaceRetirementFtsFailed;
inline constexpr std::string_view kRetirementErrorRecordFailed = kWorkspaceRetirementErrorRecordFailed;
inline constexpr std::string_view kRetirementStaleScope = kWorkspaceRetirementStaleScope;
inline constexpr std::string_view kExternalActionCompleteFailed = kWorkspaceExternalActionCompleteFailed;

// Deletes every row of the workspace from the 49 retired stores, children
// before parents, clears an active_workspace_id that names it, then checks
// both full-text indexes. Runs inside the caller's transaction and neither
// begins nor ends one. Codes: the manifest mismatch (before any statement),
// "workspace_retirement_sqlite_failed", "workspace_retirement_fts_failed".
Status purge_workspace_local_rows(db::Connection& conn, std::string_view workspace_id,
                                  Manifest manifest = kStoreManifest);

// The transcription rows of a workspace whose transcription is replaced.
// "workspace_manifest_transcription_handlers_mismatch", or "DB transcription
// delete <table> failed: " and the database's text.
Status purge_workspace_transcriptions(db::Connection& conn, std::string_view workspace_id,
                                      Manifest manifest = kStoreManifest);

// The chat-cache rows of a workspace whose cache is replaced.
// "workspace_manifest_chat_cache_handlers_mismatch" or "DB chat cache purge
// failed: " and the database's text.
Status purge_chat_cache_for_replacement(db::Connection& conn, std::string_view workspace_id,
                                        Manifest manifest = kStoreManifest);

// COUNT(*) of one statement with the workspace as ?1. Any failure:
// "workspace_retirement_count_failed".
Result<std::int64_t> count_workspace_rows(db::Connection& conn, std::string_view sql, std::string_view workspace_id);

// The 51 per-store counts as a compact JSON object in byte order of the store
// names. "workspace_retirement_count_failed".
Result<std::string> workspace_store_counts(db::Connection& conn, std::string_view workspace_id);
Result<std::string> table_counts_to_json(const std::map<std::string, std::int64_t>& counts);

// The UUID values of a locator query (workspace as ?1) in lower-case hyphenated
// form, de-duplicated and ascending; values that are no UUID, and the nil
// UUID, are skipped. "workspace_retirement_locator_failed".
Result<std::set<std::string>> retirement_locators(db::Connection& conn, std::string_view sql,
                                                  std::string_view workspace_id);

// Inserts a pending action unless one with the key exists (whatever its
// state). "workspace_retirement_action_journal_failed".
Status journal_external_action(db::Connection& conn, std::string_view account_user_id,
                               std::string_view workspace_id, std::int64_t retirement_cycle,
                               std::string_view store_name, std::string_view locator);

// Inside the caller's transaction: a cycle in 'external_cleanup_pending' with
// no pending action becomes 'retired', and its catalogue entry goes from
// 'retiring' to 'retired'. Nothing to finish is not an error.
// "workspace_external_action_complete_failed".
Status mark_retired_if_clean(db::Connection& conn, std::string_view account_user_id, std::string_view workspace_id,
                             std::int64_t retirement_cycle);

// A retirement as its caller listed it.
struct DiscoveredRetirement {
  std::string workspace_id;
  std::int64_t retirement_cycle = 0;
  std::int64_t transition_generation = 0;
};

// The purge transaction of one 'discovered' retirement: counts, journalled
// actions, row purge, phase 'external_cleanup_pending' (or 'retired' when no
// action is left), committed only while the scope holds. Stale when the
// scope changed or the retirement is no longer the listed one. Every failure
// leaves the database as it was.
Result<Outcome> retire_discovered_workspace(const ScopeContext& ctx, db::Connection& conn,
                                            const DiscoveredRetirement& retirement);

// Notes a failed purge on the retirement (attempt count and code) in its own
// transaction, only while it is still the same 'discovered' cycle of a
// 'retiring' entry at the same generation. "workspace_retirement_stale_scope"
// when the scope changed, "workspace_retirement_error_record_failed" else.
Status record_retirement_failure(const ScopeContext& ctx, db::Connection& conn,
                                 const DiscoveredRetirement& retirement, std::string_view code);

enum class RetirementTurn { Retired, Failed, Stale };

// One retirement's purge in a turn of its own, for a caller that holds the
// sync lock: the lifecycle lock and a fresh connection are taken for this
// retirement alone and the scope checked under them; the workspace's mail
// epoch advances, then the purge runs, and a failed purge is noted on the
// retirement (Failed) to be tried again later. `lock_failed_code` is the
// caller's text for a poisoned lock.
Result<RetirementTurn> purge_retirement_turn(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                             const state::NativeWorkspaceScopeToken& scope,
                                             const DiscoveredRetirement& retirement,
                                             std::string_view lock_failed_code);

}  // namespace tovemar::workspace_access
