#pragma once
// The external tunnels of tunnels.json: the entries, which of them can run here, the preferred
// one, and the preference the command line writes back.
//
//   TunnelRunnerProvider provider;                      // loads, or writes the default file
//   provider.getAvailableTunnels();                     // {"cloudflare", ...} whose programs exist
//   provider.choosePreferredTunnel();                   // the key a share uses, or none
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bases/tunnel/TunnelRunnerChain.hpp"

namespace qvn::addons::tunnels {

inline constexpr const char* CONFIG_FILE_NAME = "tunnels.json";

// The file written when there is none.
nlohmann::ordered_json defaultTunnelsConfig();

class TunnelRunnerProvider {
 public:
  // Without a path: tunnels.json of the storage directory (the working directory first), written
  // with the defaults in the home-preferred place when it does not exist.
  explicit TunnelRunnerProvider(std::optional<std::filesystem::path> configPath = std::nullopt);

  // Keys of the enabled entries that can run here, in file order; "default" last with includeDefault.
  std::vector<std::string> getAvailableTunnels(bool includeDefault = false) const;
  std::optional<nlohmann::ordered_json> getTunnelConfig(const std::string& key) const;
  // The file's "settings", read now; throws when they are not of the expected types.
  nlohmann::ordered_json readSettings() const;
  // The tunnel a runner made now uses: the preferred one, a fallback, or none (the chain below).
  std::optional<std::string> choosePreferredTunnel() const;
  // Writes "preferred_tunnel" into the file's settings; throws when it cannot.
  void setPreferredTunnel(const std::string& key) const;

  const std::optional<std::filesystem::path>& configPath() const { return configPath_; }

  // The runner chain with the external-tunnel layer on top.
  tunnel::TunnelRunnerChain getTunnelRunnerClass(tunnel::TunnelRunnerChain base) const;

 private:
  void load();
  bool isAvailable(const std::string& key, const nlohmann::ordered_json& entry) const;

  std::optional<std::filesystem::path> configPath_;
  nlohmann::ordered_json tunnels_ = nlohmann::ordered_json::object();
  std::shared_ptr<spdlog::logger> log_;
};

std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(
    std::optional<std::filesystem::path> configPath = std::nullopt);

}  // namespace qvn::addons::tunnels
