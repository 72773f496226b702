// The store manifest and the handler checks against it.
#include "workspace_access/store_manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tovemar::workspace_access {

namespace {

using WK = WorkspaceKey;

// Holds the built-in list of stores with their policies and compares the fixed handler lists of
// the bulk operations with it. Small constexpr builders turn each row into an entry, and lookups
// by id go through manifest_entry, which ends the process unless the id occurs exactly once. The
// checks work out the expected stores from a policy column and return a stable code on a mismatch,
// so they belong before the first deletion or move. Lookups scan the span they are given, so none
// relies on an id being equal to its array position.
constexpr StoreManifestEntry table(StoreId id, std::string_view name, std::uint8_t group, WK key,
                                   std::uint8_t retirement, std::uint8_t purge, std::uint8_t bootstrap,
                                   std::uint8_t backfill, std::uint8_t default_data) {
  // The initialiser is positional and most members are small integers, so two swapped arguments
  // would still compile. The empty third member and the external kind 0 mark the row as a database
  // table.
  return {id, name, {}, group, key, retirement, purge, bootstrap, 0, backfill, default_data};
}

// The empty table name makes is_table() false, which keeps these rows out of the table lists built
// by the checks below. The fixed 5, 4 and 2 mean no purge handler, untouched by bootstrap and
// untouched by the default-workspace migration.
constexpr StoreManifestEntry outside(StoreId id, std::string_view name, WK key, std::uint8_t retirement,
                                     std::uint8_t external_kind) {
  return {id, {}, name, 9, key, retirement, 5, 4, external_kind, 3, 2};
}

// A workspace-content table: deleted by key at retirement, untouched by the
// default-workspace migration, no purge handler.
constexpr StoreManifestEntry content(StoreId id, std::string_view name, std::uint8_t bootstrap) {
  // Only the bootstrap policy differs between content tables: the planning tables pass 4 and stay
  // untouched, the others pass 0 and are cleared and refilled.
  return table(id, name, 0, WK::WorkspaceIdColumn, 0, 5, bootstrap, 3, 2);
}

// Callers pass retirement 4 or 5, both of which mean kept, so check_retirement_handlers rejects a
// handler list that names one of these tables.
constexpr StoreManifestEntry not_workspace_data(StoreId id, std::string_view name, std::uint8_t group,
                                                std::uint8_t retirement) {
  return table(id, name, group, WK::NotPerWorkspace, retirement, 5, 4, 3, 2);
}

}  // namespace

// The numbers after the key are retirement, purge, bootstrap, back-fill and default-data policy.
// For note_sections, 0, 5, 0, 3, 0 reads as deleted by key, no purge handler, cleared and
// refilled, back-fill class 3, moved by the migration. Row order matters, because the chat-cache
// check and direct_discovery_stores follow it. When a row is added, kStoreCount must grow with it;
// a count that is too large leaves zeroed rows, which repeat id 0 and make manifest_entry abort
// for tasks.
const std::array<StoreManifestEntry, kStoreCount> kStoreManifest = {{
    table(0, "tasks", 0, WK::WorkspaceIdColumn, 0, 5, 0, 0, 0),
    table(1, "notes", 0, WK::WorkspaceIdColumn, 0, 5, 1, 0, 0),
    table(2, "tags", 0, WK::WorkspaceIdColumn, 0, 5, 0, 0, 0),
    table(3, "note_sections", 0, WK::WorkspaceIdColumn, 0, 5, 0, 3, 0),
    table(4, "templates", 0, WK::WorkspaceIdColumn, 0, 5, 0, 0, 0),
    content(5, "planning_departments", 4),
    content(6, "planning_resources", 4),
    content(7, "planning_rows", 4),
    content(8, "planning_cells", 4),
    content(9, "planning_milestones", 4),
    content(10, "hiring_sessions", 0),
    content(11, "hiring_workflow_steps", 0),
    content(12, "job_postings", 0),
    content(13, "candidate_records", 0),
    content(14, "match_evaluations", 0),
    content(15, "match_criterion_scores", 0),
    content(16, "clarification_questions", 0),
    content(17, "clarification_answers", 0),
    content(18, "intake_form_templates", 0),
    content(19, "intake_submissions", 0),
    content(20, "workspace_invoices", 0),
    content(21, "workspace_booking_settings", 0),
    content(22, "workspace_booking_questions", 0),
    content(23, "workspace_booking_links", 0),
    content(24, "workspace_booking_availability_slots", 0),
    content(25, "workspace_confirmed_bookings", 0),
    content(26, "workspace_booking_answers", 0),
    table(27, "workspace_chat_messages_cache", 0, WK::WorkspaceIdColumn, 0, 0, 4, 3, 2),
    table(28, "workspace_chat_read_state_cache", 0, WK::WorkspaceIdColumn, 0, 0, 4, 3, 2),
    table(29, "personal_work_item_focus_ranks", 1, WK::WorkspaceIdColumn, 0, 5, 2, 3, 2),
    table(30, "notifications_local", 1, WK::WorkspaceIdColumn, 0, 5, 4, 3, 1),
    table(31, "provider_entity_links", 1, WK::TargetWorkspaceIdColumn, 0, 5, 4, 3, 2),
    table(32, "communications_email_drafts", 7, WK::NotPerWorkspace, 5, 5, 4, 3, 2),
    table(33, "transcription_sessions", 1, WK::WorkspaceIdColumn, 0, 3, 4, 3, 2),
    table(34, "transcription_recordings", 1, WK::WorkspaceIdColumn, 0, 2, 4, 3, 2),
    table(35, "ocr_sessions", 1, WK::WorkspaceIdColumn, 0, 4, 4, 3, 2),
    table(36, "ocr_pending_extractions", 1, WK::WorkspaceIdColumn, 0, 5, 4, 3, 2),
    table(37, "transcription_replacement_cleanup", 1, WK::WorkspaceIdColumn, 0, 5, 4, 3, 2),
    table(38, "local_private_invoices", 1, WK::WorkspaceIdColumn, 0, 5, 4, 3, 2),
    table(39, "note_links", 2, WK::ThroughNote, 1, 5, 4, 3, 2),
    table(40, "task_note_links", 2, WK::ThroughTaskOrNote, 1, 5, 0, 2, 2),
    table(41, "extracted_tasks", 2, WK::ThroughTaskOrNote, 1, 5, 0, 2, 2),
    table(42, "notes_fts", 2, WK::ThroughNote, 1, 5, 3, 3, 2),
    table(43, "tasks_fts", 2, WK::ThroughTask, 1, 5, 3, 3, 2),
    table(44, "transcription_segments", 2, WK::ThroughTranscriptionSession, 1, 1, 4, 3, 2),
    table(45, "transcription_speakers", 2, WK::ThroughTranscriptionSession, 1, 1, 4, 3, 2),
    table(46, "sync_recovery_resolution_attempts", 3, WK::WorkspaceIdColumn, 0, 5, 4, 3, 2),
    table(47, "sync_recovery_items", 3, WK::WorkspaceIdColumn, 0, 5, 4, 3, 2),
    table(48, "sync_recovery_progress", 3, WK::WorkspaceIdColumn, 0, 5, 4, 3, 2),
    table(49, "outbox", 4, WK::WorkspaceIdColumn, 0, 5, 4, 0, 1),
    table(50, "sync_state", 4, WK::WorkspaceIdColumn, 0, 5, 4, 1, 1),
    table(51, "workspaces_local", 5, WK::OwnIdIsWorkspace, 3, 5, 4, 3, 2),
    table(52, "settings", 6, WK::NotPerWorkspace, 2, 5, 4, 3, 2),
    not_workspace_data(53, "daily_state", 7, 5),
    not_workspace_data(54, "device", 7, 5),
    not_workspace_data(55, "auth_session", 7, 5),
    not_workspace_data(56, "connected_provider_accounts", 7, 5),
    not_workspace_data(57, "provider_account_secrets", 7, 5),
    not_workspace_data(58, "provider_email_items", 7, 5),
    not_workspace_data(59, "provider_calendar_events", 7, 5),
    not_workspace_data(60, "provider_sync_state", 7, 5),
    not_workspace_data(61, "workspace_server_catalog", 8, 4),
    not_workspace_data(62, "workspace_access_snapshot_state", 8, 4),
    not_workspace_data(63, "workspace_access_retirements", 8, 4),
    not_workspace_data(64, "workspace_retirement_external_actions", 8, 4),
    outside(65, kRecordingDirectories, WK::ExternalLocator, 1, 1),
    outside(66, kTranscriptionJobDirectories, WK::ExternalLocator, 1, 1),
    outside(67, kOcrJobDirectories, WK::ExternalLocator, 1, 1),
    outside(68, kWebviewWorkspaceStorage, WK::ExternalLocator, 1, 2),
    // Reserved: they only keep the numbering; no operation acts on them.
    outside(69, {}, WK::NotPerWorkspace, 5, 3),
    outside(70, {}, WK::NotPerWorkspace, 5, 3),
    outside(71, {}, WK::NotPerWorkspace, 5, 3),
    outside(72, {}, WK::NotPerWorkspace, 5, 3),
    outside(73, {}, WK::NotPerWorkspace, 5, 3),
    outside(74, {}, WK::NotPerWorkspace, 5, 3),
    outside(75, {}, WK::NotPerWorkspace, 5, 3),
    outside(76, {}, WK::NotPerWorkspace, 5, 3),
    outside(77, {}, WK::NotPerWorkspace, 5, 3),
    outside(78, {}, WK::NotPerWorkspace, 5, 3),
    outside(79, {}, WK::NotPerWorkspace, 5, 3),
    outside(80, {}, WK::NotPerWorkspace, 5, 3),
}};

// Holds the 49 tables with retirement policy 0 to 2, apart from the full-text indexes 42 and 43.
// Tables 32 and 51 are absent because their policies, 5 and 3, keep them. Segments and speakers
// (44, 45) come before recordings (34) and sessions (33). check_retirement_handlers compares sets
// and does not notice a wrong order, so a new id has to be placed by hand.
const std::array<StoreId, 49> kRetirementPurgeOrder = {
    46, 47, 48, 44, 45, 34, 33, 39, 40, 41, 29, 0,  1,  3,  2,  4,  26, 25, 24, 23, 22, 21, 17, 16, 15,
    14, 19, 13, 18, 12, 11, 10, 8,  7,  6,  5,  9,  31, 20, 38, 35, 36, 37, 27, 28, 30, 49, 50, 52};

// Returns a reference into the given manifest, so the entry is valid only as long as the storage
// behind that span.
const StoreManifestEntry& manifest_entry(StoreId id, Manifest manifest) {
  const StoreManifestEntry* found = nullptr;
  std::size_t matches = 0;
  for (const auto& entry : manifest) {
    // The scan goes on after the first hit so that a duplicate is counted too; the pointer keeps
    // the first match.
    if (entry.store_id == id && ++matches == 1) found = &entry;
  }
  // Zero matches and several matches end the same way. This is an abort and not a Result, so ids
  // that come from outside the program must be validated before they get here.
  if (matches != 1) {
    std::fputs("StoreId must have exactly one manifest entry\n", stderr);
    std::abort();
  }
  return *found;
}

std::uint8_t store_manifest_policy(StoreId id, Manifest manifest) {
  return manifest_entry(id, manifest).bootstrap_policy;
}

// An unknown name is an ordinary failure, unlike an unknown id, which aborts in manifest_entry.
// The names are spelled out here and not read from the manifest, so a new named external store
// needs a branch as well as a row. For example, "ocr_job_directories" gives 67.
Result<StoreId> external_store_id_from_name(std::string_view name) {
  if (name == kRecordingDirectories) return store::kRecordingDirectories;
  if (name == kTranscriptionJobDirectories) return store::kTranscriptionJobDirectories;
  if (name == kOcrJobDirectories) return store::kOcrJobDirectories;
  if (name == kWebviewWorkspaceStorage) return store::kWebviewWorkspaceStorage;
  return fail(std::string(kExternalActionInvalid));
}

Result<std::string_view> external_store_name(StoreId id, Manifest manifest) {
  const auto& entry = manifest_entry(id, manifest);
  // Tables have kind 0 and the reserved rows 69 to 80 have kind 3 with no name, so both fail here.
  // An id with no entry has already aborted in the lookup above.
  if ((entry.external_kind != 1 && entry.external_kind != 2) || entry.external_name.empty()) {
    return fail(std::string(kExternalStoreInvalid));
  }
  return entry.external_name;
}

Status check_retirement_handlers(std::span<const StoreId> handlers, Manifest manifest) {
  // The set drops duplicates, so comparing its size with the span's length below reveals a store
  // listed twice.
  const std::set<StoreId> listed(handlers.begin(), handlers.end());
  std::set<StoreId> retired_tables;
  for (const auto& entry : manifest) {
    // Policies 0 to 2 all require work on a table at retirement. External stores with policy 1 are
    // left out because they have no table, so listing one of them makes the sets differ.
    if (entry.is_table() && entry.retirement_policy <= 2 && entry.store_id != store::kNotesFts &&
        entry.store_id != store::kTasksFts) {
      retired_tables.insert(entry.store_id);
    }
  }
  // Looking up each handler also aborts on an id the manifest does not know, before any mismatch
  // can be returned.
  const bool all_retired = std::ranges::all_of(
      handlers, [&](StoreId id) { return manifest_entry(id, manifest).retirement_policy < 3; });
  if (!all_retired || listed.size() != handlers.size() || listed != retired_tables) {
    return fail(std::string(kRetirementHandlersMismatch));
  }
  return {};
}

Status check_chat_cache_handlers(std::span<const StoreId> handlers, Manifest manifest) {
  std::vector<StoreId> expected;
  for (const auto& entry : manifest) {
    if (entry.is_table() && entry.purge_handler == 0) expected.push_back(entry.store_id);
  }
  // Compares element by element, so order and repetition count: the built-in manifest accepts only
  // 27 followed by 28.
  if (!std::ranges::equal(expected, handlers)) return fail(std::string(kChatCacheHandlersMismatch));
  return {};
}

Status check_transcription_handlers(std::span<const StoreId> handlers, Manifest manifest) {
  static constexpr std::array<StoreId, 4> kDeleteOrder = {store::kTranscriptionSegments,
                                                          store::kTranscriptionSpeakers,
                                                          store::kTranscriptionRecordings,
                                                          store::kTranscriptionSessions};
  std::vector<StoreId> found;
  for (const auto& entry : manifest) {
    // Handlers 1 to 3 are the transcription ones; 0 is the chat cache, 4 is OCR and 5 is none.
    if (entry.is_table() && entry.purge_handler >= 1 && entry.purge_handler <= 3) found.push_back(entry.store_id);
  }
  // In delete order; a store outside that order sorts last and breaks equality.
  const auto rank = [](StoreId id) { return std::ranges::find(kDeleteOrder, id) - kDeleteOrder.begin(); };
  // Manifest order gives 33, 34, 44, 45; their ranks 3, 2, 0, 1 turn that into 44, 45, 34, 33.
  std::ranges::stable_sort(found, {}, rank);
  // Both comparisons are needed: the first ties the caller's list to the manifest, the second ties
  // the manifest to the fixed order. A fifth store given a transcription handler fails the second
  // even if the caller lists it too.
  if (!std::ranges::equal(found, handlers) || !std::ranges::equal(found, kDeleteOrder)) {
    return fail(std::string(kTranscriptionHandlersMismatch));
  }
  return {};
}

namespace {
// Keeps the candidates' order, not the manifest's, and keeps repeated candidates. An id without
// exactly one entry aborts.
std::vector<StoreId> with_default_policy(std::span<const StoreId> candidates, Manifest manifest,
                                         std::uint8_t policy) {
  std::vector<StoreId> out;
  for (StoreId id : candidates) {
    if (manifest_entry(id, manifest).default_data_policy == policy) out.push_back(id);
  }
  return out;
}
}  // namespace

std::vector<StoreId> default_data_moved_stores(std::span<const StoreId> candidates, Manifest manifest) {
  return with_default_policy(candidates, manifest, 0);
}

std::vector<StoreId> default_data_cleared_stores(std::span<const StoreId> candidates, Manifest manifest) {
  return with_default_policy(candidates, manifest, 1);
}

Status check_default_data_handlers(std::span<const StoreId> moved, std::span<const StoreId> cleared,
                                   Manifest manifest) {
  // The result follows this order, so the built-in manifest expects the moved list 0, 1, 3, 4, 2
  // and the cleared list 49, 50, 30. Another store that the migration is to move or clear must be
  // added to these candidates as well as given its policy in the manifest.
  static constexpr std::array<StoreId, 5> kMoveCandidates = {store::kTasks, store::kNotes, store::kNoteSections,
                                                             store::kTemplates, store::kTags};
  static constexpr std::array<StoreId, 3> kClearCandidates = {store::kOutbox, store::kSyncState,
                                                              store::kNotificationsLocal};
  if (!std::ranges::equal(default_data_moved_stores(kMoveCandidates, manifest), moved) ||
      !std::ranges::equal(default_data_cleared_stores(kClearCandidates, manifest), cleared)) {
    return fail(std::string(kDefaultMigrationHandlersMismatch));
  }
  return {};
}

std::vector<DiscoveryStore> direct_discovery_stores(Manifest manifest) {
  std::vector<DiscoveryStore> out;
  for (const auto& entry : manifest) {
    // Rows reached through a note, task or session are skipped because they have no workspace
    // column of their own, and so is workspaces_local, whose own id is the workspace.
    if (entry.workspace_key != WK::WorkspaceIdColumn && entry.workspace_key != WK::TargetWorkspaceIdColumn) continue;
    if (!entry.is_table()) {
      std::fputs("direct discovery store must be a table\n", stderr);
      std::abort();
    }
    // The table name is a view of the manifest's text, so a caller that passes its own manifest
    // must keep that text alive while it uses the result.
    out.push_back({entry.table_name,
                   entry.workspace_key == WK::WorkspaceIdColumn ? "workspace_id" : "target_workspace_id"});
  }
  return out;
}

}  // namespace tovemar::workspace_access
