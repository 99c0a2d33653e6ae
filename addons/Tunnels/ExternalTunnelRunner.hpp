#pragma once
// The tunnels addon's runner layer: the preferred external tunnel of tunnels.json, chosen once when
// the layer is made; every operation falls back to the chain below without one.
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "bases/tunnel/TunnelRunnerLayer.hpp"

namespace qvn::addons::tunnels {

class TunnelRunnerProvider;

class ExternalTunnelRunner : public tunnel::TunnelRunnerLayer {
 public:
  // Throws when the file's settings are not of the expected types.
  explicit ExternalTunnelRunner(const TunnelRunnerProvider& provider);

  std::string getTunnelType(const tunnel::TunnelRunner& runner,
                            const tunnel::TunnelRunnerParent& parent) const override;
  std::shared_ptr<tunnel::TunnelClient> createClient(tunnel::TunnelRunner& runner, int port,
                                                     const tunnel::BoreClientOptions& extra,
                                                     tunnel::TunnelRunnerParent& parent) override;
  tunnel::TunnelThreadAndQueue createTunnelThread(tunnel::TunnelRunner& runner,
                                                  std::shared_ptr<tunnel::TunnelClient> client,
                                                  tunnel::TunnelRunnerParent& parent) override;

  const std::optional<std::string>& preferredTunnel() const { return preferred_; }

 private:
  std::shared_ptr<tunnel::TunnelClient> createOwnClient(int port) const;

  std::optional<std::string> preferred_;
  std::optional<nlohmann::ordered_json> entry_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace qvn::addons::tunnels
