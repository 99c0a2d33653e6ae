/*
 * Maps dotted names to type-erased objects in one mutex-guarded registry. A lookup returns a copy
 * of the stored std::any; a failed one throws a message that depends on whether the part before
 * the last dot is known.
 */
#include "bases/kernel/ClassRegistry.hpp"

#include <map>
#include <mutex>

namespace qvn {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::any> objects;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void registerClass(const std::string& dottedName, std::any object) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.objects[dottedName] = std::move(object);
}

bool unregisterClass(const std::string& dottedName) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.objects.erase(dottedName) != 0;
}

bool hasClass(const std::string& dottedName) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.objects.count(dottedName) != 0;
}

std::any classForName(const std::string& dottedName) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.objects.find(dottedName);
  if (it != reg.objects.end()) return it->second;
  const auto dot = dottedName.rfind('.');
  if (dot != std::string::npos) {
    const std::string module = dottedName.substr(0, dot);
    // A module is known if it is registered itself or has a name below it. '/' directly follows
    // '.' in ASCII, so the two bounds differ exactly when some key starts with the module name and
    // a dot: addons.API.createAPIHandler alone makes addons.API known.
    const bool moduleKnown = reg.objects.count(module) != 0 ||
                             reg.objects.lower_bound(module + ".") != reg.objects.lower_bound(module + "/");
    if (moduleKnown)
      throw NameNotFoundError("module '" + module + "' has no attribute '" + dottedName.substr(dot + 1) + "'");
  }
  throw NameNotFoundError("No module named '" + dottedName + "'");
}

}  // namespace qvn
