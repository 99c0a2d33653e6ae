#include "bases/util/Singleton.hpp"

#include <unordered_map>

namespace qvn::util::detail {

namespace {
std::unordered_map<std::type_index, std::shared_ptr<void>>& table() {
  static std::unordered_map<std::type_index, std::shared_ptr<void>> instances;
  return instances;
}
}  // namespace

std::recursive_mutex& SingletonTable::lock() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::shared_ptr<void> SingletonTable::find(std::type_index type) {
  const auto it = table().find(type);
  return it == table().end() ? nullptr : it->second;
}

void SingletonTable::store(std::type_index type, std::shared_ptr<void> instance) {
  table()[type] = std::move(instance);
}

void SingletonTable::erase(std::type_index type) {
  // Release outside the table so a destructor that reaches another singleton does not touch the map mid-erase.
  std::shared_ptr<void> released;
  const auto it = table().find(type);
  if (it != table().end()) {
    released = std::move(it->second);
    table().erase(it);
  }
}

}  // namespace qvn::util::detail
