// Workspace access guards.
#include "workspace_access/guards.h"

#include "util/ids.h"
#include "util/text.h"
#include "workspace_access/error_codes.h"

namespace tovemar::workspace_access {

namespace {

// Decides whether a caller may touch a workspace or a row in it. The row guards pass a fixed or
// supplied lookup to one helper, which reads the stored workspace id, compares it with the
// expected one and then asks the access check about it. That check compares the id with its
// canonical form and looks it up in the catalogue for the bound account. Query errors, absent rows
// and mismatches merge into one refusal, so a caller cannot tell them apart.
constexpr std::string_view kLocalOwner = "local";

// Runs a workspace_id lookup and then the access check of the stored id.
Status require_row_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                std::string_view expected_workspace_id, std::string_view sql,
                                std::initializer_list<std::string_view> params) {
  const auto stored = read_one_text(conn, sql, params);
  // The tests run from the outside in: a failed query, then no row, then a different id. The order
  // matters, because each dereference relies on the test before it.
  if (!stored || !*stored || **stored != expected_workspace_id) return fail_code(kWorkspaceAccessDenied);
  TRY(require_workspace_access(conn, lifecycle, **stored));
  return {};
}

}  // namespace

std::optional<std::string> canonical_server_workspace_id(std::string_view id) {
  const std::string_view trimmed = text::trim(id);
  if (trimmed.empty() || text::ascii_iequals(trimmed, kDefaultWorkspaceId) || text::ascii_iequals(trimmed, "local")) {
    return std::nullopt;
  }
  if (!ids::parses_as_uuid(trimmed)) return std::nullopt;
  std::string_view body = trimmed;
  // Only the braced spelling has 38 characters, 36 plus two braces; the "urn:uuid:" spelling of a
  // hyphenated id has 45, so the two steps do not interfere.
  if (body.size() == 38) body = body.substr(1, 36);
  if (body.starts_with("urn:uuid:")) body.remove_prefix(9);
  std::string digits;
  for (char c : body) {
    if (c != '-') digits.push_back(c);
  }
  digits = text::ascii_lower(digits);
  // Searching for a character other than '0' finds the nil UUID in whichever spelling it came.
  if (digits.find_first_not_of('0') == std::string::npos) return std::nullopt;
  std::string out;
  out.reserve(36);
  // Reading 32 digits by index relies on the UUID parse above. Hyphens go in before digits 8, 12,
  // 16 and 20, giving groups of 8-4-4-4-12: "{A0000000-0000-0000-0000-000000000001}" becomes
  // "a0000000-0000-0000-0000-000000000001".
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(digits[i]);
  }
  return out;
}

Result<std::int64_t> require_workspace_access(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                              std::string_view workspace_id) {
  if (workspace_id == kDefaultWorkspaceId) return 0;
  const auto canonical = canonical_server_workspace_id(workspace_id);
  // The canonical form serves only for comparison and is not used in place of the input, so
  // callers must pass the id exactly as it is stored.
  if (!canonical || *canonical != workspace_id) return fail_code(kWorkspaceAccessDenied);
  if (!lifecycle.bound_account_user_id) return fail_code(kWorkspaceAccessDenied);
  auto stmt = conn.prepare(
      R"(SELECT transition_generation FROM workspace_server_catalog
         WHERE account_user_id = ?1 AND workspace_id = ?2 AND access_state = 'accessible')");
  if (!stmt || !stmt->bind_all(*lifecycle.bound_account_user_id, workspace_id)) {
    return fail_code(kWorkspaceAccessDenied);
  }
  const auto row = stmt->step();
  // An empty step result is a database error and a false one means no matching row; both deny.
  if (!row || !*row) return fail_code(kWorkspaceAccessDenied);
  const auto generation = stmt->get_i64(0);
  if (!generation) return fail_code(kWorkspaceAccessDenied);
  return *generation;
}

Status require_entity_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                   std::string_view expected_workspace_id, std::string_view lookup_query,
                                   std::string_view entity_id) {
  // The lookup must have exactly two parameters, owner first. Any other count makes read_one_text
  // fail, which surfaces here as a plain access refusal.
  return require_row_in_workspace(conn, lifecycle, expected_workspace_id, lookup_query, {kLocalOwner, entity_id});
}

Status require_invoice_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                    std::string_view expected_workspace_id, std::string_view invoice_id) {
  return require_row_in_workspace(conn, lifecycle, expected_workspace_id,
                                  "SELECT workspace_id FROM workspace_invoices WHERE id = ?1", {invoice_id});
}

Status require_note_section_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                         std::string_view expected_workspace_id, std::string_view section_id) {
  return require_row_in_workspace(conn, lifecycle, expected_workspace_id,
                                  "SELECT workspace_id FROM note_sections WHERE id = ?1", {section_id});
}

Status require_notification_in_workspace(db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                         std::string_view expected_workspace_id, std::string_view notification_id) {
  return require_row_in_workspace(conn, lifecycle, expected_workspace_id,
                                  "SELECT workspace_id FROM notifications_local WHERE id = ?1", {notification_id});
}

db::DbResult<std::optional<std::string>> read_one_text(db::Connection& conn, std::string_view sql,
                                                       std::initializer_list<std::string_view> params) {
  auto stmt = TRY(conn.prepare(sql));
  const int expected = stmt.parameter_count();
  // SQLite treats an unbound parameter as NULL, so without this check a lookup with too few values
  // would quietly match nothing instead of reporting the mistake.
  if (expected != static_cast<int>(params.size())) {
    return std::unexpected(db::DbError{0, "parameter count mismatch"});
  }
  int index = 0;
  // SQLite numbers its parameters from 1, hence the increment before use.
  for (const auto p : params) TRY_VOID(stmt.bind(++index, p));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.get_text(0)));
}

}  // namespace tovemar::workspace_access
