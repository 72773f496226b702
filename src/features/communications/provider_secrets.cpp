/*
 * Looks up the encrypted token payload of one provider account, unprotects it and parses it as
 * JSON. The overload that takes a connection prepares the lookup and hands it to the statement
 * overload, which does the reading, so both give the same results and errors. The statement is
 * left reset after a row, a missing row or a failed step, ready for the next account id.
 */
#include "features/communications/provider_secrets.h"

#include "features/communications/provider_accounts.h"
#include "json/json.h"
#include "session/data_protection.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(ProviderAccountSecretPayload)

namespace {

constexpr std::string_view kSelectSecret = R"(
SELECT encrypted_payload FROM provider_account_secrets WHERE provider_account_id = ?1 LIMIT 1)";

// A reader message quotes a string it found where another type belongs; in
// a token payload that string may be a token (the array form shifted by
// one), so the quoted text is left out.
std::string without_quoted_value(std::string message) {
  // The cut starts at the space before the opening quote, hence the minus two, and stops before
  // the expectation: invalid type: string "abc", expected i64 becomes invalid type: string,
  // expected i64.
  for (std::string_view lead : {"invalid type: string \"", "invalid value: string \""}) {
    if (!message.starts_with(lead)) continue;
    const auto end = message.find(", expected ");
    if (end == std::string::npos) continue;
    message.replace(lead.size() - 2, end - (lead.size() - 2), "");
  }
  return message;
}

}  // namespace

Result<ProviderAccountSecretPayload> provider_account_secret_from_json_map(std::string_view text) {
  auto payload = json::from_text<ProviderAccountSecretPayload>(text);
  // Shortened here rather than in the database read, so direct callers of the parser get the same
  // message.
  if (!payload) return fail(without_quoted_value(std::move(payload.error())));
  return payload;
}

Result<std::optional<ProviderAccountSecretPayload>> read_provider_account_secret(db::Connection& conn,
                                                                                 std::string_view account_id) {
  auto stmt = TRY(prepare_provider_account_secret_lookup(conn));
  return read_provider_account_secret(stmt, account_id);
}

Result<db::Statement> prepare_provider_account_secret_lookup(db::Connection& conn) {
  auto stmt = conn.prepare(kSelectSecret);
  if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
  return std::move(*stmt);
}

Result<std::optional<ProviderAccountSecretPayload>> read_provider_account_secret(db::Statement& stmt,
                                                                                 std::string_view account_id) {
  // SQLite refuses to bind to a statement that is still mid-run, so an earlier use is ended first.
  stmt.reset();
  if (auto bound = stmt.bind(1, account_id); !bound) return fail(provider_unavailable_detail(bound.error()));
  auto row = stmt.step();
  if (!row) {
    stmt.reset();
    return fail(provider_unavailable_detail(row.error()));
  }
  if (!*row) {
    stmt.reset();
    return std::optional<ProviderAccountSecretPayload>();
  }
  // Taken into an owned string before the reset, which ends the row the column belongs to.
  std::string blob = stmt.column_blob_bytes(0);
  stmt.reset();
  auto plain = TRY(session::dpapi_unprotect(blob));
  auto payload = provider_account_secret_from_json_map(plain);
  // The plain text holds the tokens: wipe it before it goes.
  std::fill(plain.begin(), plain.end(), '\0');
  if (!payload) return fail(provider_unavailable_detail(payload.error()));
  return std::optional<ProviderAccountSecretPayload>(std::move(*payload));
}

}  // namespace tovemar::communications
