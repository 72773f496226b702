// Version order of update releases and the redaction of failure details.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovemar::updater {

// Both trimmed and read as semantic versions: -1, 0 or 1, or nothing when
// either does not parse. Build metadata does not take part in the order.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// True only when both parse and candidate orders after current.
bool is_newer_version(std::string_view candidate, std::string_view current);

// Failure details lose local paths, web-address queries and fragments before
// they are stored or shown; white space collapses and the length is capped.
std::string redact_update_detail(std::string_view text);

}  // namespace tovemar::updater
