// Working off the retired draft owners of the token store, matching a stored
// session against the one a caller expects, and the mail subsystem's
// draft-retirement journal as the session sees it.
//
// The mail subsystem installs its journal at start-up; until then the empty
// journal is in force (see DraftRetirementJournal).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/token_store.h"
#include "util/result.h"

namespace tovemar::session {

// The journal in force, and its replacement (tests put the empty one back).
DraftRetirementJournal draft_retirement_journal();
void install_draft_retirement_journal(DraftRetirementJournal journal);

// The journal's functions with the empty journal's answers for missing ones.
Result<bool> journal_is_refresh_token_retired(const DraftRetirementJournal& journal, const std::filesystem::path& dir,
                                              const std::string& owner, const std::string& refresh_token);
Status journal_retire_refresh_token(const DraftRetirementJournal& journal, const std::filesystem::path& dir,
                                    const std::string& owner, const std::string& refresh_token);
Result<bool> journal_complete_retirement(const DraftRetirementJournal& journal, const std::filesystem::path& dir,
                                         const std::string& owner, const std::optional<std::string>& exempt_user);

// Ascending by bytes, without duplicates: the order in which the session
// writes an owner list it has added to.
void sort_owner_list(std::vector<std::string>& owners);

inline constexpr std::string_view kScopedDraftCleanupRetried = "[tovemar] Scoped draft cleanup will be retried.";
inline constexpr std::string_view kScopedDraftCleanupMetadataRetried =
    "[tovemar] Scoped draft cleanup metadata will be retried.";
// One line on standard error.
void print_diagnostic(std::string_view line);

struct DraftRetirementMetadata {
  // The stored session, unless it was retired now.
  std::optional<TokenStoreRecord> record;
  // Owners that could neither be purged nor journalled, still in the file.
  std::vector<std::string> owners;
  // Owners whose drafts were purged by this call.
  std::vector<std::string> purged;
};

// Retires the stored session when its user is a retired owner or the journal
// retires its refresh token, then purges (or else journals) every retired
// owner's drafts and keeps in the file only the owners that could be handled
// neither way. No lock: callers hold the token store lock, or run before
// commands are served.
Result<DraftRetirementMetadata> persist_draft_retirement_metadata(const std::filesystem::path& dir,
                                                                  const DraftRetirementJournal& journal);

// Whether the stored session is the expected one: user ids trimmed (blank is
// absent) and equal or both absent, refresh tokens byte-equal.
bool token_record_matches_user(const TokenStoreRecord& record, const std::optional<std::string>& expected_user_id,
                               std::string_view expected_refresh_token);

}  // namespace tovemar::session
