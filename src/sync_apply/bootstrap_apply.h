// Writing a collected bootstrap snapshot into the local database in one
// BEGIN IMMEDIATE transaction: guards against losing local changes, the
// clear of the workspace's synchronised stores, the row writers, the carry-
// over of note pins and personal focus ranks, and the completed marker with
// the new cursor. Every ending but success leaves the workspace as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "state/scope_tokens.h"
#include "sync_apply/bootstrap_page.h"
#include "util/result.h"

namespace tovemar::sync_apply {

inline constexpr std::string_view kBootstrapBlockedByLocalChanges = "bootstrap_blocked_by_local_changes";
inline constexpr std::string_view kInvalidLocalPersonalFocus = "bootstrap_invalid_local_personal_focus";
inline constexpr std::string_view kRecoveryInvariantViolation = "sync_recovery_invariant_violation";

// What the rejoin mode needs: the grant, and the states behind the run's
// scope for the commit (the lifecycle state is the one the run holds locked).
struct BootstrapRejoin {
  const state::WorkspaceRejoinGrant& grant;
  state::AppRuntimeState& runtime;
  db::DatabaseState& state;
  const db::DatabaseFileLifecycle& lifecycle;
};

Result<SyncBootstrapImportedCounts> apply_bootstrap_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                             std::string_view user_id,
                                                             const SyncBootstrapSnapshotV1& snapshot,
                                                             std::string_view cursor,
                                                             const std::optional<BootstrapRejoin>& rejoin);

// Carry-over of the purely local state.
struct CapturedNotePin {
  std::string note_id;
  std::int64_t is_pinned = 0;
};
struct CapturedFocusRank {
  std::string task_id;
  std::int64_t rank = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const CapturedFocusRank&, const CapturedFocusRank&) = default;
};
Result<std::vector<CapturedNotePin>> capture_note_pins(db::Connection& conn, std::string_view workspace_id);
Status reapply_note_pins(db::Connection& conn, std::string_view workspace_id, const std::vector<CapturedNotePin>& pins);
Result<std::vector<CapturedFocusRank>> capture_personal_focus_ranks(db::Connection& conn, std::string_view workspace_id,
                                                                    std::string_view user_id);
Result<std::int64_t> reapply_personal_focus_ranks(db::Connection& conn, std::string_view workspace_id,
                                                  std::string_view user_id,
                                                  const std::vector<CapturedFocusRank>& captured);
Result<std::int64_t> apply_snapshot_focus_ranks(db::Connection& conn, std::string_view workspace_id,
                                                std::string_view user_id,
                                                const std::vector<sync::SyncBootstrapPersonalWorkItemFocusRankDto>& ranks);

// Row writers of the work-item arrays, in the apply's order.
Result<std::map<std::string, std::string>> insert_bootstrap_tags(db::Connection& conn, std::string_view workspace_id,
                                                                 std::int64_t now,
                                                                 const std::vector<sync::SyncBootstrapTagDto>& tags);
Result<std::set<std::string>> insert_bootstrap_note_sections(db::Connection& conn, std::string_view workspace_id,
                                                             std::int64_t now,
                                                             const std::vector<sync::SyncBootstrapNoteSectionDto>& sections);
Result<std::int64_t> insert_bootstrap_templates(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                                const std::vector<sync::SyncBootstrapTemplateDto>& templates);
Status insert_bootstrap_notes(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                              const std::vector<sync::SyncBootstrapNoteDto>& notes,
                              const std::map<std::string, std::string>& tag_names,
                              const std::set<std::string>& live_sections);
Status insert_bootstrap_tasks(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                              const std::vector<sync::SyncBootstrapTaskDto>& tasks,
                              const std::map<std::string, std::string>& tag_names);
Result<std::int64_t> insert_bootstrap_task_note_links(db::Connection& conn, std::string_view workspace_id,
                                                      std::int64_t now,
                                                      const std::vector<sync::SyncBootstrapTaskNoteLinkDto>& links);

// The six booking arrays, in the order settings, questions, links, slots,
// bookings, answers: each record through its adapter to its applier, with
// `now` as the fallback instant; sets the six booking counts.
Status apply_bootstrap_booking_rows(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                    const SyncBootstrapSnapshotV1& snapshot, SyncBootstrapImportedCounts& counts);

// The eight hiring arrays, in the order sessions, workflow steps, postings,
// intake form templates, candidates, submissions, evaluations (each followed
// by its criterion scores, then its questions), answers: one plain insert per
// row, instants falling back along their chains to `now`; sets the eight
// hiring counts. "DB bootstrap <row> insert failed: <database's text>".
Status apply_bootstrap_hiring_rows(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                   const SyncBootstrapSnapshotV1& snapshot, SyncBootstrapImportedCounts& counts);

// A template's automatic tags as sent: a list, a comma-separated text, or a
// text holding a JSON document of either.
std::vector<std::string> parse_auto_tags_value(const nlohmann::json& value);

// The local-change checks the run makes before its first page: the recovery
// invariants, then sweep batches moving the workspace's undeliverable outbox
// rows into recovery items while no pending or sent row waits. False means
// "blocked" (exit requested, a pending or sent row, or 256 batches that did
// not finish).
Result<bool> sweep_recovery_before_bootstrap(state::AppRuntimeState& runtime, db::Connection& conn,
                                             std::string_view workspace_id, std::string_view user_id);
Result<std::int64_t> count_unsettled_outbox_rows(db::Connection& conn, std::string_view workspace_id);

}  // namespace tovemar::sync_apply
