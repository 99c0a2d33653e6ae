#include "bases/kernel/Addon.hpp"

#include "bases/kernel/ClassRegistry.hpp"

namespace qvn {

const std::vector<AddonInfo>& addonTable() {
  static const std::vector<AddonInfo> table = {
      {"API", {}},
      {"Features", {"API"}},
      {"Upload", {"Features"}},
      {"Tunnels", {}},
      {"GUI", {"Upload", "Features"}},
  };
  return table;
}

std::string addonModuleName(const std::string& addon) { return "addons." + addon; }

void registerAddon(const std::string& addon, AddonModule module) {
  registerClass(addonModuleName(addon), std::move(module));
}

void registerAddonObject(const std::string& addon, const std::string& object, std::any value) {
  registerClass(addonModuleName(addon) + "." + object, std::move(value));
}

}  // namespace qvn
