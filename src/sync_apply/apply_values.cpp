// Shared readings of pulled change values.
#include "sync_apply/apply_values.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/coerce.h"
#include "json/json.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync_apply {

// Reads the loosely typed JSON of pulled changes into text, lists, instants and tags patches. The
// list readers share one path: each element becomes text, is trimmed, and is dropped when blank. A
// tags patch is first decoded, then both of its lists are resolved to tag names, and only then
// applied to the stored list, because the last step compares exact strings. Tag resolution is the
// one step that needs a database; the others work on their arguments, apart from the deletion
// time, which may read the clock.
std::optional<std::string> json_value_as_text(const nlohmann::json& v) { return json::value_as_text(v); }

std::vector<std::string> json_values_to_trimmed_strings(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    const auto t = json_value_as_text(element);
    if (!t) continue;
    auto trimmed = text::trimmed(*t);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> json_string_list_or_empty(const nlohmann::json& v) {
  return v.is_array() ? json_values_to_trimmed_strings(v) : std::vector<std::string>{};
}

std::optional<std::string> first_trimmed_string_in_array(const nlohmann::json& v) {
  if (v.is_array()) {
    auto list = json_values_to_trimmed_strings(v);
    // An array with nothing usable ends here and is not read as a scalar. ["", " ann "] gives
    // "ann", while ["", " "] gives none.
    if (list.empty()) return std::nullopt;
    return std::move(list.front());
  }
  return text::normalize_optional_text(json_value_as_text(v));
}

std::vector<std::string> trimmed_nonempty_strings_from_slice(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    auto t = text::trimmed(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::int64_t> parse_pulled_deleted_at(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (const auto i = json::value_as_i64(v)) return i;
  if (const auto t = json_value_as_text(v)) {
    if (const auto instant = time::parse_rfc3339(*t)) return instant;
  }
  // An unreadable value still counts as a deletion: the text "soon" is neither an integer nor an
  // instant, so the row is deleted as of now.
  return time::now_millis();
}

namespace {

std::optional<std::vector<std::string>> string_array(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    // One element of another type refuses the whole list, and with it the whole patch: ["a", 1]
    // gives none, not ["a"].
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<SyncTagsPatch> deserialize_sync_tags_patch(const nlohmann::json& v) {
  SyncTagsPatch patch;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      // Other keys are skipped, so an object without either key is a valid patch that changes
      // nothing.
      if (key != "add" && key != "remove") continue;
      auto list = string_array(value);
      if (!list) return std::nullopt;
      (key == "add" ? patch.add : patch.remove) = std::move(*list);
    }
    return patch;
  }
  if (v.is_array()) {
    // The first position holds the additions and the second the removals. An empty array is a
    // valid empty patch; three or more elements are refused.
    if (v.size() > 2) return std::nullopt;
    if (v.size() >= 1) {
      auto add = string_array(v[0]);
      if (!add) return std::nullopt;
      patch.add = std::move(*add);
    }
    if (v.size() == 2) {
      auto remove = string_array(v[1]);
      if (!remove) return std::nullopt;
      patch.remove = std::move(*remove);
    }
    return patch;
  }
  return std::nullopt;
}

std::vector<std::string> apply_tags_patch_to_list(const std::vector<std::string>& stored, const SyncTagsPatch& patch) {
  auto list = trimmed_nonempty_strings_from_slice(stored);
  // Removals run first, so a tag named on both sides stays but moves to the end: stored [a, b]
  // with remove [a] and add [a] gives [b, a].
  for (const auto& r : patch.remove) std::erase(list, r);
  for (const auto& a : patch.add) {
    if (std::ranges::find(list, a) == list.end()) list.push_back(a);
  }
  return list;
}

Result<std::vector<std::string>> resolve_pulled_tag_refs(db::Connection& conn, std::string_view workspace_id,
                                                          const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  for (const auto& ref : refs) {
    std::string contribution = text::trimmed(ref);
    if (contribution.empty()) continue;
    if (ids::parses_as_uuid(contribution)) {
      auto lookup = [&]() -> db::DbResult<std::optional<std::string>> {
        auto stmt = TRY(conn.prepare(
            "SELECT name FROM tags WHERE workspace_id = ?1 AND id = ?2 AND deleted_at IS NULL LIMIT 1"));
        TRY_VOID(stmt.bind_all(workspace_id, contribution));
        if (!TRY(stmt.step())) return std::nullopt;
        return stmt.column_text(0);
      };
      auto found = lookup();
      if (!found) return fail("DB tag lookup by id failed: " + found.error().message);
      // A UUID without a live tag row keeps its own text, so the reference is carried on and not
      // lost.
      if (*found) contribution = std::move(**found);
    }
    // Duplicates are checked after resolution, so a tag given once by id and once by name yields
    // one entry.
    if (std::ranges::find(out, contribution) == out.end()) out.push_back(std::move(contribution));
  }
  return out;
}

std::string string_list_text(const std::vector<std::string>& list) { return json::dump(nlohmann::json(list)); }

nlohmann::json change_set_object(const nlohmann::json& data) {
  if (const auto* set = member(data, "set"); set && set->is_object()) return *set;
  return nlohmann::json::object();
}

// The pointer refers into the given object, so it is valid only while that object lives and the
// member is not erased.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace tovemar::sync_apply
