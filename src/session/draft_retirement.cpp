// Draft-retirement metadata of the token store and session matching.
#include "session/draft_retirement.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "util/lock_ranks.h"
#include "util/text.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::session {

namespace {

RankedMutex g_journal_mutex{lock_ranks::kDraftRetirementJournal};
DraftRetirementJournal& installed_journal() {
  static DraftRetirementJournal journal;
  return journal;
}

Status pending() { return fail(std::string(kMailDraftRetirementPending)); }

}  // namespace

DraftRetirementJournal draft_retirement_journal() {
  std::lock_guard lock(g_journal_mutex);
  return installed_journal();
}

void install_draft_retirement_journal(DraftRetirementJournal journal) {
  std::lock_guard lock(g_journal_mutex);
  installed_journal() = std::move(journal);
}

Result<bool> journal_is_refresh_token_retired(const DraftRetirementJournal& journal, const std::filesystem::path& dir,
                                              const std::string& owner, const std::string& refresh_token) {
  if (!journal.is_refresh_token_retired) return false;
  return journal.is_refresh_token_retired(dir, owner, refresh_token);
}

Status journal_retire_refresh_token(const DraftRetirementJournal& journal, const std::filesystem::path& dir,
                                    const std::string& owner, const std::string& refresh_token) {
  if (!journal.retire_refresh_token) return pending();
  return journal.retire_refresh_token(dir, owner, refresh_token);
}

Result<bool> journal_complete_retirement(const DraftRetirementJournal& journal, const std::filesystem::path& dir,
                                         const std::string& owner, const std::optional<std::string>& exempt_user) {
  if (!journal.complete_retirement) return false;
  return journal.complete_retirement(dir, owner, exempt_user);
}

void sort_owner_list(std::vector<std::string>& owners) {
  // std::string compares its bytes as unsigned char, a prefix first.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
}

void print_diagnostic(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

Result<DraftRetirementMetadata> persist_draft_retirement_metadata(const std::filesystem::path& dir,
                                                                  const DraftRetirementJournal& journal) {
  auto parts = split_token_store(TRY(read_token_store(dir)));
  DraftRetirementMetadata out;
  out.record = std::move(parts.record);
  std::vector<std::string> owners = std::move(parts.owners);

  if (out.record && out.record->user_id) {
    const std::string& user = *out.record->user_id;
    const bool retired = owner_list_contains(owners, user) ||
                         TRY(journal_is_refresh_token_retired(journal, dir, user, out.record->refresh_token));
    if (retired) {
      owners.push_back(user);
      sort_owner_list(owners);
      out.purged = TRY(clear_token_store(dir, owners, journal));
      out.record.reset();
    }
  }

  for (const auto& owner : owners) {
    if (owner_list_contains(out.purged, owner)) continue;
    if (journal.purge_owner_drafts && journal.purge_owner_drafts(dir, owner)) {
      out.purged.push_back(owner);
      continue;
    }
    // The journal carries the retirement from now on.
    if (workspace_access::normalize_scope_user_id(owner) && journal.retire_owner && journal.retire_owner(dir, owner)) {
      continue;
    }
    out.owners.push_back(owner);
  }
  if (out.owners.size() < owners.size() && !write_token_store(dir, out.record, out.owners)) {
    print_diagnostic(kScopedDraftCleanupMetadataRetried);
  }
  return out;
}

bool token_record_matches_user(const TokenStoreRecord& record, const std::optional<std::string>& expected_user_id,
                               std::string_view expected_refresh_token) {
  if (text::normalize_optional_text(record.user_id) != text::normalize_optional_text(expected_user_id)) return false;
  return record.refresh_token == expected_refresh_token;
}

}  // namespace tovemar::session
