/*
 * Reads and writes the window's settings as one JSON file. Errors while reading or writing it are
 * caught here: a load falls back to the defaults, a save ends with a warning in the log. A load
 * keeps the full object beside the typed flag, so keys unknown to this code survive the next save.
 */
#include "addons/GUI/GUIPreferences.hpp"

#include <fstream>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/StorageLocator.hpp"

namespace qvn::addons::gui {

namespace fs = std::filesystem;

GUIPreferences loadGUIPreferences(const fs::path& path) {
  GUIPreferences preferences;
  std::error_code missing;
  if (!fs::exists(path, missing)) return preferences;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    const nlohmann::json read = nlohmann::json::parse(in);
    if (!read.is_object()) throw std::runtime_error("not a JSON object");
    // Filled apart from preferences, so a throw halfway still returns untouched defaults. A flag
    // that is not a boolean, such as "yes", makes value() throw and ends there too.
    GUIPreferences loaded;
    loaded.object.update(read);
    loaded.e2eeEnabled = read.value("e2eeEnabled", false);
    return loaded;
  } catch (const std::exception& error) {
    kernel::getLogger("gui")->debug("Failed to load GUI preferences: {}", error.what());
    return preferences;
  }
}

GUIPreferences loadGUIPreferences() {
  return loadGUIPreferences(kernel::StorageLocator::getInstance().findConfig(PREFERENCES_FILE_NAME));
}

void saveGUIPreferences(const GUIPreferences& preferences, const fs::path& path) {
  nlohmann::json object = preferences.object;
  // The field overrides the key held in the object, so changing the flag alone is enough.
  object["e2eeEnabled"] = preferences.e2eeEnabled;
  try {
    std::ofstream out(path, std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << object.dump(2) << '\n';
    if (!out) throw std::runtime_error("write failed: " + path.string());
    kernel::getLogger("gui")->debug("Saved GUI preferences: {}", object.dump());
  } catch (const std::exception& error) {
    kernel::getLogger("gui")->warn("Failed to save GUI preferences: {}", error.what());
  }
}

void saveGUIPreferences(const GUIPreferences& preferences) {
  saveGUIPreferences(preferences, kernel::StorageLocator::getInstance().findConfig(PREFERENCES_FILE_NAME));
}

}  // namespace qvn::addons::gui
