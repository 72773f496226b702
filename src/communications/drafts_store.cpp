// Statements of the e-mail drafts store.
#include "communications/drafts_store.h"

namespace tovemar::communications {

namespace {

// Deletes one owner's mail drafts with a single bound statement and turns a failure at any step
// into the store's one error text.
constexpr std::string_view kDeleteDraftsByOwner = R"sql(DELETE FROM communications_email_drafts WHERE owner_id=?1)sql";

Status storage_failed() { return fail(std::string(kMailDraftStorageFailed)); }

}  // namespace

Status delete_drafts_by_owner(db::Connection& conn, std::string_view owner_id) {
  auto stmt = conn.prepare(kDeleteDraftsByOwner);
  // The checks short-circuit, so a failed prepare is never dereferenced.
  if (!stmt || !stmt->bind(1, owner_id) || !stmt->run()) return storage_failed();
  return {};
}

}  // namespace tovemar::communications
