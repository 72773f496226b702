// The answer of every scope-checked command: {"outcome":"applied","value":V}
// when the command ran under a scope that still matched the live state, or
// {"outcome":"staleScope"} (no other member) when it did not and nothing was
// written. A stale scope is a normal answer, never an error.
#pragma once

#include <optional>
#include <utility>

#include "json/traits.h"

namespace tovemar::workspace_access {

template <class T>
class ScopedOutcome {
 public:
  static ScopedOutcome applied(T value) { return ScopedOutcome(std::move(value)); }
  static ScopedOutcome stale() { return ScopedOutcome(); }

  bool is_applied() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }

  friend bool operator==(const ScopedOutcome&, const ScopedOutcome&) = default;

 private:
  ScopedOutcome() = default;
  explicit ScopedOutcome(T value) : value_(std::move(value)) {}
  std::optional<T> value_;
};

inline constexpr std::string_view kOutcomeApplied = "applied";
inline constexpr std::string_view kOutcomeStaleScope = "staleScope";

}  // namespace tovemar::workspace_access

namespace tovemar::json {

template <class T>
struct JsonTraits<workspace_access::ScopedOutcome<T>> {
  static constexpr std::string_view expected() { return "struct ScopedOutcome"; }
  static void write(Writer& w, const workspace_access::ScopedOutcome<T>& v) {
    w.begin_object();
    w.key("outcome");
    if (!v.is_applied()) {
      w.string(workspace_access::kOutcomeStaleScope);
      w.end_object();
      return;
    }
    w.string(workspace_access::kOutcomeApplied);
    w.key("value");
    JsonTraits<T>::write(w, v.value());
    w.end_object();
  }
};

}  // namespace tovemar::json
