// The identity of a stored session, as the session area names it. The
// database state holds one (the token store's pending-clear marker), so the
// record itself is declared with that state.
#pragma once

#include "db/token_session_identity.h"

namespace tovemar::session {

using TokenSessionIdentity = db::TokenSessionIdentity;

}  // namespace tovemar::session
