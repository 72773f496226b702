// The free JSON value wrapper.
#include "json/value.h"

#include <nlohmann/json.hpp>

namespace tovemar::json {

// Keeps one heap-allocated nlohmann value behind v_, which is never a null pointer: default
// construction makes a JSON null and copies are deep, so accessors and comparison dereference it
// without a test.
Value::Value() : v_(std::make_unique<nlohmann::json>()) {}
Value::Value(const nlohmann::json& v) : v_(std::make_unique<nlohmann::json>(v)) {}
Value::Value(nlohmann::json&& v) : v_(std::make_unique<nlohmann::json>(std::move(v))) {}
Value::Value(const Value& other) : v_(std::make_unique<nlohmann::json>(*other.v_)) {}
// A moved-from value is null again, never empty.
Value::Value(Value&& other) noexcept
    : v_(std::exchange(other.v_, std::make_unique<nlohmann::json>())) {}
Value& Value::operator=(const Value& other) {
  if (this != &other) *v_ = *other.v_;
  return *this;
}
// Swaps the pointers, so the source is left with this object's former value, not with null, and
// self-assignment changes nothing.
Value& Value::operator=(Value&& other) noexcept {
  std::swap(v_, other.v_);
  return *this;
}
Value::~Value() = default;

bool Value::is_null() const { return v_->is_null(); }
bool Value::is_object() const { return v_->is_object(); }

bool operator==(const Value& a, const Value& b) { return *a.v_ == *b.v_; }

}  // namespace tovemar::json
