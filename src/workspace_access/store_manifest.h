// The store manifest: the built-in list of every local store (the tables of
// the database and the stores outside it) with one policy per bulk purpose.
// Every operation that deletes, moves, counts or clears stores of a
// workspace keeps its own fixed handler list and checks it against this
// table before it touches anything, so a store added without a handler stops
// the operation with a stable code instead of leaving rows behind.
#pragma once

#include "workspace_access/error_codes.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tovemar::workspace_access {

using StoreId = std::uint8_t;

// How a row of a store belongs to a workspace.
enum class WorkspaceKey : std::uint8_t {
  WorkspaceIdColumn = 0,
  TargetWorkspaceIdColumn = 1,
  OwnIdIsWorkspace = 2,
  ThroughNote = 3,
  ThroughTask = 4,
  ThroughTaskOrNote = 5,
  ThroughTranscriptionSession = 6,
  ExternalLocator = 7,
  NotPerWorkspace = 8,
};

// The two descriptions of the table name each store differently: the four
// external stores have a name but no table; every table store has both.
struct StoreManifestEntry {
  StoreId store_id;
  // The SQL table; empty for stores outside the database.
  std::string_view table_name;
  // The name of a store outside the database (its external store name when it
  // has one); empty for tables and the unnamed stores.
  std::string_view external_name;
  // 0 workspace content, 1 side data, 2 rows hanging off other rows, 3 sync
  // recovery, 4 sync engine, 5 local workspace list, 6 settings, 7 account and
  // device, 8 workspace-access bookkeeping, 9 file stores.
  std::uint8_t group;
  WorkspaceKey workspace_key;
  // 0 deleted by key, 1 through owners or external actions, 2 reference
  // cleared, 3 to 5 kept.
  std::uint8_t retirement_policy;
  // 0 chat cache, 1 to 3 transcription (children, recordings, sessions), 4 OCR
  // sessions, 5 none.
  std::uint8_t purge_handler;
  // 0 cleared and refilled, 1 the same with pins carried over, 2 personal rows
  // re-applied, 3 full-text index, 4 untouched.
  std::uint8_t bootstrap_policy;
  // 0 table, 1 directories cleaned natively, 2 interface storage, 3 other.
  std::uint8_t external_kind;
  // Carried for the legacy back-fill; nothing here reads it.
  std::uint8_t backfill_class;
  // 0 moved by the default-workspace migration, 1 deleted by it, 2 untouched.
  std::uint8_t default_data_policy;

  bool is_table() const { return !table_name.empty(); }
};

inline constexpr std::size_t kStoreCount = 81;
extern const std::array<StoreManifestEntry, kStoreCount> kStoreManifest;
using Manifest = std::span<const StoreManifestEntry>;

namespace store {
inline constexpr StoreId kTasks = 0, kNotes = 1, kTags = 2, kNoteSections = 3, kTemplates = 4;
inline constexpr StoreId kChatMessagesCache = 27, kChatReadStateCache = 28, kFocusRanks = 29;
inline constexpr StoreId kNotificationsLocal = 30, kTranscriptionSessions = 33, kTranscriptionRecordings = 34;
inline constexpr StoreId kNotesFts = 42, kTasksFts = 43, kTranscriptionSegments = 44, kTranscriptionSpeakers = 45;
inline constexpr StoreId kOutbox = 49, kSyncState = 50, kSettings = 52;
inline constexpr StoreId kRecordingDirectories = 65, kTranscriptionJobDirectories = 66, kOcrJobDirectories = 67;
inline constexpr StoreId kWebviewWorkspaceStorage = 68;
}  // namespace store

inline constexpr std::string_view kRecordingDirectories = "recording_directories";
inline constexpr std::string_view kTranscriptionJobDirectories = "transcription_job_directories";
inline constexpr std::string_view kOcrJobDirectories = "ocr_job_directories";
inline constexpr std::string_view kWebviewWorkspaceStorage = "webview_workspace_storage";

inline constexpr std::string_view kRetirementHandlersMismatch = kWorkspaceManifestRetirementHandlersMismatch;
inline constexpr std::string_view kTranscriptionHandlersMismatch = kWorkspaceManifestTranscriptionHandlersMismatch;
inline constexpr std::string_view kChatCacheHandlersMismatch = kWorkspaceManifestChatCacheHandlersMismatch;
inline constexpr std::string_view kDefaultMigrationHandlersMismatch = kWorkspaceManifestDefaultMigrationHandlersMismatch;
inline constexpr std::string_view kBootstrapPolicyInvalid = kWorkspaceManifestBootstrapPolicyInvalid;
inline constexpr std::string_view kBootstrapHandlerInvalid = kWorkspaceManifestBootstrapHandlerInvalid;
inline constexpr std::string_view kExternalActionInvalid = kWorkspaceExternalActionInvalid;
inline constexpr std::string_view kExternalStoreInvalid = kWorkspaceRetirementExternalStoreInvalid;

// The entry of a store. An id without exactly one entry is a broken build:
// the process stops ("StoreId must have exactly one manifest entry").
const StoreManifestEntry& manifest_entry(StoreId id, Manifest manifest = kStoreManifest);
// The bootstrap policy of a store.
std::uint8_t store_manifest_policy(StoreId id, Manifest manifest = kStoreManifest);

// The four named external stores, matched exactly; anything else:
// "workspace_external_action_invalid".
Result<StoreId> external_store_id_from_name(std::string_view name);
// The name of a directory or interface store; other stores:
// "workspace_retirement_external_store_invalid".
Result<std::string_view> external_store_name(StoreId id, Manifest manifest = kStoreManifest);

// The retirement purge's delete order: children before their parents.
extern const std::array<StoreId, 49> kRetirementPurgeOrder;

// Every listed store is part of retirement and the list holds exactly the
// tables the manifest retires (the two full-text indexes follow their owners).
// Else "workspace_manifest_retirement_handlers_mismatch".
Status check_retirement_handlers(std::span<const StoreId> handlers, Manifest manifest = kStoreManifest);
// The stores with the chat-cache purge must be exactly these, in manifest
// order. Else "workspace_manifest_chat_cache_handlers_mismatch".
Status check_chat_cache_handlers(std::span<const StoreId> handlers, Manifest manifest = kStoreManifest);
// The stores with a transcription purge, in delete order (segments, speakers,
// recordings, sessions), must be exactly these. Else
// "workspace_manifest_transcription_handlers_mismatch".
Status check_transcription_handlers(std::span<const StoreId> handlers, Manifest manifest = kStoreManifest);

// In the given order, the stores the default-workspace migration moves
// (policy 0) or deletes (policy 1).
std::vector<StoreId> default_data_moved_stores(std::span<const StoreId> candidates, Manifest manifest = kStoreManifest);
std::vector<StoreId> default_data_cleared_stores(std::span<const StoreId> candidates,
                                                 Manifest manifest = kStoreManifest);
// The migration's two lists against the manifest's view of the fixed
// candidates (tasks, notes, note_sections, templates, tags; outbox,
// sync_state, notifications_local). Else
// "workspace_manifest_default_migration_handlers_mismatch".
Status check_default_data_handlers(std::span<const StoreId> moved, std::span<const StoreId> cleared,
                                   Manifest manifest = kStoreManifest);

// A table searched for workspace ids and the column that holds them.
struct DiscoveryStore {
  std::string_view table;
  std::string_view column;
};
// The stores whose rows name their workspace directly, in manifest order.
std::vector<DiscoveryStore> direct_discovery_stores(Manifest manifest = kStoreManifest);

}  // namespace tovemar::workspace_access
