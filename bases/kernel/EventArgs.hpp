#pragma once
// The named arguments of an event without a record of its own (and of attached operations' contexts):
// a name → value record; observers read what they use and ignore the rest.
#include <any>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "bases/kernel/EventPayload.hpp"

namespace qvn::kernel {

// Named values passed to observers. Records an observer may change travel as pointers.
class EventArgs : public EventPayload {
 public:
  EventArgs() = default;
  // Builds from pairs: EventArgs{{"sender", sender}, {"context", context}}.
  EventArgs(std::initializer_list<std::pair<const std::string, std::any>> values) : values_(values) {}

  // Stores (or replaces) a value.
  void set(const std::string& name, std::any value) { values_[name] = std::move(value); }
  // Whether a value of that name exists.
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // Removes a value; true when one was there.
  bool erase(const std::string& name) { return values_.erase(name) != 0; }
  // The raw value, or null when absent.
  const std::any* raw(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }
  // The value as T, or null when absent or of another type.
  template <typename T>
  const T* find(const std::string& name) const {
    const std::any* value = raw(name);
    return value ? std::any_cast<T>(value) : nullptr;
  }
  // The value as T; fails when absent or of another type.
  template <typename T>
  const T& get(const std::string& name) const {
    if (const T* value = find<T>(name)) return *value;
    throw std::out_of_range("Event argument '" + name + "' is missing or has another type");
  }
  // All values by name.
  const std::map<std::string, std::any>& values() const { return values_; }

 private:
  std::map<std::string, std::any> values_;
};

}  // namespace qvn::kernel
