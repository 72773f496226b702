// Lenient readings of JSON values applied from the backend, which may send
// numbers as numbers or as text, and of list columns stored as JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovemar::json {

// A JSON array of strings, whole text; anything else gives an empty list.
std::vector<std::string> parse_json_string_list(std::string_view text);

// A string unchanged (no trimming), a boolean as "true"/"false", a number as
// its JSON text; null, arrays and objects give none.
std::optional<std::string> value_as_text(const nlohmann::json& v);
std::optional<std::int64_t> value_as_i64(const nlohmann::json& v);
std::optional<std::int64_t> value_as_i64_lenient(const nlohmann::json& v);
std::optional<bool> value_as_bool(const nlohmann::json& v);

// Decimal integer text: one optional sign, at least one digit, in range.
std::optional<std::int64_t> parse_i64_text(std::string_view s);

}  // namespace tovemar::json
