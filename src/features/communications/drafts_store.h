// The e-mail drafts store: the statements on communications_email_drafts,
// the table in which each compose window keeps its draft in the signed-in
// user's database file, and the draft record the window receives.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "features/communications/draft_records.h"
#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kEmailDraftsTable = "communications_email_drafts";
inline constexpr std::string_view kMailDraftStorageFailed = "mail_draft_storage_failed";

// The scope a draft operation works in. Reads and lists select by owner,
// origin and account; the workspace is only written on insert.
struct DraftScope {
  std::string owner_id;
  std::string backend_origin;
  std::string workspace_id;
  std::string account_id;
  std::int64_t account_revision = 0;
};

// One draft as the compose window receives it.
struct CommunicationsEmailDraftRecord {
  std::string id;
  std::string account_id;
  std::int64_t account_revision = 0;
  std::int64_t local_revision = 0;
  std::int64_t updated_at = 0;
  Snapshot snapshot;
  std::optional<Frozen> pending;
  friend bool operator==(const CommunicationsEmailDraftRecord&, const CommunicationsEmailDraftRecord&) = default;
};
TOVEMAR_RECORD(CommunicationsEmailDraftRecord, field("id", &CommunicationsEmailDraftRecord::id),
               field("accountId", &CommunicationsEmailDraftRecord::account_id),
               field("accountRevision", &CommunicationsEmailDraftRecord::account_revision),
               field("localRevision", &CommunicationsEmailDraftRecord::local_revision),
               field("updatedAt", &CommunicationsEmailDraftRecord::updated_at),
               field("snapshot", &CommunicationsEmailDraftRecord::snapshot),
               field("pending", &CommunicationsEmailDraftRecord::pending))
TOVEMAR_RECORD_DECLARE(CommunicationsEmailDraftRecord)

enum class DraftRevisions { Current, Other };

// Every statement runs on the caller's connection, inside its transaction
// when it holds one. Every failure is "mail_draft_storage_failed"; the
// database's own message is not passed on.
Status insert_draft(db::Connection& conn, const DraftScope& scope, std::string_view draft_id,
                    const Snapshot& snapshot, std::int64_t now_ms);
Result<std::optional<CommunicationsEmailDraftRecord>> read_scope_draft(db::Connection& conn, const DraftScope& scope,
                                                                       std::string_view draft_id);
// Newest first; drafts updated in the same millisecond by id.
Result<std::vector<CommunicationsEmailDraftRecord>> list_scope_drafts(db::Connection& conn, const DraftScope& scope,
                                                                      DraftRevisions which);
// The list as the JSON array the window receives.
Result<json::Value> list_scope_drafts_value(db::Connection& conn, const DraftScope& scope, DraftRevisions which);
Status update_draft_snapshot(db::Connection& conn, std::string_view draft_id, std::string_view snapshot_text,
                             std::int64_t now_ms);
Status rebind_draft(db::Connection& conn, std::string_view draft_id, std::string_view account_id,
                    std::int64_t account_revision, std::string_view snapshot_text, std::int64_t now_ms);
// A Frozen's text freezes the draft; none makes it editable again.
Status set_draft_pending(db::Connection& conn, std::string_view draft_id, const std::optional<std::string>& frozen_text,
                         std::int64_t now_ms);
Status delete_draft(db::Connection& conn, std::string_view draft_id);

// Deletes every draft of the owner (compared exactly as stored) on the
// caller's connection, inside its transaction when it holds one.
// Failure: "mail_draft_storage_failed".
Status delete_drafts_by_owner(db::Connection& conn, std::string_view owner_id);

// The client request ids held by the frozen drafts of one owner, origin and
// account. A frozen draft that does not read fails the whole set.
Result<std::set<std::string>> read_draft_pending_states(db::Connection& conn, std::string_view owner_id,
                                                        std::string_view backend_origin, std::string_view account_id);

// The record's JSON value (keys in byte order); failure
// "mail_draft_storage_failed".
Result<json::Value> draft_record_into_value(CommunicationsEmailDraftRecord record);

}  // namespace tovemar::communications
