/*
 * Works out which addons are enabled and brings them up with their requirements, remembering each
 * outcome. The disabled names come from addons.json or, when that file does not decide, from the
 * environment setting. Loading an addon finds its registration, runs its start-up step, loads
 * missing requirements recursively, then runs its load step. The loaded and failed lists are
 * shared state under one recursive mutex, and an addon found in either is not tried again until
 * reloadAddon or reset clears it.
 */
#include "bases/kernel/AddonsManager.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::kernel {

namespace {

const char* CONFIG_FILE = "addons.json";

std::shared_ptr<spdlog::logger> logger() { return getLogger("AddonsManager"); }

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::string joinSet(const std::set<std::string>& names) { return join({names.begin(), names.end()}); }

// The list as it is quoted in log lines: ['GUI', 'Tunnels'].
std::string quotedList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// The disabled set from addons.json; nullopt when the file does not decide (missing, unreadable, not an object).
std::optional<std::set<std::string>> disabledFromFile() {
  const auto path = StorageLocator::getInstance().findConfig(CONFIG_FILE);
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be checked counts as missing and
  // the environment decides.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  nlohmann::json config;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    config = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    logger()->debug("Could not read addons.json config: {}", e.what());
    return std::nullopt;
  }
  if (!config.is_object()) return std::nullopt;
  std::set<std::string> disabled;
  const auto it = config.find("disabled");
  // An object without a "disabled" key still decides: the empty set, unlike nullopt, keeps the
  // environment from being consulted.
  if (it == config.end()) return disabled;
  if (!it->is_array()) {
    logger()->warn("addons.json 'disabled' field should be an array, got: {}", it->type_name());
    return disabled;
  }
  std::vector<std::string> names;
  for (const auto& entry : *it) {
    if (!entry.is_string()) continue;
    const std::string name(util::asciiTrim(entry.get<std::string>()));
    // The set drops duplicates while the vector keeps first-seen order for the log line.
    if (!name.empty() && disabled.insert(name).second) names.push_back(name);
  }
  logger()->debug("Disabled addons from addons.json: {}", quotedList(names));
  return disabled;
}

std::set<std::string> disabledFromEnvironment() {
  std::set<std::string> disabled;
  const auto raw = disabledAddonsSetting();
  if (!raw) return disabled;
  std::vector<std::string> names;
  std::stringstream stream(*raw);
  // Blank and repeated parts are dropped, so "GUI,,Tunnels,GUI" disables just GUI and Tunnels.
  for (std::string part; std::getline(stream, part, ',');) {
    const std::string name(util::asciiTrim(part));
    if (!name.empty() && disabled.insert(name).second) names.push_back(name);
  }
  logger()->debug("Disabled addons from DISABLE_ADDONS: {}", quotedList(names));
  return disabled;
}

}  // namespace

std::set<std::string> AddonsManager::getDisabledAddons() const {
  std::optional<std::set<std::string>> disabled;
  try {
    disabled = disabledFromFile();
  } catch (const std::exception& e) {
    logger()->warn("Unexpected error reading addons.json config: {}", e.what());
  }
  // Tests for an absent set, not an empty one; the file and the environment are never merged.
  if (!disabled) disabled = disabledFromEnvironment();
  if (!disabled->empty()) logger()->info("Disabled addons: {}", joinSet(*disabled));
  return *disabled;
}

std::vector<std::string> AddonsManager::getEnabledAddons() const {
  const auto disabled = getDisabledAddons();
  std::vector<std::string> enabled;
  for (const auto& addon : addonTable())
    if (!disabled.count(addon.name)) enabled.push_back(addon.name);
  return enabled;
}

bool AddonsManager::isFailed(const std::string& name) const {
  return std::any_of(failedAddons_.begin(), failedAddons_.end(), [&](const auto& f) { return f.first == name; });
}

void AddonsManager::recordFailure(const std::string& name, const std::string& error) {
  // The first error recorded for a name is kept; later ones are ignored.
  if (!isFailed(name)) failedAddons_.emplace_back(name, error);
}

bool AddonsManager::loadAddon(const std::string& name) {
  // Holds the chain of addons in progress for this one outer call, which the recursion uses to
  // detect cycles.
  std::vector<std::string> loading;
  return loadAddon(name, loading);
}

bool AddonsManager::loadAddon(const std::string& name, std::vector<std::string>& loading) {
  // The mutex has to be recursive: isAddonLoaded and the nested loads for requirements lock it
  // again on this thread. It stays held while the addon's own steps run, so other threads wait for
  // the whole load.
  std::lock_guard lock(mutex_);
  if (isAddonLoaded(name)) {
    logger()->debug("Addon {} is already loaded, skipping", name);
    return true;
  }
  if (isFailed(name)) {
    logger()->debug("Addon {} previously failed to load, skipping", name);
    return false;
  }
  // A requirement cycle would otherwise recurse forever; the addon in progress counts as unavailable.
  if (std::find(loading.begin(), loading.end(), name) != loading.end()) return false;
  logger()->debug("Loading addon: {}", name);

  std::shared_ptr<const AddonModule> found;
  try {
    found = findAddonModule(name);
    if (!found) throw std::runtime_error("No module named 'addons." + name + "'");
    // Start-up runs before the requirement check, so it cannot count on required addons being
    // loaded. An exception here is recorded but not rethrown, whatever raiseExceptionSetting says.
    if (found->startup) found->startup();
  } catch (const std::exception& e) {
    logger()->warn("Could not import addon {}: {}", name, e.what());
    recordFailure(name, e.what());
    return false;
  }

  const AddonModule& module = *found;
  // If GUI and Upload required each other, loading GUI would start Upload, whose request for GUI
  // is refused. Upload then fails for lack of GUI, and GUI fails for lack of Upload.
  loading.push_back(name);
  try {
    std::vector<std::string> required;
    // A list that is set but empty means no requirements; only an unset one falls back to the
    // table. A name outside the table then has none.
    if (module.required) {
      required = *module.required;
    } else {
      for (const auto& addon : addonTable())
        if (addon.name == name) required = addon.required;
    }
    if (!required.empty()) {
      const auto enabled = getEnabledAddons();
      std::vector<std::string> missing;
      for (const auto& dep : required) {
        const bool isEnabled = std::find(enabled.begin(), enabled.end(), dep) != enabled.end();
        if (isEnabled && !isAddonLoaded(dep)) {
          logger()->debug("Loading dependency {} for {}", dep, name);
          if (loadAddon(dep, loading)) continue;
        }
        // A disabled requirement counts as missing even if it was loaded earlier. An enabled one
        // gets here when it is already loaded, which passes, or when its load has just failed.
        if (!isEnabled || !isAddonLoaded(dep)) missing.push_back(dep);
      }
      if (!missing.empty()) {
        const std::string error =
            "Addon " + name + " requires unavailable addons: " + join(missing) + ". Required: " + join(required);
        logger()->warn("{}", error);
        recordFailure(name, error);
        // Undoes the push made before the try, so that a later sibling requirement does not
        // mistake this addon for one still in progress.
        loading.pop_back();
        return false;
      }
      logger()->debug("Addon {} dependency check passed: {}", name, join(required));
    }
    if (module.load) {
      logger()->debug("Calling load() function for addon: {}", name);
      module.load();
    } else {
      logger()->debug("Addon {} has no load() function, skipping initialization", name);
    }
    // Listed only after load() has returned, so requirements finish before their dependants and an
    // addon is not reported as loaded during its own load step.
    loadedAddons_.push_back(name);
    loading.pop_back();
    logger()->info("Successfully loaded addon: {}", name);
    return true;
  } catch (const std::exception& e) {
    loading.pop_back();
    logger()->error("Error loading addon {}: {} ({})", name, e.what(), typeid(e).name());
    recordFailure(name, e.what());
    // When a requirement's load step throws, the rethrow passes through the dependant's handler
    // too, so both are recorded with the same error text. It also ends loadAllAddons before the
    // remaining addons are tried.
    if (raiseExceptionSetting()) throw;
    return false;
  }
}

void AddonsManager::loadAllAddons() {
  // Results are ignored here because failures are gathered from the failed list below; addons
  // already loaded as requirements are skipped.
  for (const auto& name : getEnabledAddons()) loadAddon(name);
  const auto failed = getFailedAddons();
  if (!failed.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, error] : failed) names.push_back(name);
    logger()->warn("Failed to load addons: {}", quotedList(names));
  }
}

std::vector<std::string> AddonsManager::getLoadedAddons() const {
  std::lock_guard lock(mutex_);
  return loadedAddons_;
}

std::vector<std::pair<std::string, std::string>> AddonsManager::getFailedAddons() const {
  std::lock_guard lock(mutex_);
  return failedAddons_;
}

bool AddonsManager::isAddonLoaded(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return std::find(loadedAddons_.begin(), loadedAddons_.end(), name) != loadedAddons_.end();
}

std::shared_ptr<const AddonModule> AddonsManager::getAddonModule(const std::string& addon) const {
  if (!isAddonLoaded(addon)) {
    logger()->warn("Addon {} is not loaded", addon);
    return nullptr;
  }
  // Looks the name up afresh, so this can still be null if the addon was unregistered after
  // loading.
  return findAddonModule(addon);
}

bool AddonsManager::reloadAddon(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    std::erase(loadedAddons_, name);
    // The failure must go as well, or loadAddon would stop at its earlier outcome. Requirements
    // keep theirs: one that failed before has to be reloaded first.
    std::erase_if(failedAddons_, [&](const auto& f) { return f.first == name; });
  }
  return loadAddon(name);
}

void AddonsManager::reset() {
  std::lock_guard lock(mutex_);
  loadedAddons_.clear();
  failedAddons_.clear();
}

}  // namespace qvn::kernel
