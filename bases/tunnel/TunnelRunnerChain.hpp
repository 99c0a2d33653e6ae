#pragma once
// The layers a tunnel runner stacks over the built-in relay runner, lowest first.
//
//   TunnelRunnerChain chain;                     // the built-in relay
//   chain = chain.with(selectedRelayLayer);      // the account addon's relay choice over it
//   chain = chain.with(externalTunnelLayer);     // an external tunnel over both
//   TunnelRunner runner(size, chain);
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bases/tunnel/TunnelRunnerLayer.hpp"

namespace qvn::tunnel {

class TunnelRunnerChain {
 public:
  // This chain with layer on top; a null layer adds nothing.
  TunnelRunnerChain with(std::shared_ptr<TunnelRunnerLayer> layer) const;
  std::size_t size() const { return layers_.size(); }

 private:
  friend class TunnelRunner;
  class LayersBelow;
  // The runner's operations through every layer, top first.
  std::string getTunnelType(const TunnelRunner& runner) const;
  std::shared_ptr<TunnelClient> createClient(TunnelRunner& runner, int port, const BoreClientOptions& extra) const;
  TunnelThreadAndQueue createTunnelThread(TunnelRunner& runner, std::shared_ptr<TunnelClient> client) const;

  std::vector<std::shared_ptr<TunnelRunnerLayer>> layers_;
};

}  // namespace qvn::tunnel
