// The e-mail drafts store: the statements on communications_email_drafts,
// the table in which each compose window keeps its draft in the signed-in
// user's database file.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kEmailDraftsTable = "communications_email_drafts";
inline constexpr std::string_view kMailDraftStorageFailed = "mail_draft_storage_failed";

// Deletes every draft of the owner (compared exactly as stored) on the
// caller's connection, inside its transaction when it holds one.
// Failure: "mail_draft_storage_failed".
Status delete_drafts_by_owner(db::Connection& conn, std::string_view owner_id);

}  // namespace tovemar::communications
