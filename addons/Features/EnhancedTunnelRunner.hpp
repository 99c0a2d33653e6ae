#pragma once
// The account's layer of the tunnel runner chain: the relay the service selects for the share's
// size (RelaySelection), with a token the service issues for it; any failure falls back to the
// layers below (the built-in relay) with the warning "Server tunnel selection failed, using
// builtin: <error>".
#include <functional>
#include <optional>
#include <string>

#include "addons/Features/RelaySelection.hpp"
#include "bases/tunnel/TunnelRunnerLayer.hpp"

namespace qvn::addons::features {

struct RelaySource {
  RelayLister listRelays;
  // A tunnel token for the relay; absent when the service issues none.
  std::function<std::optional<std::string>(const std::string& relay)> tunnelToken;
};

class EnhancedTunnelRunner : public tunnel::TunnelRunnerLayer {
 public:
  explicit EnhancedTunnelRunner(RelaySource source) : source_(std::move(source)) {}

  std::shared_ptr<tunnel::TunnelClient> createClient(tunnel::TunnelRunner& runner, int port,
                                                     const tunnel::BoreClientOptions& extra,
                                                     tunnel::TunnelRunnerParent& parent) override;

 private:
  RelaySource source_;
};

}  // namespace qvn::addons::features
