// Installing the draft retirement journal for the session and the database.
#include "features/communications/draft_retirement_services.h"

#include "features/communications/draft_retirement_journal.h"
#include "session/draft_retirement.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::communications {

// Binds the journal's free functions to the callables the session layer holds; the lambdas capture
// nothing, so the application data folder arrives with each call and no state lives here.
session::DraftRetirementJournal session_draft_retirement_journal() {
  using Dir = std::filesystem::path;
  session::DraftRetirementJournal journal;
  journal.is_refresh_token_retired = [](const Dir& dir, const std::string& owner, const std::string& token) {
    return is_refresh_token_retired(dir, owner, token);
  };
  journal.retire_owner = [](const Dir& dir, const std::string& owner) -> Status {
    // The record must carry the normalized id, because reads demand a byte-equal owner: stored as
    // " u1 ", it would land in the file for "u1" and leave that owner pending.
    std::string normalized = TRY(workspace_access::normalize_scope_user_id(owner));
    return write_draft_retirement_record(dir, OwnerWide{std::move(normalized)});
  };
  // Only the purge: it neither reads nor removes a record, which complete_retirement does.
  journal.purge_owner_drafts = [](const Dir& dir, const std::string& owner) {
    return purge_owner_communications_drafts(dir, owner);
  };
  journal.retire_refresh_token = [](const Dir& dir, const std::string& owner, const std::string& token) {
    return begin_draft_retirement(dir, owner, token);
  };
  journal.complete_retirement = [](const Dir& dir, const std::string& owner,
                                   const std::optional<std::string>& protected_owner) {
    return complete_draft_retirement(dir, owner, protected_owner);
  };
  return journal;
}

void install_draft_retirement_services() {
  session::install_draft_retirement_journal(session_draft_retirement_journal());
}

}  // namespace tovemar::communications
