#pragma once
// What an addon is to the core: its start-up code, its required addons and its load step, found by name.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvn {

// An addon's code, registered under "addons.<Name>" with registerAddon; its objects (factories)
// are registered under "addons.<Name>.<object>" with registerClass.
struct AddonModule {
  std::function<void()> startup;                     // run when the addon is brought in (may be empty)
  std::optional<std::vector<std::string>> required;  // replaces the table's requirements when set
  std::function<void()> load;                        // run once after the requirement check (may be empty)
};

// One row of the addon table.
struct AddonInfo {
  std::string name;                   // "API", "Features", ...
  std::vector<std::string> required;  // addons that must be loaded first
};

// The addon table in load order.
const std::vector<AddonInfo>& addonTable();

// The dotted name an addon's module is registered under ("addons.API").
std::string addonModuleName(const std::string& addon);

// Makes an addon part of the build; call before the settings object is built (e.g. from a static registrar).
void registerAddon(const std::string& addon, AddonModule module);

// Registers one of an addon's objects (for example "createAPIHandler").
void registerAddonObject(const std::string& addon, const std::string& object, std::any value);

}  // namespace qvn
