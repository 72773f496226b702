// The draft retirement journal: at most one small JSON record per owner in
// "communications-draft-retirements" under the application data folder,
// saying that the owner's local e-mail drafts and pending sends must be
// purged, or which refresh tokens of the owner belong to signed-out sessions.
//
// Crash safety comes from the order of the writes: a record is on the disk
// before the purge it asks for runs, and is removed only after that purge
// committed. A crash in between leaves the record, and the purge runs again
// (it only deletes) at the next completion or start-up. A record is replaced
// through a flushed temporary "<uuid>.tmp" renamed over it; stray temporary
// files are ignored by every reader.
//
// No lock of its own: the callers are the session and database commands,
// which run one at a time on the main thread, and the start-up before any
// command is served. The purge opens its own short connection on the owner's
// file and relies on SQLite's locking and busy time-out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kDraftRetirementDirName = "communications-draft-retirements";
inline constexpr std::string_view kDraftRetirementRecordSuffix = ".json";
inline constexpr std::string_view kMailDraftRetirementPending = "mail_draft_retirement_pending";

// Every session of the owner is retired and its drafts must be purged; the
// draft operations refuse the owner meanwhile. Stored as the bare JSON string
// of the owner id. Never replaced by another kind.
struct OwnerWide {
  std::string owner;
  friend bool operator==(const OwnerWide&, const OwnerWide&) = default;
};

// The drafts of a previous owner must be purged; refresh tokens are not
// affected. Not written by this version, honoured when found.
struct OnReplacement {
  std::string previous_owner;
  friend bool operator==(const OnReplacement&, const OnReplacement&) = default;
};
TOVEMAR_RECORD(OnReplacement, field("previous_owner", &OnReplacement::previous_owner))
TOVEMAR_RECORD_DECLARE(OnReplacement)

// One signed-out session by its refresh digest. Not written by this version;
// the next sign-out of the owner turns it into ForSessions.
struct ForSession {
  std::string owner;
  std::string refresh_sha256;
  friend bool operator==(const ForSession&, const ForSession&) = default;
};
TOVEMAR_RECORD(ForSession, field("owner", &ForSession::owner), field("refresh_sha256", &ForSession::refresh_sha256))
TOVEMAR_RECORD_DECLARE(ForSession)

// Signed-out sessions by refresh digest, in the order of the sign-outs,
// without duplicates. Stays until an owner-wide record replaces it.
struct ForSessions {
  std::string owner;
  std::vector<std::string> refresh_sha256s;
  friend bool operator==(const ForSessions&, const ForSessions&) = default;
};
TOVEMAR_RECORD(ForSessions, field("owner", &ForSessions::owner),
               field("refresh_sha256s", &ForSessions::refresh_sha256s))
TOVEMAR_RECORD_DECLARE(ForSessions)

// The record of one owner. No tag: its JSON shape alone tells the kind, and
// reading takes the first kind that fits, in this order (so an object with
// "owner", "refresh_sha256" and "refresh_sha256s" is a ForSession).
using Retirement = std::variant<OwnerWide, OnReplacement, ForSession, ForSessions>;

// The owner id the record names (its owner key).
const std::string& retirement_owner(const Retirement& record);
// The record in a text; none when the text is not JSON or fits no kind.
std::optional<Retirement> parse_retirement(std::string_view text);
// Compact JSON, keys in declared order; the error is the writer's text.
Result<std::string> retirement_text(const Retirement& record);

// The journal directory under the application data folder.
std::filesystem::path draft_retirement_dir(const std::filesystem::path& app_data_dir);

// The owner's database file name (from the trimmed id) followed by ".json",
// in the journal directory; "User ID is required" for a blank id.
Result<std::filesystem::path> draft_retirement_record_path(const std::filesystem::path& app_data_dir,
                                                           std::string_view owner);

// None when there is no file (or the journal is not a directory). A record
// that cannot be read or parsed, or whose owner key is not byte-equal to
// `owner`: "mail_draft_retirement_pending".
Result<std::optional<Retirement>> read_draft_retirement_record(const std::filesystem::path& app_data_dir,
                                                               std::string_view owner);

// Stores the record under its owner key, unless that owner's record is
// owner-wide already. A failure leaves the previous record whole:
// "mail_draft_retirement_pending".
Status write_draft_retirement_record(const std::filesystem::path& app_data_dir, const Retirement& record);

// Sign-out: adds the refresh token's digest to the owner's record (the owner
// trimmed; blank or "local" is "workspace_access_scope_unavailable"). An
// owner-wide record or a digest already listed leaves the file as it is.
Status begin_draft_retirement(const std::filesystem::path& app_data_dir, std::string_view owner,
                              std::string_view refresh_token);

// Whether the owner's record retires this token: always for an owner-wide
// record, by digest for the session kinds, never for OnReplacement.
Result<bool> is_refresh_token_retired(const std::filesystem::path& app_data_dir, std::string_view owner,
                                      std::string_view refresh_token);

// Purges the owner's drafts and removes the record when it is OwnerWide or
// OnReplacement and the owner is not `protected_owner` (byte-equal); true
// when it did. Session records stay. A failed purge keeps the record and
// answers the purge's error.
Result<bool> complete_draft_retirement(const std::filesystem::path& app_data_dir, std::string_view owner,
                                       const std::optional<std::string>& protected_owner);

// In the owner's database file, if it exists, in one IMMEDIATE transaction:
// deletes the owner's drafts (when the table exists) and every pending-send
// settings key of the file. All or nothing. Errors: the drafts store's
// "mail_draft_storage_failed", otherwise "mail_draft_retirement_pending".
Status purge_owner_communications_drafts(const std::filesystem::path& app_data_dir, std::string_view owner);

// Start-up: completes every record of the journal directory that sits under
// its own owner's name, except the protected owner's. Failures are dropped;
// the records stay for the next attempt.
void resume_draft_retirements_on_startup(const std::filesystem::path& app_data_dir,
                                         const std::optional<std::string>& protected_owner);

// Whether the file has the drafts table; failure "mail_draft_retirement_pending".
Result<bool> communications_drafts_table_exists(db::Connection& conn);

}  // namespace tovemar::communications
