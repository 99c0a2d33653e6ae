#pragma once
// "gui_preferences.json": what the window remembers between runs (the encryption choice).
#include <filesystem>

#include <nlohmann/json.hpp>

namespace qvn::addons::gui {

inline constexpr const char* PREFERENCES_FILE_NAME = "gui_preferences.json";

struct GUIPreferences {
  bool e2eeEnabled = false;
  nlohmann::json object = nlohmann::json::object();  // every key as read, written back whole
};

// The file's keys over the defaults; the defaults when it is missing, unreadable or malformed.
GUIPreferences loadGUIPreferences(const std::filesystem::path& path);
GUIPreferences loadGUIPreferences();
// Replaces the file with the whole object; a failure is only logged.
void saveGUIPreferences(const GUIPreferences& preferences, const std::filesystem::path& path);
void saveGUIPreferences(const GUIPreferences& preferences);

}  // namespace qvn::addons::gui
