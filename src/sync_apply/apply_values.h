// The readings that every applier of pulled changes shares: values of a
// change's `set` object, the deletion time, tags patches and the resolution
// of tag references to the workspace's tag names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::sync_apply {

// A string unchanged, a boolean as "true"/"false", a number as its JSON
// text; null, arrays and objects give none.
std::optional<std::string> json_value_as_text(const nlohmann::json& v);
// Each element as text, trimmed, blank ones dropped; order and duplicates kept.
std::vector<std::string> json_values_to_trimmed_strings(const nlohmann::json& array);
// The above for an array, an empty list for anything else.
std::vector<std::string> json_string_list_or_empty(const nlohmann::json& v);
// The first non-blank element of an array, trimmed; any other value as
// normalised text.
std::optional<std::string> first_trimmed_string_in_array(const nlohmann::json& v);
std::vector<std::string> trimmed_nonempty_strings_from_slice(const std::vector<std::string>& list);
// The `deletedAt` member's value: null gives none, an integer (or exact
// integer text) itself, RFC 3339 text its instant, anything else now.
std::optional<std::int64_t> parse_pulled_deleted_at(const nlohmann::json& v);

struct SyncTagsPatch {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
// An object with `add`/`remove` arrays of strings, or the positional array
// form; anything else is invalid (none).
std::optional<SyncTagsPatch> deserialize_sync_tags_patch(const nlohmann::json& v);
std::vector<std::string> apply_tags_patch_to_list(const std::vector<std::string>& stored, const SyncTagsPatch& patch);
// References in order, trimmed, blank ones skipped; a UUID that is a live
// tag of the workspace becomes its name; first occurrence wins.
// "DB tag lookup by id failed: <message>".
Result<std::vector<std::string>> resolve_pulled_tag_refs(db::Connection& conn, std::string_view workspace_id,
                                                          const std::vector<std::string>& refs);

// Compact JSON array text of strings.
std::string string_list_text(const std::vector<std::string>& list);

// Members of a change's data: `set` when it is an object (else an empty
// object), and a member lookup that finds nothing in a non-object.
nlohmann::json change_set_object(const nlohmann::json& data);
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

}  // namespace tovemar::sync_apply
