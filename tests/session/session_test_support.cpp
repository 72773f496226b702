/*
 * Gives the session tests their surroundings: an in-memory journal, a guard that installs a
 * journal for the whole process, and a fixture with its own home folder, database state and token
 * store file. The journal's callbacks keep a pointer to the FakeJournal that made them, so that
 * object has to outlive their use; in return, a failure flag changed during a test counts from the
 * next call. The document helpers seal and unseal the file, so tests can work with plain JSON.
 */
#include "session/session_test_support.h"

#include "db/database_files.h"
#include "db_setup/switch_services.h"
#include "session/data_protection.h"
#include "session/draft_retirement.h"
#include "support/sqlite_helpers.h"
#include "util/text.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::testing {

namespace {

std::unexpected<std::string> pending() { return fail(std::string(session::kMailDraftRetirementPending)); }

}  // namespace

session::DraftRetirementJournal FakeJournal::journal() {
  session::DraftRetirementJournal j;
  j.is_refresh_token_retired = [this](const auto&, const std::string& owner,
                                      const std::string& token) -> Result<bool> {
    if (read_fails) return pending();
    // An owner that cannot be normalised is looked up as given, so the read still gets an answer;
    // the two retire callbacks refuse such an owner instead.
    const std::string norm = workspace_access::normalize_scope_user_id(owner).value_or(owner);
    if (whole_owners.contains(norm)) return true;
    const auto it = digests.find(norm);
    return it != digests.end() && it->second.contains(text::sha256_hex(token));
  };
  j.retire_owner = [this](const auto&, const std::string& owner) -> Status {
    if (write_fails) return pending();
    auto norm = workspace_access::normalize_scope_user_id(owner);
    if (!norm) return pending();
    whole_owners.insert(*norm);
    return {};
  };
  j.purge_owner_drafts = [this](const auto&, const std::string& owner) -> Status {
    if (purge_fails || purge_refused.contains(owner)) return pending();
    purged.push_back(owner);
    return {};
  };
  j.retire_refresh_token = [this](const auto&, const std::string& owner, const std::string& token) -> Status {
    if (write_fails) return pending();
    auto norm = workspace_access::normalize_scope_user_id(owner);
    if (!norm) return pending();
    digests[*norm].insert(text::sha256_hex(token));
    return {};
  };
  j.complete_retirement = [this](const auto&, const std::string& owner,
                                 const std::optional<std::string>& exempt) -> Result<bool> {
    // An empty exempt equals no owner, so it spares nobody. The owner is looked up as given, while
    // retire_owner stored the normalised form.
    if (!whole_owners.contains(owner) || exempt == owner) return false;
    // This check comes before the first change: after a failed purge the owner is still in
    // whole_owners and the retirement can be tried again.
    if (purge_fails || purge_refused.contains(owner)) return pending();
    purged.push_back(owner);
    whole_owners.erase(owner);
    completed.push_back(owner);
    return true;
  };
  return j;
}

ScopedJournal::ScopedJournal(session::DraftRetirementJournal journal) {
  session::install_draft_retirement_journal(std::move(journal));
}
ScopedJournal::~ScopedJournal() { session::install_draft_retirement_journal({}); }

SessionFixture::SessionFixture() : dir(home.app_data()) {
  // The application's start-up installs the mail journal and the switch
  // services for the whole process; every test starts from the stand-ins.
  session::install_draft_retirement_journal({});
  db_setup::reset_database_switch_services();
  const auto local = dir / "tovemar.sqlite3";
  copy_prepared_database(local);
  state = std::make_unique<db::DatabaseState>(dir, local);
}

SessionFixture::~SessionFixture() = default;

void SessionFixture::prepare_user_file(const std::string& user_id) {
  copy_prepared_database(dir / db::user_database_file_name(user_id).value());
}

std::string SessionFixture::document() const {
  const auto file = session::token_store_path(dir);
  // No file gives an empty string and a file that cannot be unsealed gives a marker text, so a
  // test can tell the two apart.
  if (!std::filesystem::exists(file)) return "";
  return session::dpapi_unprotect(read_file(file)).value_or("<unreadable>");
}

void SessionFixture::put_document(const std::string& json) const {
  std::filesystem::create_directories(dir);
  write_file(session::token_store_path(dir), session::dpapi_protect(json).value());
}

void SessionFixture::store(const session::TokenStoreRecord& record) const {
  // A fatal assertion returns only from this helper: the test is marked as failed but goes on
  // running.
  ASSERT_TRUE(session::write_token_store(dir, record, {}));
}

session::TokenStoreRecord stored_record(std::optional<std::string> user, std::string access, std::string refresh) {
  // The last three numbers are the expiry 99, the creation time 1 and the update time 2.
  return session::TokenStoreRecord{std::move(access), std::move(refresh), "device-1", "https://api.example", "ws-1",
                                   std::move(user), 99, 1, 2};
}

}  // namespace tovemar::testing
