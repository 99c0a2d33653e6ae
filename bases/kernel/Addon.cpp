/*
 * Keeps a process-wide, mutex-guarded map of addon registrations by name, beside a fixed table of
 * known addons and their requirements. The two are independent: a name can be in either without
 * the other.
 */
#include "bases/kernel/Addon.hpp"

#include <map>
#include <mutex>

namespace qvn::kernel {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const AddonModule>> modules;
};

// Function-local so registrars of other translation units can use it during static initialisation.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

const std::vector<AddonInfo>& addonTable() {
  // Each addon comes after those it requires, so loading in this order meets requirements first.
  static const std::vector<AddonInfo> table = {
      {"API", {}}, {"Features", {"API"}}, {"Upload", {"Features"}}, {"Tunnels", {}}, {"GUI", {"Upload", "Features"}},
  };
  return table;
}

void registerAddonModule(std::shared_ptr<const AddonModule> module) {
  if (!module) return;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const std::string name = module->name;
  reg.modules[name] = std::move(module);
}

bool unregisterAddonModule(const std::string& name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.modules.erase(name) != 0;
}

std::shared_ptr<const AddonModule> findAddonModule(const std::string& name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.modules.find(name);
  // The caller shares ownership, so the record outlives a later unregistration or replacement.
  return it == reg.modules.end() ? nullptr : it->second;
}

}  // namespace qvn::kernel
