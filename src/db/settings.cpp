// Reading and writing the settings table.
#include "db/settings.h"

#include <fmt/format.h>

#include "util/text.h"

namespace tovemar::db {

namespace {

// Reads and writes single settings rows and interprets their text as booleans or interface
// locales. Each step of a read or write that fails returns at once with a message naming the key.
// The two locale readers share settings_get and normalize_supported_locale and differ only in how
// they treat an unsupported value.
std::string read_error(std::string_view key, const DbError& err) {
  return fmt::format("DB setting read failed for '{}': {}", key, err.message);
}

std::string write_error(std::string_view key, const DbError& err) {
  return fmt::format("DB setting write failed for '{}': {}", key, err.message);
}

}  // namespace

Result<std::optional<std::string>> settings_get(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare(R"sql(SELECT value FROM settings WHERE key = ?1 LIMIT 1)sql");
  if (!stmt) return fail(read_error(key, stmt.error()));
  if (auto r = stmt->bind(1, key); !r) return fail(read_error(key, r.error()));
  auto row = stmt->step();
  if (!row) return fail(read_error(key, row.error()));
  // No row is a success with an empty optional, which callers can tell apart from a stored empty
  // string.
  if (!*row) return std::optional<std::string>();
  auto value = stmt->get_text(0);
  if (!value) return fail(read_error(key, value.error()));
  // SQLite does not verify that stored text is UTF-8, so it is checked here. The error is built by
  // hand with code 0, as no SQLite call failed.
  if (!text::is_valid_utf8(*value)) return fail(read_error(key, DbError{0, "stored text is not valid UTF-8"}));
  return std::optional<std::string>(std::move(*value));
}

Status settings_set(Connection& conn, std::string_view key, std::string_view value) {
  auto stmt = conn.prepare(R"sql(INSERT INTO settings(key, value) VALUES (?1, ?2)
ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql");
  if (!stmt) return fail(write_error(key, stmt.error()));
  if (auto r = stmt->bind_all(key, value); !r) return fail(write_error(key, r.error()));
  if (auto r = stmt->run(); !r) return fail(write_error(key, r.error()));
  return {};
}

bool parse_bool_setting(std::string_view value, bool default_value) {
  // " YES " folds to "yes" and reads as true; "2" matches neither list and gives the default.
  const std::string folded = text::ascii_lower(text::trim(value));
  if (folded.empty()) return default_value;
  if (folded == "1" || folded == "on" || folded == "yes" || folded == "true") return true;
  if (folded == "0" || folded == "no" || folded == "off" || folded == "false") return false;
  return default_value;
}

std::optional<std::string> normalize_supported_locale(std::string_view tag) {
  const auto trimmed = text::trim(tag);
  if (trimmed.empty()) return std::nullopt;
  std::string s(trimmed);
  for (auto& c : s) {
    if (c == '_') c = '-';
  }
  s = text::ascii_lower(s);
  for (const char* locale : {"sv", "en"}) {
    // "sv_SE" has become "sv-se" by now and gives "sv". "eng" gives none, because its third
    // character is not "-". The size test comes before s[2] is read.
    if (s == locale || (s.size() > 2 && s.starts_with(locale) && s[2] == '-')) return std::string(locale);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_stored_ui_locale(db::Connection& conn) {
  const auto value = TRY(db::settings_get(conn, kUiLocaleKey));
  if (!value) return std::optional<std::string>{};
  return normalize_supported_locale(*value);
}

Result<std::optional<std::string>> read_ui_locale_setting(db::Connection& conn) {
  const auto value = TRY(db::settings_get(conn, kUiLocaleKey));
  if (!value) return std::optional<std::string>{};
  // A stored "de" or blank value gives "en" here. Only a missing row stays none, so the caller can
  // still tell that nothing was chosen.
  return normalize_supported_locale(*value).value_or("en");
}

}  // namespace tovemar::db
