// The token store: the one file, "auth.json.enc" in the application data
// folder, that keeps the signed-in session across restarts together with the
// users of earlier sessions whose local mail drafts still await retirement.
// The file holds one JSON document in one of four forms, sealed for the
// current user (data_protection.h), and is replaced whole through a
// temporary file of its own (files::write_file_atomically), so a reader sees
// the old file or the new one. It is read only when it is a regular file of
// a sane size, never through a link.
//
// The routines take no lock. Callers that run while commands are served hold
// the token store lock of DatabaseState (a PoisonableMutex guarding the
// pending-clear marker, std::optional<TokenSessionIdentity>) around one load,
// change and write, and report a poisoned lock as kTokenStoreLockPoisoned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/traits.h"
#include "session/token_session_identity.h"
#include "util/result.h"

namespace tovemar::session {

inline constexpr std::string_view kTokenStoreFileName = "auth.json.enc";
// Beside the store: the lock its writers in every process take in turn.
inline constexpr std::string_view kTokenStoreLockSuffix = ".lock";
inline constexpr std::string_view kTokenStoreLockPoisoned = "Token store lock poisoned";
inline constexpr std::string_view kMailDraftRetirementPending = "mail_draft_retirement_pending";

// The stored session. Texts are kept exactly as given (never trimmed); every
// optional member is written, as null when absent.
struct TokenStoreRecord {
  std::string access_token;
  std::string refresh_token;
  std::string device_id;
  std::optional<std::string> api_base_url;
  std::optional<std::string> active_workspace_id;
  std::optional<std::string> user_id;
  // The access token's expiry as the caller gave it; never interpreted.
  std::optional<std::int64_t> expires_at;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  friend bool operator==(const TokenStoreRecord&, const TokenStoreRecord&) = default;
};
TOVEMAR_RECORD(TokenStoreRecord, field("accessToken", &TokenStoreRecord::access_token),
               field("refreshToken", &TokenStoreRecord::refresh_token),
               field("deviceId", &TokenStoreRecord::device_id),
               field("apiBaseUrl", &TokenStoreRecord::api_base_url),
               field("activeWorkspaceId", &TokenStoreRecord::active_workspace_id),
               field("userId", &TokenStoreRecord::user_id), field("expiresAt", &TokenStoreRecord::expires_at),
               field("createdAt", &TokenStoreRecord::created_at),
               field("updatedAt", &TokenStoreRecord::updated_at))
TOVEMAR_RECORD_DECLARE(TokenStoreRecord)

// The forms of the document. The owner lists keep the writer's order.
// Written as the record's nine members followed by "retired_draft_owners".
struct SessionWithDraftRetirements {
  TokenStoreRecord session;
  std::vector<std::string> retired_draft_owners;
  friend bool operator==(const SessionWithDraftRetirements&, const SessionWithDraftRetirements&) = default;
};
// {"draft_retirement_owner": id}
struct RetiredDraftOwner {
  std::string owner;
  friend bool operator==(const RetiredDraftOwner&, const RetiredDraftOwner&) = default;
};
TOVEMAR_RECORD(RetiredDraftOwner, field("draft_retirement_owner", &RetiredDraftOwner::owner))
TOVEMAR_RECORD_DECLARE(RetiredDraftOwner)
// {"retired_draft_owners": [ids]}
struct RetiredDraftOwners {
  std::vector<std::string> owners;
  friend bool operator==(const RetiredDraftOwners&, const RetiredDraftOwners&) = default;
};
TOVEMAR_RECORD(RetiredDraftOwners, field("retired_draft_owners", &RetiredDraftOwners::owners))
TOVEMAR_RECORD_DECLARE(RetiredDraftOwners)

// In reading order: the first form that fits wins. The plain record is the
// form "Session".
using TokenStoreContents =
    std::variant<SessionWithDraftRetirements, TokenStoreRecord, RetiredDraftOwner, RetiredDraftOwners>;

// Reads the document text. Failure: "Token store parse failed: " and either
// the syntax error's kind and byte offset (never the text itself, which holds
// tokens) or, for JSON of no form, "data did not match any variant of
// untagged enum TokenStoreContents".
Result<TokenStoreContents> parse_token_store_contents(std::string_view plain);
// Compact JSON of the document; the error is the writer's text.
Result<std::string> token_store_contents_text(const TokenStoreContents& contents);

// A document taken apart: the session it holds, and the retired owners.
struct TokenStoreParts {
  std::optional<TokenStoreRecord> record;
  std::vector<std::string> owners;
};
TokenStoreParts split_token_store(const std::optional<TokenStoreContents>& contents);

// What the session needs of the mail subsystem's draft-retirement journal;
// the mail subsystem supplies the functions. An empty member behaves as a
// journal that holds nothing and cannot be written: no token is retired,
// nothing is left to complete, and retiring or purging fails with
// kMailDraftRetirementPending.
struct DraftRetirementJournal {
  using Dir = std::filesystem::path;
  // Whether the owner's record retires this refresh token, or every session
  // of the owner.
  std::function<Result<bool>(const Dir& dir, const std::string& owner, const std::string& refresh_token)>
      is_refresh_token_retired;
  // Normalises the owner id and writes the record that retires every session
  // of that owner; fails when either step fails.
  std::function<Status(const Dir& dir, const std::string& owner)> retire_owner;
  // Purges the owner's local e-mail drafts at once.
  std::function<Status(const Dir& dir, const std::string& owner)> purge_owner_drafts;
  // Adds this refresh token to the owner's record, so that the session it
  // belongs to counts as retired.
  std::function<Status(const Dir& dir, const std::string& owner, const std::string& refresh_token)>
      retire_refresh_token;
  // Finishes a whole-owner retirement (purges the drafts, removes the record)
  // unless `exempt_user` is the owner; true when one was finished.
  std::function<Result<bool>(const Dir& dir, const std::string& owner, const std::optional<std::string>& exempt_user)>
      complete_retirement;
};

// `dir` is the application data folder.
std::filesystem::path token_store_path(const std::filesystem::path& dir);

// The document in the file; nothing when the file does not exist.
Result<std::optional<TokenStoreContents>> read_token_store(const std::filesystem::path& dir);

// The session a caller may use: none when there is no file or no record, when
// the record is the one being cleared (`pending_clear`), when its user is a
// retired owner of the file, or when the journal retires its refresh token.
// A record without user id is never hidden.
Result<std::optional<TokenStoreRecord>> load_token_store(const std::filesystem::path& dir,
                                                         const std::optional<TokenSessionIdentity>& pending_clear,
                                                         const DraftRetirementJournal& journal);

// Stores the record and keeps the file's retired owners. An unreadable file
// is never overwritten here.
Status save_token_record(const std::filesystem::path& dir, const TokenStoreRecord& record);

// Writes the form the arguments call for; no record and no owners removes
// the file.
Status write_token_store(const std::filesystem::path& dir, const std::optional<TokenStoreRecord>& record,
                         const std::vector<std::string>& owners);

// Seals and writes the document through a temporary file of its own
// (created 0600) under the writers' lock file: write, flush to disk, rename
// onto `file`. No link at any name is followed; a link at `file` is
// replaced, never the file it leads to. A failure removes the temporary
// file; the old file stays as it was until a write succeeds.
Status write_token_store_contents(const std::filesystem::path& file, const TokenStoreContents& contents);

// Removes the session and keeps the owners in the file. When the file cannot
// be written, each owner is journalled instead, or purged at once when that
// fails, and the file is removed. Result: the owners purged at once.
Result<std::vector<std::string>> clear_token_store(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& owners,
                                                   const DraftRetirementJournal& journal);

// A missing file counts as removed.
Status remove_token_store_file(const std::filesystem::path& file);

// (user id exactly as stored, refresh digest); none without a user id.
std::optional<TokenSessionIdentity> token_session_identity(const TokenStoreRecord& record);

// Byte-equal entries only: no trimming, no case folding.
bool owner_list_contains(const std::vector<std::string>& owners, std::string_view id);

}  // namespace tovemar::session
