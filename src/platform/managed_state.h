// The registry of managed states: one instance per type for the life of the
// process, looked up by type under a short lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace tovemar::platform {

[[noreturn]] void fatal_stop(const std::string& message);
// The readable name of a type, for the registry's fatal stops.
std::string readable_type_name(const std::type_info& type);

class ManagedStateRegistry {
 public:
  // Registering a second value of one type is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    const auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(state));
    (void)it;
    if (!inserted) fatal_stop("state for type '" + readable_type_name(typeid(T)) + "' is already being managed");
  }

  // Absent when the type was never registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    const auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Fetching before registration is a fatal stop.
  template <class T>
  std::shared_ptr<T> get(const char* type_name) const {
    auto state = try_get<T>();
    if (!state) fatal_stop(std::string("state() called before manage() for ") + type_name);
    return state;
  }

 private:
  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tovemar::platform
