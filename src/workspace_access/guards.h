// The access guards every workspace-scoped feature asks before it reads or
// writes: is an id a well-formed server workspace id, may the bound account
// use that workspace now, and does the row being changed really belong to
// it. Every refusal, and every database failure inside a guard, is the one
// code "workspace_access_denied"; a guard never writes.
//
// The guards run on the caller's connection (inside its transaction when
// there is one) while the caller holds the database-file lifecycle lock, as
// a rule through the NativeWorkspaceGuard of workspace_guard.h.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/result.h"
#include "workspace_access/default_workspace.h"
#include "db/lifecycle_state.h"

namespace tovemar::workspace_access {

using db::DatabaseFileLifecycle;

// The lower-case hyphenated 36-character form of a server workspace id given
// in any usual UUID spelling (32 digits, hyphenated, braced, "urn:uuid:"),
// after trimming. None for blank text, "default" or "local" in any ASCII
// case, anything that is not a UUID, and the nil UUID.
std::optional<std::string> canonical_server_workspace_id(std::string_view id);

// The workspace's transition generation when the bound account may use it:
// exactly "default" always (generation 0, no database access); otherwise the
// id must already be canonical (compared byte for byte, so upper case,
// braces and blanks are refused although they name the same workspace), an
// account must be bound, and the catalogue must list the workspace for that
// account as 'accessible'.
Result<std::int64_t> require_workspace_access(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                              std::string_view workspace_id);

// The fixed lookups of require_entity_in_workspace; their owner column is
// bound to "local" (?1), the entity id to ?2.
inline constexpr std::string_view kTaskWorkspaceQuery = "SELECT workspace_id FROM tasks WHERE user_id = ?1 AND id = ?2";
inline constexpr std::string_view kNoteWorkspaceQuery = "SELECT workspace_id FROM notes WHERE user_id = ?1 AND id = ?2";
inline constexpr std::string_view kTemplateWorkspaceQuery =
    "SELECT workspace_id FROM templates WHERE user_id = ?1 AND id = ?2";

// The entity's stored workspace_id must be text byte-equal to the expected
// id (the id is not trimmed), and that workspace must pass
// require_workspace_access. A missing row, NULL, another workspace or a
// failed query: "workspace_access_denied".
Status require_entity_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                   std::string_view expected_workspace_id, std::string_view lookup_query,
                                   std::string_view entity_id);
// The same check for the tables whose lookup binds only the id (?1).
Status require_invoice_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                    std::string_view expected_workspace_id, std::string_view invoice_id);
Status require_note_section_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                         std::string_view expected_workspace_id, std::string_view section_id);
Status require_notification_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                         std::string_view expected_workspace_id, std::string_view notification_id);

// The one-row text reader: binds the parameters in order (a count other than
// the statement's is an error), steps once and reads column 0 as text.
// None when there is no row; a NULL or non-text value is an error.
db::DbResult<std::optional<std::string>> read_one_text(db::Connection& conn, std::string_view sql,
                                                       std::initializer_list<std::string_view> params);

// Keeps, in their order, the records whose workspace (as stored, untrimmed)
// passes require_workspace_access; the others are dropped silently.
template <class Record>
void retain_accessible_rows(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                            std::vector<Record>& records,
                            const std::function<std::string_view(const Record&)>& workspace_of) {
  std::erase_if(records, [&](const Record& r) {
    return !require_workspace_access(conn, lifecycle, workspace_of(r)).has_value();
  });
}

}  // namespace tovemar::workspace_access
