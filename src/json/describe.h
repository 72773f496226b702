// The reader's wording of values and expectations, as it appears in argument
// and parse errors ("invalid type: integer `5`, expected a string").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovemar::json {

std::string found_null();
std::string found_bool(bool b);
std::string found_unsigned(std::uint64_t u);
std::string found_signed(std::int64_t i);
std::string found_float(double f);
std::string found_string(std::string_view s);
std::string found_sequence();
std::string found_map();

// Shortest round-trip digits in fixed notation, ".0" when there is no point.
std::string float_fixed_text(double f);
// Shortest round-trip form used when writing numbers (1e16, 0.1, 3.0).
std::string float_json_text(double f);
// The same for a 32-bit float: the shortest digits that read back as the
// same float (15.9, not 15.899999618530273).
std::string float32_json_text(float f);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "struct Name with N elements" ("with 1 element" when N is 1).
std::string struct_with_elements(std::string_view name, std::size_t n);

}  // namespace tovemar::json
