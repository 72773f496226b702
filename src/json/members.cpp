// Members read by key.
#include "json/members.h"

#include <nlohmann/json.hpp>

#include "json/coerce.h"

namespace tovemar::json {

namespace {
// Lives as long as the program because inner() lends it by reference; a local object would dangle
// as soon as inner() returned.
const nlohmann::json kEmpty = nlohmann::json::object();
}  // namespace

// The pointer leads into the lent object, so it holds only while that object lives unchanged. A
// member whose value is null is still found.
const nlohmann::json* Members::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::optional<std::string> Members::text(std::string_view key) const {
  const nlohmann::json* m = find(key);
  return m ? value_as_text(*m) : std::nullopt;
}

std::optional<std::int64_t> Members::integer(std::string_view key) const {
  const nlohmann::json* m = find(key);
  return m ? value_as_i64(*m) : std::nullopt;
}

std::optional<std::int64_t> Members::instant(std::string_view key) const {
  const nlohmann::json* m = find(key);
  return m ? value_as_i64_lenient(*m) : std::nullopt;
}

std::optional<bool> Members::flag(std::string_view key) const {
  const nlohmann::json* m = find(key);
  return m ? value_as_bool(*m) : std::nullopt;
}

Members Members::inner(std::string_view key) const {
  const nlohmann::json* m = find(key);
  // Both branches are lvalues, so nothing is copied. Chained calls like inner("a").inner("b")
  // simply find nothing when "a" is missing.
  return Members(m && m->is_object() ? *m : kEmpty);
}

}  // namespace tovemar::json
