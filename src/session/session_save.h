// Storing a session in the token store: the merge with the stored record and
// the draft retirements around the write.
#pragma once

#include "db/database_state.h"
#include "db/sqlite.h"
#include "session/token_commands.h"
#include "session/token_store.h"
#include "util/result.h"

namespace tovemar::session {

// Finishes a clear that was interrupted, works off the retired owners,
// refuses a user who is still one ("mail_draft_retirement_pending"),
// completes the new user's pending retirement, queues the previous user when
// the user changes, and writes the merged record (each field from the input,
// else the stored record, else the device id of `conn`, the default backend
// address, the active workspace of `conn`). The device id is read on every
// call; its failure fails the save. Holds the token store lock throughout;
// callers that also hold the lifecycle lock and the auth commit guard took
// them first.
Result<TokenStoreRecord> save_session_tokens(db::DatabaseState& state, db::Connection& conn,
                                             const TokenStoreUpsertInput& input,
                                             const DraftRetirementJournal& journal);

}  // namespace tovemar::session
