// The settings table: one text value per key. Booleans are stored as "true"
// and "false", numbers in decimal; a missing row means "not set". Both
// operations use the caller's connection, so they join its transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

// The key's value, none without a row. "DB setting read failed for '<key>': <error>".
Result<std::optional<std::string>> settings_get(Connection& conn, std::string_view key);

// Inserts the key or replaces its value. "DB setting write failed for '<key>': <error>".
Status settings_set(Connection& conn, std::string_view key, std::string_view value);

// Trimmed and ASCII case folded: 1/on/yes/true and 0/no/off/false; anything
// else (the empty text too) gives the default.
bool parse_bool_setting(std::string_view text, bool default_value);

// The interface locale ("en" or "sv"), kept in the device-local database.
inline constexpr std::string_view kUiLocaleKey = "ui_locale";

// "en", "sv" or none: Unicode white space trimmed, "_" as "-", ASCII
// letters lower-cased; "sv"/"en" alone or followed by "-".
std::optional<std::string> normalize_supported_locale(std::string_view tag);

// The stored interface locale, normalized; none without a row or with an
// unsupported value.
Result<std::optional<std::string>> read_stored_ui_locale(Connection& conn);
// Like read_stored_ui_locale, but a present unsupported value reads "en".
Result<std::optional<std::string>> read_ui_locale_setting(Connection& conn);

// The stored form of a boolean.
inline std::string_view bool_setting_text(bool value) { return value ? "true" : "false"; }

}  // namespace tovemar::db
