#pragma once
// The "settings" file in the storage directory: the same names as the environment variables, written
// once as NAME=value lines (a user's own relay, say). The environment wins over the file; getEnv
// (Env.hpp) is the one place that consults both, and the settings of Settings.hpp read through it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvn::kernel {

inline constexpr const char* SETTINGS_FILE_NAME = "settings";

struct SettingsFileContent {
  std::map<std::string, std::string> values;
  std::vector<int> badLines;  // 1-based numbers of lines that are neither blank, a comment nor NAME=value
};

// Blank lines and lines starting with "#" are skipped; NAME=value with blanks around either side
// trimmed and one pair of matching quotes around the value removed. A later line wins.
SettingsFileContent parseSettings(const std::string& text);

// Where the file is read from: the QVN_STORAGE_LOCATION override alone when set, otherwise the
// home storage directory, then the platform one (the home one when neither holds the file).
std::filesystem::path settingsFilePath();

// The file's value for a name, or nullopt. The file is read on first use and kept.
std::optional<std::string> settingsFileValue(const std::string& name);

// Forgets the read file so that the next lookup reads it again (tests).
void reloadSettingsFile();

}  // namespace qvn::kernel
