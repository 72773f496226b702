// Placing a synced row in the run's workspace and stamping it with the
// backend's version: one UPDATE per known entity type.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::sync {

// Unknown types (compared exactly) succeed without touching anything;
// success says nothing about whether a row matched. Runs in the caller's
// transaction. "DB server version update failed: <message>".
Status move_entity_to_workspace(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                std::string_view entity_id, std::int64_t server_version);

// The stamp after a pulled "delete". A delete of a backend-owned row that
// is marked or removed in place (the booking rows but the settings, and the
// hiring rows) touches
// only the run's workspace, so its stamp does too: a row with that id in
// another workspace stays where it is rather than reappearing in this one.
// Every other type is moved as above.
Status stamp_entity_after_delete(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                 std::string_view entity_id, std::int64_t server_version);

}  // namespace tovemar::sync
