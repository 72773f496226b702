// Recovery reads: the read repair that settles half-finished resolutions and
// erases leftover content before a read, the read audit, the invariant check
// of the bootstrap, the outbox workspace census, the diagnostics, and the
// safe and full recovery documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json/traits.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

// Declares what the recovery reads return and the entry points that produce it: audits, a census
// of outbox workspace ids, diagnostics, and two documents built around those diagnostics. An audit
// comes from repair_recovery_reads or audit_recovery_reads and is then passed to
// read_recovery_diagnostics, so a caller needs one before it can ask for diagnostics. The
// resulting SyncRecoveryDiagnostics is embedded in both the safe and the full document. The record
// tables tie C++ members to the camelCase keys of the JSON form, so a member added to a struct
// needs a table entry as well.
struct RecoveryReadAudit {
  std::int64_t erasure_pending_count = 0;
  std::int64_t live_content_fault_count = 0;
  std::int64_t attempt_mismatch_count = 0;
  // This is a flag and not an error: the Result still succeeds when repair was rolled back, so a
  // caller has to test it before relying on the counts as those of a repaired store.
  bool repair_failed = false;
};

// At most this many resolutions and this many erasures per read.
inline constexpr std::int64_t kRepairBatch = 128;

// Runs its own transactions on a connection that is not inside one. Repair
// failures are rolled back and reported as repair_failed; only the gate and
// the audit fail the call ("sync_recovery_read_audit_failed").
Result<RecoveryReadAudit> repair_recovery_reads(db::Connection& conn, std::string_view workspace_id);
// Shares its result type with repair_recovery_reads, so the output of either can be handed to
// read_recovery_diagnostics.
Result<RecoveryReadAudit> audit_recovery_reads(db::Connection& conn, std::string_view workspace_id);

// A default-constructed census looks the same as a finished scan that found nothing, so a failed
// census has to be told apart by its Result and not by these zeros.
struct OutboxWorkspaceCensus {
  std::int64_t blank_count = 0;
  std::int64_t non_text_count = 0;
  std::int64_t invalid_utf8_count = 0;
  // When this is set, zero counts are no proof that the outbox is free of bad ids, because part of
  // it was not looked at.
  bool scan_incomplete = false;
};
// At most 256 pages of 256 text ids, by rowid.
inline constexpr std::int64_t kCensusPageSize = 256;
// Together with kCensusPageSize this caps one census at 256 * 256 = 65,536 text ids. Raising
// either constant raises the longest possible scan by the same factor.
inline constexpr int kCensusPages = 256;
Result<OutboxWorkspaceCensus> census_outbox_workspace_ids(db::Connection& conn);

// Over every workspace: the census and the item invariants.
Status check_sync_recovery_invariants(db::Connection& conn);

// A labelled count. The diagnostics carry three vectors of these, so a new code can appear in a
// breakdown without a new struct member or JSON key.
struct SyncRecoveryBucket {
  std::string code;
  std::int64_t count = 0;
  // Compares both members, so two buckets with the same code but counts of 2 and 3 are unequal.
  friend bool operator==(const SyncRecoveryBucket&, const SyncRecoveryBucket&) = default;
};
TOVEMAR_RECORD(SyncRecoveryBucket, field("code", &SyncRecoveryBucket::code),
               field("count", &SyncRecoveryBucket::count))
TOVEMAR_RECORD_DECLARE(SyncRecoveryBucket)

struct SyncRecoveryDiagnostics {
  // The counts are signed 64-bit integers, the width of an SQLite integer, and start at zero, so
  // one that is never filled in cannot be told from a true zero.
  std::int64_t waiting_to_sync_count = 0;
  std::int64_t in_flight_count = 0;
  std::int64_t active_count = 0;
  std::int64_t completed_cleanup_count = 0;
  std::int64_t terminal_awaiting_recovery_count = 0;
  std::int64_t integrity_awaiting_recovery_count = 0;
  std::int64_t unscoped_outbox_integrity_count = 0;
  std::int64_t recovery_needs_review_count = 0;
  std::int64_t recovery_resolving_count = 0;
  std::int64_t recovery_attempt_terminal_count = 0;
  std::int64_t recovery_attempt_integrity_count = 0;
  std::int64_t auto_retired_count = 0;
  std::int64_t resolved_count = 0;
  std::int64_t discarded_count = 0;
  std::int64_t incident_total = 0;
  // RecoveryReadAudit has the matching repair_failed flag, and that audit is an argument of
  // read_recovery_diagnostics.
  bool audit_repair_failed = false;
  std::vector<SyncRecoveryBucket> classification_buckets;
  std::vector<SyncRecoveryBucket> reason_buckets;
  std::vector<SyncRecoveryBucket> attempt_outcome_buckets;
  // Starts as the word "none" and not as an empty string or null, so a consumer recognises the
  // absence of a bootstrap state by that word.
  std::string bootstrap_status = "none";
  std::optional<std::string> bootstrap_failure_code;
  // Empty stands for no known instant, which keeps it distinct from zero, a valid timestamp. The
  // function last_successful_sync_at below has the same fallback result when neither of its
  // sources gives one.
  std::optional<std::int64_t> last_successful_sync_at;
};
// Renaming a C++ member leaves the JSON as it is, but changing a key string here changes the safe
// and the full document together, since both embed this record.
TOVEMAR_RECORD(SyncRecoveryDiagnostics,
               field("waitingToSyncCount", &SyncRecoveryDiagnostics::waiting_to_sync_count),
               field("inFlightCount", &SyncRecoveryDiagnostics::in_flight_count),
               field("activeCount", &SyncRecoveryDiagnostics::active_count),
               field("completedCleanupCount", &SyncRecoveryDiagnostics::completed_cleanup_count),
               field("terminalAwaitingRecoveryCount", &SyncRecoveryDiagnostics::terminal_awaiting_recovery_count),
               field("integrityAwaitingRecoveryCount", &SyncRecoveryDiagnostics::integrity_awaiting_recovery_count),
               field("unscopedOutboxIntegrityCount", &SyncRecoveryDiagnostics::unscoped_outbox_integrity_count),
               field("recoveryNeedsReviewCount", &SyncRecoveryDiagnostics::recovery_needs_review_count),
               field("recoveryResolvingCount", &SyncRecoveryDiagnostics::recovery_resolving_count),
               field("recoveryAttemptTerminalCount", &SyncRecoveryDiagnostics::recovery_attempt_terminal_count),
               field("recoveryAttemptIntegrityCount", &SyncRecoveryDiagnostics::recovery_attempt_integrity_count),
               field("autoRetiredCount", &SyncRecoveryDiagnostics::auto_retired_count),
               field("resolvedCount", &SyncRecoveryDiagnostics::resolved_count),
               field("discardedCount", &SyncRecoveryDiagnostics::discarded_count),
               field("incidentTotal", &SyncRecoveryDiagnostics::incident_total),
               field("auditRepairFailed", &SyncRecoveryDiagnostics::audit_repair_failed),
               field("classificationBuckets", &SyncRecoveryDiagnostics::classification_buckets),
               field("reasonBuckets", &SyncRecoveryDiagnostics::reason_buckets),
               field("attemptOutcomeBuckets", &SyncRecoveryDiagnostics::attempt_outcome_buckets),
               field("bootstrapStatus", &SyncRecoveryDiagnostics::bootstrap_status),
               field("bootstrapFailureCode", &SyncRecoveryDiagnostics::bootstrap_failure_code),
               field("lastSuccessfulSyncAt", &SyncRecoveryDiagnostics::last_successful_sync_at))
TOVEMAR_RECORD_DECLARE(SyncRecoveryDiagnostics)

Result<SyncRecoveryDiagnostics> read_recovery_diagnostics(db::Connection& conn, std::string_view workspace_id,
                                                          const RecoveryReadAudit& audit);
// The instant of last_success_at when it reads as RFC 3339, else last_sync_at.
std::optional<std::int64_t> last_successful_sync_at(const std::optional<std::string>& last_success_at,
                                                    std::optional<std::int64_t> last_sync_at);

// Holds only category words, states and a flag: no ids, titles or stored bodies. That matches the
// identity-free boundary named by the document that carries these items, and a new member with an
// id or user content would break it.
struct SyncRecoverySafeItem {
  std::string source_kind;
  std::string source_status;
  std::string classification;
  std::string safe_reason;
  std::string lifecycle;
  bool requires_user_review = false;
  std::string entity_category;
  std::string operation_category;
  std::string content_availability;
  // The one member that may be absent. The others start as an empty string or false, so whoever
  // builds an item has to fill them in.
  std::optional<std::string> attempt_state;
};
TOVEMAR_RECORD(SyncRecoverySafeItem, field("sourceKind", &SyncRecoverySafeItem::source_kind),
               field("sourceStatus", &SyncRecoverySafeItem::source_status),
               field("classification", &SyncRecoverySafeItem::classification),
               field("safeReason", &SyncRecoverySafeItem::safe_reason),
               field("lifecycle", &SyncRecoverySafeItem::lifecycle),
               field("requiresUserReview", &SyncRecoverySafeItem::requires_user_review),
               field("entityCategory", &SyncRecoverySafeItem::entity_category),
               field("operationCategory", &SyncRecoverySafeItem::operation_category),
               field("contentAvailability", &SyncRecoverySafeItem::content_availability),
               field("attemptState", &SyncRecoverySafeItem::attempt_state))
TOVEMAR_RECORD_DECLARE(SyncRecoverySafeItem)

struct SyncRecoverySafeAttempt {
  // The state is a plain string, while the reason and the late acknowledgement outcome are
  // optional, so an attempt can be listed without either.
  std::string state;
  std::optional<std::string> safe_reason;
  std::optional<std::string> late_ack_outcome;
};
TOVEMAR_RECORD(SyncRecoverySafeAttempt, field("state", &SyncRecoverySafeAttempt::state),
               field("safeReason", &SyncRecoverySafeAttempt::safe_reason),
               field("lateAckOutcome", &SyncRecoverySafeAttempt::late_ack_outcome))
TOVEMAR_RECORD_DECLARE(SyncRecoverySafeAttempt)

struct SyncRecoverySafeDocument {
  // The safe and the full document each have their own version number. Both start at 1, but
  // raising one does not raise the other.
  std::int64_t schema_version = 1;
  std::string generated_at;
  // Tells the two documents apart. Both use the keys schemaVersion, generatedAt, diagnostics,
  // items and attempts, yet the elements of items and attempts have different shapes.
  std::string kind = "tovemar_sync_recovery_safe";
  // The full document states its boundary under another key, workspaceBoundary, so a reader has to
  // look at kind before choosing which one to expect.
  std::string snapshot_boundary = "one_workspace_identity_free";
  SyncRecoveryDiagnostics diagnostics;
  std::vector<SyncRecoverySafeItem> items;
  std::vector<SyncRecoverySafeAttempt> attempts;
};
TOVEMAR_RECORD(SyncRecoverySafeDocument, field("schemaVersion", &SyncRecoverySafeDocument::schema_version),
               field("generatedAt", &SyncRecoverySafeDocument::generated_at),
               field("kind", &SyncRecoverySafeDocument::kind),
               field("snapshotBoundary", &SyncRecoverySafeDocument::snapshot_boundary),
               field("diagnostics", &SyncRecoverySafeDocument::diagnostics),
               field("items", &SyncRecoverySafeDocument::items),
               field("attempts", &SyncRecoverySafeDocument::attempts))
TOVEMAR_RECORD_DECLARE(SyncRecoverySafeDocument)

struct SyncRecoveryFullDocument {
  std::int64_t schema_version = 1;
  std::string generated_at;
  std::string kind = "tovemar_sync_recovery_full";
  std::string workspace_boundary = "one_explicit_workspace";
  SyncRecoveryDiagnostics diagnostics;
  // Free-form JSON values, unlike the typed rows of the safe document. The record table covers
  // just the outer object, so neither it nor the compiler checks the keys inside these elements.
  std::vector<json::Value> items;
  std::vector<json::Value> attempts;
};
TOVEMAR_RECORD(SyncRecoveryFullDocument, field("schemaVersion", &SyncRecoveryFullDocument::schema_version),
               field("generatedAt", &SyncRecoveryFullDocument::generated_at),
               field("kind", &SyncRecoveryFullDocument::kind),
               field("workspaceBoundary", &SyncRecoveryFullDocument::workspace_boundary),
               field("diagnostics", &SyncRecoveryFullDocument::diagnostics),
               field("items", &SyncRecoveryFullDocument::items),
               field("attempts", &SyncRecoveryFullDocument::attempts))
TOVEMAR_RECORD_DECLARE(SyncRecoveryFullDocument)

// The list read: limit held to 1..500, outbox entries first.
Result<SyncRecoverySafeDocument> read_safe_recovery_snapshot(db::Connection& conn, std::string_view workspace_id,
                                                             std::int64_t limit, std::string_view generated_at);
// The export read: everything.
Result<SyncRecoverySafeDocument> read_safe_recovery_export(db::Connection& conn, std::string_view workspace_id,
                                                           std::string_view generated_at);
// Takes no limit, like the safe export, so the result grows with the number of stored rows. The
// timestamp comes from the caller as text, which lets one instant be shared with other output.
Result<SyncRecoveryFullDocument> read_full_recovery_document(db::Connection& conn, std::string_view workspace_id,
                                                             std::string_view generated_at);

// The estimate and the export are separate calls, so rows that change between them make the
// figures differ from the document that is finally written.
struct SyncRecoveryExportEstimate {
  std::int64_t item_count = 0;
  std::int64_t estimated_bytes = 0;
};
TOVEMAR_RECORD(SyncRecoveryExportEstimate, field("itemCount", &SyncRecoveryExportEstimate::item_count),
               field("estimatedBytes", &SyncRecoveryExportEstimate::estimated_bytes))
TOVEMAR_RECORD_DECLARE(SyncRecoveryExportEstimate)

// Repairs, refuses an untrustworthy store, then counts in one statement.
Result<SyncRecoveryExportEstimate> estimate_full_recovery_export(db::Connection& conn, std::string_view workspace_id);

// The mappings of stored words to the words a reader is shown.
std::string_view map_source_status(const std::optional<std::string>& stored);
// The mappers accept an empty optional, so a NULL column can be passed straight in. They return
// views, so the words must live in storage that outlasts the call, such as literals; a view into a
// temporary argument would dangle.
std::string_view map_classification(const std::optional<std::string>& stored);
std::string_view map_safe_reason(const std::optional<std::string>& stored);
std::string_view map_entity_category(const std::optional<std::string>& stored);
std::string_view map_operation_category(const std::optional<std::string>& stored);

}  // namespace tovemar::sync_recovery
