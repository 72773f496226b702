// The members of an object applied from the backend, by exact key, each read
// leniently (json/coerce.h); none when missing or unreadable. Anything but
// an object has no members. The object is lent, not copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovemar::json {

class Members {
 public:
  explicit Members(const nlohmann::json& object) : object_(object) {}

  const nlohmann::json* find(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::int64_t> instant(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  // The members of an object-valued member; none when it is not an object.
  Members inner(std::string_view key) const;

 private:
  const nlohmann::json& object_;
};

}  // namespace tovemar::json
