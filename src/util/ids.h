// Generated ids: random UUID v4 values and kind-nanos-counter ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovemar::ids {

// Random UUID version 4, lower-case hyphenated, 36 characters.
std::string new_uuid_v4();

// "task", "note", "tag" and "template" (compared exactly) get a UUID v4;
// every other kind gets "<kind>-<nanoseconds since the epoch>-<counter>",
// the counter being process-wide and starting at 1.
std::string generate_entity_id(std::string_view kind);

// A UUID in the canonical lower- or upper-case hyphenated 36-character form.
bool is_uuid_text(std::string_view s);

// Exactly the form new_uuid_v4 writes: lower-case, hyphenated, version 4,
// RFC 4122 variant.
bool is_new_uuid_v4_text(std::string_view s);

// Any of the usual UUID spellings, hexadecimal digits in either case: 32
// digits, the hyphenated 36-character form, that form in braces, or after
// "urn:uuid:".
bool parses_as_uuid(std::string_view s);

// A UUID in any usual spelling (hyphenated, 32 digits, braced, "urn:uuid:"),
// as its 32 lower-case hexadecimal digits.
std::optional<std::string> uuid_digits(std::string_view text);

}  // namespace tovemar::ids
