// Result type and the TRY propagation macro shared by every area.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tovemar {

// std::expected that the compiler refuses to see dropped: a caller handles
// the failure, propagates it, or discards it with a cast and says why. The
// build turns a dropped one into an error.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  Expected() = default;
  // The standard's own monadic and library results convert back.
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}

  // Exact matches, so the standard's comparison with any value is never
  // chosen for two expected values (it would recurse through this type).
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class T2, class E2>
  friend bool operator==(const Expected& a, const std::expected<T2, E2>& b) {
    return static_cast<const Base&>(a) == b;
  }
};

// Operations whose failure is a text answer with Result; the text is exact and
// reaches the interface unchanged.
template <class T>
using Result = Expected<T, std::string>;

using Status = Expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// The one "nothing" value of commands that answer null.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

}  // namespace tovemar

// Propagates the error of an expected-like value, otherwise yields its value.
#define TRY(expr)                                                   \
  ({                                                                \
    auto _try_result = (expr);                                      \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
    std::move(_try_result).value();                                 \
  })

// For expected<void, E>.
#define TRY_VOID(expr)                                              \
  do {                                                              \
    auto _try_result = (expr);                                      \
    if (!_try_result) return std::unexpected(std::move(_try_result).error()); \
  } while (0)
