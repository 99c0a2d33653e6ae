#pragma once
// What an addon is to the kernel: its name, required addons, start-up and load steps, and the slots whose
// types the kernel owns. Layers above the kernel extend the record with slots of their own types.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::kernel {

class AccountFeatures;
class SettingsGetter;

// The Features addon's "createFeatureManager": a manager (the application's FeatureManager, seen
// here by its account side), or null after reporting an error.
using FeatureManagerFactory = std::function<std::shared_ptr<AccountFeatures>(SettingsGetter&)>;

// One addon's registration; the program's addons register the app-level record derived from it.
struct AddonModule {
  AddonModule() = default;
  explicit AddonModule(std::string addonName) : name(std::move(addonName)) {}
  AddonModule(const AddonModule&) = default;
  AddonModule& operator=(const AddonModule&) = default;
  virtual ~AddonModule() = default;

  std::string name;                                  // "API", "Features", ...
  std::optional<std::vector<std::string>> required;  // replaces the table's requirements when set
  std::function<void()> startup;                     // run when the addon is brought in (may be empty)
  std::function<void()> load;                        // run once after the requirement check (may be empty)
  FeatureManagerFactory createFeatureManager;        // the Features addon's account manager (may be empty)
};

// One row of the addon table.
struct AddonInfo {
  std::string name;                   // "API", "Features", ...
  std::vector<std::string> required;  // addons that must be loaded first
};

// The addon table in load order. The build's addon list (the root CMakeLists) names the same addons.
const std::vector<AddonInfo>& addonTable();

// Makes an addon part of the build (replacing an earlier registration of the name); called from an
// addon's static registrar before the settings object is built.
void registerAddonModule(std::shared_ptr<const AddonModule> module);

// Removes an addon's registration; true when there was one (tests only).
bool unregisterAddonModule(const std::string& name);

// The registration of the named addon, loaded or not; null when the build has none.
std::shared_ptr<const AddonModule> findAddonModule(const std::string& name);

}  // namespace qvn::kernel
