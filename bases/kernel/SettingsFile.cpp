#include "bases/kernel/SettingsFile.hpp"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "bases/kernel/Print.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/util/AsciiText.hpp"

namespace qvn::kernel {

namespace fs = std::filesystem;

namespace {

bool isName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())) != 0) return false;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

struct Cache {
  std::mutex mutex;
  std::optional<SettingsFileContent> content;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::optional<std::string> lookUp(const SettingsFileContent& content, const std::string& name) {
  const auto it = content.values.find(name);
  if (it == content.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

SettingsFileContent parseSettings(const std::string& text) {
  SettingsFileContent out;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    const std::string line(util::asciiTrim(raw));
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    const std::string name =
        equals == std::string::npos ? "" : std::string(util::asciiTrim(std::string_view(line).substr(0, equals)));
    if (!isName(name)) {
      out.badLines.push_back(number);
      continue;
    }
    std::string value(util::asciiTrim(std::string_view(line).substr(equals + 1)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.values[name] = value;
  }
  return out;
}

fs::path settingsFilePath() {
  // The working directory is left out on purpose: a file called "settings" beside a shared item is
  // not the program's configuration.
  const StorageLocator& storage = StorageLocator::getInstance();
  if (storage.overrideDir()) return *storage.overrideDir() / SETTINGS_FILE_NAME;
  std::error_code ec;
  const fs::path platform = storage.platformDir() / SETTINGS_FILE_NAME;
  const fs::path home = storage.homeDir() / SETTINGS_FILE_NAME;
  if (!fs::exists(home, ec) && fs::exists(platform, ec)) return platform;
  return home;
}

std::optional<std::string> settingsFileValue(const std::string& name) {
  Cache& c = cache();
  std::unique_lock lock(c.mutex);
  if (!c.content) {
    // Read without the lock: locating the storage directory takes the singletons' lock, whose holder
    // may be looking a setting up at this moment.
    lock.unlock();
    const fs::path path = settingsFilePath();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    SettingsFileContent content = parseSettings(text.str());
    lock.lock();
    if (!c.content) {
      c.content = std::move(content);
      const std::optional<std::string> value = lookUp(*c.content, name);
      const std::vector<int> badLines = c.content->badLines;
      lock.unlock();
      // Printed rather than logged: the first read comes before any log level is set. The line's
      // text is left out, as it may hold a secret.
      for (const int line : badLines) {
        flushPrintError("Ignoring line " + std::to_string(line) + " of " + path.string() + ": not NAME=value");
      }
      return value;
    }
  }
  return lookUp(*c.content, name);
}

void reloadSettingsFile() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.content.reset();
}

}  // namespace qvn::kernel
