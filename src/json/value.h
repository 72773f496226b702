// A free JSON value: objects keep their members in ascending byte order of
// the names. Held behind a pointer so that headers need only json_fwd.hpp.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tovemar::json {

class Value {
 public:
  Value();  // null
  Value(const nlohmann::json& v);  // NOLINT: implicit on purpose
  Value(nlohmann::json&& v);       // NOLINT
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  const nlohmann::json& get() const { return *v_; }
  nlohmann::json& get() { return *v_; }
  const nlohmann::json* operator->() const { return v_.get(); }
  nlohmann::json* operator->() { return v_.get(); }
  const nlohmann::json& operator*() const { return *v_; }
  nlohmann::json& operator*() { return *v_; }

  bool is_null() const;
  bool is_object() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::unique_ptr<nlohmann::json> v_;
};

}  // namespace tovemar::json
