/*
 * Keeps the tunnel entries of a JSON file in memory and decides which of them a share should use.
 * The constructor settles the path and calls load, which fills tunnels_ or, after a logged error,
 * leaves it empty. The settings are not kept: readSettings and setPreferredTunnel go back to the
 * file at each call, so a preference written through one provider is seen by another over the same
 * file. Entries stay raw JSON, so a member of the wrong type shows up when the entry is tested,
 * not when the file is loaded.
 */
#include "addons/Tunnels/TunnelRunnerProvider.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "addons/Tunnels/ExternalTunnelRunner.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Settings.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/StorageLocator.hpp"

namespace qvn::addons::tunnels {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// "." escaped for a pattern.
std::string escapedDots(const std::string& host) {
  std::string out;
  for (char c : host) {
    // "a.b" becomes "a\.b", so the dot matches only a dot. Other characters are copied as they
    // are, so the host must hold no further pattern characters.
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Builds an entry that runs a program. It has no "url", so isAvailable judges it by "binary"; a
// "{port}" in the arguments stays literal text here.
ordered_json entry(const std::string& name, const std::string& binary, std::vector<std::string> args,
                   const std::string& pattern) {
  ordered_json e;
  e["name"] = name;
  e["binary"] = binary;
  e["args"] = std::move(args);
  e["url_pattern"] = pattern;
  e["timeout"] = 30;
  e["enabled"] = true;
  return e;
}

// Throws both when the file cannot be opened and when its text is not valid JSON, which includes
// an empty file; callers handle both in one catch.
ordered_json readJsonFile(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

void writeJsonFile(const fs::path& path, const ordered_json& value) {
  // A bare file name has an empty parent path, which create_directories must not be given.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << value.dump(2) << "\n";
  // Closing flushes what is still buffered, so a write that fails late, for instance on a full
  // disk, is caught by the test that follows.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these assignments is the order in the
// file and the one getAvailableTunnels reports.
ordered_json defaultTunnelsConfig() {
  // The public bore client reaches our own relay's host.
  const std::string boreHost = kernel::DEFAULT_BUILTIN_TUNNEL;
  ordered_json tunnels;
  tunnels["cloudflare"] = entry("Cloudflare Tunnel", "cloudflared", {"tunnel", "--url", "http://127.0.0.1:{port}"},
                                R"(https://[^\s]+\.trycloudflare\.com)");
  // A fixed entry has a "url" and no "binary": nothing is looked up on the search path for it, and
  // it stays off until "enabled" is set to true.
  ordered_json fixed;
  fixed["name"] = "Cloudflare Fixed Domain";
  fixed["url"] = "https://share.example.com";
  fixed["enabled"] = false;
  fixed["_comment"] = "Example of fixed URL tunnel, just specify the URL. Enable and set your own domain.";
  tunnels["cloudflare-fixed"] = fixed;
  tunnels["ngrok"] = entry("ngrok", "ngrok", {"http", "{port}", "--log", "stdout"}, R"(https://[^\s]+\.ngrok[^\s]*)");
  tunnels["localtunnel"] = entry("LocalTunnel", "lt", {"--port", "{port}"}, R"(https://[^\s]+\.loca\.lt)");
  tunnels["loophole"] = entry("loophole", "loophole", {"http", "{port}"}, R"(https://[^\s]+\.loophole\.site)");
  tunnels["devtunnel"] =
      entry("Dev Tunnel", "devtunnel", {"host", "-p", "{port}"}, R"(https://[^\s]+\.devtunnels\.ms)");
  // The host goes into the arguments as it is but into the pattern escaped, followed by a colon
  // and the port digits.
  tunnels["bore"] = entry("bore", "bore", {"local", "{port}", "--to", boreHost}, escapedDots(boreHost) + R"(:\d+)");
  ordered_json settings;
  settings["preferred_tunnel"] = "cloudflare";
  // "default" ends the search in choosePreferredTunnel, so a key placed after it would never be
  // reached.
  settings["fallback_order"] = {"cloudflare", "ngrok", "localtunnel", "loophole", "devtunnel", "bore", "default"};
  ordered_json config;
  config["tunnels"] = tunnels;
  config["settings"] = settings;
  return config;
}

TunnelRunnerProvider::TunnelRunnerProvider(std::optional<fs::path> configPath)
    : configPath_(std::move(configPath)), log_(kernel::getLogger("TunnelRunnerProvider")) {
  if (!configPath_) {
    configPath_ =
        kernel::StorageLocator::getInstance().findConfig(CONFIG_FILE_NAME, kernel::StorageLocator::Location::CURRENT);
  }
  load();
}

// Catches its own errors, so a broken file leaves a provider without entries instead of a failed
// construction.
void TunnelRunnerProvider::load() {
  try {
    std::error_code ec;
    // With an error code, exists does not throw; a path that cannot be examined counts as absent
    // and leads to the default file.
    if (!fs::exists(*configPath_, ec)) {
      const fs::path created =
          kernel::StorageLocator::getInstance().findConfig(CONFIG_FILE_NAME, kernel::StorageLocator::Location::HOME);
      try {
        writeJsonFile(created, defaultTunnelsConfig());
        log_->debug("Created default tunnel config at: {}", created.string());
        // The path moves to the new file only after the write succeeded, and the code below then
        // reads that file back like one that was there before.
        configPath_ = created;
      } catch (const std::exception& e) {
        log_->debug("Could not create default config file: {}", e.what());
        // Without a path, readSettings returns an empty object and setPreferredTunnel throws.
        // tunnels_ keeps its initial empty object.
        configPath_.reset();
        return;
      }
    }
    const ordered_json config = readJsonFile(*configPath_);
    // A missing "tunnels" member gives an empty object and is accepted. A file whose top level is
    // not an object gives null, which the next check rejects.
    const ordered_json tunnels = config.is_object() ? config.value("tunnels", ordered_json::object()) : ordered_json();
    if (!tunnels.is_object()) throw std::runtime_error("\"tunnels\" is not an object");
    tunnels_ = tunnels;
    log_->info("Loaded {} tunnel configurations", tunnels_.size());
  } catch (const std::exception& e) {
    log_->error("Failed to load tunnel configs: {}", e.what());
    tunnels_ = ordered_json::object();
  }
}

// May throw when a member has the wrong type, such as "enabled" given as text; getAvailableTunnels
// catches that for each entry.
bool TunnelRunnerProvider::isAvailable(const std::string& key, const ordered_json& entry) const {
  if (!entry.is_object() || entry.value("enabled", false) != true) return false;
  const std::string url = entry.value("url", std::string());
  if (!url.empty()) {
    if (url.starts_with("http://") || url.starts_with("https://") || url.find("{port}") != std::string::npos) {
      return true;
    }
    log_->debug("Tunnel '{}' disabled: invalid fixed URL '{}'", key, url);
    return false;
  }
  // An entry with neither a URL nor a program has nothing to look up here and counts as available.
  if (!entry.contains("binary") || entry["binary"].is_null()) return true;
  const std::string binary = entry["binary"].get<std::string>();
  if (kernel::SettingsGetter::searchPath(binary, kernel::programSearchPathSetting())) return true;
  log_->debug("Tunnel '{}' disabled: binary '{}' not found in PATH", key, binary);
  return false;
}

std::vector<std::string> TunnelRunnerProvider::getAvailableTunnels(bool includeDefault) const {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : tunnels_.items()) {
    // The try sits inside the loop so that one malformed entry is left out without losing the
    // others.
    try {
      if (isAvailable(key, entry)) keys.push_back(key);
    } catch (const std::exception& e) {
      log_->debug("Tunnel '{}' disabled: {}", key, e.what());
    }
  }
  if (includeDefault) keys.emplace_back("default");
  return keys;
}

// Looks the key up without testing it: a disabled entry, or one whose program is absent, is
// returned too. "default" is found only if the file has an entry of that name.
std::optional<ordered_json> TunnelRunnerProvider::getTunnelConfig(const std::string& key) const {
  const auto it = tunnels_.find(key);
  if (it == tunnels_.end()) return std::nullopt;
  return *it;
}

// Tells two cases apart: a file that cannot be read, or has no settings, yields an empty object,
// while settings of the wrong type throw.
ordered_json TunnelRunnerProvider::readSettings() const {
  if (!configPath_) return ordered_json::object();
  ordered_json config;
  try {
    config = readJsonFile(*configPath_);
  } catch (const std::exception& e) {
    // Loading reported it already; a file we cannot read holds no preference.
    log_->debug("No tunnel settings in {}: {}", configPath_->string(), e.what());
    return ordered_json::object();
  }
  if (!config.is_object() || !config.contains("settings")) return ordered_json::object();
  const ordered_json& settings = config["settings"];
  if (!settings.is_object()) throw std::runtime_error("\"settings\" is not an object");
  // These two checks let choosePreferredTunnel read both members without type errors; other
  // settings are passed on unchecked. A null counts as a wrong type, a missing member does not.
  if (settings.contains("preferred_tunnel") && !settings["preferred_tunnel"].is_string()) {
    throw std::runtime_error("\"preferred_tunnel\" is not a string");
  }
  if (settings.contains("fallback_order") && !settings["fallback_order"].is_array()) {
    throw std::runtime_error("\"fallback_order\" is not a list");
  }
  return settings;
}

// Tries the preferred key, then the fallback order, then the first available entry. An empty
// result stands for the builtin tunnel.
std::optional<std::string> TunnelRunnerProvider::choosePreferredTunnel() const {
  const ordered_json settings = readSettings();
  const std::string preferred = settings.value("preferred_tunnel", std::string("default"));
  // An absent preference reads as "default", so the fallback order plays no part unless a tunnel
  // was asked for by name.
  if (preferred == "default") return std::nullopt;
  const auto available = getAvailableTunnels();
  const auto isAvailableKey = [&](const std::string& key) {
    return std::find(available.begin(), available.end(), key) != available.end();
  };
  if (isAvailableKey(preferred)) {
    log_->debug("Using preferred tunnel: {}", preferred);
    return preferred;
  }
  // With "ngrok" preferred but not available, the order cloudflare, bore, default and only bore
  // available, this returns "bore". Were "default" listed before bore, the result would be none.
  for (const auto& item : settings.value("fallback_order", ordered_json::array())) {
    if (!item.is_string()) continue;
    const std::string key = item.get<std::string>();
    if (key == "default") return std::nullopt;
    if (isAvailableKey(key)) {
      log_->debug("Using fallback tunnel: {} (preferred '{}' not available)", key, preferred);
      return key;
    }
  }
  // Reached only when the order holds neither "default" nor an available key, for example when it
  // is missing; the first entry in file order then wins.
  if (!available.empty()) {
    log_->debug("Using first available tunnel: {} (preferred '{}' not available)", available.front(), preferred);
    return available.front();
  }
  log_->debug("No external tunnels available, falling back to builtin (preferred '{}' not available)", preferred);
  return std::nullopt;
}

// Changes the file only; tunnels_ stays as loaded. The key is not compared with the known entries
// here, so callers must check it themselves.
void TunnelRunnerProvider::setPreferredTunnel(const std::string& key) const {
  try {
    if (!configPath_) throw std::runtime_error("no tunnel configuration file");
    ordered_json config = ordered_json::object();
    try {
      std::error_code ec;
      if (fs::exists(*configPath_, ec)) config = readJsonFile(*configPath_);
    } catch (const std::exception& e) {
      log_->error("Error loading config from {}: {}", configPath_->string(), e.what());
    }
    if (!config.is_object()) config = ordered_json::object();
    // Only a missing or malformed "settings" is replaced; otherwise its other members, such as the
    // fallback order, are kept.
    if (!config.contains("settings") || !config["settings"].is_object()) config["settings"] = ordered_json::object();
    config["settings"]["preferred_tunnel"] = key;
    try {
      writeJsonFile(*configPath_, config);
      log_->debug("Successfully saved config to {}", configPath_->string());
    } catch (const std::exception& e) {
      log_->error("Failed to save config to {}: {}", configPath_->string(), e.what());
      // Passed on to the outer catch, which logs it once more and lets the caller know that
      // nothing was stored.
      throw;
    }
    log_->info("Set preferred tunnel to '{}' in {}", key, configPath_->string());
  } catch (const std::exception& e) {
    log_->error("Failed to set preferred tunnel: {}", e.what());
    throw;
  }
}

tunnel::TunnelRunnerChain TunnelRunnerProvider::getTunnelRunnerClass(tunnel::TunnelRunnerChain base) const {
  return base.with(std::make_shared<ExternalTunnelRunner>(*this));
}

std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(std::optional<fs::path> configPath) {
  return std::make_shared<TunnelRunnerProvider>(std::move(configPath));
}

}  // namespace qvn::addons::tunnels
