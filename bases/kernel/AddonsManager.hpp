#pragma once
// Decides which addons are enabled, loads them in table order after their requirements, records outcomes.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bases/kernel/Addon.hpp"
#include "bases/util/Singleton.hpp"

namespace qvn::kernel {

class AddonsManager : public util::Singleton<AddonsManager> {
 public:
  // The table's names in order, minus those disabled by addons.json or, without a usable file, DISABLE_ADDONS.
  std::vector<std::string> getEnabledAddons() const;
  // Names disabled by the configuration (worked out afresh on each call).
  std::set<std::string> getDisabledAddons() const;
  // Loads one addon and, first, its requirements; false when it (or a requirement) is unavailable.
  bool loadAddon(const std::string& name);
  // Loads every enabled addon in table order.
  void loadAllAddons();
  // Names in the order they finished loading.
  std::vector<std::string> getLoadedAddons() const;
  // (name, error text) in the order they failed.
  std::vector<std::pair<std::string, std::string>> getFailedAddons() const;
  // Whether the addon loaded.
  bool isAddonLoaded(const std::string& name) const;
  // The registration of a loaded addon, through which its slots are reached; null (with a warning)
  // when the addon is not loaded.
  std::shared_ptr<const AddonModule> getAddonModule(const std::string& addon) const;
  // Forgets the addon's outcome, runs its start-up code again and loads it again.
  bool reloadAddon(const std::string& name);
  // Empties both lists (tests only).
  void reset();

 private:
  friend class util::Singleton<AddonsManager>;
  AddonsManager() = default;
  bool isFailed(const std::string& name) const;
  void recordFailure(const std::string& name, const std::string& error);
  bool loadAddon(const std::string& name, std::vector<std::string>& loading);

  mutable std::recursive_mutex mutex_;
  std::vector<std::string> loadedAddons_;
  std::vector<std::pair<std::string, std::string>> failedAddons_;
};

}  // namespace qvn::kernel
