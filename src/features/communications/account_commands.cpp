/*
 * Answers the connected provider accounts and settles which Google client id applies. Both account
 * reads return an empty answer for the user "local" before opening the database. The single read
 * wants a usable client id only when no Google account is stored, and takes it from the
 * environment or the built-in value.
 */
#include "features/communications/account_commands.h"

#include <array>
#include <cstdlib>

#include "features/communications/account_database.h"
#include "session/token_commands.h"
#include "util/text.h"

#ifndef TOVEMAR_GOOGLE_CLIENT_ID
// Without a build-time definition the built-in id is empty, which normalizing turns into none.
#define TOVEMAR_GOOGLE_CLIENT_ID ""
#endif

namespace tovemar::communications {

namespace {

// Written in lower case because they are compared with the lowered input.
constexpr std::array<std::string_view, 6> kPlaceholders = {"dummy",       "changeme",       "replace_me",
                                                           "placeholder", "your-client-id", "your_google_client_id"};

// None if the variable is unset or not valid UTF-8; a variable set to nothing gives an empty
// string.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> normalize_google_client_id(std::string_view value) {
  std::string trimmed = text::trimmed(value);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(trimmed);
  for (const auto p : kPlaceholders) {
    if (lower == p) return std::nullopt;
  }
  // Returns the trimmed text in its original case; the lowered copy serves only the comparison.
  return trimmed;
}

std::string_view built_in_google_client_id() { return TOVEMAR_GOOGLE_CLIENT_ID; }

std::optional<std::string> google_client_id(std::string_view built_in) {
  auto taken = utf8_env("TOVEMAR_GOOGLE_COMMUNICATIONS_CLIENT_ID");
  // The second variable is read only if the first gave none. A first one set to "changeme"
  // therefore leads to the built-in id, not to GOOGLE_CLIENT_ID.
  if (!taken) taken = utf8_env("GOOGLE_CLIENT_ID");
  if (taken) {
    if (auto id = normalize_google_client_id(*taken)) return id;
  }
  return normalize_google_client_id(built_in);
}

Result<std::optional<ConnectedProviderAccountRecord>> communications_account_get(db::DatabaseState& state) {
  using Answer = std::optional<ConnectedProviderAccountRecord>;
  if (session::current_user_id(state) == "local") return Answer();
  auto db = TRY(open_account_database(state));
  auto accounts = TRY(list_connected_provider_accounts(db.conn, kProviderGoogle));
  if (!accounts.empty()) return Answer(std::move(accounts.front()));
  // Tells "cannot connect an account" (an error) from "none connected yet" (an empty answer).
  if (!google_client_id(built_in_google_client_id())) return fail(std::string(kProviderUnavailable));
  return Answer();
}

Result<std::vector<ConnectedProviderAccountRecord>> communications_accounts_get(db::DatabaseState& state,
                                                                                const std::string& kind) {
  if (session::current_user_id(state) == "local") return std::vector<ConnectedProviderAccountRecord>();
  auto db = TRY(open_account_database(state));
  // The kind is passed on as given, and no client id is required here.
  return list_connected_provider_accounts(db.conn, kind);
}

}  // namespace tovemar::communications
